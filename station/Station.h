#pragma once
// The operator station: owns the link channel, runs one of the three run
// modes over 50 ms ticks, decides what the operator sees and may press, and
// keeps the production record. It knows no toolkit; a view draws its screen
// and hands it the operator's actions.

#include "operations/Outcome.h"
#include "operations/TKZchan.h"
#include "operations/UpdaterBuilder.h"
#include "station/AutoDirTable.h"
#include "station/IniStore.h"
#include "station/Session.h"
#include "station/StationStatus.h"
#include "station/StationView.h"

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class RecordStore;
class LineSender;

constexpr int HotKeyUpload = 0xB005;
constexpr uint32_t PeerMessageNumber = 0x8309;
constexpr uint32_t PortWanted = 0x7FFFFFA2;
constexpr uint32_t PortReleased = 0x7FFFFFA4;
constexpr uint32_t CalibrationHandOver = 0x7FFFFFB0;

// AUTO: off; on (connected, or connecting at start); on with its link
// closed. The numbers are the settings file's.
enum class AutoMode { Off = 0, On = 1, OnDisconnected = 2 };
// An upload: asked for (its checks run once the unit is identified), posted,
// or waiting for the head read that confirms the unit an answer was given for.
enum class UploadStep { None, Requested, Posted, Confirming };
// A download or a verify: asked for, posted.
enum class RequestStep { None, Requested, Posted };

// The station's state as views and tests read it; only the station writes it.
struct StationState {
    std::string currentFile; // the operator's firmware file; AUTO's choice stays apart
    int comPort = 1;
    AutoMode autoMode = AutoMode::Off;
    bool autoDisconnect = false;
    bool autoUpload = false;
    uint8_t testLevel = 0; // the developer marker's, as start-up read it
    UploadStep upload = UploadStep::None;
    RequestStep download = RequestStep::None, verify = RequestStep::None;
    // The calibration tool's value, written once a calibrated unit is identified.
    std::optional<uint8_t> pendingCalibration;
    int tickCount = 0;
    bool detectionDone = false; // AUTO has looked for this unit's firmware
    std::string detectedFile;   // the file its last scan chose, or its "not found" text
};

class Station {
public:
    struct Options {
        std::string ownPath;          // the program's own file
        std::string exeDir;           // "/EXEDIR folder": where "from EXE" opens; empty: the program's folder
        int updaterCopyWaitMs = 2500; // pauses of the special updater builder
        int updaterCheckWaitMs = 100;
    };

    Station(StationView& view, Options options);
    ~Station();
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    // Start-up: run mode, caption, settings. Empty when the station is ready;
    // otherwise the process's exit code (no window may be shown).
    std::optional<int> Start();
    // The saved window position, for the view to place itself.
    std::optional<int> SavedNumber(const char* key) const;
    // Saved at close: the view gives its outer rectangle.
    void SaveSettings(int left, int top, int width, int height);
    std::string SettingsPath() const;

    // ---- the operator's actions ----
    void Tick(); // every 50 ms
    // Connect / Disconnect; `byOperator` false when the program itself acts.
    void Connect(bool byOperator = true);
    void Upload(bool byOperator = true);
    void OpenFile(bool fromExe = false);
    // A file chosen by dialog or dropped on the window: the name checks, then the field.
    void ChooseFile(const std::string& chosen);
    // The one firmware file of a drop, where a file may be chosen now; empty otherwise.
    std::string DroppableFirmware(const std::vector<std::string>& paths) const;
    // Why a drop of `paths` chooses no file; empty when it chooses one.
    std::string DropRefusal(const std::vector<std::string>& paths) const;
    // A drop: its file is chosen, or the status line says why not.
    void Drop(const std::vector<std::string>& paths);
    void FileEdited(const std::string& text);
    void PortChosen(int com);
    void SetAutoDisconnect(bool on);
    void SetAutoUpload(bool on);
    void Auto();
    void CreateUpdater();
    void Download();
    void Verify();
    void ReadByte(const std::string& address);
    void WriteByte(const std::string& address, const std::string& data);
    void ReadEeprom(const std::string& from, const std::string& to);
    void WriteEeprom(const std::string& from, const std::string& to);
    void HotKey(int id);
    void PeerMessage(uint32_t first, uint32_t code);
    // Closing drops the link: true when it may close (asked while a unit is
    // connected or a request runs).
    bool MayClose();
    // The port went away under the link: nothing left to ask the unit.
    void PortGone();

    // ---- what it holds ----
    const StationScreen& Screen() const { return screen; }
    const StationStatus& Status() const { return status; }
    const std::string& StatusLine() const { return status.Text(); }
    int Mode() const { return runMode; }
    const std::string& Caption() const { return screen.caption; }
    bool SkipsVerify() const { return skipVerify; }
    const std::string& FirmwareEntry() const { return packageHexName; }
    bool LinkOpen() const { return ch.WorkerRunning(); }
    bool UnitIdentified() const;
    bool UpdaterBuilding() const { return updaterBuilding; }
    // Nothing more will happen without the operator.
    bool Settled() const;
    CTKZchan& Channel() { return ch; }
    const UnitState& Unit() const { return unit; }
    // What the next request runs under: the mode, the developer marker's
    // test level and skip-verify, the package's firmware entry.
    RunContext RequestContext() const;

    void ShowStatus(const std::string& text, Tone tone, StatusRule rule);
    void ClearStatus(int priority);
    // Where the operator looks first after a failed upload.
    enum class Look { Line, Port, Record, File };
    // Why an upload did not end in success; it stays until the operator acts
    // or another unit connects.
    void ShowUploadFailure(const std::string& cause, Look look = Look::Line);
    int AskOperator(const std::string& text, const std::string& caption, int style);
    void ScanFirmwareDir(const std::string& directory, const std::string& patterns, const std::string& extension,
                         int customer);

    // What the operator's settings and the requests have left.
    const StationState& State() const { return state; }

private:
    // display
    void Publish();
    void ShowInfo(const std::string& text);
    void HideProgress();
    void ShowProgress(int total, int phase);
    void EnableCommands();
    void RefreshDeveloperControls();
    void RenderUnitData();
    void RenderFileMark();
    void TickStatus();
    void ClearUploadFailure();
    void RecordResult(bool pass, Look look = Look::Line);
    std::string UnitForResult() const;
    // The unit as an upload found it, for a failure's result line.
    std::string UnitAsFound(bool writingBegan) const;
    bool ScanPorts();
    void RebuildPortList();
    void SetFold(Fold f);
    bool AutoOn() const { return state.autoMode != AutoMode::Off; }
    // requests
    void RefreshUnit();
    bool Posted(int postResult);
    int Outcome() const;
    void FinishOperation(int op);
    void CloseLink(bool byOperator);
    bool UploadUnderWay() const;
    void CheckBeforeUpload();
    void PostCheckedUpload();
    void ConfirmAnsweredUnit(bool headRead);
    void PostDownloadRequest();
    void PostVerifyRequest();
    void EepromTransfer(bool write, const std::string& from, const std::string& to);
    void NotifyPeerTools(int port, uint32_t code);
    bool RunFileDialog(TFileDialog& dialog);
    std::string DialogStartFolder() const;
    std::string FirmwareChoice() const;
    void SetFileText(const std::string& text);
    void ApplyAuto();
    void AutoDetect();
    void UpdaterBuilt(const UpdaterBuild& r);
    void LoadSettings();
    // The line record: its sender started when Line is set, and the result
    // line's note of the rows still waiting.
    void StartLine();
    void ShowLineNote();
    // The production record: usable (else the operator is told), one
    // operation begun, and its row written once it ended.
    bool RecordUsable();
    void BeginRecord(RecordOperation operation, const std::string& file);
    void WriteRecord(OutcomeKind outcome, const std::string& error);
    // A failed request: a file's failure when the worker said so of the
    // request this station posted last.
    OutcomeKind FailureKind() const;
    std::string FirmwareSha256(const std::string& file) const;

    StationView& view;
    Options options;
    StationState state;
    bool disconnectPending = false; // a locked unit was uploaded: the automatic disconnect may follow
    int requestTick = 0;            // the tick at which the last request was posted
    // Settings: uploads first read the unit into a HEX file here (empty: off);
    // the production record's database (empty: the default).
    std::string backupDir, recordsPath;
    bool changedOnly = false; // uploads write only the pages that differ
    // Settings: the line record's server, token file, CA and pin (Line empty: none).
    std::string lineUrl, lineTokenFile, lineCa, linePin;
    std::vector<AUTO_DIR_ROW> autoDirTable; // read at start-up
    CTKZchan ch;
    StationScreen screen;
    StationScreen shown;
    bool everShown = false;
    StationStatus status;
    Session session;

    int runMode = 0;
    std::string packageHexName, buildMark;
    bool skipVerify = false;
    bool ready = false;
    int modalOpen = 0;
    std::unique_ptr<IniStore> settings;
    std::array<uint8_t, 256> portPresent{};
    int autoDirUnreachable = 0;

    // What the worker published, as of the last look; the name checks write
    // their HW lookup into it.
    UnitState unit;
    uint32_t requestSeq = 0; // the request this station posted last
    HEAD_RECORD answeredFor{};
    int linkStateShown = -1;
    int justFinished = 0;
    int byteEditHold = 0;
    bool uploadFailureShown = false;
    bool uploadOpen = false;  // an upload was posted and its outcome not yet counted
    HEAD_RECORD uploadHead{}; // the unit as the upload found it, for the result line
    uint32_t uploadSeq = 0;
    std::string uploadFailureCause;   // for the record of a failed upload
    std::string fileMarkFor = "\x01"; // the choice the file mark describes
    std::string downloadTarget;       // the file the operator chose for a download

    bool updaterBuilding = false;
    std::thread updaterThread;
    // The builder's outcome: written by its thread, read by the tick only
    // after the thread has been joined.
    std::optional<UpdaterBuild> updaterResult;
    std::atomic<bool> updaterDone{false};

    std::unique_ptr<RecordStore> records;
    std::unique_ptr<LineSender> lineSender;
    std::string lineProblem;   // why Line is set but nothing is sent
    std::string lineNoteShown; // what the result line ends with now
    std::string linePage;      // the supervisors' page of the line set
    struct PendingRecord {
        bool open = false;
        RecordOperation operation{};
        std::string file, sha256;
        HEAD_RECORD before{};
        uint32_t seq = 0;
        std::chrono::steady_clock::time_point start;
    } pendingRecord;
};
