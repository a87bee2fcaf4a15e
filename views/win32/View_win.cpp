// The window as a view: start-up placement and mode layout, and drawing what
// the station shows onto the controls.
#include "views/win32/Main_win.h"

#include "container/RunValues.h"
#include "station/StartupRules.h"

#include <commctrl.h>

#include <algorithm>
#include <cstdio>
#include <initializer_list>

namespace {

int Width(const RECT& r) { return r.right - r.left; }
int Height(const RECT& r) { return r.bottom - r.top; }

} // namespace

std::string TForm1::Caption() const {
    // Room for 511 characters and the closing zero; a longer title comes back cut.
    wchar_t text[512] = {};
    ::GetWindowTextW(hwnd, text, 512);
    return Narrow(text);
}

// The thick bar names its step and the total, as text over the bar.
LRESULT CALLBACK BarProc(HWND bar, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR data) {
    // The bar paints itself first; text drawn before that would be painted over.
    const LRESULT r = ::DefSubclassProc(bar, message, wParam, lParam);
    if (message == WM_PAINT) {
        auto* form = reinterpret_cast<TForm1*>(data);
        if (!form->barText.empty()) {
            // GetDC and not BeginPaint: the bar's own painting has already used up the update
            // region, and BeginPaint would clip everything away.
            HDC dc = ::GetDC(bar);
            RECT rc;
            ::GetClientRect(bar, &rc);
            HGDIOBJ old = ::SelectObject(dc, form->Font(ui::Font{}));
            ::SetBkMode(dc, TRANSPARENT);
            ::SetTextColor(dc, RGB(0, 0, 0));
            ::DrawTextW(dc, form->barText.c_str(), -1, &rc, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
            ::SelectObject(dc, old);
            ::ReleaseDC(bar, dc);
        }
    }
    return r;
}

// Brings the window from bare controls to its first drawing. The station starts first because the
// layout is made for its mode. An exit code from the station ends the start before anything is
// laid out.
std::optional<int> TForm1::CreateForm() {
    if (const std::optional<int> exitCode = station.Start()) return exitCode;
    // TextMeasure is a private base, so the conversion has to happen here in a member; make_unique
    // could not do it.
    const ui::TextMeasure& measurer = *this;
    layout = std::make_unique<ui::Form>(station.Mode(), measurer);
    ::SetWindowTextW(hwnd, Wide(station.Caption()).c_str());
    PlaceFromSettings();
    OrderTabs(layout->Base());
    // Set after the placement: until then SetClientSize leaves out its own monitor check, as
    // PlaceFromSettings fits the window itself.
    ready = true;
    drawnOnce = false;
    Show(station.Screen());
    // Twenty ticks a second, started after the first drawing, so a tick finds the controls laid
    // out.
    if (options.runTimer) ::SetTimer(hwnd, TimerId, 50, nullptr);
    return std::nullopt;
}

void TForm1::ShowForm() {
    ::ShowWindow(hwnd, SW_SHOWNORMAL);
    ::UpdateWindow(hwnd);
    // Chosen from the drawn frame, so CreateForm must have run. The focus is set after the window
    // is shown, as showing it may move the focus.
    const std::optional<ui::Id> start = ui::StartFocus(station.Mode(), drawn);
    if (start) ::SetFocus(Control(*start));
}

void TForm1::PlaceFromSettings() {
    RECT now{};
    ::GetWindowRect(hwnd, &now);
    // Left and Top fall back one by one: with only Top saved, the window keeps the left edge
    // Windows gave it.
    const int left = station.SavedNumber("Left").value_or(now.left);
    const int top = station.SavedNumber("Top").value_or(now.top);
    // Sized before it is placed, because the fitting needs the outer size and that is known only
    // once the frame is around the client area.
    SetClientSize(layout->Base().client.width, layout->Base().client.height);
    ::GetWindowRect(hwnd, &now);
    const RECT outer{left, top, left + Width(now), top + Height(now)};
    const RECT fitted = FitToMonitors(outer, false);
    ::SetWindowPos(hwnd, nullptr, fitted.left, fitted.top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    // What the monitors take from the outer size comes off the client area, as the frame keeps its
    // own. If the outer height must shrink from 1100 to 1040, the client height loses 60.
    if (Width(fitted) != Width(outer) || Height(fitted) != Height(outer))
        SetClientSize(clientWidth - (Width(outer) - Width(fitted)), clientHeight - (Height(outer) - Height(fitted)));
}

// Takes the size of the client area and works out the outer window from it. The styles given to
// AdjustWindowRectEx must be those the window was made with, or the client area comes out too
// large or too small.
void TForm1::SetClientSize(int width, int height) {
    clientWidth = width;
    clientHeight = height;
    RECT r{0, 0, width, height};
    ::AdjustWindowRectEx(&r, FormStyle, FALSE, FormExStyle);
    ::SetWindowPos(hwnd, nullptr, 0, 0, Width(r), Height(r), SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    // Grown after the start placed it (Connect unfolds the groups), the
    // window must not run off the monitor it stands on.
    if (!ready) return;
    RECT outer{};
    ::GetWindowRect(hwnd, &outer);
    // Only the position is taken from the result; the size just set stays.
    const RECT fitted = FitToMonitors(outer, true);
    if (fitted.left != outer.left || fitted.top != outer.top)
        ::SetWindowPos(hwnd, nullptr, fitted.left, fitted.top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// Collects the monitors' rectangles and leaves the fitting to FitRectToMonitors. At the start all
// monitors count, since a saved place may be on any of them; later growth looks only at the one
// the window stands on.
RECT TForm1::FitToMonitors(const RECT& outer, bool ownMonitorOnly) const {
    std::vector<ScreenRect> monitors;
    auto add = [&monitors](HMONITOR m) {
        MONITORINFO info{};
        // GetMonitorInfo fails unless the size is filled in; a monitor it gives nothing for is
        // left out.
        info.cbSize = sizeof info;
        if (::GetMonitorInfoW(m, &info))
            monitors.push_back({info.rcMonitor.left, info.rcMonitor.top, info.rcMonitor.right, info.rcMonitor.bottom});
    };
    if (ownMonitorOnly) {
        // "Nearest" gives a monitor even when the window lies outside all of them.
        add(::MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST));
    } else {
        ::EnumDisplayMonitors(
            nullptr, nullptr,
            [](HMONITOR m, HDC, LPRECT, LPARAM data) -> BOOL {
                (*reinterpret_cast<decltype(add)*>(data))(m);
                // TRUE goes on to the next monitor. The callback can capture nothing, so "add"
                // reaches it through the data parameter.
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&add));
    }
    const ScreenRect r = FitRectToMonitors({outer.left, outer.top, outer.right, outer.bottom}, monitors);
    return RECT{r.left, r.top, r.right, r.bottom};
}

std::string TForm1::WindowText(HWND c) const {
    const int length = ::GetWindowTextLengthW(c);
    // One more than the length for the closing zero, which is cut off again before the text is
    // converted.
    std::wstring text(static_cast<size_t>(length) + 1, L'\0');
    ::GetWindowTextW(c, text.data(), length + 1);
    text.resize(static_cast<size_t>(length));
    return Narrow(text);
}

COLORREF TForm1::Colour(const ui::Colour& c) const {
    switch (c.role) {
    // CLR_INVALID stands for "the control's own colour"; RealiseControl makes no brush for it.
    case ui::Colour::Role::Own: return CLR_INVALID;
    case ui::Colour::Role::Face: return ::GetSysColor(COLOR_BTNFACE);
    case ui::Colour::Role::Rgb: break;
    }
    return RGB(c.r, c.g, c.b);
}

// ---- measuring ----

ui::Size TForm1::Text(const std::string& text, const ui::Font& font, int wrapWidth) const {
    const std::wstring t = Wide(text);
    HGDIOBJ old = ::SelectObject(measure, Font(font));
    // A width of 0 or less means one line without wrapping; otherwise the text breaks at words and
    // the height grows with the lines.
    RECT r{0, 0, wrapWidth > 0 ? wrapWidth : 0, 0};
    const UINT flags = DT_CALCRECT | DT_NOPREFIX | (wrapWidth > 0 ? DT_WORDBREAK : DT_SINGLELINE);
    ::DrawTextW(measure, t.empty() ? L" " : t.c_str(), -1, &r, flags);
    ::SelectObject(measure, old);
    // An empty text was measured as a space, so it has width 0 but still the height of a line.
    return {t.empty() ? 0 : Width(r), Height(r)};
}

std::string TForm1::Elided(const std::string& text, const ui::Font& font, int width, ui::Elision how) const {
    std::wstring t = Wide(text);
    // DrawText writes the shortened text back into this buffer and may add up to four characters
    // to it, hence the spare room.
    t.resize(t.size() + 8, L'\0');
    HGDIOBJ old = ::SelectObject(measure, Font(font));
    RECT r{0, 0, width, 100};
    ::DrawTextW(measure, t.data(), -1, &r,
                DT_CALCRECT | DT_SINGLELINE | DT_NOPREFIX | DT_MODIFYSTRING |
                    (how == ui::Elision::End ? DT_END_ELLIPSIS : DT_PATH_ELLIPSIS));
    ::SelectObject(measure, old);
    // Cuts at the first zero, dropping the spare room and whatever was left behind the shortened
    // text.
    t.resize(std::wcslen(t.c_str()));
    return Narrow(t);
}

int TForm1::CheckWidth(const std::string& text, const ui::Font& font) const { return Text(text, font, 0).width + 20; }

// ---- drawing ----

void TForm1::Show(const StationScreen& s) {
    // A screen that comes before the layout exists is dropped; CreateForm shows the current one
    // once it can.
    if (!layout) return;
    // Compared before drawnScreen is replaced, and not on the first drawing, when there is nothing
    // to compare with.
    const bool cursorChanged = drawnOnce && s.buildingUpdater != drawnScreen.buildingUpdater;
    drawnScreen = s;
    Realise(layout->Draw(s));
    if (cursorChanged) {
        // Windows asks for a cursor only when the mouse moves, so a resting pointer is changed by
        // hand, and only if it is over this window or one of its controls.
        POINT at;
        ::GetCursorPos(&at);
        if (::WindowFromPoint(at) == hwnd || ::IsChild(hwnd, ::WindowFromPoint(at)))
            ::SetCursor(::LoadCursorW(nullptr,
                                      reinterpret_cast<LPCWSTR>(s.buildingUpdater ? IDC_APPSTARTING : IDC_ARROW)));
    }
    if (ScreenHook) ScreenHook(s);
}

// Carries a frame over to the real controls, touching mostly what differs from the last one. The
// order matters: the focus leaves before buttons are disabled and returns after they are enabled,
// and "drawn" is replaced last because each step compares with it.
void TForm1::Realise(const ui::Frame& f) {
    drawing = true;
    if (!drawnOnce || f.caption != drawn.caption) ::SetWindowTextW(hwnd, Wide(f.caption).c_str());
    if (ready && (!drawnOnce || f.client != drawn.client)) SetClientSize(f.client.width, f.client.height);
    // A command button about to be disabled while a request runs hands its
    // focus on first; a disabled control keeps no keyboard.
    if (f.busy) ParkFocus(f);
    const ui::Frame* was = drawnOnce ? &drawn : nullptr;
    for (const ui::ControlSpec& c : ui::Controls()) {
        // A copy, so the frame itself keeps its places relative to the group.
        ui::ControlState now = f[c.id];
        // Within its group: the group's place is the window's.
        if (c.group != ui::Id::Count) {
            // A control at (8, 20) in a group at (10, 200) goes to (18, 220) in the window.
            const ui::Rect& g = f[c.group].rect;
            now.rect.left += g.left;
            now.rect.top += g.top;
        }
        ui::ControlState before;
        if (was) {
            // The old place is shifted by the group's old place. Otherwise a group that moved
            // would leave its controls behind, their own places being unchanged.
            before = (*was)[c.id];
            if (c.group != ui::Id::Count) {
                before.rect.left += (*was)[c.group].rect.left;
                before.rect.top += (*was)[c.group].rect.top;
            }
        }
        RealiseControl(c.id, now, was ? &before : nullptr);
    }
    // Before "drawn" is replaced, or the ports would be compared with themselves.
    RealisePorts(f);
    if (!f.busy) ReturnFocus();
    drawn = f;
    drawnOnce = true;
    drawing = false;
}

// Brings one control to its new state. Without an earlier state everything is set. Texts, enabling
// and visibility are compared with the control itself, so they are put right even when something
// else changed them.
void TForm1::RealiseControl(ui::Id id, const ui::ControlState& now, const ui::ControlState* was) {
    using ui::Kind;
    HWND w = Control(id);
    const Kind kind = ui::Spec(id).kind;
    if (!was || now.font != was->font) ::SendMessageW(w, WM_SETFONT, reinterpret_cast<WPARAM>(Font(now.font)), TRUE);
    if (!was || now.rect != was->rect) {
        // A drop-down list's height includes its list.
        const int height = kind == Kind::PortList ? 240 : now.rect.height;
        ::SetWindowPos(w, nullptr, now.rect.left, now.rect.top, now.rect.width, height, SWP_NOZORDER | SWP_NOACTIVATE);
    }
    if (!was || now.tip != was->tip) tipTexts[w] = Wide(now.tip);
    if (!was || now.ink != was->ink || now.paper != was->paper) {
        Colours& c = colours[w];
        const COLORREF back = Colour(now.paper);
        if (c.back != back || !was) {
            // The old brush is deleted before it is replaced, or each change of colour would leave
            // one behind.
            if (c.brush) ::DeleteObject(c.brush);
            c.brush = back == CLR_INVALID ? nullptr : ::CreateSolidBrush(back);
        }
        c.text = Colour(now.ink);
        c.back = back;
        ::InvalidateRect(w, nullptr, TRUE);
    }
    switch (kind) {
    case Kind::Edit:
    case Kind::Field: {
        // The operator's text is left alone but for an answer to show.
        const bool answer = now.operatorText && now.stamp != 0 && (!was || now.stamp != was->stamp);
        // Written only when it differs: setting the same text again would put the caret back to
        // the start and report a change.
        if ((!now.operatorText || answer) && WindowText(w) != now.text) ::SetWindowTextW(w, Wide(now.text).c_str());
        if (kind == Kind::Edit && (!was || now.readOnly != was->readOnly))
            ::SendMessageW(w, EM_SETREADONLY, now.readOnly, 0);
        break;
    }
    case Kind::Bar:
        ::SendMessageW(w, PBM_SETPOS, static_cast<WPARAM>(now.value), 0);
        // Only the total bar has text over it. The repaint asked for here reaches BarProc, which
        // draws the new text.
        if (id == ui::Id::ProgressBarTotal && barText != Wide(now.text)) {
            barText = Wide(now.text);
            ::InvalidateRect(w, nullptr, FALSE);
        }
        break;
    case Kind::Check:
        if (!was || now.checked != was->checked)
            ::SendMessageW(w, BM_SETCHECK, now.checked ? BST_CHECKED : BST_UNCHECKED, 0);
        break;
    // The port list is filled by RealisePorts; group and bevel texts are not touched here.
    case Kind::PortList:
    case Kind::Bevel:
    case Kind::Group: break;
    default:
        if (WindowText(w) != now.text) ::SetWindowTextW(w, Wide(now.text).c_str());
        break;
    }
    if ((::IsWindowEnabled(w) != FALSE) != now.enabled) ::EnableWindow(w, now.enabled);
    // The style bit, not IsWindowVisible: the first drawing happens while the main window is still
    // hidden, when every control would count as hidden.
    const bool visible = (::GetWindowLongW(w, GWL_STYLE) & WS_VISIBLE) != 0;
    if (visible != now.shown) ::ShowWindow(w, now.shown ? SW_SHOWNA : SW_HIDE);
}

void TForm1::RealisePorts(const ui::Frame& f) {
    // Emptying the list loses the selection and disturbs a list the operator has open, so it is
    // rebuilt only when the ports or the choice changed.
    if (drawnOnce && f.ports == drawn.ports && f.portIndex == drawn.portIndex) return;
    HWND combo = Control(ui::Id::ComboBoxComPort);
    ::SendMessageW(combo, CB_RESETCONTENT, 0, 0);
    for (const PortEntry& p : f.ports) {
        // The number is attached at the place the list reports, so the two stay together even if
        // the list sorts its entries.
        const LRESULT at = ::SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Wide(p.text).c_str()));
        ::SendMessageW(combo, CB_SETITEMDATA, at, p.com);
    }
    ::SendMessageW(combo, CB_SETCURSEL, static_cast<WPARAM>(f.portIndex), 0);
}

// A command button is disabled while a request runs; the keyboard waits at
// the form's parking place, or on the window.
void TForm1::ParkFocus(const ui::Frame& frame) {
    HWND w = ::GetFocus();
    // The controls are kept in the order of their ids, so the position found is the id.
    const auto focused = std::find(controls.begin(), controls.end(), w);
    if (w == nullptr || focused == controls.end() ||
        !ui::GivesUpFocusWhenBusy(static_cast<ui::Id>(focused - controls.begin())))
        return;
    // Remembered for ReturnFocus, which gives the keyboard back when the request is over.
    focusParkedFrom = w;
    const std::optional<ui::Id> park = ui::FocusParking(frame);
    ::SetFocus(park ? Control(*park) : hwnd);
}

void TForm1::ReturnFocus() {
    // Taken and cleared in one step, so the focus goes back at most once for each parking, even if
    // the tests below turn it down.
    HWND from = std::exchange(focusParkedFrom, nullptr);
    if (!from || !::IsWindowEnabled(from) || !(::GetWindowLongW(from, GWL_STYLE) & WS_VISIBLE)) return;
    HWND now = ::GetFocus();
    // Given back only from where parking may have left it. If the operator has moved on to another
    // control, it stays there.
    if (now == nullptr || now == Control(ui::Id::ButtonConnect) || now == hwnd) ::SetFocus(from);
}
