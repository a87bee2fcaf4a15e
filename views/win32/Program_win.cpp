// veloxa.exe: the operator window on Windows.
//
// Besides the operator's "/EXEDIR folder" it takes the window's options for
// scripts (station/ScriptOptions.h, --help); they behave as in the Linux window.
#include "views/win32/Main_win.h"
#include "views/win32/Screenshot_win.h"

#include "station/ScriptDriver.h"

#include <shellapi.h>
#include <shlobj.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Builds the arguments from the wide command line instead of the ones handed to main, so a path
// with characters outside the ANSI code page survives as UTF-8.
std::vector<std::string> Arguments() {
    int count = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> args;
    // Starts at 1: entry 0 is the program's name, which the options' argument list leaves out.
    for (int i = 1; i < count; ++i) args.push_back(Narrow(argv[i]));
    ::LocalFree(argv);
    return args;
}

// A window program has no console; started from one, it prints there.
void AttachParentConsole() {
    HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    // An output handle that is already there, such as a redirection to a file or pipe, is kept;
    // attaching a console over it would send the text elsewhere.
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
    // Looked up at run time: linked directly, the missing export would keep the program from
    // starting on an older Windows.
    const FARPROC set = ::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "SetProcessDpiAwarenessContext");
    const HANDLE unaware = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); // DPI_AWARENESS_CONTEXT_UNAWARE
    if (set) reinterpret_cast<SetContext>(reinterpret_cast<void*>(set))(unaware);
}

// As the operator drops it from the Explorer.
void PostDrop(HWND window, const std::string& path) {
    const std::wstring name = Wide(path);
    // The header, the name and two zero characters, because a drop list ends with an empty name. A
    // name of 10 characters takes 20 + 12 * 2 = 44 bytes. GHND clears the block, so both zeros are
    // there without being written.
    const size_t bytes = sizeof(DROPFILES) + (name.size() + 2) * sizeof(wchar_t);
    HGLOBAL memory = ::GlobalAlloc(GHND, bytes);
    if (memory == nullptr) return;
    auto* files = static_cast<DROPFILES*>(::GlobalLock(memory));
    // The names begin right behind the header; the offset counts in bytes from the start of the
    // block.
    files->pFiles = sizeof(DROPFILES);
    files->fWide = TRUE;
    std::copy(name.begin(), name.end(), reinterpret_cast<wchar_t*>(files + 1));
    ::GlobalUnlock(memory);
    // Once posted, the block belongs to whoever handles the drop. Only a failed post leaves it
    // here to be freed.
    if (!::PostMessageW(window, WM_DROPFILES, reinterpret_cast<WPARAM>(memory), 0)) ::GlobalFree(memory);
}

// Lets the script driver work the real window: pictures, presses and drops go through the window's
// handle, and the Actual methods read back what Windows holds, to be set against the frame in
// Drawn. It keeps a reference, so the form must outlive it.
class WinScriptHost : public ScriptHost {
public:
    explicit WinScriptHost(TForm1& f) : form(f) {}
    bool SavePicture(const std::string& path) override { return SaveWindowPng(form.Handle(), path); }
    void Quit() override { form.Quit(); }
    void PressCreateUpdater() override {
        ::SendMessageW(form.Handle(), WM_COMMAND, MAKEWPARAM(TForm1::ControlId(ui::Id::ButtonSpecial), BN_CLICKED),
                       reinterpret_cast<LPARAM>(form.Control(ui::Id::ButtonSpecial)));
    }
    void DropFile(const std::string& path) override { PostDrop(form.Handle(), path); }
    std::string Placement() const override {
        RECT outer{}, client{};
        ::GetWindowRect(form.Handle(), &outer);
        ::GetClientRect(form.Handle(), &client);
        // The client area's own corner in screen coordinates; GetClientRect gives its size only,
        // with left and top at 0.
        POINT origin{0, 0};
        ::ClientToScreen(form.Handle(), &origin);
        char text[128];
        std::snprintf(text, sizeof text, "%ld %ld %ld %ld client %ld %ld %ld %ld", outer.left, outer.top,
                      outer.right - outer.left, outer.bottom - outer.top, origin.x, origin.y, client.right,
                      client.bottom);
        return text;
    }

    const ui::Frame& Drawn() const override { return form.Drawn(); }
    ui::Rect ActualRect(ui::Id id) const override {
        const RECT r = form.Bounds(id);
        return {r.left, r.top, r.right - r.left, r.bottom - r.top};
    }
    bool ActualShown(ui::Id id) const override {
        // Reads the control's own style bit. IsWindowVisible would also say no for a shown control
        // while the main window is still hidden.
        return (::GetWindowLongW(form.Control(id), GWL_STYLE) & WS_VISIBLE) != 0;
    }

private:
    TForm1& form;
};

} // namespace

int main() {
    AttachParentConsole();
    const std::vector<std::string> args = Arguments();
    const ScriptOptions script = ReadScriptOptions(args);
    if (PrintedVersionOrHelp(script, "")) return 0;
    // Must come before the first window is made; the awareness can't be changed freely afterwards.
    DeclareDpiUnaware();

    TForm1::Options options;
    options.arguments = args;
    options.runTimer = !script.printMode;
    options.useDesktop = !script.printMode;
    TForm1 form(options);
    WinScriptHost host(form);
    ScriptDriver driver(script, form.Logic(), host);
    // The driver gets the form before CreateForm, which already draws a first screen and calls
    // ScreenHook.
    driver.Drive(form);
    if (const std::optional<int> exitCode = form.CreateForm()) return *exitCode;
    if (driver.PrintedMode()) return 0;
    form.ShowForm();
    driver.Started(form.Caption());
    // Set after Started, so this hook brings the driver no tick before it.
    form.TickHook = [&driver] { driver.Tick(); };

    MSG msg;
    // GetMessage returns 0 for the quit message and -1 for an error; "> 0" ends the loop on both,
    // where a plain truth test would go round forever on -1.
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
        // Tab, Enter and Escape as in a dialog; the window decides what they do.
        if (::IsWindow(form.Handle()) && ::IsDialogMessageW(form.Handle(), &msg)) continue;
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
    return 0;
}
