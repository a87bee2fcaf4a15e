// What the station shows of the channel: status line, information line,
// progress, the unit's fields, the result line, commands and the port list,
// and the outcome of each finished request.
#include "station/Station.h"

#include "container/RunValues.h"
#include "operations/HeadRecord.h"
#include "operations/Naming.h"
#include "operations/UnitDisplay.h"
#include "platform/Platform.h"
#include "platform/SerialPort.h"

#include <chrono>
#include <cstdio>
#include <filesystem>

// ---- status line ----

void Station::ShowStatus(const std::string& text, Tone tone, StatusRule rule) {
    // A text the status line turns down, judged by its hold and priority, changes nothing on
    // screen and isn't published. One it takes also hides the updater list, which is why
    // UpdaterBuilt shows its status first and sets updaterListShown afterwards.
    if (!status.Show(text, tone, rule.hold, rule.priority)) return;
    screen.status = status.Text();
    screen.statusTone = status.ToneOf();
    screen.updaterListShown = false;
    // Every text the operator could have read, in its order.
    Publish();
}

// Unlike ShowStatus this doesn't publish: a caller that wants the emptied line seen calls Publish
// itself, as Connect does at its end. Whenever the clearing succeeds, the mark of a shown upload
// failure goes with the text, so ClearUploadFailure won't later clear a newer text.
void Station::ClearStatus(int priority) {
    if (!status.Clear(priority)) return;
    uploadFailureShown = false;
    screen.status = status.Text();
    screen.statusTone = status.ToneOf();
    screen.updaterListShown = false;
}

// Does the same clean-up as ClearStatus when a tick, rather than a command, changes the line. Both
// must reset uploadFailureShown, or the flag would outlive the failure text.
void Station::TickStatus() {
    if (!status.Tick()) return;
    uploadFailureShown = false;
    screen.status = status.Text();
    screen.statusTone = status.ToneOf();
    screen.updaterListShown = false;
}

// The cause is stored before RecordResult runs, because RecordResult writes uploadFailureCause
// into the production record.
void Station::ShowUploadFailure(const std::string& cause, Look look) {
    ShowStatus(cause + " - unit NOT programmed !", Tone::Failure, status::UploadFailed);
    uploadFailureShown = true;
    uploadFailureCause = cause;
    RecordResult(false, look);
}

void Station::ClearUploadFailure() {
    if (uploadFailureShown) ClearStatus(status::ClearAll);
}

static std::string LocalClock() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const platform::CalendarTime local =
        platform::LocalCalendar(std::chrono::duration_cast<std::chrono::seconds>(now).count());
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", local.hour, local.minute, local.second);
    return text;
}

void Station::RecordResult(bool pass, Look look) {
    if (!uploadOpen) return; // one count per upload, however many ways it failed
    // PostCheckedUpload opens the count before it tests the file and the record, so a refusal
    // there still counts as a failed upload. A failure shown when no upload is open changes the
    // status line but neither the count nor the record.
    uploadOpen = false;
    // uploadSeq is 0 until the post has been accepted, so an upload refused earlier isn't judged
    // by the sequence number of the previous one.
    const bool writingBegan = ch.BeganWriting(uploadSeq);
    const OutcomeKind outcome = pass ? OutcomeKind::Ok : FailureKind();
    WriteRecord(outcome, pass ? "" : uploadFailureCause);
    UploadResult r;
    r.pass = pass;
    // A success names the unit as it is now; a failure as the upload found it.
    r.unit = pass ? UnitForResult() : "";
    // UnitForResult comes back empty when the head isn't identified or carries no firmware info,
    // so even a success can fall back on uploadHead, the copy taken when the upload was posted.
    if (r.unit.empty()) r.unit = UnitAsFound(!pass && writingBegan);
    r.time = LocalClock();
    r.pagesWritten = unit.PagesWritten;
    r.pagesSkipped = unit.PagesSkipped;
    r.changedOnly = changedOnly;
    r.backupFile = pass ? unit.BackupFile : "";
    if (!pass) {
        // A file error reported for the request outranks the hint the caller chose, so the
        // operator is sent to the firmware file and not to the cable.
        if (outcome == OutcomeKind::FileError) look = Look::File;
        switch (look) {
        case Look::Line: r.hint = "check the cable and the power, then power the unit off and on"; break;
        case Look::Port: r.hint = "check the cable and the COM port"; break;
        case Look::Record: r.hint = "check the production record"; break;
        case Look::File: r.hint = "check the firmware file"; break;
        }
    }
    screen.result = session.Count(r);
    lineNoteShown.clear();
    ShowLineNote();
    screen.resultTip = r.backupFile;
    screen.resultTone = pass ? Tone::Success : Tone::Failure;
}

std::string Station::UnitForResult() const {
    const UnitDisplay d = DescribeUnit(unit.Head);
    if (unit.Head.TableStatus != 0 || !d.infoShown) return {};
    return "SN " + d.serial + "  mark " + d.versionMark;
}

// Works from uploadHead, not from the current unit, which may have been lost or replaced since. A
// unit with firmware info gives its serial and mark, one without gives its hardware key, and one
// that was never identified gives only that fact.
std::string Station::UnitAsFound(bool writingBegan) const {
    if (uploadHead.TableStatus != 0) return "unit not identified";
    const UnitDisplay d = DescribeUnit(uploadHead);
    // Once writing began, the firmware it had is gone.
    if (d.infoShown) return "SN " + d.serial + (writingBegan ? "  was mark " : "  mark ") + d.versionMark;
    return d.hwKey + ", no firmware info";
}

// ---- information line and bars ----

void Station::ShowInfo(const std::string& text) {
    // The information text and the progress bar exclude each other: this hides the bar, and
    // ShowProgress empties the text. Hiding progress is therefore just showing an empty text.
    screen.progressShown = false;
    screen.info = text;
}

void Station::HideProgress() { ShowInfo(""); }

void Station::ShowProgress(int total, int phase) {
    screen.info.clear();
    screen.progressShown = true;
    screen.progressTotal = total;
    screen.progressPhase = phase;
}

// Outside normal mode the fold never changes here, so callers ask for a fold without testing the
// mode first.
void Station::SetFold(Fold f) {
    if (runMode == modeNormal) screen.fold = f;
}

// ---- commands and developer controls ----

void Station::EnableCommands() {
    screen.downloadEnabled = true;
    screen.verifyEnabled = true;
    screen.uploadEnabled = true;
    RefreshDeveloperControls();
}

// Can switch AUTO off as a side effect: when the controls are no longer shown for this mode, test
// level and unit, AUTO ends with them. EnableCommands passes through here too.
void Station::RefreshDeveloperControls() {
    screen.developer = DeveloperControlsFor(runMode, state.testLevel, unit.Head, ch.Connected.load() != 0);
    if (!screen.developer.shown && AutoOn()) {
        state.autoMode = AutoMode::Off;
        // Without the AUTO button the operator could never leave the AUTO display.
        ApplyAuto();
    }
}

// ---- unit data ----

void Station::RenderUnitData() {
    RefreshUnit();
    // 0 is no worker running, 1 is a worker waiting for a unit, 2 is a unit connected. Captions
    // and folds below are set only when this value changes, while the busy and outcome handling
    // runs on each call in state 2.
    const int s = !ch.WorkerRunning() ? 0 : ch.Connected.load() ? 2 : 1;
    const int before = linkStateShown;
    linkStateShown = s;
    screen.linkState = s;
    const bool changed = s != before;

    if (changed && s == 0) {
        screen.connectCaption = "Connect";
        if (runMode == modeUpdater) screen.uploadCaption = "Upload";
        if (runMode == modeTester) {
            screen.uploadCaption = "Test";
            screen.step3Caption = "3)Press Test button";
            screen.status.clear();
        }
        screen.updaterEnabled = !updaterBuilding;
        screen.busy = false;
        HideProgress();
        SetFold(Fold::Compact);
        EnableCommands();
        screen.stepsGreyed = false;
    }
    if (changed && s != 0) {
        screen.connectCaption = "Disconnect";
        if (runMode != modeNormal) screen.uploadCaption = "Disconnect";
        screen.stepsGreyed = true;
    }
    if (changed && s == 1) {
        ShowInfo("Power off/on the ignition !");
        ShowStatus("Waiting for connection...", Tone::Neutral, status::Connection);
        SetFold(Fold::Compact);
        EnableCommands();
    }
    if (s != 2) screen.busy = false;
    if (s == 2) {
        if (changed) {
            // Another unit (or the same one, powered again by the operator).
            if (before == 1) ClearUploadFailure();
            justFinished = 0;
            HideProgress();
            ClearStatus(status::ClearConnection);
            SetFold(Fold::Compact);
        }
        // While a request runs, the upload, download, verify and updater commands are locked. The
        // first call that finds Busy fallen unlocks them and then handles the outcome.
        if (ch.Busy.load()) {
            int total = 0, phase = 0;
            ch.ProgressQuery(total, phase);
            ShowProgress(total, phase);
            ShowStatus(ch.StatusText(), Tone::Neutral, status::WorkerStep);
            screen.busy = true;
            screen.updaterEnabled = false;
            screen.downloadEnabled = false;
            screen.verifyEnabled = false;
            screen.uploadEnabled = false;
            if (ch.Operation.load() == opDownload) SetFold(Fold::Full);
            RefreshDeveloperControls();
        } else {
            screen.busy = false;
            screen.updaterEnabled = !updaterBuilding;
            HideProgress();
            EnableCommands();
            const int op = ch.Operation.load();
            if (op != opNone) {
                // Taken off before FinishOperation runs, so the same outcome isn't handled twice.
                // FinishOperation may also post a new head read, and clearing afterwards could
                // wipe out the operation of that request.
                ch.Operation.store(opNone);
                RefreshUnit(); // Busy has fallen: the outcome is published
                FinishOperation(op);
            }
        }
    }

    // Described only now because FinishOperation may have followed a refresh: the fields then show
    // the unit as the finished request left it.
    const UnitDisplay d = DescribeUnit(unit.Head);
    UnitFields& u = screen.unit;
    u.identified = unit.Head.TableStatus == 0;
    if (!u.identified) {
        u.processor = u.customer = u.hwKey = u.blLength = u.blVersion = "";
    } else {
        u.processor = d.processor;
        u.customer = d.customer;
        u.hwKey = d.hwKey;
        u.blLength = d.blLength;
        u.blVersion = d.blVersion;
    }
    u.infoState = d.infoState;
    u.infoShown = d.infoShown;
    // Without firmware info these four fields keep their earlier values, so infoShown must be
    // tested before they are used.
    if (d.infoShown) {
        u.boot = d.boot;
        u.serial = d.serial;
        u.lastProg = d.lastProg;
        u.versionMark = d.versionMark;
    }
    RenderFileMark();
}

// The mark of the file an upload would write, beside the unit's, with
// which of the two is newer.
void Station::RenderFileMark() {
    // The choice is empty outside normal mode or when the unit shows no firmware info, as there is
    // then nothing to compare. An empty choice also hides the mark.
    const std::string choice = runMode == modeNormal && screen.unit.infoShown ? FirmwareChoice() : "";
    // File name and unit mark together form the key of the last comparison. While neither changes,
    // the file isn't looked at again, although RenderUnitData calls this every time.
    const std::string key = choice + '\n' + screen.unit.versionMark;
    if (key == fileMarkFor) return;
    fileMarkFor = key;
    std::error_code ec;
    screen.fileMarkShown = !choice.empty() && std::filesystem::is_regular_file(platform::FilePath(choice), ec);
    if (!screen.fileMarkShown) return;
    const VERSION_MARK file = MarkOfFile(choice, runMode);
    // The file is the first operand, so a positive order means the file is newer than the unit.
    const int order = CompareMarks(file, unit.Head.FirmwareMark());
    const char* than = order > 0 ? "newer than the unit's" : order < 0 ? "older than the unit's" : "same as the unit's";
    screen.fileMark = "HEX file: " + FormatMark(file) + "  (" + than + ")";
}

// Copies the channel's published state. Code that reads `unit` sees this snapshot until the next
// refresh, not what the worker has done since.
void Station::RefreshUnit() { unit = ch.Published(); }

bool Station::Posted(int postResult) {
    // A post returns 0 when accepted. Its sequence number is kept so that Outcome can tell this
    // request's result from another's; a refused post leaves the earlier number standing.
    if (postResult != 0) return false;
    requestSeq = ch.PostedSeq();
    return true;
}

// The Result of the request this station posted last; -1 when it was dropped.
int Station::Outcome() const { return unit.ResultSeq == requestSeq ? unit.Result : -1; }

// A short or long BIN file is written as far as file and range go: the
// text says how far.
static std::string EeWriteText(const UnitState& u) {
    // The last address is first + written - 1. With 16 bytes written from 0x0010 out of a 20-byte
    // file the text reads "16 bytes 0x0010-0x001F, 4 of the file left out".
    char text[160];
    std::snprintf(text, sizeof text, ": %d bytes 0x%04X-0x%04X, %lld of the file left out", u.EeWritten,
                  static_cast<unsigned>(u.EeFirst), static_cast<unsigned>(u.EeFirst + u.EeWritten - 1),
                  u.EeFileBytes - u.EeWritten);
    return SuccessText(opWriteEe) + text;
}

// The outcome of a finished request, shown once.
void Station::FinishOperation(int op) {
    // 0 is success and -1 a dropped request; 3 is a failure that also brings a detail text, shown
    // in a box.
    const int result = Outcome();
    const bool failed = result != 0;
    auto failure = [this, result] {
        ShowStatus(unit.ErrorText, Tone::Failure, status::RequestFailed);
        if (result == 3) AskOperator(unit.ErrorDetail, "Error", boxOkError);
    };
    // After an upload or an EEPROM write the head is read again in normal mode only; requests that
    // stored a file pass true and read it in any mode. The request tick restarts either way.
    auto readHeadAgain = [this](bool always) {
        if (always || runMode == modeNormal) Posted(ch.PostReadHead());
        requestTick = state.tickCount;
    };
    switch (op) {
    case opReadHead:
        // On success ConfirmAnsweredUnit either posts the upload or sends the unit back through
        // the checks. A failed read ends the upload there and goes on to the ordinary failure text
        // below.
        if (state.upload == UploadStep::Confirming) {
            // A head read that confirms an answer: no connect texts, the upload or the checks follow.
            ConfirmAnsweredUnit(!failed);
            if (!failed) break;
        }
        if (failed) {
            ShowStatus(unit.ErrorText, Tone::Failure, status::HeadFailed);
            SetFold(Fold::Compact);
            break;
        }
        // justFinished is set when this read follows a successful request, so the plain connect
        // text doesn't try to replace the success text.
        if (!justFinished) {
            RefreshDeveloperControls();
            ShowStatus("Ignition connected", Tone::Neutral, status::Connection);
        }
        if (runMode == modeTester) {
            ShowStatus("Ignition connected - OK", Tone::Success, status::Connection);
            if (!unit.Head.Locked) ShowStatus("Ignition connected - NOT LOCKED", Tone::Warning, status::Connection);
            // Warnings go from mild to severe, so the fuse error is offered last. The tester looks
            // only at the two lowest bits while normal mode takes any: a value of 4 is reported in
            // normal mode but not here.
            if (unit.Head.FuseErrors & 3)
                ShowStatus("Ignition connected - Fuse JTAG or BOD error", Tone::Failure, status::Connection);
        }
        if (runMode == modeNormal) {
            if (!unit.Head.Locked) ShowStatus("Ignition connected - NOT LOCKED", Tone::Warning, status::Connection);
            if (unit.Head.FuseErrors != 0)
                ShowStatus("Ignition connected - Fuse error", Tone::Failure, status::Connection);
        }
        justFinished = 0;
        SetFold(Fold::Full);
        break;
    case opUpload:
        if (failed) {
            // -1: dropped when the unit or the port went away; no text of its own.
            if (ch.PortLost.load()) ShowUploadFailure("COM port dismounted", Look::Port);
            else ShowUploadFailure(result == -1 || unit.ErrorText.empty() ? "Upload interrupted" : unit.ErrorText);
            if (result == 3) AskOperator(unit.ErrorDetail, "Error", boxOkError);
            break;
        }
        ShowStatus(SuccessText(opUpload), Tone::Success, status::Succeeded);
        RecordResult(true);
        justFinished = 1;
        if (unit.Head.Locked) disconnectPending = true;
        else ShowStatus("Ignition connected - NOT LOCKED", Tone::Warning, status::Connection);
        state.upload = UploadStep::None;
        readHeadAgain(false);
        break;
    case opDownload:
    case opWriteEe:
    case opReadEe: {
        // The record row is written before success and failure part ways, so both leave one.
        WriteRecord(failed ? FailureKind() : OutcomeOfResult(op, unit), failed ? unit.ErrorText : "");
        if (op == opDownload) state.download = RequestStep::None; // failed too: the next press is free
        if (failed) {
            failure();
            break;
        }
        // Read into a file: the unit is read again whatever the mode.
        const bool stored = op != opWriteEe;
        ShowStatus(stored ? SuccessText(op) : EeWriteText(unit), Tone::Success,
                   stored ? status::Stored : status::Succeeded);
        justFinished = 1;
        if (stored) state.download = RequestStep::None;
        else state.upload = UploadStep::None;
        readHeadAgain(stored);
        break;
    }
    case opVerify: {
        state.verify = RequestStep::None;
        if (failed) {
            WriteRecord(FailureKind(), unit.ErrorText);
            failure();
            break;
        }
        // Result 0 only says that the comparison ran. Differing pages are shown in the failure
        // tone but recorded as Different, which keeps them apart from a verify that couldn't be
        // carried out.
        if (unit.DifferingPages == 0) {
            char text[64];
            std::snprintf(text, sizeof text, "Flash equals the HEX file (%d pages)", unit.PagesCompared);
            ShowStatus(text, Tone::Success, status::Succeeded);
            WriteRecord(OutcomeKind::Ok, "");
            break;
        }
        const std::string text = DifferenceText(unit);
        ShowStatus(text, Tone::Failure, status::Differs);
        WriteRecord(OutcomeKind::Different, text);
        break;
    }
    default: // single bytes and blocks: their callers showed the outcome
        break;
    }
}

// ---- serial ports ----

bool Station::ScanPorts() {
    std::array<uint8_t, 256> fresh{};
    for (int n : platform::PresentPorts(255))
        if (n >= 0 && n <= 255) fresh[static_cast<size_t>(n)] = 1;
    // Whole tables are compared, not counts, so COM3 leaving as COM5 arrives is still a change.
    const bool changed = fresh != portPresent;
    portPresent = fresh;
    return changed;
}

void Station::RebuildPortList() {
    std::vector<PortEntry> ports;
    for (int n = 1; n <= 255; ++n) {
        const bool present = portPresent[static_cast<size_t>(n)] != 0;
        // The chosen port stays listed while absent, marked n/a, so the selection doesn't vanish
        // when an adapter is unplugged.
        if (!present && n != state.comPort) continue;
        char text[32];
        if (present) {
            std::snprintf(text, sizeof text, "COM%i", n);
        } else {
            std::snprintf(text, sizeof text, "(COM%i-n/a)", n);
            // Only the chosen port gets here, since other absent ones were skipped. If a worker is
            // still running on it the link is closed, and any upload under way is shown as failed.
            if (ch.WorkerRunning()) PortGone();
        }
        ports.push_back({n, text});
    }
    screen.ports = std::move(ports);
    screen.chosenPort = state.comPort;
}
