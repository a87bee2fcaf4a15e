// The operator's commands: connect, upload and its checks, file choice,
// download, single bytes, EEPROM ranges, the updater builder and peer messages.
#include "window/Main.h"
#include "window/Palette.h"

#include "operations/Commands.h"
#include "operations/HeadRecord.h"
#include "operations/Naming.h"
#include "operations/UpdaterBuilder.h"
#include "operations/UploadChecks.h"
#include "package/RunValues.h"
#include "platform/Platform.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <filesystem>

#include <cstdio>
#include <fstream>

uint8_t ReadTestLevel();

using namespace palette;

namespace {

constexpr int FailureHold = 160;
constexpr int FailurePriority = 20;

} // namespace

bool TForm1::UnitIdentified() const {
    // A link alone is not enough: the head's table must have been read with status 0 as well.
    return ch.Connected.load() && Unit.Head.TableStatus == 0;
}

// The firmware a command works on: the AUTO result while AUTO is on.
std::string TForm1::FirmwareChoice() const {
    return AutoState != 0 ? EditFile->text().toStdString() : CurrentFile;
}

// ---- connect ----

void TForm1::Connect(QObject* sender) {
    // One command for both directions: with the link open it disconnects, otherwise it connects.
    // The operator is asked only while a request is running.
    if (LinkOpen()) {
        if (ch.Busy.load() && AskOperator("Connection is in procces...\nAre you sure to disconnect now ?",
                                          "Warning", boxYesNoWarning) != answerYes)
            return;
        // Read first, as CloseLink clears what UploadUnderWay looks at. If the port refuses to
        // close, the link is still open and no upload failure is shown.
        const bool uploading = UploadUnderWay();
        CloseLink(sender);
        if (uploading && !LinkOpen()) ShowUploadFailure("Disconnected during upload");
        return;
    }
    ClearStatus(100);
    if (ch.OpenPort(ComPort) != 0) {
        // Another tool may hold the port. It is asked to let go and gets 800 ms before the second
        // and last try.
        NotifyPeerTools(ComPort, PortWanted);
        platform::SleepMs(800);
        if (ch.OpenPort(ComPort) != 0) {
            ShowStatus(ch.Published().ErrorText, Tone::Failure, FailureHold, FailurePriority);
            return;
        }
    }
    if (ch.StartWorker() != 0) {
        // Without its worker the open port is of no use; left open, the next press would
        // disconnect instead of connecting.
        ch.ClosePort();
        ShowStatus("intrenal error #1", Tone::Failure, FailureHold, FailurePriority);
        return;
    }
    ClearStatus(100);
    RenderUnitData();
    // AutoState 0 is off and stays off; otherwise it is 1 after a connect and 2 after a close.
    if (AutoState != 0) AutoState = 1;
    ComboBoxComPort->setEnabled(false);
}

void TForm1::PortGone() {
    const bool uploading = UploadUnderWay();
    CloseLink(nullptr);
    if (uploading)
        ShowUploadFailure("COM port dismounted");
    else
        ShowStatus("COM port dismounted", Tone::Failure, 80, 10);
}

// An upload asked for, posted, or finished with its outcome not yet shown.
bool TForm1::UploadUnderWay() const {
    // UploadRequest runs 0 for none, 1 waiting for its checks, 2 checked or posted, 3 answered and
    // waiting for the head to be read again. At 1 nothing has been agreed yet, so it doesn't
    // count.
    return UploadRequest >= 2 || ch.Operation.load() == opUpload;
}

void TForm1::CloseLink(QObject* sender) {
    // An outcome published since the last tick is shown before the link goes,
    // and no confirming head read may start an upload now.
    if (UploadRequest == 3) UploadRequest = 0;
    if (!ch.Busy.load() && ch.Operation.load() != opNone) RenderUnitData();
    // If the port won't close, the link counts as open and everything below stays undone, so its
    // requests and its record go on.
    if (ch.ClosePort() != 0) {
        ShowStatus(ch.Published().ErrorText, Tone::Failure, FailureHold, FailurePriority);
        return;
    }
    ch.ForgetIdentification();
    // Nothing of this link's requests may colour the next one.
    ch.Operation.store(opNone);
    JustFinished = 0;
    DisconnectPending = 0;
    VerifyRequest = 0;
    // An upload's row is written with its failure; any other request ends here.
    if (pendingRecord.operation != "upload") WriteRecord(OutcomeKind::Failed, "the link was closed");
    // A null sender is the program itself, as in PortGone; the status line is then left alone.
    if (sender) ClearStatus(100);
    RenderUnitData();
    if (AutoState != 0) AutoState = 2;
    // Sent only after the port is really closed, since a waiting tool may open it at once.
    NotifyPeerTools(ComPort, PortReleased);
    ComboBoxComPort->setEnabled(true);
    UploadRequest = 0;
    DownloadRequest = 0;
}

void TForm1::NotifyPeerTools(int port, uint32_t code) {
    if (options.useDesktop) desktop.PostPeerMessage(static_cast<uint32_t>(port), code);
}

void TForm1::PeerMessage(uint32_t first, uint32_t code) {
    if (code != CalibrationHandOver) return;
    // Kept before Connect is called, so it is already there for whatever the connection starts.
    PendingCalibration = static_cast<int>(first);
    Connect(nullptr);
}

// ---- upload ----

void TForm1::Upload(QObject* sender) {
    // Outside the normal mode this command also disconnects: with the link open it goes to
    // Connect, which closes it.
    if (RunMode != modeNormal && LinkOpen()) {
        Connect(sender);
        return;
    }
    // One request at a time: a waiting upload or download makes further presses do nothing.
    if (UploadRequest != 0 || DownloadRequest != 0) return;
    if (sender) ClearUploadFailure();
    if (RunMode == modeNormal) {
        // With AUTO on and no good head table the file is not tested here; in the other cases it
        // must open now, before the port is touched.
        const bool test = AutoState == 0 || Unit.Head.TableStatus == 0;
        if (test && !std::ifstream(FirmwareChoice())) {
            ShowStatus("Can't open file !", Tone::Failure, FailureHold, FailurePriority);
            return;
        }
    }
    if (!LinkOpen()) Connect(nullptr);
    // A request left behind a failed connection would block every later press.
    if (!LinkOpen()) return;
    // Only asks for the upload. CheckBeforeUpload does the checking later, when the head can be
    // looked at.
    UploadRequest = 1;
}

// Decides whether a requested upload may go ahead. Without questions it is posted at once. After a
// yes the head is read again, and ConfirmAnsweredUnit has the last word. A no or a refusal puts
// the request back to 0.
void TForm1::CheckBeforeUpload() {
    if (RunMode == modeTester) {
        UploadRequest = 0;
        return;
    }
    // Only the name for the checks is cut to 4096 characters; PostCheckedUpload takes the full
    // one.
    const std::string name = RunMode == modeUpdater ? PackageHexName.substr(0, 4096) : FirmwareChoice();
    const UploadCheckPlan plan = PlanUploadChecks(Unit.Head, name, RunMode);
    bool asked = false;
    const bool go = WalkUploadChecks(
        plan,
        [this, &asked](const std::string& question) {
            // Cleared while the box is open, so whatever runs meanwhile finds no request and can't
            // start the checks a second time. A yes sets it to 2 again.
            UploadRequest = 0;
            asked = true;
            if (AskOperator(question, "Warning", boxYesNoWarning) != answerYes) return false;
            UploadRequest = 2;
            return true;
        },
        [this](const std::string& refusal) {
            UploadRequest = 0;
            AskOperator(refusal, "Warning", boxOkError);
        });
    if (!go) {
        UploadRequest = 0;
        return;
    }
    if (asked) {
        // While the operator read the question the unit may have been
        // swapped or power-cycled: the answer holds only for the unit it was
        // given for. Read the head again; the upload follows if it is the same.
        AnsweredFor = Unit.Head;
        // State 3 holds the upload back until the head has been read; CloseLink drops it if the
        // link goes first.
        UploadRequest = 3;
        Posted(ch.PostReadHead());
        RequestTick = TickCount;
        return;
    }
    PostCheckedUpload();
}

// Posts the upload the checks let through. The record is tested before anything is posted, and its
// row is begun only once the post is accepted, so a refused post leaves no row.
void TForm1::PostCheckedUpload() {
    UploadRequest = 2;
    UploadOpen = true;
    UploadUnit = UnitForResult();
    const std::string firmware = RunMode == modeUpdater ? PackageHexName : FirmwareChoice();
    // No unit is programmed without its row in the record.
    if (!RecordUsable()) {
        UploadRequest = 0;
        ShowUploadFailure("Production record can't be used");
        return;
    }
    // Set before the post, so the upload finds the mode, test level and package entry of this
    // request and not of an earlier one.
    ch.SetRunContext(RequestContext());
    if (Posted(ch.PostUpload(firmware, BackupDir, ChangedOnly))) BeginRecord("upload", firmware);
    RequestTick = TickCount;
    ClearStatus(100);
}

RunContext TForm1::RequestContext() const {
    RunContext c;
    c.Mode = RunMode;
    c.TestLevel = ReadTestLevel(); // the marker may come and go while the window runs
    c.SkipVerify = SkipVerify;
    c.PackageEntry = PackageHexName;
    return c;
}

void TForm1::ConfirmAnsweredUnit(bool headRead) {
    // Without a fresh head nobody can tell which unit is there, so the operator's answer lapses
    // and the upload ends.
    if (!headRead) {
        UploadRequest = 0;
        return;
    }
    // The same unit: the answer still holds and no question is asked twice.
    if (SameUnitForChecks(AnsweredFor, Unit.Head)) {
        PostCheckedUpload();
        return;
    }
    ShowStatus("Another unit connected - checking it again", Tone::Warning, 80, 10);
    UploadRequest = 1; // the checks run anew on the next tick
}

// ---- file choice ----

QString TForm1::DialogStartFolder() const {
    const QStringList args = options.arguments.isEmpty() ? QCoreApplication::arguments() : options.arguments;
    // The folder counts only straight after the program name: "/EXEDIR" is entry 1 and the folder
    // entry 2, so at least three entries are needed. Otherwise the program's own folder is used.
    if (args.size() >= 3 && args[1] == QStringLiteral("/EXEDIR")) return args[2];
    return QFileInfo(QString::fromStdString(ownPath)).absolutePath();
}

void TForm1::SetFile(QObject* sender) {
    OpenDialog1.fileName = QString::fromStdString(CurrentFile);
    OpenDialog1.initialDir.clear();
    if (sender == ButtonSetFileExe) {
        // This button starts in the program's folder with no name filled in; the other way in
        // offers the current file again.
        OpenDialog1.fileName.clear();
        OpenDialog1.initialDir = DialogStartFolder();
    }
    if (!RunFileDialog(OpenDialog1)) return;
    ChooseFile(OpenDialog1.fileName.toStdString());
}

void TForm1::ChooseFile(const std::string& path) {
    // The cut copy serves only the name checks; the full path is what gets stored.
    const std::string chosen = path.substr(0, 8190);
    auto ask = [this](const char* text) {
        return AskOperator(text, "Warning", boxYesNoWarning) == answerYes;
    };
    // Brought up to date first, as the name is compared with the unit's head just below.
    RefreshUnit();
    HEAD_RECORD& h = Unit.Head;
    if (UnitIdentified() && (h.InfoStatus == 0 || h.InfoStatus == 255)) {
        const VERSION_MARK unitMark = h.FirmwareMark();
        const int flags = IdentifyHw(h, h.HwKey(), h.CustomerVersion(), &unitMark, &chosen, RunMode);
        // At most one question is asked, the first that applies: bootloader, hardware, customer,
        // then age. A bootloader name that is also older brings up only the bootloader question.
        // Any no leaves the earlier choice in place.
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
    CurrentFile = path;
    EditFile->setText(QString::fromStdString(path));
}

void TForm1::ChangeEdit() {
    // While AUTO is on the field holds AUTO's result; taking it over would lose the operator's own
    // choice.
    if (AutoState == 0) CurrentFile = EditFile->text().toStdString();
}

void TForm1::ComChange(int index) {
    const QVariant port = ComboBoxComPort->itemData(index);
    // An index with no entry behind it, such as -1 for an emptied list, gives no valid value, and
    // the port stays as it was.
    if (port.isValid()) ComPort = port.toInt();
}

void TForm1::CheckBoxAutoDisconnectClick() {
    AutoDisconnect = CheckBoxAutoDisconnect->isChecked() ? 1 : 0;
}

void TForm1::CheckBoxUploadClick() {
    AutoUpload = CheckBoxAutoUpload->isChecked() ? 1 : 0;
}

// ---- developer commands ----

void TForm1::Download(QObject*) {
    if (UploadRequest != 0 || DownloadRequest != 0) return;
    // At test level 0 the command does nothing, without a message.
    if (ReadTestLevel() == 0) return;
    ClearUploadFailure();
    SaveDialog1.fileName.clear();
    SaveDialog1.initialDir = DialogStartFolder();
    if (!RunFileDialog(SaveDialog1)) return;
    // Completed before it is stored, so the field, the dialog and the current file all show the
    // same name.
    const std::string path = WithDefaultExtension(SaveDialog1.fileName.toStdString(), ".hex");
    SaveDialog1.fileName = QString::fromStdString(path);
    CurrentFile = path;
    if (AutoState == 0) EditFile->setText(SaveDialog1.fileName);
    if (!LinkOpen()) Connect(nullptr);
    // A request left behind a failed connection would block every later press.
    if (!LinkOpen()) return;
    DownloadRequest = 1;
}

// Reads one byte and shows the outcome in the data field: 0 is the value, 1 busy, 2 no connection.
// Any other result leaves the field and its colour alone.
void TForm1::ButtonLDClick() {
    const int address = ParseNumber(EditSTLDadr->text().toStdString().substr(0, 99));
    uint8_t value = 0;
    const int r = ch.ReadByteSync(address, value);
    char text[16];
    // Two digits at least: 10 is shown as 0x0a.
    std::snprintf(text, sizeof text, "0x%02x", value);
    if (r == 0) {
        EditSTLDdat->setText(QString::fromUtf8(text));
        SetFieldColour(EditSTLDdat, Lime);
    } else if (r == 1) {
        EditSTLDdat->setText(QStringLiteral("bussy"));
        SetFieldColour(EditSTLDdat, Yellow);
    } else if (r == 2) {
        EditSTLDdat->setText(QStringLiteral("ncon"));
        SetFieldColour(EditSTLDdat, Red);
    } else {
        return;
    }
    ByteEditHold = 25;
}

void TForm1::ButtonSTClick() {
    const int address = ParseNumber(EditSTLDadr->text().toStdString().substr(0, 99));
    // Only the low byte is written: 300 is 0x12C and goes out as 0x2C, which is 44.
    const int value = ParseNumber(EditSTLDdat->text().toStdString().substr(0, 99)) & 0xFF;
    const int r = ch.WriteByteSync(address, value);
    SetFieldColour(EditSTLDdat, r == 0 ? Lime : Red);
    ByteEditHold = 25;
}

void TForm1::ButtonERClick() {
    const int from = ParseNumber(EditEEfrom->text().toStdString().substr(0, 99));
    const int to = ParseNumber(EditEEto->text().toStdString().substr(0, 99));
    int count = 0;
    RefreshUnit();
    // The unit's EEPROM capacity bounds the range, so the head is refreshed before it. The check
    // also fills in the count; a range it turns down ends the command before the operator is asked
    // for a file.
    if (!EeReadRange(from, to, EepromKind(Unit.Head, ch.Connected.load() != 0).EeCapacity, count)) return;
    SaveDialog2.fileName.clear();
    SaveDialog2.initialDir = DialogStartFolder();
    if (!RunFileDialog(SaveDialog2)) return;
    const std::string file = WithDefaultExtension(SaveDialog2.fileName.toStdString(), ".bin");
    // Tested before the post, so no read begins that could not be recorded.
    if (!RecordUsable()) return;
    if (Posted(ch.PostReadEe(from, count, file))) BeginRecord("ee-read", file);
    RequestTick = TickCount;
}

void TForm1::ButtonEWClick() {
    const int from = ParseNumber(EditEEfrom->text().toStdString().substr(0, 99));
    const int to = ParseNumber(EditEEto->text().toStdString().substr(0, 99));
    int count = 0;
    RefreshUnit();
    // Checked by the rule for writing, which is separate from the one for reading, and before a
    // file is chosen.
    if (!EeWriteRange(from, to, EepromKind(Unit.Head, ch.Connected.load() != 0).EeCapacity, count)) return;
    OpenDialog2.fileName.clear();
    OpenDialog2.initialDir = DialogStartFolder();
    if (!RunFileDialog(OpenDialog2)) return;
    const std::string file = WithDefaultExtension(OpenDialog2.fileName.toStdString(), ".bin");
    if (!RecordUsable()) return;
    // As with reading, the row is begun only when the request was accepted.
    if (Posted(ch.PostWriteEe(from, count, file))) BeginRecord("ee-write", file);
    RequestTick = TickCount;
}

// Starts the builder on a thread of its own and returns at once; UpdaterBuilt finishes the job in
// the window. Until then updaterBuilding turns further presses away.
void TForm1::CreateUpdater() {
    if (updaterBuilding) return;
    ClearStatus(100);
    const std::string firmware = FirmwareChoice();
    const std::string target = UpdaterOutputPath(firmware);
    std::error_code ec;
    // With the error code given, a failed look at the disk throws nothing and counts as "not
    // there", so no question is asked.
    if (std::filesystem::exists(platform::FilePath(target), ec) &&
        AskOperator("File already exists:\n" + target + "\nOverwrite it ?", "Warning", boxYesNoWarning) !=
            answerYes)
        return;
    // Copying the program and checking the copy takes seconds: the window
    // keeps answering meanwhile.
    updaterBuilding = true;
    // The focus moves away before the button is disabled, as a disabled button can't keep the
    // keyboard.
    ParkFocus();
    ButtonSpecial->setEnabled(false);
    setCursor(Qt::BusyCursor);
    ShowStatus("Creating special updater...", Tone::Neutral, 0, 80);
    // An earlier thread has finished but may not have been joined yet; assigning over a joinable
    // thread would end the program.
    if (updaterThread.joinable()) updaterThread.join();
    updaterResult.reset();
    // Result and flag are cleared before the new thread exists, or the outcome of the last build
    // could be taken for this one.
    updaterDone.store(false);
    // The inputs are copied into the thread, so changes to the file choice or the options during
    // the build don't reach it.
    updaterThread = std::thread([this, firmware, own = ownPath, mark = BuildMark,
                                 copyWait = options.updaterCopyWaitMs, checkWait = options.updaterCheckWaitMs] {
        // The result is written before the flag is raised. The window must look at the flag first
        // and touch the result only once it is set.
        updaterResult = BuildUpdater(firmware, own, mark, copyWait, checkWait);
        updaterDone.store(true);
    });
}

void TForm1::UpdaterBuilt(const UpdaterBuild& r) {
    updaterBuilding = false;
    unsetCursor();
    // If a request is running by now, the button stays disabled although the build is over.
    ButtonSpecial->setEnabled(!ch.Busy.load());
    // After the enabling, because the focus can't go back to a disabled button.
    ReturnFocus();
    ClearStatus(100);
    if (!r.errorBox.empty()) {
        AskOperator(r.errorBox, "Error", boxOkError);
        return;
    }
    // Has the same priority, 80, as the "Creating" line it follows.
    ShowStatus(r.infoLine, r.created ? Tone::Success : Tone::Failure, 0, 80);
    // A failed build ends with its status line, and the list of keys is left as it was.
    if (!r.created) return;
    // Where it went: the operator hands this file on.
    LabelCreateList->setText(QString::fromStdString(r.acceptedKeys + "\nSaved as " + r.outputPath));
    LabelCreateList->setToolTip(QString::fromStdString(r.outputPath));
    LabelCreateList->adjustSize();
    LabelCreateList->show();
}
