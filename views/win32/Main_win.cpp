// The window's controls as designed, its message boxes, file dialogs, keys,
// drops and close.
#include "views/win32/Main_win.h"
#include "views/win32/Desktop_win.h"

#include "platform/Platform.h"

#include <commctrl.h>
#include <commdlg.h>
#include <shellapi.h>

#include <algorithm>
#include <exception>
#include <utility>

namespace {

const wchar_t* const FormClass = L"TForm1";

void RegisterFormClass(HINSTANCE instance) {
    // The initialiser of a function's static runs once, so the class is registered with the first
    // form and later forms reuse it.
    static const bool registered = [instance] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = &TForm1::WindowProc;
        wc.hInstance = instance;
        wc.hCursor = ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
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
    // The switch counts only as the first argument with a folder behind it: {"/EXEDIR", "work"}
    // sets exeDir to work, while a lone "/EXEDIR" leaves it as it was.
    if (o.arguments.size() >= 2 && o.arguments[0] == "/EXEDIR") s.exeDir = o.arguments[1];
    s.updaterCopyWaitMs = o.updaterCopyWaitMs;
    s.updaterCheckWaitMs = o.updaterCheckWaitMs;
    return s;
}

} // namespace

// The station's options are read from the member, since opts has been moved from; options must
// therefore be initialised before station.
TForm1::TForm1(Options opts) : options(std::move(opts)), station(*this, StationOptions(options)) {
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES | ICC_BAR_CLASSES};
    ::InitCommonControlsEx(&icc);
    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    RegisterFormClass(instance);
    // The design gives the client area, and CreateWindowExW wants the outer size, so the rectangle
    // is first grown by the frame of these styles.
    RECT r{0, 0, ui::DesignedClient.width, ui::DesignedClient.height};
    ::AdjustWindowRectEx(&r, FormStyle, FALSE, FormExStyle);
    hwnd = ::CreateWindowExW(FormExStyle, FormClass, L"", FormStyle, ui::DesignedLeft, ui::DesignedTop,
                             r.right - r.left, r.bottom - r.top, nullptr, nullptr, instance, this);
    measure = ::CreateCompatibleDC(nullptr);
    clientWidth = ui::DesignedClient.width;
    clientHeight = ui::DesignedClient.height;
    tips = ::CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX,
                             CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, hwnd, nullptr, instance,
                             nullptr);
    // Last, because it needs the window as the controls' parent and the tooltip window for AddTip.
    BuildControls();
}

TForm1::~TForm1() {
    // The pointer to the form is cleared before DestroyWindow, so messages sent during destruction
    // go to DefWindowProcW instead of a form being taken apart, and WM_DESTROY posts no quit
    // message from here.
    if (hwnd) {
        ::KillTimer(hwnd, TimerId);
        ReleaseUploadKey(hwnd, hotKeyRegistered);
        ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        ::DestroyWindow(hwnd);
    }
    for (auto& [control, c] : colours)
        if (c.brush) ::DeleteObject(c.brush);
    if (measure) ::DeleteDC(measure);
    for (auto& [key, font] : fonts) ::DeleteObject(font);
}

HFONT TForm1::Font(const ui::Font& font) const {
    // Size and both styles are packed into one number: 13 px bold is 13 * 4 + 2 = 54, bold italic
    // 55 and plain 14 px 56, so no two fonts share a key.
    const long key = font.px * 4 + (font.bold ? 2 : 0) + (font.italic ? 1 : 0);
    auto it = fonts.find(key);
    if (it != fonts.end()) return it->second;
    // A negative height asks for the characters' own height in pixels and not the line cell's. The
    // handle stays in the cache until the destructor, so callers must not delete it.
    HFONT f = ::CreateFontW(-font.px, 0, 0, 0, font.bold ? FW_BOLD : FW_NORMAL, font.italic, FALSE, FALSE,
                            DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                            DEFAULT_PITCH | FF_SWISS, L"Tahoma");
    fonts[key] = f;
    return f;
}

RECT TForm1::Bounds(ui::Id id) const {
    RECT r{};
    HWND c = Control(id);
    if (!c) return r;
    ::GetWindowRect(c, &r);
    ::MapWindowPoints(HWND_DESKTOP, hwnd, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

// The form's controls at their designed places; the run mode moves them later.
void TForm1::BuildControls() {
    using ui::Kind;
    for (const ui::ControlSpec& c : ui::Controls()) {
        const wchar_t* cls = L"STATIC";
        DWORD style = 0, ex = 0;
        switch (c.kind) {
        case Kind::Label:
        case Kind::Caption:
        // SS_NOPREFIX shows an ampersand as it is, and SS_NOTIFY makes the static take part in
        // mouse hits, which a tooltip on it needs.
        case Kind::Text: style = (c.centred ? SS_CENTER : SS_LEFTNOWORDWRAP) | SS_NOPREFIX | SS_NOTIFY; break;
        case Kind::Status: style = (c.centred ? SS_CENTER : SS_LEFT) | SS_NOPREFIX | SS_NOTIFY; break;
        case Kind::Line:
            // The result line keeps its end visible as "..." where the window is narrower than its text.
            style = SS_LEFTNOWORDWRAP | SS_NOPREFIX | SS_NOTIFY | (c.id == ui::Id::LabelResult ? SS_ENDELLIPSIS : 0);
            break;
        // The longer side decides: 200 by 2 is etched horizontally, 2 by 100 vertically, and a
        // square counts as vertical.
        case Kind::Bevel: style = c.rect.width > c.rect.height ? SS_ETCHEDHORZ : SS_ETCHEDVERT; break;
        case Kind::Button:
            cls = L"BUTTON";
            // Red, bold and italic only while it can be pressed: a push button's
            // text colour is the system's, so a coloured one draws itself.
            style = (c.id == ui::Id::ButtonEW ? BS_OWNERDRAW : BS_PUSHBUTTON) | WS_TABSTOP;
            break;
        case Kind::Edit:
        case Kind::Field:
            cls = L"EDIT";
            ex = WS_EX_CLIENTEDGE;
            style = ES_AUTOHSCROLL | (c.kind == Kind::Field ? ES_READONLY : WS_TABSTOP);
            break;
        case Kind::PortList:
            cls = L"COMBOBOX";
            style = CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP;
            break;
        case Kind::Bar: cls = PROGRESS_CLASSW; break;
        case Kind::Check:
            cls = L"BUTTON";
            style = BS_AUTOCHECKBOX | WS_TABSTOP;
            break;
        case Kind::Group:
            cls = L"BUTTON";
            style = BS_GROUPBOX;
            break;
        }
        // Created without place or size: the spec's rectangle serves here only to choose a bevel's
        // direction and a narrow field's margins.
        HWND w = ::CreateWindowExW(ex, cls, Wide(c.caption).c_str(), WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 0, hwnd,
                                   reinterpret_cast<HMENU>(static_cast<INT_PTR>(ControlId(c.id))),
                                   ::GetModuleHandleW(nullptr), nullptr);
        ::SendMessageW(w, WM_SETFONT, reinterpret_cast<WPARAM>(Font(c.font)), FALSE);
        controls[static_cast<size_t>(ui::Index(c.id))] = w;
        // Positions are thousandths of the bar, so 250 fills a quarter.
        if (c.kind == Kind::Bar) ::SendMessageW(w, PBM_SETRANGE32, 0, 1000);
        // The system's margins would cut the last digit of the narrow fields.
        if (c.kind == Kind::Edit && c.rect.width < 100)
            ::SendMessageW(w, EM_SETMARGINS, EC_LEFTMARGIN | EC_RIGHTMARGIN, MAKELPARAM(0, 0));
        if (c.kind == Kind::Line || c.kind == Kind::Bar || c.id == ui::Id::EditProcessor) AddTip(w);
    }
    ::SendMessageW(Control(ui::Id::ComboBoxComPort), CB_SETITEMHEIGHT, static_cast<WPARAM>(-1), 15);
    ::SetWindowSubclass(Control(ui::Id::ProgressBarTotal), BarProc, 1, reinterpret_cast<DWORD_PTR>(this));
}

void TForm1::AddTip(HWND control) {
    TTTOOLINFOW ti{};
    ti.cbSize = sizeof ti;
    ti.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    ti.hwnd = hwnd;
    ti.uId = reinterpret_cast<UINT_PTR>(control);
    // The text isn't stored in the tool; the tooltip asks for it by TTN_GETDISPINFOW when it is
    // needed, and Handle looks it up in tipTexts under the control's handle given as uId.
    ti.lpszText = LPSTR_TEXTCALLBACKW;
    ::SendMessageW(tips, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
    ::SendMessageW(tips, TTM_SETMAXTIPWIDTH, 0, 600);
}

// Z order is tab order: each stop goes right behind the one before it.
void TForm1::OrderTabs(const ui::Frame& frame) {
    // Starting at the top leaves the controls outside the tab order behind the last stop.
    HWND after = HWND_TOP;
    for (ui::Id id : ui::TabOrder(frame)) {
        ::SetWindowPos(Control(id), after, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
        after = Control(id);
    }
}

// ---- messages ----

LRESULT CALLBACK TForm1::WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // WM_NCCREATE brings the this pointer given to CreateWindowExW. hwnd is set here already,
    // since messages arrive and are handled before that call returns.
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
        auto* self = static_cast<TForm1*>(create->lpCreateParams);
        self->hwnd = hwnd;
        ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<TForm1*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    // Messages that come before WM_NCCREATE, or after the destructor cleared the pointer, get the
    // system's default treatment.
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

LRESULT TForm1::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_COMMAND: Command(LOWORD(wParam), HIWORD(wParam)); return 0;
    case WM_TIMER:
        if (wParam == TimerId) OnTick();
        return 0;
    case WM_HOTKEY: station.HotKey(static_cast<int>(wParam)); return 0;
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLOREDIT:
        return ControlColour(reinterpret_cast<HDC>(wParam), reinterpret_cast<HWND>(lParam), message == WM_CTLCOLOREDIT);
    case WM_DRAWITEM: DrawOwnerButton(*reinterpret_cast<const DRAWITEMSTRUCT*>(lParam)); return TRUE;
    case WM_NOTIFY: {
        auto* header = reinterpret_cast<NMHDR*>(lParam);
        if (header->code == TTN_GETDISPINFOW) {
            auto* info = reinterpret_cast<NMTTDISPINFOW*>(lParam);
            auto it = tipTexts.find(reinterpret_cast<HWND>(header->idFrom));
            // The tooltip gets a pointer into the map's own string and no copy, so the text has to
            // live on after this call.
            info->lpszText = const_cast<wchar_t*>(it == tipTexts.end() ? L"" : it->second.c_str());
            return 0;
        }
        break;
    }
    case WM_DROPFILES: OnDrop(reinterpret_cast<HDROP>(wParam)); return 0;
    case WM_ACTIVATE:
        // Leaving for a message box or another program and coming back, the
        // keyboard returns to the control that had it, as in a dialog.
        if (LOWORD(wParam) == WA_INACTIVE) {
            HWND f = ::GetFocus();
            if (f && ::IsChild(hwnd, f)) focusWhenLeft = f;
            return 0;
        }
        // HIWORD is non-zero while the window is minimised. The remembered control may since have
        // been destroyed, disabled or hidden, and then the system's default handling decides.
        if (!HIWORD(wParam) && focusWhenLeft && ::IsWindow(focusWhenLeft) && ::IsWindowEnabled(focusWhenLeft) &&
            ::IsWindowVisible(focusWhenLeft)) {
            ::SetFocus(focusWhenLeft);
            return 0;
        }
        break;
    case WM_SETCURSOR:
        // Only inside the client area: the borders keep their own cursors. TRUE stops the system
        // from setting the class's arrow afterwards.
        if (drawn.busyCursor && LOWORD(lParam) == HTCLIENT) {
            ::SetCursor(::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_APPSTARTING)));
            return TRUE;
        }
        break;
    case WM_CLOSE: OnClose(); return 0;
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
        // Control ids are 100 plus the ui::Id, clear of IDOK (1) and IDCANCEL (2). The call below
        // therefore takes the ordinary path of a click and can't come back into this branch.
        if (focused >= 100 && focused < 100 + ui::ControlCount && ui::PushButton(static_cast<ui::Id>(focused - 100)) &&
            ::IsWindowEnabled(focus) && ::IsWindowVisible(focus))
            Command(focused, BN_CLICKED);
        return;
    }
    if (id == IDCANCEL) return;
    if (drawing || id < 100 || id >= 100 + ui::ControlCount) return; // the controls' own notes are not the operator's
    using ui::Id;
    const Id control = static_cast<Id>(id - 100);
    auto text = [this](Id edit) { return WindowText(Control(edit)); };
    if (control == Id::EditFile) {
        if (code == EN_CHANGE) station.FileEdited(text(Id::EditFile));
        return;
    }
    if (control == Id::ComboBoxComPort) {
        if (code != CBN_SELCHANGE) return;
        HWND combo = Control(Id::ComboBoxComPort);
        const LRESULT index = ::SendMessageW(combo, CB_GETCURSEL, 0, 0);
        // Without a selection nothing is reported. The station gets the number stored with the
        // entry, not its place in the list.
        if (index != CB_ERR) station.PortChosen(static_cast<int>(::SendMessageW(combo, CB_GETITEMDATA, index, 0)));
        return;
    }
    if (code != BN_CLICKED) return;
    // text is handed on as a function, so fields can be read at the moment Press needs them. A
    // push button answers the check query with unchecked.
    ui::Press(station, control, text, ::SendMessageW(Control(control), BM_GETCHECK, 0, 0) == BST_CHECKED);
}

void TForm1::OnTick() {
    station.Tick();
    if (TickHook) TickHook();
}

LRESULT TForm1::ControlColour(HDC dc, HWND control, bool edit) {
    auto it = colours.find(control);
    const COLORREF face = ::GetSysColor(COLOR_BTNFACE);
    // A read-only edit normally asks through WM_CTLCOLORSTATIC; the style is checked as well, so
    // only a field that can be typed in gets the window colour.
    const bool writable = edit && !(::GetWindowLongW(control, GWL_STYLE) & ES_READONLY);
    COLORREF back = writable ? ::GetSysColor(COLOR_WINDOW) : face;
    COLORREF text = ::GetSysColor(COLOR_WINDOWTEXT);
    HBRUSH brush = writable ? ::GetSysColorBrush(COLOR_WINDOW) : ::GetSysColorBrush(COLOR_BTNFACE);
    if (it != colours.end()) {
        if (it->second.text != CLR_INVALID) text = it->second.text;
        // Background colour and brush change together: one lies behind the letters and the other
        // fills the rest of the control, so a mismatch would show as a patch.
        if (it->second.back != CLR_INVALID) {
            back = it->second.back;
            brush = it->second.brush;
        }
    }
    // Tested last, so grey wins over a colour set for the control.
    if (!::IsWindowEnabled(control)) text = ::GetSysColor(COLOR_GRAYTEXT);
    ::SetTextColor(dc, text);
    ::SetBkColor(dc, back);
    // The system doesn't free the returned brush: those in colours belong to the form and go in
    // its destructor.
    return reinterpret_cast<LRESULT>(brush);
}

void TForm1::DrawOwnerButton(const DRAWITEMSTRUCT& item) {
    RECT r = item.rcItem;
    const bool pushed = item.itemState & ODS_SELECTED;
    const bool disabled = item.itemState & ODS_DISABLED;
    ::DrawFrameControl(item.hDC, &r, DFC_BUTTON, DFCS_BUTTONPUSH | (pushed ? DFCS_PUSHED : 0));
    const ui::ControlState& state = drawn[static_cast<ui::Id>(item.CtlID - 100)];
    HGDIOBJ old = ::SelectObject(item.hDC, Font(state.font));
    ::SetBkMode(item.hDC, TRANSPARENT);
    ::SetTextColor(item.hDC, disabled ? ::GetSysColor(COLOR_GRAYTEXT) : Colour(state.ink));
    wchar_t text[16] = {};
    ::GetWindowTextW(item.hwndItem, text, 16);
    // Moved only after the frame is drawn, so the caption alone sinks by a pixel; the focus
    // rectangle below starts from the unmoved rcItem.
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
    // AnswerHook replaces the box altogether, so nothing waits for the operator; AskingHook and
    // AskedHook run around either way of answering.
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
    // The list ends at an empty string: the first NUL closes the last pattern, the second ends the
    // list. "Hex|*.hex" becomes "Hex", "*.hex" and "".
    filter.push_back(L'\0');
    filter.push_back(L'\0');
    std::vector<wchar_t> file(32768, L'\0');
    const std::wstring proposed = Wide(dialog.fileName);
    // The buffer carries the proposal in and the chosen path out; at most 32767 characters are
    // copied, so its last NUL remains.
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
    // OFN_NOCHANGEDIR keeps the process's current folder, which the dialog could otherwise move
    // and so change what relative paths mean.
    ofn.Flags = OFN_EXPLORER | OFN_NOCHANGEDIR | OFN_HIDEREADONLY | OFN_PATHMUSTEXIST;
    if (dialog.save) {
        if (dialog.overwritePrompt) ofn.Flags |= OFN_OVERWRITEPROMPT;
    } else {
        ofn.Flags |= OFN_FILEMUSTEXIST;
    }
    const BOOL chosen = dialog.save ? ::GetSaveFileNameW(&ofn) : ::GetOpenFileNameW(&ofn);
    // Cancelling and a failing dialog look the same here, and fileName keeps the proposal.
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
    // Saved before the window is destroyed, and only when the form was ready, so an unfinished
    // start doesn't overwrite the saved placement.
    if (ready) station.SaveSettings(outer.left, outer.top, outer.right - outer.left, outer.bottom - outer.top);
    ::KillTimer(hwnd, TimerId);
    ::DestroyWindow(hwnd);
}

void TForm1::Quit() {
    // Set before the message: SendMessageW runs OnClose before it returns, and OnClose then skips
    // the question.
    quitting = true;
    ::SendMessageW(hwnd, WM_CLOSE, 0, 0);
}

// The one HEX or S-record file of a drop, where a file may be chosen now.
void TForm1::OnDrop(HDROP drop) {
    std::vector<std::string> paths;
    const UINT count = ::DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
    for (UINT i = 0; i < count; ++i) {
        // The length leaves out the closing NUL: a 12 character name needs 13 places, and resize
        // drops the extra one again.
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
    // The result is remembered so that the destructor gives the key back only if it was obtained.
    if (options.useDesktop) hotKeyRegistered = RegisterF11(hwnd, HotKeyUpload);
}

void TForm1::PostPeerMessage(uint32_t first, uint32_t code) {
    if (options.useDesktop) PostToPeerTools(first, code);
}
