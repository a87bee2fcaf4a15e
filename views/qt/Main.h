#pragma once
// The operator window: a Qt view of the operator station. It creates the
// form's controls, hands clicks, keys and drops to the station, measures
// text and realises the form's frames; what it shows is decided elsewhere.

#include "station/Form.h"
#include "station/Station.h"
#include "views/qt/Desktop.h"

#include <QDialog>
#include <QString>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QCheckBox;
class QCloseEvent;
class QComboBox;
class QDragEnterEvent;
class QDropEvent;
class QGroupBox;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QMimeData;
class QProgressBar;
class QPushButton;
class QTimer;
class QWidget;

class TForm1 : public QDialog, public StationView, private ui::TextMeasure {
    Q_OBJECT
public:
    struct Options {
        std::string ownPath;          // the program's own file; empty: the running executable
        bool runTimer = true;         // false: nothing ticks unless Tick() is called
        bool useDesktop = true;       // hot key and peer messages (X11 only)
        QStringList arguments;        // command line; empty: the application's
        int updaterCopyWaitMs = 2500; // pauses of the special updater builder
        int updaterCheckWaitMs = 100;
    };

    explicit TForm1(Options options);
    TForm1() : TForm1(Options{}) {}
    ~TForm1() override;

    // The creation handler. Empty when the window is ready; otherwise the
    // process's exit code (the window must not be shown).
    std::optional<int> CreateForm();

    // Answers every message box instead of showing it (scripts and tests).
    std::function<int(const OperatorQuestion&)> AnswerHook;
    // Answers every file dialog: true with dialog.fileName set, false for Cancel.
    std::function<bool(TFileDialog&)> FileDialogHook;
    // Told every text the status line takes (scripts and tests).
    std::function<void(const std::string&)> StatusHook;
    // Told every screen drawn, every question as it opens, and its answer (scripts).
    std::function<void(const StationScreen&)> ScreenHook;
    std::function<void(const OperatorQuestion&)> AskingHook;
    std::function<void(const OperatorQuestion&, int answer)> AskedHook;

    Station& Logic() { return station; }
    void Tick() { station.Tick(); } // one 50 ms tick; Timer1 runs it
    // Closes without asking, when the program itself ends (scripts).
    void Quit();
    // Outer window rectangle moved onto the monitors.
    QRect FitToMonitors(const QRect& outer) const;
    // The frame the controls stand in now.
    const ui::Frame& Drawn() const { return drawn; }

    // ---- the view ----
    void Show(const StationScreen& screen) override;
    int Ask(const OperatorQuestion& question) override;
    bool ChooseFile(TFileDialog& dialog) override;
    void RegisterUploadKey() override;
    void PostPeerMessage(uint32_t first, uint32_t code) override;

    // ---- the controls, by the form's names ----
    QWidget* Widget(ui::Id id) const { return controls[static_cast<size_t>(ui::Index(id))]; }
    QLabel* Label(ui::Id id) const;
    QPushButton* Button(ui::Id id) const;
    QLineEdit* Edit(ui::Id id) const;
    QProgressBar* Bar(ui::Id id) const;
    QCheckBox* Check(ui::Id id) const;
    QGroupBox* Group(ui::Id id) const;
    QComboBox* Ports() const;
    QTimer* Timer1;

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void reject() override; // Escape: ignored
    void keyPressEvent(QKeyEvent* event) override;

private:
    // ---- measuring, for the form ----
    ui::Size Text(const std::string& text, const ui::Font& font, int wrapWidth) const override;
    std::string Elided(const std::string& text, const ui::Font& font, int width, ui::Elision how) const override;
    int CheckWidth(const std::string& text, const ui::Font& font) const override;
    int GroupInsideTop() const override;

    void BuildControls();
    void ConnectHandlers();
    void PlaceFromSettings();
    void OrderTabs(const ui::Frame& frame);
    void Realise(const ui::Frame& frame);
    void RealiseControl(ui::Id id, const ui::ControlState& now, const ui::ControlState* was);
    void RealisePorts(const ui::Frame& frame);
    void ParkFocus(const ui::Frame& frame);
    void ReturnFocus();
    void SetClientSize(int width, int height);
    std::string DroppedFirmware(const QMimeData* data) const;

    Options options;
    Station station;
    DesktopLink desktop;
    std::array<QWidget*, ui::ControlCount> controls{};
    std::unique_ptr<ui::Form> layout;
    ui::Frame drawn; // what the controls show
    StationScreen drawnScreen;
    bool drawnOnce = false;
    bool drawing = false; // the controls' own change signals are not the operator's
    bool ready = false;
    bool quitting = false;
    QWidget* focusParkedFrom = nullptr; // a command button that lost the focus while busy
};
