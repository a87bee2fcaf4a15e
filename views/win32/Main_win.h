#pragma once
// The operator window on Windows: a plain Win32 view of the operator station.
// It builds the controls at their designed places, hands clicks, keys and
// drops to the station and draws what the station shows; the logic is the
// station's, as in the Qt view.

#include "platform/Platform.h"
#include "station/Form.h"
#include "station/Station.h"

#include <windows.h>
#include <shellapi.h>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class TForm1 : public StationView, private ui::TextMeasure {
public:
    struct Options {
        std::string ownPath;                // the program's own file; empty: the running executable
        std::vector<std::string> arguments; // after the program name
        bool runTimer = true;
        bool useDesktop = true; // hot key and peer messages
        int updaterCopyWaitMs = 2500;
        int updaterCheckWaitMs = 100;
    };

    explicit TForm1(Options options);
    ~TForm1() override;
    TForm1(const TForm1&) = delete;
    TForm1& operator=(const TForm1&) = delete;

    // Empty when the window is ready to show; otherwise the exit code.
    std::optional<int> CreateForm();
    void ShowForm();
    // Closes without asking, when the program itself ends (scripts).
    void Quit();

    std::function<int(const OperatorQuestion&)> AnswerHook;
    // Told every question as it opens, and the answer it got (scripts).
    std::function<void(const OperatorQuestion&)> AskingHook;
    std::function<void(const OperatorQuestion&, int answer)> AskedHook;
    // Told every screen drawn (scripts).
    std::function<void(const StationScreen&)> ScreenHook;
    // After every tick of the timer (scripts).
    std::function<void()> TickHook;

    Station& Logic() { return station; }
    HWND Handle() const { return hwnd; }
    std::string Caption() const;

    // ---- the view ----
    void Show(const StationScreen& screen) override;
    int Ask(const OperatorQuestion& question) override;
    bool ChooseFile(TFileDialog& dialog) override;
    void RegisterUploadKey() override;
    void PostPeerMessage(uint32_t first, uint32_t code) override;

    // A control's window id: the form's order from 100 on.
    static int ControlId(ui::Id id) { return 100 + ui::Index(id); }
    HWND Control(ui::Id id) const { return controls[static_cast<size_t>(ui::Index(id))]; }
    // The control's rectangle in the window's client area.
    RECT Bounds(ui::Id id) const;
    const ui::Frame& Drawn() const { return drawn; }

    static constexpr UINT_PTR TimerId = 1;
    static constexpr DWORD FormStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
    static constexpr DWORD FormExStyle = WS_EX_ACCEPTFILES;
    static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

private:
    struct Colours {
        COLORREF text = CLR_INVALID, back = CLR_INVALID;
        HBRUSH brush = nullptr;
    };

    LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);
    void Command(int id, int code);
    void OnTick();
    void OnClose();
    void OnDrop(HDROP drop);
    LRESULT ControlColour(HDC dc, HWND control, bool edit);
    void DrawOwnerButton(const DRAWITEMSTRUCT& item);

    // ---- measuring, for the form ----
    ui::Size Text(const std::string& text, const ui::Font& font, int wrapWidth) const override;
    std::string Elided(const std::string& text, const ui::Font& font, int width, ui::Elision how) const override;
    int CheckWidth(const std::string& text, const ui::Font& font) const override;
    int GroupInsideTop() const override { return 0; }

    void BuildControls();
    void OrderTabs(const ui::Frame& frame);
    HFONT Font(const ui::Font& font) const;
    COLORREF Colour(const ui::Colour& colour) const;
    void AddTip(HWND control);

    void PlaceFromSettings();
    void SetClientSize(int width, int height);
    RECT FitToMonitors(const RECT& outer, bool ownMonitorOnly) const;
    void Realise(const ui::Frame& frame);
    void RealiseControl(ui::Id id, const ui::ControlState& now, const ui::ControlState* was);
    void RealisePorts(const ui::Frame& frame);
    std::string WindowText(HWND control) const;
    void ParkFocus(const ui::Frame& frame);
    void ReturnFocus();

    Options options;
    Station station;
    HWND hwnd = nullptr;
    HWND tips = nullptr;
    std::array<HWND, ui::ControlCount> controls{};
    std::map<HWND, Colours> colours;
    mutable std::map<long, HFONT> fonts;
    std::map<HWND, std::wstring> tipTexts;
    std::wstring barText;  // drawn over the thick bar
    HDC measure = nullptr; // text is measured here, without a window's DC
    std::unique_ptr<ui::Form> layout;
    ui::Frame drawn;
    StationScreen drawnScreen;
    bool drawnOnce = false;
    bool drawing = false;
    bool ready = false;
    bool quitting = false;
    bool hotKeyRegistered = false;
    HWND focusParkedFrom = nullptr;
    HWND focusWhenLeft = nullptr; // the focused control when the window was last left
    int clientWidth = 0, clientHeight = 0;

    friend LRESULT CALLBACK BarProc(HWND, UINT, WPARAM, LPARAM, UINT_PTR, DWORD_PTR);
};

// Draws the thick bar's text over the bar.
LRESULT CALLBACK BarProc(HWND bar, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR data);

// Text between the tool's UTF-8 and Windows' wide characters.
inline std::wstring Wide(const std::string& utf8) { return platform::WideText(utf8); }
inline std::string Narrow(const std::wstring& wide) { return platform::Utf8Text(wide); }
