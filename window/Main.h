#pragma once
// The operator window: one dialog that owns the link channel, starts in one of
// three run modes, polls the channel every 50 ms and shows the unit.

#include "operations/Outcome.h"
#include "operations/TKZchan.h"
#include "operations/UpdaterBuilder.h"
#include "station/Session.h"
#include "station/StationStatus.h"
#include "window/AutoDirTable.h"
#include "window/Desktop.h"

#include <QColor>
#include <QDialog>
#include <QString>

#include <array>
#include <chrono>
#include <functional>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class QCheckBox;
class QCloseEvent;
class QDragEnterEvent;
class QDropEvent;
class QMimeData;
class QComboBox;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class IniStore;
class QTimer;
class QWidget;
class RecordStore;

// Styles and answers of the operator's message boxes.
enum BoxStyle : int { boxOk, boxYesNoWarning, boxOkError, boxOkWarning };
enum BoxAnswer : int { answerOk = 1, answerYes = 6, answerNo = 7 };

// What a file dialog is asked for, and what it answered.
struct TFileDialog {
    bool save = false;
    bool overwritePrompt = false;
    QString filter;
    QString initialDir;
    QString fileName; // in: proposed name; out: the chosen path
};

struct OperatorQuestion {
    std::string text, caption;
    int style = boxOk;
    bool modalOpen = false; // ModalOpen as the box opened
};

class TForm1 : public QDialog {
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

    // ---- start-up, settings, close ----
    int AskOperator(const std::string& text, const std::string& caption, int style);
    void LoadSettings();
    void SaveSettings();
    // Outer window rectangle (left, top, right, bottom) moved onto the monitors.
    QRect FitToMonitors(const QRect& outer) const;
    void HotKeyMessage(int id);
    std::string SettingsPath() const;

    // ---- status polling and display ----
    void Tick(); // one 50 ms tick; Timer1Timer runs it
    void ShowStatus(const std::string& text, Tone tone, int hold, int priority);
    const StationStatus& Status() const { return status; }
    void ClearStatus(int priority);
    // Why an upload did not end in success; it stays until the operator acts
    // or another unit connects.
    void ShowUploadFailure(const std::string& cause);
    void ClearUploadFailure();
    void TickStatus();
    void ShowInfo(const std::string& text);
    void HideProgress();
    void ShowProgress(int total, int phase);
    void EnableCommands();
    void RefreshDeveloperControls();
    void RenderUnitData();
    bool ScanPorts();
    void RebuildPortList();

    // ---- operator commands (sender nullptr: run by the program) ----
    void Connect(QObject* sender);
    // The port went away under the link: nothing left to ask the unit.
    void PortGone();
    // Closes without asking, when the program itself ends (scripts).
    void Quit();
    void Upload(QObject* sender);
    void CheckBeforeUpload();
    void PostCheckedUpload();
    // What the next request runs under: the mode, the developer marker's
    // test level and skip-verify, the package's firmware entry.
    RunContext RequestContext() const;
    // After an answered question: the head read again decides whether the
    // answer still holds.
    void ConfirmAnsweredUnit(bool headRead);
    void SetFile(QObject* sender);
    // A file chosen by dialog or dropped on the window: the name checks, then the field.
    void ChooseFile(const std::string& chosen);
    void Download(QObject* sender);
    // The unit's flash against the chosen file, writing nothing (developer).
    void Verify(QObject* sender);
    void ButtonLDClick();
    void ButtonSTClick();
    void ButtonERClick();
    void ButtonEWClick();
    void ChangeEdit();
    void ComChange(int index);
    void CheckBoxAutoDisconnectClick();
    void CheckBoxUploadClick();
    // Builds the special updater off the window thread; UpdaterBuilding()
    // holds until its outcome is shown.
    void CreateUpdater();
    bool UpdaterBuilding() const { return updaterBuilding; }
    void PeerMessage(uint32_t first, uint32_t code);
    void NotifyPeerTools(int port, uint32_t code);
    void Automat(QObject* sender);
    void AutoDetect();
    void ScanFirmwareDir(const std::string& directory, const std::string& patterns,
                         const std::string& extension, int customer);

    bool LinkOpen() const { return ch.WorkerRunning(); }
    bool UnitIdentified() const;
    CTKZchan& Channel() { return ch; }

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
    TFileDialog OpenDialog1, SaveDialog1, SaveDialog2, OpenDialog2;
    QTimer* Timer1;
    // The last unit's outcome and the session's counts; the chosen file's mark.
    QLabel* LabelResult;
    QLineEdit* EditFileMark;

    // ---- window state ----
    std::string CurrentFile;
    int ComPort = 1;
    int AutoState = 0;
    int AutoDisconnect = 0;
    int AutoUpload = 0;
    std::unique_ptr<IniStore> IniFile;
    uint8_t TestLevel = 0;
    int FormReady = 0;
    int ModalOpen = 0;
    std::array<uint8_t, 256> PortPresent{};
    int PendingCalibration = 0;
    int ByteEditHold = 0;
    int TickCount = 0, RequestTick = 0;
    // UploadRequest: 1 asked for, 2 posted, 3 confirming the unit an answer was given for.
    int UploadRequest = 0, DownloadRequest = 0;
    // Verify: 1 asked for, 2 posted.
    int VerifyRequest = 0;
    // Settings: uploads first read the unit into a HEX file here (empty: off);
    // the production record's database (empty: the default).
    std::string BackupDir, RecordsPath;
    bool ChangedOnly = false; // uploads write only the pages that differ
    bool Quitting = false;
    HEAD_RECORD AnsweredFor{};
    int DetectionDone = 0, AutoDirUnreachable = 0;
    std::string DetectedFile;
    std::vector<AUTO_DIR_ROW> AutoDirTable; // read at start-up
    int NormalClientWidth = 0, CompactClientHeight = 0, FullClientHeight = 0, UpdaterClientHeight = 0;

    // ---- display state ----
    int LinkStateShown = -1;
    std::string StatusLine;
    QColor StatusColour;
    StationStatus status;
    // The status line as the station holds it, onto the label.
    void RenderStatus();
    int JustFinished = 0;
    int DisconnectPending = 0;
    bool UploadFailureShown = false;
    Session session;
    bool UploadOpen = false; // an upload was posted and its outcome not yet counted
    std::string UploadUnit;  // the unit as the upload found it, for the result line

protected:
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void reject() override; // Escape: ignored

private:
    void BuildControls();
    void ConnectHandlers();
    void ApplyModeLayout();
    void OrderTabsByLayout();
    void FitStatusLine();
    void RecordResult(bool pass);
    std::string UnitForResult() const;
    void RenderFileMark();
    std::string DroppedFirmware(const QMimeData* data) const;
    QRect StatusRoom() const;
    void ParkFocus();
    void ReturnFocus();
    void SetClientSize(int width, int height);
    void SetFieldColour(QLineEdit* edit, const QColor& colour);
    void SetTextColour(QLabel* label, const QColor& colour);
    bool RunFileDialog(TFileDialog& dialog);
    QString DialogStartFolder() const;
    int ShowBox(const std::string& text, const std::string& caption, int style);
    void FinishOperation(int op);
    void CloseLink(QObject* sender);
    bool UploadUnderWay() const;
    void PostDownloadRequest();
    void PostVerifyRequest();
    // The production record: usable (else the operator is told), one
    // operation begun, and its row written once it ended.
    bool RecordUsable();
    void BeginRecord(const char* operation, const std::string& file);
    void WriteRecord(OutcomeKind outcome, const std::string& error);
    // A failed request: a file's failure when the worker said so of the
    // request this window posted last.
    OutcomeKind FailureKind() const;
    std::string FirmwareSha256(const std::string& file) const;
    std::string FirmwareChoice() const;

    Options options;
    std::string ownPath;
    CTKZchan ch;
    // What the worker published, as of the last look; the name checks write
    // their HW lookup into it.
    UnitState Unit;
    // The request this window posted last.
    uint32_t RequestSeq = 0;
    void RefreshUnit();
    bool Posted(int postResult);
    int Outcome() const;
    DesktopLink desktop;
    void UpdaterBuilt(const UpdaterBuild& r);
    std::thread updaterThread;
    std::string fileMarkFor = "\x01"; // the choice EditFileMark describes
    QWidget* focusParkedFrom = nullptr; // a command button that lost the focus while busy
    bool updaterBuilding = false;
    // The builder's outcome: written by its thread, read by the tick only
    // after the thread has been joined.
    std::optional<UpdaterBuild> updaterResult;
    std::atomic<bool> updaterDone{false};
    std::unique_ptr<RecordStore> records;
    struct PendingRecord {
        bool open = false;
        std::string operation, file, sha256;
        HEAD_RECORD before{};
        uint32_t seq = 0;
        std::chrono::steady_clock::time_point start;
    } pendingRecord;
    std::string uploadFailureCause; // for the record of a failed upload
};
