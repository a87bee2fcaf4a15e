// The window's controls as designed, its message boxes, file dialogs, keys,
// drops and close.
#include "winview/Main_win.h"
#include "winview/Desktop_win.h"

#include "platform/Platform.h"

#include <commctrl.h>
#include <commdlg.h>
#include <shellapi.h>

#include <algorithm>
#include <exception>
#include <utility>

namespace {

// Where the window opens when no position was saved.
constexpr int DesignedLeft = 192, DesignedTop = 107;
// Size of the client area only. AdjustWindowRectEx adds the frame to it before the window is made,
// and clientWidth and clientHeight start from the same two numbers.
constexpr int DesignedClientWidth = 862, DesignedClientHeight = 412;
const wchar_t* const FormClass = L"TForm1";

// Push buttons: Enter presses the one that has the focus, and only that one.
constexpr int PushButtons[] = {
    TForm1::IdButtonUpload, TForm1::IdButtonSetFile, TForm1::IdButtonConnect, TForm1::IdButtonAuto,
    TForm1::IdButtonSpecial, TForm1::IdButtonSetFileExe, TForm1::IdButtonDownload, TForm1::IdButtonVerify,
    TForm1::IdButtonLD, TForm1::IdButtonST, TForm1::IdButtonER, TForm1::IdButtonEW,
};

// Command asks this twice, for the focused control when Enter is pressed and for the sender of a
// click. A push button missing from the list above ignores both, even if the switch has a case for
// it.
bool IsPushButton(int id) {
    return std::find(std::begin(PushButtons), std::end(PushButtons), id) != std::end(PushButtons);
}

// The static is initialised by the first call only, so a second form in the same process reuses
// the class and does not register it again.
void RegisterFormClass(HINSTANCE instance) {
    static const bool registered = [instance] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = &TForm1::WindowProc;
        wc.hInstance = instance;
        wc.hCursor = ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
        // A class brush given as a system colour is its index plus one, because index 0 would
        // otherwise look like no brush at all.
        wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
        wc.lpszClassName = FormClass;
        wc.hIcon = ::LoadIconW(instance, MAKEINTRESOURCEW(1));
        return ::RegisterClassExW(&wc) != 0;
    }();
    (void)registered;
}

Station::Options StationOptions(const TForm1::Options& o) {
    Station::Options s;
    s.ownPath = o.ownPath.empty() ? platform::Utf8Name(platform::OwnExecutable()) : o.ownPath;
    // The switch counts only as the first argument with its value right after it. With "/EXEDIR"
    // alone the size is 1, the test fails before arguments[1] is touched, and exeDir keeps its
    // default.
    if (o.arguments.size() >= 2 && o.arguments[0] == "/EXEDIR") s.exeDir = o.arguments[1];
    s.updaterCopyWaitMs = o.updaterCopyWaitMs;
    s.updaterCheckWaitMs = o.updaterCheckWaitMs;
    return s;
}

} // namespace

// Converts in two passes: the first call has no output buffer and returns the length, the second
// fills a string of exactly that size. The input length is passed explicitly, so no terminator is
// counted in n. Empty text returns early because the system call rejects a length of zero.
std::wstring Wide(const std::string& utf8) {
    if (utf8.empty()) return {};
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

// The reverse of Wide, with the same two passes. Here n counts UTF-8 bytes, not characters: a
// single "é" is one wide unit and gives n = 2.
std::string Narrow(const std::wstring& wide) {
    if (wide.empty()) return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                        nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// opts is moved from first, so the station must be built from the options member. Members are
// initialised in the order the class declares them, so options has to stand ahead of station
// there.
TForm1::TForm1(Options opts) : options(std::move(opts)), station(*this, StationOptions(options)) {
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES | ICC_BAR_CLASSES};
    ::InitCommonControlsEx(&icc);
    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    RegisterFormClass(instance);
    RECT r{0, 0, DesignedClientWidth, DesignedClientHeight};
    ::AdjustWindowRectEx(&r, FormStyle, FALSE, FormExStyle);
    // The last argument carries this form to WindowProc, which stores it on WM_NCCREATE. Handle
    // therefore already runs for messages sent during this call, before the lines below have made
    // the tooltip window or any control.
    hwnd = ::CreateWindowExW(FormExStyle, FormClass, L"", FormStyle, DesignedLeft, DesignedTop, r.right - r.left,
                             r.bottom - r.top, nullptr, nullptr, instance, this);
    measure = ::CreateCompatibleDC(nullptr);
    clientWidth = DesignedClientWidth;
    clientHeight = DesignedClientHeight;
    // Made before BuildControls, which registers tools with it through AddTip. The main window
    // owns it, so it is destroyed along with that window.
    tips = ::CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX,
                             CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, hwnd, nullptr, instance,
                             nullptr);
    BuildControls();
}

TForm1::~TForm1() {
    // The stored pointer is cleared before DestroyWindow, so WindowProc hands the window's last
    // messages to the system. Otherwise WM_DESTROY would run Handle on a form that is being taken
    // apart and post a quit message.
    if (hwnd) {
        ::KillTimer(hwnd, TimerId);
        ReleaseUploadKey(hwnd, hotKeyRegistered);
        ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        ::DestroyWindow(hwnd);
    }
    // Brushes and fonts go after the window: controls use the font set with WM_SETFONT without
    // owning it, so it must outlive them.
    for (auto& [control, c] : colours)
        if (c.brush) ::DeleteObject(c.brush);
    if (measure) ::DeleteDC(measure);
    for (auto& [key, font] : fonts)
        ::DeleteObject(font);
}

// Fonts are made on first use and kept until the destructor. Callers share the handle and must not
// delete it.
HFONT TForm1::Font(int px, bool bold, bool italic) {
    // The two low bits hold the style, so no two combinations share a key: 11 px plain is 44, 11
    // px bold italic is 47, and 12 px plain starts at 48.
    const long key = px * 4 + (bold ? 2 : 0) + (italic ? 1 : 0);
    auto it = fonts.find(key);
    if (it != fonts.end()) return it->second;
    // A negative height asks for the height of the characters themselves; a positive one would be
    // that of the whole cell, with its internal leading, and give smaller letters.
    HFONT f = ::CreateFontW(-px, 0, 0, 0, bold ? FW_BOLD : FW_NORMAL, italic, FALSE, FALSE, DEFAULT_CHARSET,
                            OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_SWISS,
                            L"Tahoma");
    fonts[key] = f;
    return f;
}

// An unknown id gives null instead of a new map entry, and Bounds relies on that.
HWND TForm1::Control(int id) const {
    auto it = controls.find(id);
    return it == controls.end() ? nullptr : it->second;
}

// Gives the rectangle in the window's client coordinates, the ones Make places controls in.
// GetWindowRect answers in screen coordinates, so both corners are mapped as two points. An
// unknown id gives an empty rectangle at 0,0.
RECT TForm1::Bounds(int id) const {
    RECT r{};
    HWND c = Control(id);
    if (!c) return r;
    ::GetWindowRect(c, &r);
    ::MapWindowPoints(HWND_DESKTOP, hwnd, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

// Creates a control, sets its font and records it under its id, which is how Control finds it
// later. A fontPx of 0 means 11.
HWND TForm1::Make(int id, const wchar_t* cls, const char* text, DWORD style, int l, int t, int w, int h, int fontPx,
                  HWND group) {
    // Positions inside a group are relative to its box: the processor edit at 117,23 in the box at
    // 8,143 lands at 125,166. The box is no parent, only an origin, so the control stays a child
    // of the main window and its notifications arrive there directly. The box must already be in
    // controls, or Bounds returns zeros.
    if (group) {
        const RECT g = Bounds(::GetDlgCtrlID(group));
        l += g.left;
        t += g.top;
        groupMembers[group].push_back(id);
    }
    DWORD ex = 0;
    if (std::wstring(cls) == L"EDIT") ex = WS_EX_CLIENTEDGE;
    HWND c = ::CreateWindowExW(ex, cls, Wide(text).c_str(), WS_CHILD | WS_VISIBLE | style, l, t, w, h, hwnd,
                               reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), ::GetModuleHandleW(nullptr),
                               nullptr);
    ::SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(Font(fontPx != 0 ? fontPx : 11)), FALSE);
    controls[id] = c;
    return c;
}

// Labels size themselves to their caption, growing from the left edge.
HWND TForm1::MakeLabel(int id, int l, int t, int w, int h, const char* text, int fontPx, bool centred) {
    HWND c = Make(id, L"STATIC", text, (centred ? SS_CENTER : SS_LEFTNOWORDWRAP) | SS_NOPREFIX | SS_NOTIFY, l, t, w,
                  h, fontPx);
    const SIZE need = TextSize(Font(fontPx != 0 ? fontPx : 11), Wide(text));
    // Only the width grows. SWP_NOMOVE makes the system ignore the two zeros, so the left edge
    // stays where it was designed.
    if (need.cx > w) ::SetWindowPos(c, nullptr, 0, 0, need.cx, h, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    return c;
}

// A caption column ends where its edits begin: a wider caption grows to the left.
HWND TForm1::MakeCaption(int id, HWND group, int l, int t, int w, int h, const char* text) {
    const SIZE need = TextSize(Font(11), Wide(text));
    if (need.cx > w) {
        // The right edge l + w stays put: a caption at 23 with width 88 ends at 111, and if it
        // needs 100 it starts at 11. Past the group's left edge the start is held at 0, and the
        // caption then reaches further right than designed.
        l = std::max(0, l + w - static_cast<int>(need.cx));
        w = need.cx;
    }
    return Make(id, L"STATIC", text, SS_LEFTNOWORDWRAP | SS_NOPREFIX, l, t, w, h, 0, group);
}

HWND TForm1::MakeButton(int id, int l, int t, int w, int h, const char* text, int fontPx) {
    return Make(id, L"BUTTON", text, BS_PUSHBUTTON | WS_TABSTOP, l, t, w, h, fontPx);
}

// What the unit shows can be clicked and copied; Tab walks the controls.
HWND TForm1::MakeEdit(int id, int l, int t, int w, int h, const char* text, bool readOnly, HWND group) {
    // A read-only edit gets no WS_TABSTOP, so OrderTabsByLayout leaves it out and Tab passes over
    // it, though a click still focuses it for copying.
    return Make(id, L"EDIT", text, ES_AUTOHSCROLL | (readOnly ? ES_READONLY : WS_TABSTOP), l, t, w, h, 0, group);
}

// Each group box is made before the controls that name it, since Make reads the box's position.
// The tooltips come last because they need the handles of finished controls.
void TForm1::BuildControls() {
    MakeLabel(IdLabelPSWD, 8, 13, 42, 13, "HEX File:");
    MakeLabel(IdLabelInfo1, 280, 38, 35, 24, "Info", 20, true);
    Make(IdLabelInfo, L"STATIC", "Info", SS_LEFT | SS_NOPREFIX | SS_NOTIFY, 120, 69, 35, 24, 20);
    Make(IdBevel2, L"STATIC", "", SS_ETCHEDVERT, 495, 38, 2, 80);
    Make(IdBevel1, L"STATIC", "", SS_ETCHEDHORZ, 246, 118, 251, 2);
    Make(IdBevel3, L"STATIC", "", SS_ETCHEDVERT, 29, 37, 2, 52);
    Make(IdBevel4, L"STATIC", "", SS_ETCHEDHORZ, 29, 88, 20, 2);
    MakeLabel(IdLabel1, 53, 47, 323, 21, "1) Connect ignition (serial cable) & Power off", 17);
    MakeLabel(IdLabel2, 55, 76, 160, 21, "2) Set used COM port", 17);
    MakeLabel(IdLabel3, 53, 105, 168, 21, "3) Press upload button", 17);
    MakeLabel(IdLabel4, 53, 134, 90, 21, "4) Power on", 17);
    Make(IdLabelCreateList, L"STATIC", "create list", SS_LEFT | SS_NOPREFIX | SS_NOTIFY, 298, 100, 47, 13);
    SetVisible(IdLabelCreateList, false);
    MakeLabel(IdLabelSTLD2, 342, 96, 17, 18, "]=", 15);
    MakeLabel(IdLabelSTLD1, 277, 96, 6, 18, "[", 15);
    // One pixel right of the design, where the dash no longer touches the field before it.
    MakeLabel(IdLabelEE1, 506, 96, 5, 18, "-", 15);
    MakeLabel(IdLabelEEinfo, 466, 83, 34, 11, "eeprom ", 9);
    MakeButton(IdButtonUpload, 120, 37, 145, 25, "Upload (F11)");
    MakeEdit(IdEditFile, 56, 10, 681, 21, "...");
    MakeButton(IdButtonSetFile, 743, 8, 52, 25, "Open File");
    // A drop-down list's height includes its list.
    HWND combo = Make(IdComboBoxComPort, L"COMBOBOX", "", CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, 8, 39, 106,
                      240);
    ::SendMessageW(combo, CB_SETITEMHEIGHT, static_cast<WPARAM>(-1), 15);
    Make(IdProgressBarTotal, PROGRESS_CLASSW, "", 0, 280, 35, 577, 20);
    Make(IdProgressBarPart, PROGRESS_CLASSW, "", 0, 280, 58, 577, 8);
    // Both bars run from 0 to 1000, so one step is a tenth of a percent and half done is 500.
    for (int bar : {IdProgressBarTotal, IdProgressBarPart})
        ::SendMessageW(Control(bar), PBM_SETRANGE32, 0, 1000);
    ::SetWindowSubclass(Control(IdProgressBarTotal), BarProc, 1, reinterpret_cast<DWORD_PTR>(this));
    MakeButton(IdButtonConnect, 8, 71, 106, 25, "Connect");

    // One row under the check boxes for the result line; the groups follow it.
    Make(IdLabelResult, L"STATIC", "No upload yet        This session: 0 passed, 0 failed",
         SS_LEFTNOWORDWRAP | SS_NOPREFIX | SS_NOTIFY | SS_ENDELLIPSIS, 8, 121, 844, 16);
    HWND hw = Make(IdGroupHW, L"BUTTON", "Hardware informations", BS_GROUPBOX, 8, 143, 844, 140);
    MakeCaption(IdLabelCustomer, hw, 23, 48, 88, 13, "Customer version:");
    MakeCaption(IdLabelHWKey, hw, 69, 70, 42, 13, "HW Key:");
    MakeCaption(IdLabelBLlen, hw, 22, 92, 89, 13, "Bootloader length:");
    MakeCaption(IdLabelBLver, hw, 17, 114, 94, 13, "Bootloader version:");
    MakeCaption(IdLabelProcessor, hw, 35, 26, 76, 13, "Processor type:");
    MakeEdit(IdEditProcessor, 117, 23, 721, 21, "", true, hw);
    MakeEdit(IdEditCustomer, 117, 45, 721, 21, "", true, hw);
    MakeEdit(IdEditHWKey, 117, 67, 721, 21, "", true, hw);
    MakeEdit(IdEditBLlen, 117, 89, 721, 21, "", true, hw);
    MakeEdit(IdEditBLver, 117, 111, 721, 21, "", true, hw);

    HWND set = Make(IdGroupSet, L"BUTTON", "Firmware informations", BS_GROUPBOX, 8, 287, 844, 137);
    Make(IdLabelSetInfo, L"STATIC", "Firmware info", SS_CENTER | SS_NOPREFIX, 117, 14, 102, 21, 17, set);
    MakeCaption(IdLabelSN, set, 42, 67, 69, 13, "Serial number:");
    MakeCaption(IdLabelLastProg, set, 23, 90, 88, 13, "Time of last prog.:");
    MakeCaption(IdLabelVerHex, set, 30, 111, 81, 13, "Time/Ver of HEX:");
    MakeCaption(IdLabelBoot, set, 50, 45, 61, 13, "Booting flag:");
    // The unit's mark, and beside it the mark of the file an upload would write.
    MakeEdit(IdEditVerHex, 116, 111, 300, 21, "", true, set);
    MakeEdit(IdEditFileMark, 422, 111, 415, 21, "", true, set);
    MakeEdit(IdEditLastProg, 117, 86, 721, 21, "", true, set);
    MakeEdit(IdEditSN, 117, 64, 721, 21, "", true, set);
    MakeEdit(IdEditBoot, 117, 42, 721, 21, "", true, set);

    MakeButton(IdButtonAuto, 781, 72, 73, 25, "AUTO");
    for (auto [id, l, w, text] :
         {std::tuple{IdCheckBoxAutoDisconnect, 8, 249, "Automatic disconnect after succesfully upload"},
          std::tuple{IdCheckBoxAutoUpload, 616, 236, "Automatic upload of later HEX in Auto mode"}}) {
        // A font wider than the designed one must not cut the caption.
        const int need = static_cast<int>(TextSize(Font(11), Wide(text)).cx) + 20;
        Make(id, L"BUTTON", text, BS_AUTOCHECKBOX | WS_TABSTOP, l, 99, std::max(w, need), 17);
    }
    MakeButton(IdButtonSpecial, 616, 72, 159, 17, "Create special updater", 9);
    MakeButton(IdButtonSetFileExe, 797, 8, 57, 25, "from EXE");
    MakeButton(IdButtonDownload, 560, 72, 50, 21, "Download", 9);
    // Left of the EEPROM line, which grows to the right as its text does.
    MakeButton(IdButtonVerify, 412, 72, 50, 21, "Verify", 9);
    MakeButton(IdButtonLD, 426, 96, 24, 21, "LD");
    MakeButton(IdButtonST, 400, 96, 24, 21, "ST");
    MakeEdit(IdEditSTLDadr, 283, 97, 58, 21, "0x00");
    MakeEdit(IdEditSTLDdat, 360, 97, 36, 21, "0x00");
    MakeButton(IdButtonER, 560, 97, 25, 20, "ER");
    // Red, bold and italic only while it can be pressed: a push button's
    // text colour is the system's, so this one draws itself.
    Make(IdButtonEW, L"BUTTON", "EW", BS_OWNERDRAW | WS_TABSTOP, 585, 97, 25, 20);
    MakeEdit(IdEditEEfrom, 464, 96, 42, 21, "0x0000");
    MakeEdit(IdEditEEto, 512, 96, 47, 21, "0x3FFF");
    // The system's margins would cut the last digit of these narrow fields.
    for (int id : {IdEditSTLDadr, IdEditSTLDdat, IdEditEEfrom, IdEditEEto})
        ::SendMessageW(Control(id), EM_SETMARGINS, EC_LEFTMARGIN | EC_RIGHTMARGIN, MAKELPARAM(0, 0));

    // The two labels here carry SS_NOTIFY. Without it a static control lets the mouse through to
    // the window behind, and its tip would not appear.
    for (int id : {IdLabelResult, IdEditProcessor, IdLabelCreateList, IdProgressBarPart})
        AddTip(Control(id));
    SetTip(Control(IdProgressBarPart), "Total");
}

// Registers the control by its handle and lets the tooltip subclass it to see the mouse. No text
// is given: the callback value makes the tooltip ask the main window by TTN_GETDISPINFOW, which
// Handle answers from tipTexts. Setting a maximum width also allows tips of several lines.
void TForm1::AddTip(HWND control) {
    TTTOOLINFOW ti{};
    ti.cbSize = sizeof ti;
    ti.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    ti.hwnd = hwnd;
    ti.uId = reinterpret_cast<UINT_PTR>(control);
    ti.lpszText = LPSTR_TEXTCALLBACKW;
    ::SendMessageW(tips, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
    ::SendMessageW(tips, TTM_SETMAXTIPWIDTH, 0, 600);
}

// Only stores the text. The tooltip asks for it when it needs it, so nothing has to be sent to it
// here.
void TForm1::SetTip(HWND control, const std::string& text) {
    tipTexts[control] = Wide(text);
}

// Tab goes row by row, left to right, as the controls stand.
void TForm1::OrderTabsByLayout() {
    // Sorts the tab stops by the height of their centres, cuts that list into rows, sorts each row
    // from left to right and then rebuilds the Z order from the result.
    struct Entry {
        HWND w;
        RECT r;
    };
    std::vector<Entry> stops;
    for (auto& [id, c] : controls)
        if (::GetWindowLongW(c, GWL_STYLE) & WS_TABSTOP) stops.push_back({c, Bounds(id)});
    // Centres are compared because controls of one row differ in top and height: Connect at 71
    // with height 25 has its centre at 83, Verify at 72 with height 21 has it at 82.
    auto centreY = [](const Entry& e) { return (e.r.top + e.r.bottom) / 2; };
    // A combo box's rectangle includes its list: its row is its field's.
    for (Entry& e : stops)
        if (e.w == Control(IdComboBoxComPort)) e.r.bottom = e.r.top + 21;
    std::sort(stops.begin(), stops.end(), [&](const Entry& a, const Entry& b) { return centreY(a) < centreY(b); });
    std::vector<HWND> ordered;
    for (size_t i = 0; i < stops.size();) {
        size_t j = i;
        const int rowY = centreY(stops[i]);
        // The distance is measured from the first control of the row, not from the previous one,
        // so small steps cannot chain two rows together. The row that starts at 80 takes centres
        // up to 88; the next one starts at 106. The first control is at distance 0, so j passes i
        // and the outer loop moves on.
        while (j < stops.size() && centreY(stops[j]) - rowY <= 8)
            ++j;
        std::stable_sort(stops.begin() + static_cast<long>(i), stops.begin() + static_cast<long>(j),
                         [](const Entry& a, const Entry& b) { return a.r.left < b.r.left; });
        for (size_t k = i; k < j; ++k)
            ordered.push_back(stops[k].w);
        i = j;
    }
    // Z order is tab order: each stop goes right behind the one before it.
    HWND after = HWND_TOP;
    // The first stop goes to the top and each later one below its predecessor, so the whole chain
    // ends up in the order of the vector.
    for (HWND w : ordered) {
        ::SetWindowPos(w, after, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
        after = w;
    }
}

// ---- messages ----

LRESULT CALLBACK TForm1::WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // The form's pointer arrives with this message. hwnd is set here too, because Handle uses it
    // before CreateWindowExW has returned its value to the constructor.
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
        auto* self = static_cast<TForm1*>(create->lpCreateParams);
        self->hwnd = hwnd;
        ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<TForm1*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    // Null before WM_NCCREATE, when the system may already send messages, and again once the
    // destructor has cleared the pointer.
    if (self == nullptr) return ::DefWindowProcW(hwnd, message, wParam, lParam);
    // An exception must not cross the system's frames: it is shown, and the
    // window goes on, as the Qt window's application does.
    try {
        return self->Handle(message, wParam, lParam);
    } catch (const std::exception& e) {
        ::MessageBoxW(hwnd, Wide(e.what()).c_str(), L"Veloxa", MB_OK | MB_ICONERROR);
    } catch (...) {
        ::MessageBoxW(hwnd, L"", L"Veloxa", MB_OK | MB_ICONERROR);
    }
    return 0;
}

// A case that returns has dealt with the message; one that breaks leaves it to the system's
// default handling at the end.
LRESULT TForm1::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_COMMAND:
        Command(LOWORD(wParam), HIWORD(wParam));
        return 0;
    case WM_TIMER:
        if (wParam == TimerId) OnTick();
        return 0;
    case WM_HOTKEY:
        station.HotKey(static_cast<int>(wParam));
        return 0;
    // The system sends the STATIC message for read-only and disabled edits as well, so those
    // arrive with edit false and get the face colour unless SetColours gave them another.
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLOREDIT:
        return ControlColour(reinterpret_cast<HDC>(wParam), reinterpret_cast<HWND>(lParam),
                             message == WM_CTLCOLOREDIT);
    case WM_DRAWITEM:
        DrawOwnerButton(*reinterpret_cast<const DRAWITEMSTRUCT*>(lParam));
        return TRUE;
    case WM_NOTIFY: {
        auto* header = reinterpret_cast<NMHDR*>(lParam);
        if (header->code == TTN_GETDISPINFOW) {
            auto* info = reinterpret_cast<NMTTDISPINFOW*>(lParam);
            auto it = tipTexts.find(reinterpret_cast<HWND>(header->idFrom));
            // The tooltip is given a pointer into the map's own string, so that entry must stay
            // unchanged while the text is read. A control without an entry gets an empty text, and
            // then no tip is shown.
            info->lpszText = const_cast<wchar_t*>(it == tipTexts.end() ? L"" : it->second.c_str());
            return 0;
        }
        break;
    }
    case WM_DROPFILES:
        OnDrop(reinterpret_cast<HDROP>(wParam));
        return 0;
    case WM_ACTIVATE:
        // Leaving for a message box or another program and coming back, the
        // keyboard returns to the control that had it, as in a dialog.
        if (LOWORD(wParam) == WA_INACTIVE) {
            HWND f = ::GetFocus();
            // Only a control of this window is remembered. If the focus is elsewhere, the earlier
            // one stays on record.
            if (f && ::IsChild(hwnd, f)) focusWhenLeft = f;
            return 0;
        }
        // A non-zero high word means the window is minimised, where focus is of no use. If the
        // control has since been disabled or hidden, the default handling below gives the focus to
        // the window itself.
        if (!HIWORD(wParam) && focusWhenLeft && ::IsWindow(focusWhenLeft) && ::IsWindowEnabled(focusWhenLeft) &&
            ::IsWindowVisible(focusWhenLeft)) {
            ::SetFocus(focusWhenLeft);
            return 0;
        }
        break;
    case WM_SETCURSOR:
        // Limited to the client area, so the borders and the title bar keep their own cursors.
        // Returning TRUE stops the system from putting the class arrow back.
        if (drawn.buildingUpdater && LOWORD(lParam) == HTCLIENT) {
            ::SetCursor(::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_APPSTARTING)));
            return TRUE;
        }
        break;
    case WM_CLOSE:
        // The default handling would destroy the window at once. Returning without it lets OnClose
        // keep the window open when the operator says No.
        OnClose();
        return 0;
    case WM_DESTROY:
        ::KillTimer(hwnd, TimerId);
        ::PostQuitMessage(0);
        return 0;
    default:
        if (message == PeerMessageNumber) {
            station.PeerMessage(static_cast<uint32_t>(wParam), static_cast<uint32_t>(lParam));
            return 0;
        }
        break;
    }
    return ::DefWindowProcW(hwnd, message, wParam, lParam);
}

void TForm1::Command(int id, int code) {
    // Enter goes to the window as IDOK: it presses the focused push button
    // and nothing else. Escape (IDCANCEL) closes nothing.
    if (id == IDOK) {
        HWND focus = ::GetFocus();
        const int focused = focus ? ::GetDlgCtrlID(focus) : 0;
        // With no focus the id is 0, which is not in the list. The enabled and visible tests
        // matter because this path skips the button's own refusal of input. The repeated call then
        // passes the drawing test below like a real click.
        if (IsPushButton(focused) && ::IsWindowEnabled(focus) && ::IsWindowVisible(focus))
            Command(focused, BN_CLICKED);
        return;
    }
    if (id == IDCANCEL) return;
    if (drawing) return; // the controls' own change notes are not the operator's
    switch (id) {
    case IdEditFile:
        if (code == EN_CHANGE) station.FileEdited(Text(IdEditFile));
        return;
    case IdComboBoxComPort:
        if (code == CBN_SELCHANGE) {
            HWND combo = Control(IdComboBoxComPort);
            const LRESULT index = ::SendMessageW(combo, CB_GETCURSEL, 0, 0);
            // The station gets the number stored with the item, not its place in the list, so the
            // order of the entries can change freely. With nothing selected there is no item to
            // read.
            if (index != CB_ERR)
                station.PortChosen(static_cast<int>(::SendMessageW(combo, CB_GETITEMDATA, index, 0)));
        }
        return;
    case IdCheckBoxAutoDisconnect:
    case IdCheckBoxAutoUpload:
        if (code == BN_CLICKED) {
            // An automatic check box has already switched itself when the click is reported, so
            // this reads the new state.
            const bool on = ::SendMessageW(Control(id), BM_GETCHECK, 0, 0) == BST_CHECKED;
            if (id == IdCheckBoxAutoDisconnect)
                station.SetAutoDisconnect(on);
            else
                station.SetAutoUpload(on);
        }
        return;
    default:
        break;
    }
    // A click on a label with SS_NOTIFY arrives with code 0 too, the same value as BN_CLICKED. The
    // id test turns those away.
    if (code != BN_CLICKED || !IsPushButton(id)) return;
    switch (id) {
    case IdButtonUpload: station.Upload(); break;
    case IdButtonSetFile: station.OpenFile(false); break;
    case IdButtonSetFileExe: station.OpenFile(true); break;
    case IdButtonConnect: station.Connect(); break;
    case IdButtonAuto: station.Auto(); break;
    case IdButtonSpecial: station.CreateUpdater(); break;
    case IdButtonDownload: station.Download(); break;
    case IdButtonVerify: station.Verify(); break;
    case IdButtonLD: station.ReadByte(Text(IdEditSTLDadr)); break;
    case IdButtonST: station.WriteByte(Text(IdEditSTLDadr), Text(IdEditSTLDdat)); break;
    case IdButtonER: station.ReadEeprom(Text(IdEditEEfrom), Text(IdEditEEto)); break;
    case IdButtonEW: station.WriteEeprom(Text(IdEditEEfrom), Text(IdEditEEto)); break;
    default: break;
    }
}

void TForm1::OnTick() {
    station.Tick();
    // The hook runs after the station's tick, so it sees the state that tick left behind.
    if (TickHook) TickHook();
}

// Settles the colours in layers: system defaults first, then what SetColours stored, then grey for
// a disabled control. The returned brush stays owned by the system or by the colours map; the
// control only paints with it.
LRESULT TForm1::ControlColour(HDC dc, HWND control, bool edit) {
    auto it = colours.find(control);
    const COLORREF face = ::GetSysColor(COLOR_BTNFACE);
    const bool writable = edit && !(::GetWindowLongW(control, GWL_STYLE) & ES_READONLY);
    COLORREF back = writable ? ::GetSysColor(COLOR_WINDOW) : face;
    COLORREF text = ::GetSysColor(COLOR_WINDOWTEXT);
    HBRUSH brush = writable ? ::GetSysColorBrush(COLOR_WINDOW) : ::GetSysColorBrush(COLOR_BTNFACE);
    if (it != colours.end()) {
        if (it->second.text != CLR_INVALID) text = it->second.text;
        // CLR_INVALID means no colour of its own. Text and background are tested apart, so a
        // control can override one and keep the default for the other.
        if (it->second.back != CLR_INVALID) {
            back = it->second.back;
            brush = it->second.brush;
        }
    }
    if (!::IsWindowEnabled(control)) text = ::GetSysColor(COLOR_GRAYTEXT);
    ::SetTextColor(dc, text);
    ::SetBkColor(dc, back);
    return reinterpret_cast<LRESULT>(brush);
}

void TForm1::SetColours(int id, COLORREF text, COLORREF back) {
    HWND c = Control(id);
    Colours& now = colours[c];
    // Equal colours end here, so repeated calls with the same values neither make brushes nor
    // repaint the control.
    if (now.text == text && now.back == back) return;
    if (now.back != back) {
        if (now.brush) ::DeleteObject(now.brush);
        // A brush exists exactly when back is a real colour, and ControlColour relies on that when
        // it returns it. A change of text colour alone keeps the brush.
        now.brush = back == CLR_INVALID ? nullptr : ::CreateSolidBrush(back);
    }
    now.text = text;
    now.back = back;
    ::InvalidateRect(c, nullptr, TRUE);
}

void TForm1::DrawOwnerButton(const DRAWITEMSTRUCT& item) {
    RECT r = item.rcItem;
    const bool pushed = item.itemState & ODS_SELECTED;
    const bool disabled = item.itemState & ODS_DISABLED;
    ::DrawFrameControl(item.hDC, &r, DFC_BUTTON, DFCS_BUTTONPUSH | (pushed ? DFCS_PUSHED : 0));
    // The previous font is put back before the focus frame is drawn: the context belongs to the
    // system, and the cached font must not stay selected in it.
    HGDIOBJ old = ::SelectObject(item.hDC, Font(11, true, true));
    ::SetBkMode(item.hDC, TRANSPARENT);
    ::SetTextColor(item.hDC, disabled ? ::GetSysColor(COLOR_GRAYTEXT) : RGB(255, 0, 0));
    wchar_t text[16] = {};
    ::GetWindowTextW(item.hwndItem, text, 16);
    // The text moves one pixel right and down with the pressed face. The focus frame below starts
    // again from item.rcItem, so it stays in place.
    if (pushed) ::OffsetRect(&r, 1, 1);
    ::DrawTextW(item.hDC, text, -1, &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    ::SelectObject(item.hDC, old);
    if (item.itemState & ODS_FOCUS) {
        RECT f = item.rcItem;
        ::InflateRect(&f, -3, -3);
        ::DrawFocusRect(item.hDC, &f);
    }
}

// ---- message boxes ----

int TForm1::Ask(const OperatorQuestion& q) {
    int answer = 0;
    if (AskingHook) AskingHook(q);
    // AnswerHook stands in for the box: when set, nothing is shown and its value is the answer.
    // AskingHook runs before and AskedHook after, in both cases.
    if (AnswerHook) {
        answer = AnswerHook(q);
    } else {
        UINT type = MB_OK;
        switch (q.style) {
        // Every question overrides a check or drops a link: Enter must
        // never say Yes by accident.
        case boxYesNoWarning: type = MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2; break;
        case boxOkError: type = MB_OK | MB_ICONERROR; break;
        case boxOkWarning: type = MB_OK | MB_ICONWARNING; break;
        default: break;
        }
        // Owned by the window: it waits, as the operator does.
        const int pressed = ::MessageBoxW(hwnd, Wide(q.text).c_str(), Wide(q.caption).c_str(), type);
        // A yes/no box closed any other way (Wine lets Escape close it) said No.
        answer = pressed == IDYES ? answerYes : q.style == boxYesNoWarning ? answerNo : answerOk;
    }
    if (AskedHook) AskedHook(q, answer);
    return answer;
}

// ---- file dialogs ----

bool TForm1::ChooseFile(TFileDialog& dialog) {
    // "Name (*.a)|*.a;*.b|..." is already the system's list, with NULs for bars.
    std::wstring filter = Wide(dialog.filter);
    std::replace(filter.begin(), filter.end(), L'|', L'\0');
    filter.push_back(L'\0');
    // The system's list ends with an empty string, so a second NUL has to follow the one that
    // closes the last pattern.
    filter.push_back(L'\0');
    std::vector<wchar_t> file(32768, L'\0');
    const std::wstring proposed = Wide(dialog.fileName);
    // At most size - 1 characters are copied, so the last element stays NUL and the proposed name
    // is always terminated. A longer name is cut.
    std::copy_n(proposed.begin(), std::min(proposed.size(), file.size() - 1), file.begin());
    const std::wstring initial = Wide(dialog.initialDir);
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = hwnd;
    ofn.lpstrFilter = filter.c_str();
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = file.data();
    ofn.nMaxFile = static_cast<DWORD>(file.size());
    ofn.lpstrInitialDir = initial.empty() ? nullptr : initial.c_str();
    // OFN_NOCHANGEDIR puts the process's current directory back after browsing; otherwise relative
    // paths used later would resolve against the folder last visited.
    ofn.Flags = OFN_EXPLORER | OFN_NOCHANGEDIR | OFN_HIDEREADONLY | OFN_PATHMUSTEXIST;
    if (dialog.save) {
        if (dialog.overwritePrompt) ofn.Flags |= OFN_OVERWRITEPROMPT;
    } else {
        ofn.Flags |= OFN_FILEMUSTEXIST;
    }
    const BOOL chosen = dialog.save ? ::GetSaveFileNameW(&ofn) : ::GetOpenFileNameW(&ofn);
    // Cancelling and a failed dialog look the same to the caller, and dialog.fileName keeps its
    // proposed value in both cases.
    if (!chosen) return false;
    dialog.fileName = Narrow(file.data());
    return true;
}

// ---- close, drops ----

void TForm1::OnClose() {
    // Closing drops the link: asked while a unit is connected or a request
    // runs, unless the program itself ends (scripts).
    if (!quitting && ready && !station.MayClose()) return;
    RECT outer{};
    ::GetWindowRect(hwnd, &outer);
    // Saved while the window still exists, since its rectangle is gone after DestroyWindow. The
    // position is in screen coordinates and the size includes the frame. Before the form is ready
    // nothing is saved.
    if (ready) station.SaveSettings(outer.left, outer.top, outer.right - outer.left, outer.bottom - outer.top);
    ::KillTimer(hwnd, TimerId);
    ::DestroyWindow(hwnd);
}

void TForm1::Quit() {
    // Set before the message is sent, so OnClose skips the question but still saves the settings.
    // SendMessageW returns only after OnClose has run.
    quitting = true;
    ::SendMessageW(hwnd, WM_CLOSE, 0, 0);
}

// The one HEX or S-record file of a drop, where a file may be chosen now.
void TForm1::OnDrop(HDROP drop) {
    std::vector<std::string> paths;
    const UINT count = ::DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
    for (UINT i = 0; i < count; ++i) {
        // Without a buffer the call returns the length without its terminator. For "a.hex" that is
        // 5: the buffer gets 6 for the NUL, and the resize takes it off again. The names are all
        // copied before DragFinish frees the drop's memory.
        const UINT length = ::DragQueryFileW(drop, i, nullptr, 0);
        std::wstring name(length + 1, L'\0');
        ::DragQueryFileW(drop, i, name.data(), length + 1);
        name.resize(length);
        paths.push_back(Narrow(name));
    }
    ::DragFinish(drop);
    // The system took the drag everywhere: a refused drop says why.
    station.Drop(paths);
}

void TForm1::RegisterUploadKey() {
    // Without useDesktop the F11 key is not claimed. The flag is kept for the destructor, which
    // hands it to ReleaseUploadKey.
    if (options.useDesktop) hotKeyRegistered = RegisterF11(hwnd, HotKeyUpload);
}

void TForm1::PostPeerMessage(uint32_t first, uint32_t code) {
    // The same option guards this, so a form made without useDesktop posts nothing to the peer
    // tools.
    if (options.useDesktop) PostToPeerTools(first, code);
}
