// From the program's entry to a ready station, its settings, and the 50 ms
// tick that follows the channel.
#include "station/Station.h"

#include "station/StartupRules.h"

#include "forward/LineConfig.h"
#include "forward/LineSender.h"
#include "station/WindowMark.h"

#include "container/Kavex.h"
#include "container/RunValues.h"
#include "operations/HeadRecord.h"
#include "platform/Platform.h"
#include "records/Records.h"

#include <climits>
#include <fstream>
#include <utility>

uint8_t ReadTestLevel();

namespace {

const char* const SettingsSection = "BOOTLOADER";

// Any number but 0 and 1 has always been AUTO on, not connecting at start.
AutoMode AutoModeOf(int saved) {
    if (saved == 0) return AutoMode::Off;
    return saved == 1 ? AutoMode::On : AutoMode::OnDisconnected;
}

} // namespace

Station::Station(StationView& v, Options o) : view(v), options(std::move(o)) {}

Station::~Station() {
    if (updaterThread.joinable()) updaterThread.join();
    lineSender.reset(); // before the record it reads beside
}

std::optional<int> Station::Start() {
    // The program's own file.
    if (!std::ifstream(options.ownPath, std::ios::binary)) {
        view.Ask(OperatorQuestion{"Can't open myself !", "Error", boxOk, false});
        return 1;
    }

    KeepWindowMark();
    // The package decides the run mode.
    const OwnPackage own = ReadOwnPackage(ProcessPackage(), options.ownPath);
    packageHexName = own.scan.hexName;
    buildMark = own.scan.buildMark;
    runMode = own.scan.runMode;
    screen.runMode = runMode;
    if (own.corrupted) {
        AskOperator("Application is corrupted !!!", "Error", boxOkError);
        return 0;
    }

    std::string caption;
    if (runMode == modeNormal) {
        buildMark = BuildMarkOfProgram(options.ownPath);
        caption = NormalCaption(buildMark);
    } else if (runMode == modeUpdater) {
        caption = UpdaterCaption(buildMark, packageHexName);
    } else {
        caption = TesterCaption(buildMark);
    }
    // Upload without verification on a developer's machine.
    if (std::ifstream(platform::DriveC() / "Test_Tovik_tkz.txt")) {
        caption += " <non verify>";
        skipVerify = true;
    }
    screen.caption = caption;

    autoDirUnreachable = 0;
    autoDirTable = LoadAutoDirTable(platform::VeloxaHome());
    settings = std::make_unique<IniStore>(platform::FilePath(SettingsPath()));
    settings->Load(); // a file that can't be read gives the defaults
    // A bench upgraded from an installation that kept its settings in the
    // Windows directory: they are read from there this once, and saved here.
    std::error_code ec;
    if (const auto old = platform::OldSettingsFolder(); old && !std::filesystem::exists(settings->File(), ec))
        settings->LoadFrom(*old / SettingsFileName(runMode));
    LoadSettings();
    if (runMode != modeNormal) {
        state.autoMode = AutoMode::Off;
        state.autoDisconnect = true;
        state.autoUpload = true;
        state.currentFile.clear();
    }
    screen.autoDisconnect = state.autoDisconnect;
    screen.autoUpload = state.autoUpload;
    StartLine();

    SetFileText(state.currentFile);
    ClearStatus(status::ClearAll);
    HideProgress();
    linkStateShown = -1;
    justFinished = 0;
    disconnectPending = false;
    state.tickCount = 0;
    state.upload = UploadStep::None;
    state.download = RequestStep::None;
    state.detectedFile.clear();

    state.testLevel = ReadTestLevel();
    RefreshDeveloperControls();

    // AUTO was on and connected when the program last closed.
    if (state.autoMode == AutoMode::On) Connect(false);
    state.detectionDone = false;

    view.RegisterUploadKey();
    modalOpen = 0;
    ready = true;
    Publish();
    return std::nullopt;
}

std::string Station::SettingsPath() const {
    return platform::Utf8Name(platform::VeloxaHome() / SettingsFileName(runMode));
}

std::optional<int> Station::SavedNumber(const char* key) const {
    if (!settings) return std::nullopt;
    const std::optional<std::string> v = settings->Value(SettingsSection, key);
    if (!v) return std::nullopt;
    const int n = SettingNumber(*v, true, INT_MIN);
    if (n == INT_MIN) return std::nullopt;
    return n;
}

void Station::LoadSettings() {
    const IniStore& ini = *settings;
    auto text = [&ini](const char* key) { return ini.Value(SettingsSection, key).value_or(std::string()); };
    auto number = [&ini](const char* key, int defaultValue) {
        const std::optional<std::string> v = ini.Value(SettingsSection, key);
        return SettingNumber(v.value_or(std::string()), v.has_value(), defaultValue);
    };
    state.comPort = number("ComPort", 1);
    screen.chosenPort = state.comPort;
    state.autoMode = AutoModeOf(number("Auto", 0));
    ApplyAuto();
    state.currentFile = text("Dir");
    state.autoDisconnect = number("AutoDisconnect", 0) != 0;
    state.autoUpload = number("AutoUpload", 0) != 0;
    // Kept as the operator wrote them: the station never writes these.
    backupDir = text("BackupDir");
    recordsPath = text("Records");
    changedOnly = SettingNumber(text("ChangedOnly"), true, 0) != 0;
    lineUrl = text("Line");
    lineTokenFile = text("LineTokenFile");
    lineCa = text("LineCa");
    linePin = text("LinePin");
}

void Station::StartLine() {
    LineConfig line{lineUrl, lineTokenFile, lineCa, linePin};
    if (!line.Set()) return;
    LineSetup setup;
    setup.at = line.Endpoint();
    setup.recordsPath = recordsPath.empty() ? DefaultRecordsPath() : recordsPath;
    lineProblem = LineConfigProblem(line);
    linePage = line.PageAddress();
    if (lineProblem.empty()) LoadLineToken(line, false, setup.token, lineProblem);
    if (!lineProblem.empty()) return;
    // Its own thread and its own connection to the record: the tick only
    // ever looks at what the sender last saw.
    lineSender = std::make_unique<LineSender>(std::move(setup));
    lineSender->Start();
}

void Station::ShowLineNote() {
    std::string note;
    if (!lineProblem.empty()) {
        note = "   Line: " + lineProblem;
    } else if (lineSender) {
        const LineSender::View v = lineSender->Now();
        if (v.waiting > 0) {
            // The oldest waiting row's time: of today as HH:MM, else with its date.
            const std::string& t = v.oldestWaiting;
            const auto today = platform::LocalCalendar(platform::NowSeconds());
            char date[16];
            std::snprintf(date, sizeof date, "%04d-%02d-%02d", today.year, today.month, today.day);
            std::string since = t.size() >= 16 ? t.substr(11, 5) : t;
            if (t.size() >= 16 && t.compare(0, 10, date) != 0) since = t.substr(0, 10) + " " + since;
            note = "   Line: " + std::to_string(v.waiting) + (v.waiting == 1 ? " row" : " rows") + " waiting since " +
                   since;
        } else if (v.delivered > 0) {
            // Where the supervisors now see this station's units.
            note = "   Line: all delivered, page " + linePage;
        }
    }
    if (note == lineNoteShown) return;
    std::string& r = screen.result;
    if (!lineNoteShown.empty() && r.size() >= lineNoteShown.size() &&
        r.compare(r.size() - lineNoteShown.size(), lineNoteShown.size(), lineNoteShown) == 0)
        r.erase(r.size() - lineNoteShown.size());
    r += note;
    lineNoteShown = note;
}

void Station::SaveSettings(int left, int top, int width, int height) {
    if (!settings || !ready) return;
    IniStore& ini = *settings;
    // What the operator changed in the file meanwhile is kept.
    ini.Load();
    const std::pair<const char*, int> numbers[] = {
        {"Left", left},
        {"Top", top},
        {"Height", height},
        {"Width", width},
        {"ComPort", state.comPort},
        {"Auto", static_cast<int>(state.autoMode)},
        {"AutoDisconnect", state.autoDisconnect ? 1 : 0},
        {"AutoUpload", state.autoUpload ? 1 : 0},
    };
    for (const auto& [key, value] : numbers) ini.Set(SettingsSection, key, std::to_string(value));
    ini.Set(SettingsSection, "Dir", state.currentFile);
    ini.Save(); // a failed write is not the operator's problem at close
}

bool Station::MayClose() {
    const bool inUse = ch.WorkerRunning() && (ch.Busy.load() || ch.Connected.load());
    if (!ready || !inUse) return true;
    return AskOperator("Connection is in procces...\nAre you sure to disconnect now ?", "Warning", boxYesNoWarning) ==
           answerYes;
}

int Station::AskOperator(const std::string& text, const std::string& caption, int style) {
    Publish(); // the box stands before what led to it
    ++modalOpen;
    const int answer = view.Ask(OperatorQuestion{text, caption, style, modalOpen > 0});
    --modalOpen;
    return answer;
}

bool Station::RunFileDialog(TFileDialog& dialog) {
    Publish();
    ++modalOpen;
    const bool chosen = view.ChooseFile(dialog);
    --modalOpen;
    return chosen;
}

void Station::Publish() {
    if (everShown && screen == shown) return;
    everShown = true;
    shown = screen;
    view.Show(screen);
}

bool Station::Settled() const {
    // The builder's outcome is still to come.
    if (updaterBuilding) return false;
    if (!ch.WorkerRunning()) return true;
    return UnitIdentified() && state.upload == UploadStep::None && state.download == RequestStep::None &&
           !disconnectPending && !state.pendingCalibration && !ch.Busy.load() && ch.Operation.load() == opNone;
}

// ---- the tick ----

void Station::Tick() {
    if (modalOpen) return;
    ++state.tickCount;
    RefreshUnit();
    if (updaterBuilding && updaterDone.load()) {
        // Joined first: what the builder wrote is then ours to read.
        updaterThread.join();
        const UpdaterBuild built = std::exchange(updaterResult, std::nullopt).value_or(UpdaterBuild{});
        UpdaterBuilt(built);
    }

    // The adapter was unplugged or the device vanished: nothing can be
    // exchanged any more, whatever the port list says.
    if (ch.WorkerRunning() && ch.PortLost.load()) PortGone();
    if (ch.WorkerRunning() && ch.Connected.load()) {
        if (unit.Head.TableStatus == -1) {
            Posted(ch.PostReadHead());
            if (runMode == modeUpdater) state.upload = UploadStep::Requested;
            requestTick = state.tickCount;
        }
        if (state.upload == UploadStep::Posted && !ch.Busy.load() && ch.Operation.load() == opNone)
            state.upload = UploadStep::None;
        if (state.pendingCalibration && unit.Head.TableStatus == 0 && ch.Operation.load() == opNone) {
            if (unit.Head.AvrDescriptor.HwKey == CalibratedUnitKey) {
                const uint8_t v = *state.pendingCalibration;
                const uint8_t check = static_cast<uint8_t>(~v);
                state.pendingCalibration.reset();
                const int a = unit.Head.BootStart - info::Size + info::Calib;
                ch.WriteBlockSync(a, &v, 1);
                ch.WriteBlockSync(a - (info::Calib - info::CalibCheck), &check, 1);
            }
            Connect(false);
        }
        if (state.upload == UploadStep::Requested && unit.Head.TableStatus == 0 && ch.Operation.load() == opNone) {
            RenderUnitData();
            AutoDetect();
            CheckBeforeUpload();
            if (runMode == modeUpdater && state.upload == UploadStep::None) {
                Connect(false);
                screen.status.clear();
                screen.info.clear();
            }
        }
        if (state.download == RequestStep::Requested && unit.Head.TableStatus == 0 && ch.Operation.load() == opNone)
            PostDownloadRequest();
        if (state.verify == RequestStep::Requested && unit.Head.TableStatus == 0 && ch.Operation.load() == opNone)
            PostVerifyRequest();
        if (!ch.Busy.load()) {
            if (state.upload == UploadStep::None && disconnectPending && state.autoDisconnect) Connect(false);
            disconnectPending = false;
        }
        if (const uint32_t seq = ch.Busy.load(); seq != 0 && ch.StepOf(seq) < 2 && requestTick + 20 < state.tickCount) {
            const int op = ch.Operation.load();
            const bool uploading = op == opUpload;
            ch.Abandon(seq);
            // Abandoned: its stale Result must not be taken for an outcome.
            ch.Operation.store(opNone);
            // Nor will it finish: the request that waited on it is over.
            if (op == opDownload) state.download = RequestStep::None;
            if (op == opVerify) state.verify = RequestStep::None;
            if (op == opReadHead && state.upload == UploadStep::Confirming) state.upload = UploadStep::None;
            if (uploading) {
                ShowUploadFailure("Timeout operation");
            } else {
                WriteRecord(OutcomeKind::Failed, "Timeout operation");
                ShowStatus("Timeout operation", Tone::Failure, status::Timeout);
            }
        }
    }

    RenderUnitData();
    AutoDetect();
    TickStatus();

    if (byteEditHold != 0 && --byteEditHold == 0) {
        screen.byteTone = Tone::Neutral;
        screen.byteAddressTone = Tone::Neutral;
    }
    if (state.tickCount % 20 == 1 && ScanPorts()) RebuildPortList();
    ShowLineNote();
    Publish();
}
