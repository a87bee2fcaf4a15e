#pragma once
// The operator window on Windows: a plain Win32 view of the operator station.
// It builds the controls at their designed places, hands clicks, keys and
// drops to the station and draws what the station shows; the logic is the
// station's, as in the Qt view.

#include "station/Station.h"

#include <windows.h>
#include <shellapi.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

class TForm1 : public StationView {
public:
    struct Options {
        std::string ownPath;          // the program's own file; empty: the running executable
        std::vector<std::string> arguments; // after the program name
        bool runTimer = true;
        bool useDesktop = true;       // hot key and peer messages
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
    std::function<void(const std::string&)> StatusHook;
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

    // Control ids, in the designed names' order.
    enum Id : int {
        IdNone = 0,
        IdLabelPSWD = 100, IdLabelInfo1, IdLabelInfo, IdBevel1, IdBevel2, IdBevel3, IdBevel4,
        IdLabel1, IdLabel2, IdLabel3, IdLabel4, IdLabelCreateList, IdLabelSTLD2, IdLabelSTLD1, IdLabelEE1,
        IdLabelEEinfo, IdButtonUpload, IdEditFile, IdButtonSetFile, IdComboBoxComPort, IdProgressBarTotal,
        IdProgressBarPart, IdButtonConnect, IdLabelResult, IdGroupHW, IdLabelCustomer, IdLabelHWKey, IdLabelBLlen,
        IdLabelBLver, IdLabelProcessor, IdEditProcessor, IdEditCustomer, IdEditHWKey, IdEditBLlen, IdEditBLver,
        IdGroupSet, IdLabelSetInfo, IdLabelSN, IdLabelLastProg, IdLabelVerHex, IdLabelBoot, IdEditVerHex,
        IdEditFileMark, IdEditLastProg, IdEditSN, IdEditBoot, IdButtonAuto, IdCheckBoxAutoDisconnect,
        IdCheckBoxAutoUpload, IdButtonSpecial, IdButtonSetFileExe, IdButtonDownload, IdButtonVerify, IdButtonLD,
        IdButtonST, IdEditSTLDadr, IdEditSTLDdat, IdButtonER, IdButtonEW, IdEditEEfrom, IdEditEEto,
    };
    HWND Control(int id) const;
    // The control's rectangle in the window's client area.
    RECT Bounds(int id) const;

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

    // building
    HWND Make(int id, const wchar_t* cls, const char* text, DWORD style, int l, int t, int w, int h,
              int fontPx = 0, HWND parentGroup = nullptr);
    HWND MakeLabel(int id, int l, int t, int w, int h, const char* text, int fontPx = 0, bool centred = false);
    HWND MakeCaption(int id, HWND group, int l, int t, int w, int h, const char* text);
    HWND MakeButton(int id, int l, int t, int w, int h, const char* text, int fontPx = 0);
    HWND MakeEdit(int id, int l, int t, int w, int h, const char* text, bool readOnly = false,
                  HWND group = nullptr);
    void BuildControls();
    void OrderTabsByLayout();
    HFONT Font(int px, bool bold = false, bool italic = false);
    void AddTip(HWND control);
    void SetTip(HWND control, const std::string& text);

    // layout and drawing
    void PlaceFromSettings();
    void ApplyModeLayout();
    void SetClientSize(int width, int height);
    RECT FitToMonitors(const RECT& outer, bool ownMonitorOnly) const;
    void Move(int id, int l, int t, int w = -1, int h = -1);
    void SetVisible(int id, bool visible);
    bool Visible(int id) const;
    void SetEnabled(int id, bool enabled);
    void SetText(int id, const std::string& text);
    std::string Text(int id) const;
    void SetLabelText(int id, const std::string& text);
    SIZE TextSize(HFONT font, const std::wstring& text, int wrapWidth = 0) const;
    void SetColours(int id, COLORREF text, COLORREF back);
    void FitFieldFont(int id);
    void DrawStatus(const StationScreen& s);
    void DrawCommands(const StationScreen& s);
    void DrawUnit(const StationScreen& s);
    void DrawFileAndPorts(const StationScreen& s);
    RECT StatusRoom() const;
    void FitStatusLine();
    void ParkFocus();
    void ReturnFocus();
    int ClientWidth() const;
    int ClientHeight() const;

    Options options;
    Station station;
    HWND hwnd = nullptr;
    HWND tips = nullptr;
    std::map<int, HWND> controls;
    std::map<HWND, std::vector<int>> groupMembers; // group box → the controls drawn in it
    std::map<HWND, Colours> colours;
    std::map<long, HFONT> fonts;
    std::map<HWND, std::wstring> tipTexts;
    HFONT autoFont = nullptr;
    std::wstring barText; // drawn over the thick bar
    HDC measure = nullptr; // text is measured here, without a window's DC
    std::wstring fittedStatus; // the status text and room FitStatusLine last laid out
    RECT fittedRoom{};
    StationScreen drawn;
    bool drawnOnce = false;
    bool drawing = false;
    bool ready = false;
    bool quitting = false;
    bool hotKeyRegistered = false;
    HWND focusParkedFrom = nullptr;
    HWND focusWhenLeft = nullptr;  // the focused control when the window was last left
    int NormalClientWidth = 0, CompactClientHeight = 0, FullClientHeight = 0, UpdaterClientHeight = 0;
    int clientWidth = 0, clientHeight = 0;

    friend LRESULT CALLBACK BarProc(HWND, UINT, WPARAM, LPARAM, UINT_PTR, DWORD_PTR);
};

// Draws the thick bar's text over the bar.
LRESULT CALLBACK BarProc(HWND bar, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR data);

// Text between the tool's UTF-8 and Windows' wide characters.
std::wstring Wide(const std::string& utf8);
std::string Narrow(const std::wstring& wide);
