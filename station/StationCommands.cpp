// The operator's commands: connect, upload and its checks, file choice,
// download, single bytes, EEPROM ranges, the updater builder and peer messages.
#include "station/Station.h"

#include "container/RunValues.h"
#include "operations/Commands.h"
#include "operations/HeadRecord.h"
#include "operations/Naming.h"
#include "operations/UpdaterBuilder.h"
#include "operations/UploadChecks.h"
#include "platform/Platform.h"

#include <cstdio>
#include <filesystem>

uint8_t ReadTestLevel();

namespace {

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// What stands at an operator's input file, found as every read of it opens
// it: without waiting on a FIFO or touching a device.
platform::Input InputAt(const std::string& file) { return platform::InputAt(platform::FilePath(file)); }

} // namespace

bool Station::UnitIdentified() const { return ch.Connected.load() && unit.Head.TableStatus == 0; }

// The firmware a command works on: the AUTO result while AUTO is on.
std::string Station::FirmwareChoice() const { return AutoOn() ? screen.file : state.currentFile; }

void Station::SetFileText(const std::string& text) {
    screen.file = text;
    if (!AutoOn()) state.currentFile = text;
}

void Station::FileEdited(const std::string& text) {
    screen.file = text;
    if (!AutoOn()) state.currentFile = text;
    Publish();
}

// ---- connect ----

void Station::Connect(bool byOperator) {
    if (LinkOpen()) {
        if (ch.Busy.load() && AskOperator("Connection is in procces...\nAre you sure to disconnect now ?", "Warning",
                                          boxYesNoWarning) != answerYes)
            return;
        const bool uploading = UploadUnderWay();
        CloseLink(byOperator);
        if (uploading && !LinkOpen()) ShowUploadFailure("Disconnected during upload");
        Publish();
        return;
    }
    ClearStatus(status::ClearAll);
    if (ch.OpenPort(state.comPort) != 0) {
        NotifyPeerTools(state.comPort, PortWanted);
        platform::SleepMs(800);
        if (ch.OpenPort(state.comPort) != 0) {
            ShowStatus(ch.Published().ErrorText, Tone::Failure, status::Refused);
            return;
        }
    }
    if (ch.StartWorker() != 0) {
        ch.ClosePort();
        ShowStatus("intrenal error #1", Tone::Failure, status::Refused);
        return;
    }
    ClearStatus(status::ClearAll);
    RenderUnitData();
    if (AutoOn()) state.autoMode = AutoMode::On;
    screen.portChangeable = false;
    Publish();
}

void Station::PortGone() {
    const bool uploading = UploadUnderWay();
    CloseLink(false);
    if (uploading) ShowUploadFailure("COM port dismounted", Look::Port);
    else ShowStatus("COM port dismounted", Tone::Failure, status::Notice);
}

// An upload asked for, posted, or finished with its outcome not yet shown.
bool Station::UploadUnderWay() const {
    return state.upload == UploadStep::Posted || state.upload == UploadStep::Confirming ||
           ch.Operation.load() == opUpload;
}

void Station::CloseLink(bool byOperator) {
    // An outcome published since the last tick is shown before the link goes,
    // and no confirming head read may start an upload now.
    if (state.upload == UploadStep::Confirming) state.upload = UploadStep::None;
    if (!ch.Busy.load() && ch.Operation.load() != opNone) RenderUnitData();
    if (ch.ClosePort() != 0) {
        ShowStatus(ch.Published().ErrorText, Tone::Failure, status::Refused);
        return;
    }
    ch.ForgetIdentification();
    // Nothing of this link's requests may colour the next one.
    ch.Operation.store(opNone);
    justFinished = 0;
    disconnectPending = false;
    state.verify = RequestStep::None;
    // An upload's row is written with its failure; any other request ends here.
    if (pendingRecord.operation != RecordOperation::Upload) WriteRecord(OutcomeKind::Failed, "the link was closed");
    if (byOperator) ClearStatus(status::ClearAll);
    RenderUnitData();
    if (AutoOn()) state.autoMode = AutoMode::OnDisconnected;
    NotifyPeerTools(state.comPort, PortReleased);
    screen.portChangeable = true;
    state.upload = UploadStep::None;
    state.download = RequestStep::None;
}

void Station::NotifyPeerTools(int port, uint32_t code) { view.PostPeerMessage(static_cast<uint32_t>(port), code); }

void Station::PeerMessage(uint32_t first, uint32_t code) {
    if (code != CalibrationHandOver) return;
    // A hand-over of 0 carries no value: it only connects.
    state.pendingCalibration.reset();
    if (first != 0) state.pendingCalibration = static_cast<uint8_t>(first & 0xFF);
    Connect(false);
}

void Station::HotKey(int id) {
    if ((id & 0xFFFF) == HotKeyUpload) Upload(false);
}

// ---- upload ----

void Station::Upload(bool byOperator) {
    if (runMode != modeNormal && LinkOpen()) {
        Connect(byOperator);
        return;
    }
    if (state.upload != UploadStep::None || state.download != RequestStep::None) return;
    if (byOperator) ClearUploadFailure();
    if (runMode == modeNormal) {
        const bool test = !AutoOn() || unit.Head.TableStatus == 0;
        const platform::Input what = test ? InputAt(FirmwareChoice()) : platform::Input::Regular;
        if (what != platform::Input::Regular) {
            const std::string file = FirmwareChoice();
            ShowStatus(what == platform::Input::NotRegular ? NotARegularFileText(file) : "Can't open file !",
                       Tone::Failure, status::Refused);
            return;
        }
    }
    if (!LinkOpen()) Connect(false);
    // A request left behind a failed connection would block every later press.
    if (!LinkOpen()) return;
    state.upload = UploadStep::Requested;
    Publish();
}

void Station::CheckBeforeUpload() {
    if (runMode == modeTester) {
        state.upload = UploadStep::None;
        return;
    }
    const std::string firmware = runMode == modeUpdater ? packageHexName : FirmwareChoice();
    const std::string name = runMode == modeUpdater ? firmware.substr(0, 4096) : firmware;
    // The firmware is read once before the unit is written: records over the
    // same bytes with other data are a broken build.
    const HexOverlap overlap = FirmwareOverlap(unit.Head, unit.ImageSize, firmware, RequestContext());
    const UploadCheckPlan plan = PlanUploadChecks(unit.Head, name, runMode, overlap);
    bool asked = false;
    const bool go = WalkUploadChecks(
        plan,
        [this, &asked](const std::string& question) {
            state.upload = UploadStep::None;
            asked = true;
            if (AskOperator(question, "Warning", boxYesNoWarning) != answerYes) return false;
            state.upload = UploadStep::Posted;
            return true;
        },
        [this](const std::string& refusal) {
            state.upload = UploadStep::None;
            AskOperator(refusal, "Warning", boxOkError);
        });
    if (!go) {
        state.upload = UploadStep::None;
        return;
    }
    if (asked) {
        // While the operator read the question the unit may have been
        // swapped or power-cycled: the answer holds only for the unit it was
        // given for. Read the head again; the upload follows if it is the same.
        answeredFor = unit.Head;
        state.upload = UploadStep::Confirming;
        Posted(ch.PostReadHead());
        requestTick = state.tickCount;
        return;
    }
    PostCheckedUpload();
}

void Station::PostCheckedUpload() {
    state.upload = UploadStep::Posted;
    uploadOpen = true;
    uploadHead = unit.Head;
    uploadSeq = 0;
    // The last outcome belongs to the unit before this one.
    if (screen.resultTone != Tone::Neutral) {
        screen.result = "Previous unit: " + screen.result;
        screen.resultTone = Tone::Neutral;
        screen.resultTip.clear();
    }
    const std::string firmware = runMode == modeUpdater ? packageHexName : FirmwareChoice();
    // Since Upload was pressed the file may have become a FIFO or a device
    // (or AUTO skipped that test): its fingerprint would wait on it.
    if (runMode == modeNormal && InputAt(firmware) == platform::Input::NotRegular) {
        state.upload = UploadStep::None;
        ShowUploadFailure(NotARegularFileText(firmware), Look::File);
        return;
    }
    // No unit is programmed without its row in the record.
    if (!RecordUsable()) {
        state.upload = UploadStep::None;
        ShowUploadFailure("Production record can't be used", Look::Record);
        return;
    }
    ch.SetRunContext(RequestContext());
    if (Posted(ch.PostUpload(firmware, backupDir, changedOnly))) {
        uploadSeq = requestSeq;
        BeginRecord(RecordOperation::Upload, firmware);
    }
    requestTick = state.tickCount;
    ClearStatus(status::ClearAll);
}

RunContext Station::RequestContext() const {
    RunContext c;
    c.Mode = runMode;
    c.TestLevel = ReadTestLevel(); // the marker may come and go while the station runs
    c.SkipVerify = skipVerify;
    c.PackageEntry = packageHexName;
    return c;
}

void Station::ConfirmAnsweredUnit(bool headRead) {
    if (!headRead) {
        state.upload = UploadStep::None;
        return;
    }
    if (SameUnitForChecks(answeredFor, unit.Head)) {
        PostCheckedUpload();
        return;
    }
    ShowStatus("Another unit connected - checking it again", Tone::Warning, status::Notice);
    state.upload = UploadStep::Requested; // the checks run anew on the next tick
}

// ---- file choice ----

std::string Station::DialogStartFolder() const {
    if (!options.exeDir.empty()) return options.exeDir;
    return platform::Utf8Name(platform::FilePath(options.ownPath).parent_path());
}

namespace {

// What a drop and the Open File dialog take.
constexpr const char* kFirmwareExtensions[] = {".hex", ".mot", ".s19", ".s28", ".s37", ".srec"};

} // namespace

void Station::OpenFile(bool fromExe) {
    TFileDialog d;
    d.filter = "Hex files (*.hex + *.mot + *.s19 ...)|*.hex;*.mot;*.s19;*.s28;*.s37;*.srec|Intel hex (*.hex)|*.hex|"
               "Motorola hex (*.mot, *.s19, *.s28, *.s37, *.srec)|*.mot;*.s19;*.s28;*.s37;*.srec|All files (*.*)|*.*";
    d.fileName = fromExe ? std::string() : state.currentFile;
    if (fromExe) d.initialDir = DialogStartFolder();
    if (!RunFileDialog(d)) return;
    ChooseFile(d.fileName);
}

void Station::ChooseFile(const std::string& path) {
    // A FIFO, a device or a folder is no firmware; a name with nothing there
    // is checked by its name alone, as ever.
    if (InputAt(path) == platform::Input::NotRegular) {
        ShowStatus(NotARegularFileText(path), Tone::Failure, status::Refused);
        return;
    }
    const std::string chosen = path.substr(0, 8190);
    auto ask = [this](const char* text) { return AskOperator(text, "Warning", boxYesNoWarning) == answerYes; };
    RefreshUnit();
    HEAD_RECORD& h = unit.Head;
    if (UnitIdentified() && (h.InfoStatus == 0 || h.InfoStatus == 255)) {
        const VERSION_MARK unitMark = h.FirmwareMark();
        const int flags = IdentifyHw(h, h.HwKey(), h.CustomerVersion(), &unitMark, &chosen, runMode);
        if (flags & nameIsBootloader) {
            if (!ask("Name of HEX is bootloader !!!\nChoose anyway ???")) return;
        } else if (flags & nameNotForHardware) {
            if (!ask("Name of HEX doesn't correspond HW Key !!!\nChoose anyway ???")) return;
        } else if (flags & nameCustomerDiffers) {
            if (!ask("Customer subversion of HEX doesn't correspond HW customer subversion !!!\nChoose "
                     "anyway ???"))
                return;
        } else if ((flags & nameOlder) && h.InfoStatus == 0) {
            if (!ask("This is an older version of HEX !!!\nChoose anyway ???")) return;
        }
    } else if (MatchHexName(chosen, " ", 0) & nameIsBootloader) {
        if (!ask("Bootloader HEX choosen...\nAre you sure to use it ?")) return;
    }
    state.currentFile = path;
    screen.file = path;
    RenderFileMark();
    Publish();
}

std::string Station::DropRefusal(const std::vector<std::string>& paths) const {
    if (runMode != modeNormal) return "This program's firmware is its own: no file can be dropped on it";
    if (AutoOn()) return "AUTO chooses the firmware file: turn AUTO off to drop one";
    if (paths.size() != 1) return "Drop one firmware file at a time";
    const std::string ext = Lower(platform::Utf8Name(platform::FilePath(paths[0]).extension()));
    for (const char* s : kFirmwareExtensions)
        if (ext == s) return {};
    return "Not a firmware file: drop a .hex, .mot, .s19, .s28, .s37 or .srec file";
}

std::string Station::DroppableFirmware(const std::vector<std::string>& paths) const {
    return DropRefusal(paths).empty() ? paths[0] : std::string();
}

void Station::Drop(const std::vector<std::string>& paths) {
    if (const std::string why = DropRefusal(paths); !why.empty()) {
        ShowStatus(why, Tone::Failure, status::Refused);
        Publish();
        return;
    }
    ChooseFile(paths[0]);
}

void Station::PortChosen(int com) {
    state.comPort = com;
    screen.chosenPort = com;
    Publish();
}

void Station::SetAutoDisconnect(bool on) {
    state.autoDisconnect = on;
    screen.autoDisconnect = on;
    Publish();
}

void Station::SetAutoUpload(bool on) {
    state.autoUpload = on;
    screen.autoUpload = on;
    Publish();
}

// ---- developer commands ----

namespace {

// Why `file` can't be the download or EEPROM file, following its name, or
// empty: as the command line checks its targets, before the unit is read.
std::string TargetProblem(const std::string& file) {
    const std::filesystem::path path = platform::FilePath(file);
    if (auto problem = platform::WriteTargetProblem(path, platform::WriteWay::BuiltBeside); !problem.empty())
        return problem;
    std::error_code ec;
    return std::filesystem::is_directory(path, ec) ? "is a folder, not a file" : "";
}

} // namespace

void Station::Download() {
    if (state.upload != UploadStep::None || state.download != RequestStep::None) return;
    if (ReadTestLevel() == 0) return;
    ClearUploadFailure();
    TFileDialog d{true, true, "Intel hex (*.hex)|*.HEX", DialogStartFolder(), {}};
    if (!RunFileDialog(d)) return;
    const std::string path = WithDefaultExtension(d.fileName, ".hex");
    downloadTarget = path;
    state.currentFile = path;
    if (!AutoOn()) screen.file = path;
    if (!LinkOpen()) Connect(false);
    // A request left behind a failed connection would block every later press.
    if (!LinkOpen()) return;
    state.download = RequestStep::Requested;
    Publish();
}

void Station::PostDownloadRequest() {
    RenderUnitData();
    if (unit.Head.Info.bytes[info::RunMark] != info::RunMarkStable) {
        AskOperator(kNoValidHexText, "Error", boxOkError);
        state.download = RequestStep::None;
        return;
    }
    const std::string& chosen = downloadTarget;
    const size_t cut = chosen.find_last_of("\\/");
    const std::string folder = cut == std::string::npos ? std::string() : chosen.substr(0, cut + 1);
    const std::string prefix = folder + screen.unit.versionMark + unit.Head.HwName;
    const std::string name = state.currentFile.rfind(prefix, 0) == 0 ? chosen : prefix + "_" + LastPathElement(chosen);
    state.currentFile = name;
    if (!AutoOn()) screen.file = name;
    if (const std::string problem = TargetProblem(name); !problem.empty()) {
        ShowStatus(name + " " + problem, Tone::Failure, status::Refused);
        state.download = RequestStep::None;
        return;
    }
    if (!RecordUsable()) {
        state.download = RequestStep::None;
        return;
    }
    if (Posted(ch.PostDownload(name))) BeginRecord(RecordOperation::Download, name);
    state.download = RequestStep::Posted;
    requestTick = state.tickCount;
    ClearStatus(status::ClearConnection);
}

void Station::ReadByte(const std::string& addressText) {
    const int address = ParseNumber(addressText.substr(0, 99));
    uint8_t value = 0;
    const int r = ch.ReadByteSync(address, value);
    char text[16];
    std::snprintf(text, sizeof text, "0x%02x", value);
    if (r == 0) {
        screen.byteData = text;
        screen.byteTone = Tone::Success;
    } else if (r == 1 || r == 2) {
        screen.byteData = ByteRefusalText(r);
        screen.byteTone = r == 1 ? Tone::Warning : Tone::Failure;
    } else {
        return;
    }
    ++screen.byteStamp;
    byteEditHold = 25;
    Publish();
}

void Station::WriteByte(const std::string& addressText, const std::string& dataText) {
    const int address = ParseNumber(addressText.substr(0, 99));
    const int value = ParseNumber(dataText.substr(0, 99)) & 0xFF;
    const int r = ch.WriteByteSync(address, value);
    screen.byteTone = r == 0 ? Tone::Success : Tone::Failure;
    byteEditHold = 25;
    Publish();
}

void Station::ReadEeprom(const std::string& from, const std::string& to) { EepromTransfer(false, from, to); }

void Station::WriteEeprom(const std::string& from, const std::string& to) { EepromTransfer(true, from, to); }

void Station::EepromTransfer(bool write, const std::string& fromText, const std::string& toText) {
    const int from = ParseNumber(fromText.substr(0, 99));
    const int to = ParseNumber(toText.substr(0, 99));
    int count = 0;
    RefreshUnit();
    const int capacity = EepromKind(unit.Head, ch.Connected.load() != 0).EeCapacity;
    if (!(write ? EeWriteRange(from, to, capacity, count) : EeReadRange(from, to, capacity, count))) return;
    TFileDialog d{!write, !write, "Binary (*.bin)|*.BIN", DialogStartFolder(), {}};
    if (!RunFileDialog(d)) return;
    const std::string file = WithDefaultExtension(d.fileName, ".bin");
    if (const std::string problem = write ? "" : TargetProblem(file); !problem.empty()) {
        ShowStatus(file + " " + problem, Tone::Failure, status::Refused);
        return;
    }
    // One that is not there the worker reports, as any file it cannot open.
    if (write && InputAt(file) == platform::Input::NotRegular) {
        ShowStatus(NotARegularFileText(file), Tone::Failure, status::Refused);
        return;
    }
    if (!RecordUsable()) return;
    const int posted = write ? ch.PostWriteEe(from, count, file) : ch.PostReadEe(from, count, file);
    if (Posted(posted)) BeginRecord(write ? RecordOperation::WriteEe : RecordOperation::ReadEe, file);
    requestTick = state.tickCount;
    Publish();
}

// ---- the special updater ----

void Station::CreateUpdater() {
    if (updaterBuilding) return;
    ClearStatus(status::ClearAll);
    const std::string firmware = FirmwareChoice();
    const std::string target = UpdaterOutputPath(firmware);
    std::error_code ec;
    if (std::filesystem::exists(platform::FilePath(target), ec) &&
        AskOperator("File already exists:\n" + target + "\nOverwrite it ?", "Warning", boxYesNoWarning) != answerYes)
        return;
    // Copying the program and checking the copy takes seconds: the station
    // keeps ticking meanwhile.
    updaterBuilding = true;
    screen.buildingUpdater = true;
    screen.updaterEnabled = false;
    ShowStatus("Creating special updater...", Tone::Neutral, status::Updater);
    if (updaterThread.joinable()) updaterThread.join();
    updaterResult.reset();
    updaterDone.store(false);
    updaterThread = std::thread([this, firmware, own = options.ownPath, mark = buildMark,
                                 copyWait = options.updaterCopyWaitMs, checkWait = options.updaterCheckWaitMs] {
        updaterResult = BuildUpdater(firmware, own, mark, copyWait, checkWait);
        updaterDone.store(true);
    });
}

void Station::UpdaterBuilt(const UpdaterBuild& r) {
    updaterBuilding = false;
    screen.buildingUpdater = false;
    screen.updaterEnabled = !ch.Busy.load();
    ClearStatus(status::ClearAll);
    if (!r.errorBox.empty()) {
        AskOperator(r.errorBox, "Error", boxOkError);
        return;
    }
    ShowStatus(r.infoLine, r.created ? Tone::Success : Tone::Failure, status::Updater);
    if (!r.created) return;
    // Where it went: the operator hands this file on.
    screen.updaterList = r.acceptedKeys;
    screen.updaterPath = r.outputPath;
    screen.updaterListShown = true;
    Publish();
}
