#pragma once
// The operator window: a Qt view of the operator station. It builds the
// controls at their designed places, hands clicks, keys and drops to the
// station and draws what the station shows; the logic is the station's.

#include "station/Station.h"
#include "window/Desktop.h"

#include <QColor>
#include <QDialog>
#include <QString>

#include <functional>
#include <optional>
#include <string>

class QCheckBox;
class QCloseEvent;
class QDragEnterEvent;
class QDropEvent;
class QKeyEvent;
class QMimeData;
class QComboBox;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTimer;
class QWidget;

class TForm1 : public QDialog, public StationView {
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

    Station& Logic() { return station; }
    void Tick() { station.Tick(); } // one 50 ms tick; Timer1 runs it
    // Closes without asking, when the program itself ends (scripts).
    void Quit();
    // Outer window rectangle moved onto the monitors.
    QRect FitToMonitors(const QRect& outer) const;

    // ---- the view ----
    void Show(const StationScreen& screen) override;
    int Ask(const OperatorQuestion& question) override;
    bool ChooseFile(TFileDialog& dialog) override;
    void RegisterUploadKey() override;
    void PostPeerMessage(uint32_t first, uint32_t code) override;

    static QColor ButtonFace();

    // ---- controls ----
    QLabel *LabelPSWD, *LabelInfo1, *LabelInfo;
    QFrame *Bevel1, *Bevel2, *Bevel3, *Bevel4;
    QLabel *Label1, *Label2, *Label3, *Label4;
    QLabel *LabelCreateList, *LabelSTLD2, *LabelSTLD1, *LabelEE1, *LabelEEinfo;
    QPushButton* ButtonUpload;
    QLineEdit* EditFile;
    QPushButton* ButtonSetFile;
    QComboBox* ComboBoxComPort;
    QProgressBar *ProgressBarTotal, *ProgressBarPart;
    QPushButton* ButtonConnect;
    QGroupBox* GroupHW;
    QLabel *LabelCustomer, *LabelHWKey, *LabelBLlen, *LabelBLver, *LabelProcessor;
    QLineEdit *EditProcessor, *EditCustomer, *EditHWKey, *EditBLlen, *EditBLver;
    QGroupBox* GroupSet;
    QLabel *LabelSetInfo, *LabelSN, *LabelLastProg, *LabelVerHex, *LabelBoot;
    QLineEdit *EditVerHex, *EditLastProg, *EditSN, *EditBoot;
    QPushButton *ButtonAuto, *ButtonSpecial, *ButtonSetFileExe, *ButtonDownload, *ButtonVerify;
    QCheckBox *CheckBoxAutoDisconnect, *CheckBoxAutoUpload;
    QPushButton *ButtonLD, *ButtonST;
    QLineEdit *EditSTLDadr, *EditSTLDdat;
    QPushButton *ButtonER, *ButtonEW;
    QLineEdit *EditEEfrom, *EditEEto;
    QTimer* Timer1;
    // The last unit's outcome and the session's counts; the chosen file's mark.
    QLabel* LabelResult;
    QLineEdit* EditFileMark;

    int NormalClientWidth = 0, CompactClientHeight = 0, FullClientHeight = 0, UpdaterClientHeight = 0;

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void reject() override; // Escape: ignored
    void keyPressEvent(QKeyEvent* event) override;

private:
    void BuildControls();
    void ConnectHandlers();
    void ApplyModeLayout();
    void PlaceFromSettings();
    void OrderTabsByLayout();
    void FitStatusLine();
    QRect StatusRoom() const;
    void ParkFocus();
    void ReturnFocus();
    void SetClientSize(int width, int height);
    void SetFieldColour(QLineEdit* edit, const QColor& colour);
    void SetTextColour(QLabel* label, const QColor& colour);
    std::string DroppedFirmware(const QMimeData* data) const;
    void DrawStatus(const StationScreen& s);
    void DrawCommands(const StationScreen& s);
    void DrawUnit(const StationScreen& s);
    void DrawFileAndPorts(const StationScreen& s);

    Options options;
    Station station;
    DesktopLink desktop;
    StationScreen drawn;       // what the controls show
    bool drawnOnce = false;
    bool drawing = false;      // the controls' own change signals are not the operator's
    bool ready = false;
    bool quitting = false;
    QWidget* focusParkedFrom = nullptr; // a command button that lost the focus while busy
};
