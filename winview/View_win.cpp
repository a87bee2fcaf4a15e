// The window as a view: start-up placement and mode layout, and drawing what
// the station shows onto the controls.
#include "winview/Main_win.h"

#include "container/RunValues.h"
#include "station/StartupRules.h"

#include <commctrl.h>

#include <algorithm>
#include <cstdio>
#include <initializer_list>

namespace {

const COLORREF Red = RGB(255, 0, 0), Green = RGB(0, 255, 0), Yellow = RGB(255, 255, 0), Aqua = RGB(0, 255, 255),
               Grey = RGB(128, 128, 128), Black = RGB(0, 0, 0), White = RGB(255, 255, 255);

// A neutral tone has no colour of its own, so the caller passes the one that fits the control: the
// button face for the status, white for a field.
COLORREF ToneColour(Tone tone, COLORREF neutral) {
    switch (tone) {
    case Tone::Success: return Green;
    case Tone::Warning: return Yellow;
    case Tone::Failure: return Red;
    case Tone::Neutral: break;
    }
    return neutral;
}

COLORREF ButtonFace() {
    return ::GetSysColor(COLOR_BTNFACE);
}

int Width(const RECT& r) {
    return r.right - r.left;
}
int Height(const RECT& r) {
    return r.bottom - r.top;
}

// Points to pixels on the 96 dpi the window is laid out for.
int PointPixels(int points) {
    // MulDiv rounds to the nearest: 8 points give 11 pixels, 15 points give 20.
    return ::MulDiv(points, 96, 72);
}

} // namespace

std::string TForm1::Caption() const {
    // Holds 511 characters and the terminator; a longer caption is cut there.
    wchar_t text[512] = {};
    ::GetWindowTextW(hwnd, text, 512);
    return Narrow(text);
}

int TForm1::ClientWidth() const {
    // The size SetClientSize was last asked for, kept rather than read back from the window.
    return clientWidth;
}
int TForm1::ClientHeight() const {
    return clientHeight;
}

// The thick bar names its step and the total, as text over the bar.
LRESULT CALLBACK BarProc(HWND bar, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR data) {
    // The bar paints itself first and the text goes on top; the other way round the bar would
    // cover it. The paint is finished by then, so the text uses a DC from GetDC.
    const LRESULT r = ::DefSubclassProc(bar, message, wParam, lParam);
    if (message == WM_PAINT) {
        auto* form = reinterpret_cast<TForm1*>(data);
        if (!form->barText.empty()) {
            HDC dc = ::GetDC(bar);
            RECT rc;
            ::GetClientRect(bar, &rc);
            // The old font goes back into the DC before its release, so the form's font is not
            // left selected in it.
            HGDIOBJ old = ::SelectObject(dc, form->Font(11));
            ::SetBkMode(dc, TRANSPARENT);
            ::SetTextColor(dc, Black);
            ::DrawTextW(dc, form->barText.c_str(), -1, &rc, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
            ::SelectObject(dc, old);
            ::ReleaseDC(bar, dc);
        }
    }
    return r;
}

// The order matters: sizes are read from the designed places, the station starts and fixes the
// mode, then the window is placed, laid out for that mode, drawn, and given its timer.
std::optional<int> TForm1::CreateForm() {
    // Layout values from the designed positions, before anything moves.
    NormalClientWidth = Bounds(IdProgressBarTotal).right + 5;
    // The folded window ends under the result line, the full one under the settings group.
    // DrawCommands switches between the two heights.
    CompactClientHeight = Bounds(IdLabelResult).bottom + 4;
    FullClientHeight = Bounds(IdGroupSet).bottom + 5;
    // Room below the last instruction for the status, both bars and the result line;
    // ApplyModeLayout divides it up.
    UpdaterClientHeight = Bounds(IdLabel4).bottom + 105 + 20; // and the result line

    // CLR_INVALID is the value Colours starts with; only the background is chosen here.
    SetColours(IdEditCustomer, CLR_INVALID, Yellow);
    SetColours(IdEditHWKey, CLR_INVALID, Yellow);
    for (int e : {IdEditProcessor, IdEditBLlen, IdEditBLver, IdEditBoot, IdEditSN, IdEditLastProg, IdEditVerHex})
        SetColours(e, CLR_INVALID, ButtonFace());

    // An exit code goes straight to the caller, before the window is placed, drawn or given a
    // timer.
    if (const std::optional<int> exitCode = station.Start()) return exitCode;
    ::SetWindowTextW(hwnd, Wide(station.Caption()).c_str());
    PlaceFromSettings();
    ApplyModeLayout();
    // After the layout, because the tab order is taken from where the controls stand now.
    OrderTabsByLayout();
    // From here on SetClientSize keeps the window on its monitor and DrawCommands may fold it.
    // Earlier, the placement would be disturbed by both.
    ready = true;
    // Makes the next Show treat everything as changed, so nothing is skipped because it equals an
    // earlier drawing.
    drawnOnce = false;
    Show(station.Screen());
    // One tick every 50 ms, started last so that no tick meets a half-built window.
    if (options.runTimer) ::SetTimer(hwnd, TimerId, 50, nullptr);
    return std::nullopt;
}

void TForm1::ShowForm() {
    ::ShowWindow(hwnd, SW_SHOWNORMAL);
    ::UpdateWindow(hwnd);
    // The keyboard starts on the mode's own command, never on the port list,
    // where Down would change the port unseen.
    HWND start = station.Mode() != modeNormal && Visible(IdButtonUpload) ? Control(IdButtonUpload) : nullptr;
    // In normal mode, or with Upload hidden, the first control that Tab would reach takes the
    // keyboard.
    if (!start) start = ::GetNextDlgTabItem(hwnd, nullptr, FALSE);
    if (start) ::SetFocus(start);
}

void TForm1::PlaceFromSettings() {
    RECT now{};
    ::GetWindowRect(hwnd, &now);
    // A coordinate that was never saved falls back to where the window stands now, each one on its
    // own.
    const int left = station.SavedNumber("Left").value_or(now.left);
    const int top = station.SavedNumber("Top").value_or(now.top);
    // Sized before fitting, so that the rectangle tested against the monitors is the one the
    // window will really have.
    SetClientSize(NormalClientWidth, CompactClientHeight);
    ::GetWindowRect(hwnd, &now);
    const RECT outer{left, top, left + Width(now), top + Height(now)};
    const RECT fitted = FitToMonitors(outer, false);
    ::SetWindowPos(hwnd, nullptr, fitted.left, fitted.top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    // The frame keeps its size, so whatever the outer rectangle lost comes off the client area: an
    // outer height cut from 620 to 600 takes 20 from the client height.
    if (Width(fitted) != Width(outer) || Height(fitted) != Height(outer))
        SetClientSize(clientWidth - (Width(outer) - Width(fitted)), clientHeight - (Height(outer) - Height(fitted)));
}

void TForm1::SetClientSize(int width, int height) {
    clientWidth = width;
    clientHeight = height;
    // AdjustWindowRectEx grows this rectangle outward by caption and frame, so its corner turns
    // negative and only its width and height are used.
    RECT r{0, 0, width, height};
    ::AdjustWindowRectEx(&r, FormStyle, FALSE, FormExStyle);
    ::SetWindowPos(hwnd, nullptr, 0, 0, Width(r), Height(r), SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    // Grown after the start placed it (Connect unfolds the groups), the
    // window must not run off the monitor it stands on.
    if (!ready) return;
    RECT outer{};
    ::GetWindowRect(hwnd, &outer);
    // Only the monitor the window stands on counts here, so growing does not throw it onto another
    // one. The position may change; the size just set is kept.
    const RECT fitted = FitToMonitors(outer, true);
    if (fitted.left != outer.left || fitted.top != outer.top)
        ::SetWindowPos(hwnd, nullptr, fitted.left, fitted.top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// Collects the monitor rectangles and leaves the fitting to FitRectToMonitors. The start considers
// all monitors, a later change of size only the window's own.
RECT TForm1::FitToMonitors(const RECT& outer, bool ownMonitorOnly) const {
    std::vector<ScreenRect> monitors;
    auto add = [&monitors](HMONITOR m) {
        MONITORINFO info{};
        // GetMonitorInfoW fails unless the structure states its size. A monitor that cannot be
        // read is left out of the list.
        info.cbSize = sizeof info;
        if (::GetMonitorInfoW(m, &info))
            monitors.push_back({info.rcMonitor.left, info.rcMonitor.top, info.rcMonitor.right, info.rcMonitor.bottom});
    };
    if (ownMonitorOnly) {
        // The nearest monitor is taken when the window lies outside them all, so there is still
        // one to fit to.
        add(::MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST));
    } else {
        ::EnumDisplayMonitors(
            nullptr, nullptr,
            [](HMONITOR m, HDC, LPRECT, LPARAM data) -> BOOL {
                (*reinterpret_cast<decltype(add)*>(data))(m);
                // Goes on to the next monitor. The callback can capture nothing, so the collecting
                // lambda travels as its parameter; the enumeration ends before that lambda goes
                // out of scope.
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&add));
    }
    const ScreenRect r = FitRectToMonitors({outer.left, outer.top, outer.right, outer.bottom}, monitors);
    return RECT{r.left, r.top, r.right, r.bottom};
}

void TForm1::Move(int id, int l, int t, int w, int h) {
    // A negative width or height, the default, keeps the present one.
    const RECT now = Bounds(id);
    ::SetWindowPos(Control(id), nullptr, l, t, w < 0 ? Width(now) : w, h < 0 ? Height(now) : h,
                   SWP_NOZORDER | SWP_NOACTIVATE);
}

void TForm1::SetVisible(int id, bool visible) {
    HWND c = Control(id);
    if (Visible(id) != visible) ::ShowWindow(c, visible ? SW_SHOWNA : SW_HIDE);
    // A group takes its members along in both directions. Showing one therefore also shows members
    // that were hidden singly, so their own state has to be set afterwards.
    auto members = groupMembers.find(c);
    if (members != groupMembers.end())
        for (int member : members->second)
            SetVisible(member, visible);
}

// Shown within the window, whether or not the window itself is.
bool TForm1::Visible(int id) const {
    // Reads the control's own style bit. IsWindowVisible would also ask about the parents and say
    // no for everything until ShowForm.
    return (::GetWindowLongW(Control(id), GWL_STYLE) & WS_VISIBLE) != 0;
}

void TForm1::SetEnabled(int id, bool enabled) {
    HWND c = Control(id);
    // Changed only when it differs, because Show runs again and again and a needless call would
    // repaint the control.
    if ((::IsWindowEnabled(c) != FALSE) != enabled) ::EnableWindow(c, enabled);
}

void TForm1::SetText(int id, const std::string& text) {
    // An equal text is not written again: that would flicker, and in a field it would throw the
    // caret back to the start.
    if (Text(id) != text) ::SetWindowTextW(Control(id), Wide(text).c_str());
}

std::string TForm1::Text(int id) const {
    HWND c = Control(id);
    const int length = ::GetWindowTextLengthW(c);
    // One more character for the terminator that GetWindowTextW writes; the resize below drops it
    // again.
    std::wstring text(static_cast<size_t>(length) + 1, L'\0');
    ::GetWindowTextW(c, text.data(), length + 1);
    text.resize(static_cast<size_t>(length));
    return Narrow(text);
}

// Measures without drawing. A wrap width of 0 means a single line. Empty text is measured as a
// space, so it reports the height of a line but a width of 0.
SIZE TForm1::TextSize(HFONT font, const std::wstring& text, int wrapWidth) const {
    HGDIOBJ old = ::SelectObject(measure, font);
    RECT r{0, 0, wrapWidth > 0 ? wrapWidth : 0, 0};
    // With word wrap, a single word wider than wrapWidth widens the result beyond it, so callers
    // have to check the width as well as the height.
    const UINT flags = DT_CALCRECT | DT_NOPREFIX | (wrapWidth > 0 ? DT_WORDBREAK : DT_SINGLELINE);
    ::DrawTextW(measure, text.empty() ? L" " : text.c_str(), -1, &r, flags);
    ::SelectObject(measure, old);
    return SIZE{text.empty() ? 0 : Width(r), Height(r)};
}

// Labels grow to their text from their left edge, as designed labels do.
void TForm1::SetLabelText(int id, const std::string& text) {
    // An unchanged text also keeps its size, which leaves alone the layout FitStatusLine gave the
    // status label.
    if (Text(id) == text) return;
    ::SetWindowTextW(Control(id), Wide(text).c_str());
    HFONT font = reinterpret_cast<HFONT>(::SendMessageW(Control(id), WM_GETFONT, 0, 0));
    const SIZE need = TextSize(font, Wide(text));
    ::SetWindowPos(Control(id), nullptr, 0, 0, std::max<int>(1, need.cx), need.cy,
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// A field's text is read whole at a bench: a long one takes a smaller
// font, down to the size of the smallest captions.
void TForm1::FitFieldFont(int id) {
    const int room = Width(Bounds(id)) - 8; // the frame and the text margins
    const std::wstring text = Wide(Text(id));
    // Tries 11, 10 and 9 pixels and takes the first that fits; 8 is used without a test, so a very
    // long text can still be cut.
    int px = 11;
    for (; px > 8; --px)
        if (TextSize(Font(px), text).cx <= room) break;
    HFONT want = Font(px);
    if (reinterpret_cast<HFONT>(::SendMessageW(Control(id), WM_GETFONT, 0, 0)) != want)
        ::SendMessageW(Control(id), WM_SETFONT, reinterpret_cast<WPARAM>(want), TRUE);
}

void TForm1::ApplyModeLayout() {
    const int mode = station.Mode();
    if (mode == modeNormal) {
        // The normal window keeps its designed places; just the numbered instructions and their
        // brackets go.
        for (int id : {IdLabel1, IdLabel2, IdLabel3, IdLabel4, IdBevel1, IdBevel2, IdBevel3, IdBevel4})
            SetVisible(id, false);
        return;
    }
    for (int id : {IdButtonSetFile, IdButtonSetFileExe, IdLabelPSWD, IdEditFile, IdButtonAuto, IdButtonSpecial,
                   IdCheckBoxAutoUpload, IdButtonConnect, IdCheckBoxAutoDisconnect, IdGroupHW, IdGroupSet})
        SetVisible(id, false);
    Move(IdComboBoxComPort, 20, 15, 120);
    Move(IdButtonUpload, 170, 13, 600);
    // A tester programs nothing: no result line.
    SetVisible(IdLabelResult, mode == modeUpdater);
    // Tester mode has no result line and gives up its 20 pixels. The height must be set before the
    // result line is placed, which counts up from the bottom edge.
    SetClientSize(800, UpdaterClientHeight - (mode == modeTester ? 20 : 0));
    const RECT label4 = Bounds(IdLabel4);
    // With label 4 ending at 200, the status stands at 210 and the thick bar at 260. The updater
    // window is 325 high, so its result line starts at 305.
    const int barTop = label4.bottom + 60;
    Move(IdProgressBarTotal, 50, barTop, 700);
    // The thin bar under the thick one, not over it: each stays readable.
    const RECT total = Bounds(IdProgressBarTotal);
    Move(IdProgressBarPart, total.left, total.bottom + 2, Width(total));
    const int infoTop = label4.bottom + 10;
    Move(IdLabelInfo, total.left, infoTop);
    // The information line starts at the middle of the bar, leaving the left half to the status.
    Move(IdLabelInfo1, total.left + Width(total) / 2, infoTop);
    Move(IdLabelResult, total.left, clientHeight - 20, Width(total), 16);
    // The brackets from the port list and the button down to their steps
    // end short of the instructions, however wide the font draws them.
    const int gap = 8;
    RECT b2 = Bounds(IdBevel2);
    // The bracket moves right when the text needs it, never left: with label 1 ending at 300, a
    // bracket designed at 290 goes to 308.
    Move(IdBevel2, std::max<int>(b2.left, Bounds(IdLabel1).right + gap), b2.top);
    // Read again after the move, because the first bracket is stretched to this one's new right
    // edge.
    b2 = Bounds(IdBevel2);
    const RECT b1 = Bounds(IdBevel1);
    // Here the left edge gives way and the right one stays on the second bracket's, so the width
    // is worked out anew.
    const int bracketLeft = std::max<int>(b1.left, Bounds(IdLabel3).right + gap);
    Move(IdBevel1, bracketLeft, b1.top, b2.right - bracketLeft, Height(b1));
    const RECT b4 = Bounds(IdBevel4);
    // The fourth bracket keeps its left edge and gets narrower until it ends 4 pixels before label
    // 2.
    Move(IdBevel4, b4.left, b4.top, std::min<int>(Width(b4), Bounds(IdLabel2).left - gap / 2 - b4.left), Height(b4));
}

// ---- drawing ----

void TForm1::Show(const StationScreen& s) {
    // Raised while the controls are being changed and lowered before the hooks run, so a hook
    // meets a finished drawing.
    drawing = true;
    if (!drawnOnce || s.caption != drawn.caption) ::SetWindowTextW(hwnd, Wide(s.caption).c_str());
    DrawCommands(s);
    DrawUnit(s);
    DrawFileAndPorts(s);
    DrawStatus(s);
    // Worked out before drawn is overwritten. The drawing steps above compare with drawn too, so
    // it must hold the previous screen until they are done.
    const bool statusChanged = !drawnOnce || s.status != drawn.status;
    drawn = s;
    drawnOnce = true;
    drawing = false;
    // Called last, when the controls already show the new screen; a hook that saves a picture then
    // gets the right one.
    if (statusChanged && StatusHook) StatusHook(s.status);
    if (ScreenHook) ScreenHook(s);
}

void TForm1::DrawStatus(const StationScreen& s) {
    SetColours(IdLabelInfo, CLR_INVALID, ToneColour(s.statusTone, ButtonFace()));
    SetLabelText(IdLabelInfo, s.status);
    // The information line is blanked while the bars or the updater's list are up. StatusRoom then
    // gives its room to the status.
    SetLabelText(IdLabelInfo1, s.progressShown || s.updaterListShown ? "" : s.info);
    SetVisible(IdProgressBarPart, s.progressShown);
    SetVisible(IdProgressBarTotal, s.progressShown);
    if (s.progressShown) {
        // The total goes to the thin bar; the thick bar is the step under
        // way, and its text names the total too.
        ::SendMessageW(Control(IdProgressBarPart), PBM_SETPOS, static_cast<WPARAM>(s.progressTotal), 0);
        ::SendMessageW(Control(IdProgressBarTotal), PBM_SETPOS, static_cast<WPARAM>(s.progressPhase), 0);
        wchar_t text[64];
        // Both values count in tenths of a percent: a step at 425 and a total at 180 read "42 %
        // (total 18 %)".
        std::swprintf(text, 64, L"%d %%  (total %d %%)", s.progressPhase / 10, s.progressTotal / 10);
        // The text is painted by BarProc, so a change has to ask for a repaint; an unchanged text
        // asks for none.
        if (barText != text) {
            barText = text;
            ::InvalidateRect(Control(IdProgressBarTotal), nullptr, FALSE);
        }
    }
    if (s.updaterListShown) {
        // Where it went: the operator hands this file on. Two lines where the
        // bars stand, clear of the result line; a long path keeps both ends.
        const RECT bar = Bounds(IdProgressBarTotal);
        HFONT font = Font(11);
        const int line = TextSize(font, L"Ag").cy;
        auto elided = [&](const std::string& text, UINT how) {
            std::wstring t = Wide(text);
            // DT_MODIFYSTRING writes the shortened text back and may add up to four characters, so
            // the buffer needs spare room.
            t.resize(t.size() + 8, L'\0');
            HGDIOBJ old = ::SelectObject(measure, font);
            RECT r{0, 0, Width(bar), line};
            ::DrawTextW(measure, t.data(), -1, &r, DT_CALCRECT | DT_SINGLELINE | DT_NOPREFIX | DT_MODIFYSTRING | how);
            ::SelectObject(measure, old);
            // Cuts the string at the terminator, dropping the spare room and whatever the
            // shortening left behind it.
            t.resize(std::wcslen(t.c_str()));
            return t;
        };
        // The list loses its end when too long, the path its middle, so the file name stays
        // readable; the tip holds the whole path.
        const std::wstring keys = elided(s.updaterList, DT_END_ELLIPSIS);
        const std::wstring saved = elided("Saved as " + s.updaterPath, DT_PATH_ELLIPSIS);
        ::SetWindowTextW(Control(IdLabelCreateList), (keys + L"\n" + saved).c_str());
        SetTip(Control(IdLabelCreateList), s.updaterPath);
        Move(IdLabelCreateList, bar.left, bar.top, Width(bar), 2 * line + 2);
    }
    SetVisible(IdLabelCreateList, s.updaterListShown);
    // Comes last, since the room for the status depends on the bars' visibility and the
    // information text set above.
    FitStatusLine();
}

void TForm1::DrawCommands(const StationScreen& s) {
    SetText(IdButtonConnect, s.connectCaption);
    SetText(IdButtonUpload, s.uploadCaption);
    // The other modes keep the designed text of step 3.
    if (station.Mode() == modeTester) SetLabelText(IdLabel3, s.step3Caption);
    for (int id : {IdLabel1, IdLabel2, IdLabel3, IdLabel4})
        SetColours(id, s.stepsGreyed ? Grey : Black, CLR_INVALID);
    // Resized only when the fold changes, and not before the start has placed the window. The
    // other modes have a fixed height.
    if (ready && station.Mode() == modeNormal && (!drawnOnce || s.fold != drawn.fold))
        SetClientSize(clientWidth, s.fold == Fold::Full ? FullClientHeight : CompactClientHeight);

    // A command button about to be disabled while a request runs hands its
    // focus on first; a disabled control keeps no keyboard.
    const bool busy = s.busy || s.buildingUpdater;
    // Parking comes before the buttons are disabled and returning after they are enabled, as
    // ReturnFocus leaves a disabled button alone.
    if (busy) ParkFocus();
    SetEnabled(IdButtonUpload, s.uploadEnabled);
    SetEnabled(IdButtonDownload, s.downloadEnabled);
    SetEnabled(IdButtonVerify, s.verifyEnabled);
    SetEnabled(IdButtonSpecial, s.updaterEnabled);
    if (!busy) ReturnFocus();
    // Windows asks for a new cursor when the mouse moves. With the mouse at rest it is set here,
    // provided it points at this window or one of its controls.
    if (drawnOnce && s.buildingUpdater != drawn.buildingUpdater) {
        POINT at;
        ::GetCursorPos(&at);
        if (::WindowFromPoint(at) == hwnd || ::IsChild(hwnd, ::WindowFromPoint(at)))
            ::SetCursor(::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(s.buildingUpdater ? IDC_APPSTARTING
                                                                                             : IDC_ARROW)));
    }

    const DeveloperControls& c = s.developer;
    // Hidden again at every drawing. When shown, these controls are just enabled or greyed here;
    // apart from the EEPROM line, their visibility is not touched.
    if (!c.shown) {
        for (int id : {IdButtonDownload, IdButtonVerify, IdButtonLD, IdButtonST, IdEditSTLDadr, IdLabelSTLD2,
                       IdLabelSTLD1, IdEditSTLDdat, IdButtonAuto, IdCheckBoxAutoUpload, IdButtonER, IdButtonEW,
                       IdEditEEfrom, IdEditEEto, IdLabelEE1, IdLabelEEinfo})
            SetVisible(id, false);
    } else {
        for (int id : {IdButtonLD, IdButtonST, IdEditSTLDadr, IdEditSTLDdat})
            SetEnabled(id, c.singleBytes);
        SetColours(IdLabelEE1, c.singleBytes ? Black : Grey, CLR_INVALID);
        SetColours(IdLabelSTLD1, c.singleBytes ? Black : Grey, CLR_INVALID);
        SetLabelText(IdLabelEEinfo, c.eepromLine);
        SetVisible(IdLabelEEinfo, c.eeprom);
        for (int id : {IdButtonER, IdButtonEW, IdEditEEfrom, IdEditEEto})
            SetEnabled(id, c.eeprom);
        SetColours(IdLabelSTLD2, c.eeprom ? Black : Grey, CLR_INVALID);
    }
    // The stamp, not the text, tells that a new byte came in. An ordinary redraw thus leaves alone
    // what the operator is typing, and a stamp of 0 writes nothing.
    if ((!drawnOnce || s.byteStamp != drawn.byteStamp) && s.byteStamp != 0)
        ::SetWindowTextW(Control(IdEditSTLDdat), Wide(s.byteData).c_str());
    SetColours(IdEditSTLDdat, CLR_INVALID, ToneColour(s.byteTone, White));
    SetColours(IdEditSTLDadr, CLR_INVALID, ToneColour(s.byteAddressTone, White));
}

void TForm1::DrawUnit(const StationScreen& s) {
    const UnitFields& u = s.unit;
    // The font is fitted when the text changes, as it means measuring at several sizes. The tip
    // gives the full name even where the field cuts it.
    if (!drawnOnce || u.processor != drawn.unit.processor) {
        SetText(IdEditProcessor, u.processor);
        FitFieldFont(IdEditProcessor);
    }
    SetTip(Control(IdEditProcessor), u.processor);
    SetText(IdEditCustomer, u.customer);
    SetText(IdEditHWKey, u.hwKey);
    SetText(IdEditBLlen, u.blLength);
    SetText(IdEditBLver, u.blVersion);
    SetLabelText(IdLabelSetInfo, u.infoState);
    // The group's fields follow it when it is hidden (updater, tester).
    const bool groupShown = Visible(IdGroupSet);
    for (int id : {IdEditBoot, IdEditSN, IdEditLastProg, IdEditVerHex})
        SetVisible(id, groupShown && u.infoShown);
    // While the information is hidden the fields keep their old texts, which nobody sees; they are
    // rewritten as soon as it shows.
    if (u.infoShown) {
        SetText(IdEditBoot, u.boot);
        SetText(IdEditSN, u.serial);
        SetText(IdEditLastProg, u.lastProg);
        SetText(IdEditVerHex, u.versionMark);
    }
    SetVisible(IdEditFileMark, groupShown && s.fileMarkShown);
    if (s.fileMarkShown) SetText(IdEditFileMark, s.fileMark);

    SetText(IdLabelResult, s.result);
    SetTip(Control(IdLabelResult), s.resultTip);
    // This colours the text, not the background, so success takes a darker green than the status
    // line. A warning looks like ordinary text.
    SetColours(IdLabelResult,
               s.resultTone == Tone::Success   ? RGB(0, 128, 0)
               : s.resultTone == Tone::Failure ? Red
                                               : ::GetSysColor(COLOR_WINDOWTEXT),
               CLR_INVALID);
}

void TForm1::DrawFileAndPorts(const StationScreen& s) {
    SetText(IdEditFile, s.file);
    // Automatic mode changes several things together: the button's letters go from 11 to 20
    // pixels, the file field turns aqua and read-only, and choosing a file is disabled.
    if (!drawnOnce || s.autoOn != drawn.autoOn) {
        ::SendMessageW(Control(IdButtonAuto), WM_SETFONT,
                       reinterpret_cast<WPARAM>(Font(PointPixels(s.autoOn ? 15 : 8))), TRUE);
        SetColours(IdEditFile, CLR_INVALID, s.autoOn ? Aqua : White);
        ::SendMessageW(Control(IdEditFile), EM_SETREADONLY, s.autoOn, 0);
        SetEnabled(IdButtonSetFile, !s.autoOn);
    }
    // BM_SETCHECK sends no click message, so setting the boxes here does not come back as a
    // command.
    if (!drawnOnce || s.autoDisconnect != drawn.autoDisconnect || s.autoUpload != drawn.autoUpload) {
        ::SendMessageW(Control(IdCheckBoxAutoDisconnect), BM_SETCHECK,
                       s.autoDisconnect ? BST_CHECKED : BST_UNCHECKED, 0);
        ::SendMessageW(Control(IdCheckBoxAutoUpload), BM_SETCHECK, s.autoUpload ? BST_CHECKED : BST_UNCHECKED, 0);
    }

    // Rebuilt only when the ports or the choice changed; clearing the list at every tick would
    // disturb an operator who has it open.
    if (!drawnOnce || s.ports != drawn.ports || s.chosenPort != drawn.chosenPort) {
        HWND combo = Control(IdComboBoxComPort);
        ::SendMessageW(combo, CB_RESETCONTENT, 0, 0);
        int selected = -1;
        for (const PortEntry& p : s.ports) {
            // The list says where it put the entry; that index is used for the port number and the
            // selection, so they stay right even if the list sorts.
            const LRESULT at = ::SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Wide(p.text).c_str()));
            ::SendMessageW(combo, CB_SETITEMDATA, at, p.com);
            if (p.com == s.chosenPort) selected = static_cast<int>(at);
        }
        // When the chosen port is not in the list the first entry is shown, and -1 leaves an empty
        // list without a selection.
        const int count = static_cast<int>(::SendMessageW(combo, CB_GETCOUNT, 0, 0));
        ::SendMessageW(combo, CB_SETCURSEL, selected >= 0 ? selected : count > 0 ? 0 : -1, 0);
    }
    SetEnabled(IdComboBoxComPort, s.portChangeable);
}

// Where the status line may stand without running under other controls.
RECT TForm1::StatusRoom() const {
    // Measured from the controls as they stand now, so visibility, texts and places must be set
    // before this is asked.
    if (station.Mode() == modeNormal) {
        // Between Connect and the first command button to the right, above
        // the row of check boxes and developer controls.
        int right = clientWidth - 5;
        // Hidden buttons take no room: at a client width of 500 the edge is 495, and a visible
        // button starting at 420 brings it to 414.
        for (int id : {IdButtonVerify, IdButtonDownload, IdButtonSpecial, IdButtonAuto})
            if (Visible(id)) right = std::min<int>(right, Bounds(id).left - 6);
        return RECT{120, 69, right, Bounds(IdButtonLD).top};
    }
    // The reduced window: under the instructions, left of the information
    // line when it speaks, above the bars while they show.
    const int top = Bounds(IdLabel4).bottom + 10;
    const RECT bar = Bounds(IdProgressBarTotal);
    // An empty information line gives the status the full width of the bar; otherwise it ends 10
    // pixels before that line.
    const int right = Text(IdLabelInfo1).empty() ? bar.right : Bounds(IdLabelInfo1).left - 10;
    // The nearest thing below sets the limit: the bar if shown, else the result line, else the
    // window's edge.
    const int bottom = Visible(IdProgressBarTotal) ? bar.top - 4
                       : Visible(IdLabelResult)    ? Bounds(IdLabelResult).top - 4
                                                   : clientHeight - 5;
    return RECT{bar.left, top, right, bottom};
}

// The status keeps its designed 20 px where the text fits its room and
// steps down, wrapping, where it does not.
void TForm1::FitStatusLine() {
    const std::wstring text = Wide(Text(IdLabelInfo));
    // Nothing to lay out; the label has already been shrunk by SetLabelText.
    if (text.empty()) return;
    const RECT room = StatusRoom();
    // Laid out once per text and room: the bars move every tick, the text rarely.
    if (text == fittedStatus && EqualRect(&room, &fittedRoom)) return;
    // Remembered so that the next tick can skip the work. The room is part of the comparison
    // because bars or buttons that come and go change it.
    fittedStatus = text;
    fittedRoom = room;
    int px = 20;
    SIZE need{};
    // Takes the largest size whose wrapped text fits. The width is tested too, since a long word
    // without a break can stick out of the room.
    for (; px >= 8; --px) {
        need = TextSize(Font(px), text, Width(room));
        if (need.cy <= Height(room) && need.cx <= Width(room)) break;
    }
    // When no size fits, the loop leaves px at 7; it goes back to 8, the last size measured, and
    // the text may then exceed the room.
    px = std::max(px, 8);
    HWND label = Control(IdLabelInfo);
    if (reinterpret_cast<HFONT>(::SendMessageW(label, WM_GETFONT, 0, 0)) != Font(px))
        ::SendMessageW(label, WM_SETFONT, reinterpret_cast<WPARAM>(Font(px)), TRUE);
    ::SetWindowPos(label, nullptr, room.left, room.top, std::min<int>(Width(room), need.cx + 2), need.cy,
                   SWP_NOZORDER | SWP_NOACTIVATE);
    ::InvalidateRect(label, nullptr, TRUE);
}

// A command button is disabled while a request runs; the focus waits on
// Connect instead (which asks before it drops anything), or on the window.
void TForm1::ParkFocus() {
    HWND w = ::GetFocus();
    // Focus anywhere else stays where it is. That also keeps the remembered button while the
    // request runs: on later drawings the focus is already on Connect or the window.
    if (w != Control(IdButtonUpload) && w != Control(IdButtonDownload) && w != Control(IdButtonVerify) &&
        w != Control(IdButtonSpecial))
        return;
    focusParkedFrom = w;
    // The reduced windows hide Connect, so there the window itself holds the focus.
    if (Visible(IdButtonConnect) && ::IsWindowEnabled(Control(IdButtonConnect)))
        ::SetFocus(Control(IdButtonConnect));
    else
        ::SetFocus(hwnd);
}

void TForm1::ReturnFocus() {
    // Cleared as it is read, so the focus is handed back at most once; the idle drawings after
    // that find nothing to do.
    HWND from = std::exchange(focusParkedFrom, nullptr);
    // A button that is still disabled or hidden cannot take the keyboard, so the focus stays where
    // it was parked.
    if (!from || !::IsWindowEnabled(from) || !(::GetWindowLongW(from, GWL_STYLE) & WS_VISIBLE)) return;
    HWND now = ::GetFocus();
    // If the operator has moved to another control in the meantime, that choice stands.
    if (now == nullptr || now == Control(IdButtonConnect) || now == hwnd) ::SetFocus(from);
}
