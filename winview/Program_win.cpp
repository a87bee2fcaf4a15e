// veloxa.exe: the operator window on Windows.
//
// Besides the operator's "/EXEDIR folder" it takes the window's options for
// scripts (station/ScriptOptions.h, --help); they behave as in the Linux window.
#include "winview/Main_win.h"
#include "winview/Screenshot_win.h"

#include "station/ScriptOptions.h"

#include <shellapi.h>
#include <shlobj.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The options of this window beside those every view has.
const char* kOwnUsage = R"(  --log-status          print the caption, where the window stands, every
                        status line, result line, file field, message box
                        and answer, and the total progress in percent
  --shots FOLDER        save the window as NN-what.png in FOLDER at every new
                        status line, result line, special updater's list and
                        half-way through an upload
  --drop FILE           drop FILE on the window after the first ticks
  --measure-ticks N     print the mean interval of the first N timer ticks
)";

// Read from the wide command line and passed through Narrow, so names outside the system's code
// page survive. The loop starts at 1 to leave out the program's own name.
std::vector<std::string> Arguments() {
    int count = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> args;
    for (int i = 1; i < count; ++i)
        args.push_back(Narrow(argv[i]));
    ::LocalFree(argv);
    // The strings are copies by now, so the block from CommandLineToArgvW can be freed before they
    // are returned.
    return args;
}

// One record stays on one output line: a line break inside the text becomes a backslash and an n.
// The search resumes two characters on, past what was just inserted.
void PrintLine(const char* kind, std::string text) {
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2))
        text.replace(at, 1, "\\n");
    std::printf("%s: %s\n", kind, text.c_str());
    // Flushed at once, so a script reading through a pipe sees the line while the program is still
    // running.
    std::fflush(stdout);
}

// A window program has no console; started from one, it prints there.
void AttachParentConsole() {
    HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    // A usable handle means the output already goes to a file or pipe; attaching a console would
    // take it away from there.
    if (out != nullptr && out != INVALID_HANDLE_VALUE) return;
    if (::AttachConsole(ATTACH_PARENT_PROCESS)) {
        std::FILE* ignored = std::freopen("CONOUT$", "w", stdout);
        (void)ignored;
    }
}

// The window is a fixed-pixel design: Windows scales it as a whole. Older
// Windows lack the call, and unaware is their default.
void DeclareDpiUnaware() {
    using SetContext = BOOL(WINAPI*)(HANDLE);
    // Looked up at run time, because a direct import would keep the program from loading on a
    // Windows without the call.
    const FARPROC set = ::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "SetProcessDpiAwarenessContext");
    const HANDLE unaware = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); // DPI_AWARENESS_CONTEXT_UNAWARE
    if (set) reinterpret_cast<SetContext>(reinterpret_cast<void*>(set))(unaware);
}

// As the operator drops it from the Explorer.
void PostDrop(HWND window, const std::string& path) {
    const std::wstring name = Wide(path);
    // The header, the name and two terminators: one ends the name, the second ends the list of
    // names. GHND zeroes the block, so neither has to be written.
    const size_t bytes = sizeof(DROPFILES) + (name.size() + 2) * sizeof(wchar_t);
    HGLOBAL memory = ::GlobalAlloc(GHND, bytes);
    if (memory == nullptr) return;
    auto* files = static_cast<DROPFILES*>(::GlobalLock(memory));
    // Offset from the start of the block to the first name, which follows the header directly;
    // fWide marks the names as wide characters.
    files->pFiles = sizeof(DROPFILES);
    files->fWide = TRUE;
    std::copy(name.begin(), name.end(), reinterpret_cast<wchar_t*>(files + 1));
    ::GlobalUnlock(memory);
    // Once posted, the block belongs to whoever handles the message. It is freed here only when
    // the post fails.
    if (!::PostMessageW(window, WM_DROPFILES, reinterpret_cast<WPARAM>(memory), 0)) ::GlobalFree(memory);
}

} // namespace

// Options and hooks come first, then CreateForm, then the message loop. The hooks must be in place
// before CreateForm, because it already draws the first screen and calls them.
int main() {
    AttachParentConsole();
    const std::vector<std::string> args = Arguments();
    const ScriptOptions script = ReadScriptOptions(args);
    if (PrintedVersionOrHelp(script, kOwnUsage)) return 0;
    // Must come before the form exists: Windows takes the DPI setting of a process before its
    // first window is made.
    DeclareDpiUnaware();

    TForm1::Options options;
    options.arguments = args;
    // Print mode creates the window only to read its mode and caption, so it runs without the
    // timer, the hot key and peer messages.
    options.runTimer = !script.printMode;
    options.useDesktop = !script.printMode;
    TForm1 form(options);
    if (script.logStatus) {
        // The last text lives in the lambda itself. An empty status is remembered but not printed,
        // so the same text after a blank one is printed again.
        form.StatusHook = [last = std::string()](const std::string& text) mutable {
            if (text == last) return;
            last = text;
            if (!text.empty()) PrintLine("status", text);
        };
        // The result line, Connect's caption, and the bars in whole percent as they move.
        form.ScreenHook = [result = std::string(), file = std::string(), connect = std::string(), percent = -1](
                              const StationScreen& s) mutable {
            if (s.connectCaption != connect) {
                connect = s.connectCaption;
                PrintLine("connect", connect);
            }
            if (s.file != file) {
                file = s.file;
                PrintLine("file", file);
            }
            if (s.result != result) {
                result = s.result;
                PrintLine("result", result);
            }
            // The total counts in tenths of a percent: 347 prints as 34, and 349 prints nothing
            // new. Hidden bars count as -1, so the next run prints its 0 again.
            const int now = s.progressShown ? s.progressTotal / 10 : -1;
            if (now != percent) {
                percent = now;
                if (now >= 0) PrintLine("progress", std::to_string(now));
            }
        };
        form.AskingHook = [](const OperatorQuestion& q) { PrintLine("box", q.caption + ": " + q.text); };
        form.AskedHook = [](const OperatorQuestion&, int answer) {
            // Whatever is neither Yes nor No is logged as OK.
            PrintLine("answer", answer == answerYes ? "Yes" : answer == answerNo ? "No" : "OK");
        };
    }
    if (!script.shots.empty()) {
        // The course of the operator's work, picture by picture.
        form.ScreenHook = [&form, hook = form.ScreenHook, folder = script.shots, count = 0, status = std::string(),
                           result = std::string(), half = false, list = false](const StationScreen& s) mutable {
            // The logging hook set above was captured before being replaced, so both run. This
            // block therefore has to follow the logging one.
            if (hook) hook(s);
            std::string what;
            // At most one picture for a screen, the first match giving the name: a new status wins
            // over a new result. A result that changes before any picture was taken gets none.
            if (!s.status.empty() && s.status != status) what = s.status;
            else if (s.result != result && count > 0) what = "result";
            else if (s.progressShown && s.progressTotal >= 500 && !half) what = "half-way";
            else if (s.updaterListShown && !list) what = "updater-list";
            list = s.updaterListShown;
            status = s.status;
            result = s.result;
            // Falls back to false when the bars hide or drop below 500, so a later upload gets its
            // own half-way picture.
            half = s.progressShown && s.progressTotal >= 500;
            if (what.empty()) return;
            // Letters and digits are kept in lower case and each run of other characters becomes
            // one dash, none at the start: "Upload: 50 %" gives "upload-50-".
            std::string slug;
            for (char c : what)
                if (std::isalnum(static_cast<unsigned char>(c))) slug += static_cast<char>(std::tolower(c));
                else if (!slug.empty() && slug.back() != '-') slug += '-';
            char name[16];
            std::snprintf(name, sizeof name, "%02d-", ++count);
            SaveWindowPng(form.Handle(), folder + "/" + name + slug.substr(0, 40) + ".png");
        };
    }
    if (!script.answer.empty()) {
        const bool yes = script.answer == "yes";
        form.AnswerHook = [yes](const OperatorQuestion& q) {
            // A question without Yes and No gets OK. For the others, any scripted answer except
            // "yes" counts as No.
            if (q.style != boxYesNoWarning) return static_cast<int>(answerOk);
            return static_cast<int>(yes ? answerYes : answerNo);
        };
    }
    // An exit code here means the start ended the program; the window is never shown and no
    // message loop runs.
    if (const std::optional<int> exitCode = form.CreateForm()) return *exitCode;
    if (script.logStatus) PrintLine("caption", form.Caption());
    if (script.printMode) {
        std::printf("mode=%d\ncaption=%s\n", form.Logic().Mode(), form.Caption().c_str());
        return 0;
    }
    form.ShowForm();
    // Where the window stands, at first and whenever it moves or changes size.
    std::string placed;
    auto logPlace = [&form, &placed, log = script.logStatus] {
        if (!log) return;
        RECT outer{}, client{};
        ::GetWindowRect(form.Handle(), &outer);
        ::GetClientRect(form.Handle(), &client);
        // The client area's corner in screen coordinates, since GetClientRect reports its corner
        // as 0, 0.
        POINT origin{0, 0};
        ::ClientToScreen(form.Handle(), &origin);
        char text[128];
        std::snprintf(text, sizeof text, "%ld %ld %ld %ld client %ld %ld %ld %ld", outer.left, outer.top,
                      outer.right - outer.left, outer.bottom - outer.top, origin.x, origin.y, client.right,
                      client.bottom);
        // Called on every tick, so the line is printed only when the numbers differ from the last
        // ones.
        if (placed == text) return;
        placed = text;
        PrintLine("window", placed);
    };
    logPlace();

    using Clock = std::chrono::steady_clock;
    int ticks = 0;
    bool shot = false;
    IdleExit idle;
    Clock::time_point firstTick;
    // Captures main's locals by reference, which holds because main stays in the message loop
    // below while ticks arrive.
    form.TickHook = [&] {
        logPlace();
        const Clock::time_point now = Clock::now();
        if (++ticks == 1) firstTick = now;
        // N intervals need N + 1 ticks: for 100 the mean is taken at tick 101, over the time since
        // the first tick, divided by 100.
        if (script.measureTicks > 0 && ticks == script.measureTicks + 1) {
            const double ms = std::chrono::duration<double, std::milli>(now - firstTick).count() / script.measureTicks;
            std::printf("ticks: %d mean %.2f ms\n", script.measureTicks, ms);
            std::fflush(stdout);
        }
        // After the first ticks, as an operator's press would come.
        if (ticks == 3) {
            // A link that is already open is left alone. Connect comes before Upload, which is
            // asked for in the same tick.
            if (script.connect && !form.Logic().LinkOpen()) form.Logic().Connect(false);
            if (script.upload) form.Logic().Upload();
            if (script.createUpdater)
                ::SendMessageW(form.Handle(), WM_COMMAND, MAKEWPARAM(TForm1::ControlId(ui::Id::ButtonSpecial), BN_CLICKED),
                               reinterpret_cast<LPARAM>(form.Control(ui::Id::ButtonSpecial)));
            if (!script.drop.empty()) PostDrop(form.Handle(), script.drop);
        }
        if (script.exitWhenIdle && idle.Due(form.Logic())) {
            // Leaves before the screenshot step, so the idle exit wins when both fall on the same
            // tick.
            form.Quit();
            return;
        }
        // Looked at from the next tick on: a drop is a message still to come.
        if (ticks == 3) idle.PressesMade();
        if (!script.screenshot.empty() && !shot) {
            // Without a text to wait for, the tick count decides; otherwise the picture is taken
            // once the status line contains that text.
            const bool now_ = script.shotWhen.empty() ? ticks >= script.ticks
                                                      : form.Logic().StatusLine().find(script.shotWhen) !=
                                                            std::string::npos;
            if (now_) {
                // Set before saving, so a failed save is reported once and not tried again; the
                // window closes either way.
                shot = true;
                if (!SaveWindowPng(form.Handle(), script.screenshot))
                    std::fprintf(stderr, "veloxa: cannot save %s\n", script.screenshot.c_str());
                form.Quit();
            }
        }
    };

    MSG msg;
    // GetMessageW gives 0 for WM_QUIT and -1 for an error; the comparison ends the loop on both.
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
        // Tab, Enter and Escape as in a dialog; the window decides what they do.
        if (::IsWindow(form.Handle()) && ::IsDialogMessageW(form.Handle(), &msg)) continue;
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
    return 0;
}
