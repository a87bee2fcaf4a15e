// The 50 ms polling of the channel and everything the window shows of it:
// status line, information line, progress bars, unit groups, port list.
#include "window/Main.h"

#include "station/Commands.h"
#include "window/Palette.h"

#include "operations/HeadRecord.h"
#include "operations/Naming.h"
#include "operations/UnitDisplay.h"
#include "package/RunValues.h"
#include "platform/Platform.h"
#include "platform/SerialPort.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

#include <QFontMetrics>
#include <QTime>

#include <algorithm>
#include <filesystem>
#include <utility>
#include <cstdio>

using namespace palette;

namespace {

// Labels grow to their text from their left edge, as designed labels do.
void SetLabelText(QLabel* label, const std::string& text) {
    label->setText(QString::fromStdString(text));
    label->adjustSize();
}

// Long unit texts show their beginning, as the designed edits do.
void SetEditText(QLineEdit* edit, const std::string& text) {
    const QString t = QString::fromStdString(text);
    // This runs at every tick; setting an unchanged text would drop the operator's selection and
    // move the cursor each time.
    if (edit->text() == t) return;
    edit->setText(t);
    edit->setCursorPosition(0);
}

void SetButtonText(QPushButton* button, const char* text) {
    button->setText(QString::fromUtf8(text));
}

} // namespace

// ---- status line ----

void TForm1::ShowStatus(const std::string& text, Tone tone, int hold, int priority) {
    // A text that status refuses ends here, so the hook hears only texts that reached the line.
    if (!status.Show(text, tone, hold, priority)) return;
    RenderStatus();
    if (StatusHook) StatusHook(StatusLine);
}

// The failure mark falls only if the line was really cleared; when status refuses the priority,
// text and mark both stay.
void TForm1::ClearStatus(int priority) {
    if (!status.Clear(priority)) return;
    UploadFailureShown = false;
    RenderStatus();
}

void TForm1::RenderStatus() {
    StatusLine = status.Text();
    switch (status.ToneOf()) {
    case Tone::Success: StatusColour = Green; break;
    case Tone::Warning: StatusColour = Yellow; break;
    case Tone::Failure: StatusColour = Red; break;
    case Tone::Neutral: StatusColour = ButtonFace(); break;
    }
    QPalette p = LabelInfo->palette();
    p.setColor(QPalette::Window, StatusColour);
    LabelInfo->setPalette(p);
    // The label must hold the new text, and StatusLine its copy, before FitStatusLine at the end:
    // that one measures the label and returns early on an empty StatusLine.
    SetLabelText(LabelInfo, StatusLine);
    LabelCreateList->hide();
    FitStatusLine();
}

// Above every text the program shows by itself; below the operator's own
// clearing (priority 100).
constexpr int UploadFailurePriority = 90;

void TForm1::ShowUploadFailure(const std::string& cause) {
    ShowStatus(cause + " - unit NOT programmed !", Tone::Failure, 0, UploadFailurePriority);
    UploadFailureShown = true;
    // Set before RecordResult, which writes this cause into the record.
    uploadFailureCause = cause;
    RecordResult(false);
}

void TForm1::RecordResult(bool pass) {
    if (!UploadOpen) return; // one count per upload, however many ways it failed
    // Lowered before anything else is done, so a second failure of the same upload finds it closed
    // and is neither recorded nor counted.
    UploadOpen = false;
    WriteRecord(pass ? OutcomeKind::Ok : FailureKind(), pass ? "" : uploadFailureCause);
    UploadResult r;
    r.pass = pass;
    // A failure may have lost the unit: then it is named as the upload found it.
    r.unit = UnitForResult();
    if (r.unit.empty()) r.unit = UploadUnit.empty() ? "unit not identified" : UploadUnit;
    r.time = QTime::currentTime().toString(QStringLiteral("HH:mm:ss")).toStdString();
    r.pagesWritten = Unit.PagesWritten;
    r.pagesSkipped = Unit.PagesSkipped;
    r.changedOnly = ChangedOnly;
    // A failed upload names no backup, and the empty tool tip below removes the one of the unit
    // before.
    const std::string backup = pass ? Unit.BackupFile : "";
    r.backupFile = backup;
    LabelResult->setText(QString::fromStdString(session.Count(r)));
    LabelResult->setToolTip(QString::fromStdString(backup));
    SetTextColour(LabelResult, pass ? QColor(0, 128, 0) : Red);
}

std::string TForm1::UnitForResult() const {
    const UnitDisplay d = DescribeUnit(Unit.Head);
    // An empty answer means that no head was read or that the unit shows no info; RecordResult
    // then falls back on UploadUnit.
    if (Unit.Head.TableStatus != 0 || !d.infoShown) return {};
    return "SN " + d.serial + "  mark " + d.versionMark;
}

void TForm1::ClearUploadFailure() {
    // The mark limits this to upload failures: other texts stay, while priority 100 gets past the
    // 90 a failure is shown with.
    if (UploadFailureShown) ClearStatus(100);
}

void TForm1::TickStatus() {
    // Redraws only when status reports a change, so most of the work is skipped on a quiet tick.
    if (!status.Tick()) return;
    UploadFailureShown = false;
    RenderStatus();
}

// ---- information line and bars ----

void TForm1::ShowInfo(const std::string& text) {
    // The information text and the bars exclude each other: text hides the bars here, and
    // ShowProgress empties the text. FitStatusLine comes last because StatusRoom depends on which
    // of the two is showing.
    ProgressBarPart->hide();
    ProgressBarTotal->hide();
    SetLabelText(LabelInfo1, text);
    FitStatusLine();
}

// Where the status line may stand without running under other controls.
QRect TForm1::StatusRoom() const {
    if (RunMode == modeNormal) {
        // Between Connect and the first command button to the right, above
        // the row of check boxes and developer controls.
        int right = width() - 5;
        // isVisibleTo also answers rightly while the window itself is not yet shown. With a width
        // of 800 and the leftmost shown button at x 640, right falls from 795 to 634 and the room
        // is 514 px wide.
        for (const QWidget* w : {ButtonVerify, ButtonDownload, ButtonSpecial, ButtonAuto})
            if (w->isVisibleTo(this)) right = std::min(right, w->x() - 6);
        return {120, 69, right - 120, ButtonLD->y() - 69};
    }
    // The reduced window: under the instructions, left of the information
    // line when it speaks, above the bars while they show.
    const int top = Label4->y() + Label4->height() + 10;
    const int left = ProgressBarTotal->x();
    // With the bars at x 50 and 700 px wide, the room reaches to 750; once LabelInfo1 at x 400 has
    // text, it ends at 390 and is 340 px wide.
    const int right = LabelInfo1->text().isEmpty() ? left + ProgressBarTotal->width() : LabelInfo1->x() - 10;
    const int bottom = ProgressBarTotal->isVisibleTo(this) ? ProgressBarTotal->y() - 4
                       : LabelResult->isVisibleTo(this) ? LabelResult->y() - 4
                                                        : height() - 5;
    return {left, top, right - left, bottom - top};
}

// The status keeps its designed 20 px where the text fits its room and
// steps down, wrapping, where it does not.
void TForm1::FitStatusLine() {
    if (StatusLine.empty()) return;
    const QRect room = StatusRoom();
    const QString text = LabelInfo->text();
    QFont font = LabelInfo->font();
    QRect need;
    // Each size is measured wrapped to the room's width with practically unlimited height. The
    // width is tested as well, because a long word without a break can stick out. If nothing fits,
    // the loop ends with the 8 px measure and the text may exceed the room.
    for (int px = 20; px >= 8; --px) {
        font.setPixelSize(px);
        need = QFontMetrics(font).boundingRect(QRect(0, 0, room.width(), 10000),
                                               Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, text);
        if (need.height() <= room.height() && need.width() <= room.width()) break;
    }
    LabelInfo->setFont(font);
    // Wrapping is switched on only if the measured text is taller than one line of the chosen
    // font.
    LabelInfo->setWordWrap(need.height() > QFontMetrics(font).height());
    LabelInfo->setGeometry(room.x(), room.y(), std::min(room.width(), need.width() + 2), need.height());
}

void TForm1::HideProgress() {
    ShowInfo("");
}

void TForm1::ShowProgress(int total, int phase) {
    // Emptied directly and not through ShowInfo, which would hide the bars at every tick of an
    // operation.
    SetLabelText(LabelInfo1, "");
    // The total goes to the thin bar.
    ProgressBarPart->setRange(0, 1000);
    ProgressBarPart->setValue(total);
    ProgressBarPart->show();
    ProgressBarTotal->setRange(0, 1000);
    ProgressBarTotal->setValue(phase);
    // The thick bar is the step under way; its text names the total, which
    // the thin bar draws.
    ProgressBarTotal->setTextVisible(true);
    // Both values are thousandths, and the division drops the remainder: phase 455 and total 120
    // read "45 %  (total 12 %)".
    ProgressBarTotal->setFormat(QStringLiteral("%1 %  (total %2 %)").arg(phase / 10).arg(total / 10));
    ProgressBarTotal->show();
    // After the bars are shown, since StatusRoom ends above them only while they are visible.
    FitStatusLine();
}

// ---- commands and developer controls ----

void TForm1::EnableCommands() {
    ButtonDownload->setEnabled(true);
    ButtonVerify->setEnabled(true);
    ButtonUpload->setEnabled(true);
    RefreshDeveloperControls();
}

void TForm1::RefreshDeveloperControls() {
    // Works from Unit as last refreshed, but asks the channel itself for the connection. Where the
    // controls are not offered they are hidden; otherwise this sets enabled states and colours and
    // does not show hidden buttons again.
    const DeveloperControls c = DeveloperControlsFor(RunMode, TestLevel, Unit.Head, ch.Connected.load() != 0);
    if (!c.shown) {
        for (QWidget* w :
             std::initializer_list<QWidget*>{ButtonDownload, ButtonVerify, ButtonLD, ButtonST, EditSTLDadr, LabelSTLD2,
                                             LabelSTLD1, EditSTLDdat, ButtonAuto, CheckBoxAutoUpload,
                                             ButtonER, ButtonEW, EditEEfrom, EditEEto, LabelEE1, LabelEEinfo})
            w->hide();
        // The test keeps Automat from running at each refresh: while a unit is connected and idle,
        // EnableCommands comes here every tick.
        if (AutoState != 0) {
            AutoState = 0;
            // Without the AUTO button the operator could never leave the AUTO display.
            Automat(this);
        }
        return;
    }
    const bool bytes = c.singleBytes;
    const bool eeprom = c.eeprom;
    for (QWidget* w : std::initializer_list<QWidget*>{ButtonLD, ButtonST, EditSTLDadr, EditSTLDdat})
        w->setEnabled(bytes);
    SetTextColour(LabelEE1, bytes ? Black : Grey);
    SetTextColour(LabelSTLD1, bytes ? Black : Grey);
    SetLabelText(LabelEEinfo, c.eepromLine);
    LabelEEinfo->setVisible(eeprom);
    for (QWidget* w : std::initializer_list<QWidget*>{ButtonER, ButtonEW, EditEEfrom, EditEEto})
        w->setEnabled(eeprom);
    SetTextColour(LabelSTLD2, eeprom ? Black : Grey);
}

// ---- unit data ----

void TForm1::RenderUnitData() {
    RefreshUnit();
    // 0 is no worker running, 1 a worker waiting for a unit, 2 a connected unit. The branches
    // marked "changed" run once per transition; the rest of state 2 runs at every tick.
    const int s = !ch.WorkerRunning() ? 0 : ch.Connected.load() ? 2 : 1;
    // The former state is kept aside because the branches below still need it after LinkStateShown
    // has moved on.
    const int shown = LinkStateShown;
    LinkStateShown = s;
    const bool changed = s != shown;

    if (changed && s == 0) {
        SetButtonText(ButtonConnect, "Connect");
        if (RunMode == modeUpdater) SetButtonText(ButtonUpload, "Upload");
        if (RunMode == modeTester) {
            SetButtonText(ButtonUpload, "Test");
            SetLabelText(Label3, "3)Press Test button");
            LabelInfo->move(LabelInfo->x(), Label4->y() + 30);
            SetLabelText(LabelInfo, "");
            LabelInfo->show();
        }
        // The end of a connection must not release this button while the updater is still being
        // built on its own thread.
        ButtonSpecial->setEnabled(!updaterBuilding);
        HideProgress();
        if (RunMode == modeNormal) SetClientSize(width(), CompactClientHeight);
        EnableCommands();
        for (QLabel* l : {Label1, Label2, Label3, Label4})
            SetTextColour(l, Black);
    }
    if (changed && s != 0) {
        SetButtonText(ButtonConnect, "Disconnect");
        // ButtonConnect is hidden in the reduced modes, so the upload button takes over its part
        // while a connection is open.
        if (RunMode != modeNormal) SetButtonText(ButtonUpload, "Disconnect");
        for (QLabel* l : {Label1, Label2, Label3, Label4})
            SetTextColour(l, Grey);
    }
    if (changed && s == 1) {
        ShowInfo("Power off/on the ignition !");
        // Its low priority leaves an upload failure, shown with 90, readable while the unit is
        // off; the failure is cleared when state 1 turns into 2.
        ShowStatus("Waiting for connection...", Tone::Neutral, 0, 10);
        if (RunMode == modeNormal) SetClientSize(width(), CompactClientHeight);
        EnableCommands();
    }
    if (s == 2) {
        if (changed) {
            // Another unit (or the same one, powered again by the operator).
            if (shown == 1) ClearUploadFailure();
            // Lets the first head read of this connection announce itself; FinishOperation skips
            // that text while JustFinished is set.
            JustFinished = 0;
            HideProgress();
            ClearStatus(10);
            if (RunMode == modeNormal) SetClientSize(width(), CompactClientHeight);
        }
        if (ch.Busy.load()) {
            int total = 0, phase = 0;
            ch.ProgressQuery(total, phase);
            ShowProgress(total, phase);
            ShowStatus(ch.StatusText(), Tone::Neutral, 0, 9);
            // Must precede the disabling below: Qt takes the focus away from a button that becomes
            // disabled, and its place would be lost.
            ParkFocus();
            ButtonSpecial->setEnabled(false);
            ButtonDownload->setEnabled(false);
            ButtonVerify->setEnabled(false);
            ButtonUpload->setEnabled(false);
            if (ch.Operation.load() == opDownload) SetClientSize(width(), FullClientHeight);
            RefreshDeveloperControls();
        } else {
            ButtonSpecial->setEnabled(!updaterBuilding);
            HideProgress();
            EnableCommands();
            // After EnableCommands, because a disabled button cannot take the focus back.
            ReturnFocus();
            const int op = ch.Operation.load();
            if (op != opNone) {
                // Reset before FinishOperation is called. The outcome is thus handled once, and a
                // head read that FinishOperation posts as its follow-up does not have its own
                // operation wiped afterwards.
                ch.Operation.store(opNone);
                RefreshUnit(); // Busy has fallen: the outcome is published
                FinishOperation(op);
            }
        }
    }

    const UnitDisplay d = DescribeUnit(Unit.Head);
    // Without a head that was read successfully, the fields are emptied, so the values of the
    // previous unit do not stand beside the next one.
    if (Unit.Head.TableStatus != 0) {
        for (QLineEdit* e : {EditProcessor, EditCustomer, EditHWKey, EditBLlen, EditBLver})
            SetEditText(e, "");
        EditProcessor->setToolTip({});
    } else {
        SetEditText(EditProcessor, d.processor);
        // The field is far narrower than the line: the whole of it on hover.
        EditProcessor->setToolTip(QString::fromStdString(d.processor));
        SetEditText(EditCustomer, d.customer);
        SetEditText(EditHWKey, d.hwKey);
        SetEditText(EditBLlen, d.blLength);
        SetEditText(EditBLver, d.blVersion);
    }
    SetLabelText(LabelSetInfo, d.infoState);
    for (QLineEdit* e : {EditBoot, EditSN, EditLastProg, EditVerHex})
        e->setVisible(d.infoShown);
    if (d.infoShown) {
        SetEditText(EditBoot, d.boot);
        SetEditText(EditSN, d.serial);
        SetEditText(EditLastProg, d.lastProg);
        SetEditText(EditVerHex, d.versionMark);
    }
    // Last, because it reads the text and visibility of EditVerHex that were set just above.
    RenderFileMark();
}

// The mark of the file an upload would write, beside the unit's, with
// which of the two is newer.
void TForm1::RenderFileMark() {
    // An empty choice hides the field: outside the normal mode, or while no unit's mark is shown
    // to compare with.
    const std::string choice = RunMode == modeNormal && EditVerHex->isVisibleTo(GroupSet) ? FirmwareChoice() : "";
    // File choice and unit mark together. While both stay the same the method ends before touching
    // the disk, which matters at 20 calls a second.
    const std::string key = choice + '\n' + EditVerHex->text().toStdString();
    if (key == fileMarkFor) return;
    fileMarkFor = key;
    std::error_code ec;
    // The form with an error code returns false for a missing or unreachable path instead of
    // throwing.
    const bool shown = !choice.empty() && std::filesystem::is_regular_file(platform::FilePath(choice), ec);
    EditFileMark->setVisible(shown);
    if (!shown) return;
    const VERSION_MARK file = MarkOfFile(choice, RunMode);
    const int order = CompareMarks(file, Unit.Head.FirmwareMark());
    const char* than = order > 0 ? "newer than the unit's" : order < 0 ? "older than the unit's" : "same as the unit's";
    EditFileMark->setText(QString::fromStdString("HEX file: " + FormatMark(file) + "  (" + than + ")"));
    EditFileMark->setCursorPosition(0);
}

// Unit is the state as of the last call. Code that sees Busy fall must call this again before it
// reads the result.
void TForm1::RefreshUnit() { Unit = ch.Published(); }

bool TForm1::Posted(int postResult) {
    if (postResult != 0) return false;
    // Remembers which request is this window's. Outcome compares it with ResultSeq, so the result
    // of an older request reads as -1 and not as an answer. A refused post leaves the former
    // number.
    RequestSeq = ch.PostedSeq();
    return true;
}

// The Result of the request this window posted last; -1 when it was dropped.
int TForm1::Outcome() const { return Unit.ResultSeq == RequestSeq ? Unit.Result : -1; }

// A short or long BIN file is written as far as file and range go: the
// text says how far.
static std::string EeWriteText(const UnitState& u) {
    char text[160];
    // 512 bytes from address 0 out of a 600-byte file read "512 bytes 0x0000-0x01FF, 88 of the
    // file left out"; the end address is the last byte written.
    std::snprintf(text, sizeof text, "EE data (BIN) succesfully uploaded: %d bytes 0x%04X-0x%04X, %lld of the file left out",
                  u.EeWritten, static_cast<unsigned>(u.EeFirst), static_cast<unsigned>(u.EeFirst + u.EeWritten - 1),
                  u.EeFileBytes - u.EeWritten);
    return text;
}

// The outcome of a finished request, shown once.
void TForm1::FinishOperation(int op) {
    // 0 is success and -1 a request that was dropped; 3 is a failure that also opens a box with
    // the longer ErrorDetail.
    const int result = Outcome();
    const bool failed = result != 0;
    auto failure = [this, result] {
        ShowStatus(Unit.ErrorText, Tone::Failure, 200, 11);
        if (result == 3) AskOperator(Unit.ErrorDetail, "Error", boxOkError);
    };
    // With "always" false the head is read again in normal mode only. RequestTick restarts in
    // either case, and the timeout in Tick counts from it.
    auto readHeadAgain = [this](bool always) {
        if (always || RunMode == modeNormal) Posted(ch.PostReadHead());
        RequestTick = TickCount;
    };
    switch (op) {
    case opReadHead:
        // The confirmation gets the outcome either way, but only a successful read stops here; a
        // failed one goes on to the common failure text.
        if (UploadRequest == 3) {
            // A head read that confirms an answer: no connect texts, the upload or the checks follow.
            ConfirmAnsweredUnit(!failed);
            if (!failed) break;
        }
        if (failed) {
            ShowStatus(Unit.ErrorText, Tone::Failure, 80, 20);
            if (RunMode == modeNormal) SetClientSize(width(), CompactClientHeight);
            break;
        }
        // The head read that follows a finished operation stays quiet, so "Ignition connected"
        // does not replace the success text of the same priority.
        if (!JustFinished) {
            RefreshDeveloperControls();
            ShowStatus("Ignition connected", Tone::Neutral, 0, 10);
        }
        if (RunMode == modeTester) {
            ShowStatus("Ignition connected - OK", Tone::Success, 0, 10);
            if (!Unit.Head.Locked) ShowStatus("Ignition connected - NOT LOCKED", Tone::Warning, 0, 10);
            // The texts go from good to bad, so the fuse error is the last to be offered. The
            // tester looks at the two lowest bits alone: FuseErrors 4 is no error here, while the
            // normal mode below reports every nonzero value.
            if (Unit.Head.FuseErrors & 3) ShowStatus("Ignition connected - Fuse JTAG or BOD error", Tone::Failure, 0, 10);
        }
        if (RunMode == modeNormal) {
            if (!Unit.Head.Locked) ShowStatus("Ignition connected - NOT LOCKED", Tone::Warning, 0, 10);
            if (Unit.Head.FuseErrors != 0) ShowStatus("Ignition connected - Fuse error", Tone::Failure, 0, 10);
        }
        // Used up by this one read; the next one announces the connection again.
        JustFinished = 0;
        if (RunMode == modeNormal) SetClientSize(width(), FullClientHeight);
        break;
    case opUpload:
        if (failed) {
            // -1: dropped when the unit or the port went away; no text of its own.
            ShowUploadFailure(result == -1 || Unit.ErrorText.empty() ? "Upload interrupted" : Unit.ErrorText);
            if (result == 3) AskOperator(Unit.ErrorDetail, "Error", boxOkError);
            break;
        }
        ShowStatus("HEX succesfully uploaded", Tone::Success, 200, 10);
        RecordResult(true);
        JustFinished = 1;
        // Only a locked unit may be disconnected automatically. An unlocked one keeps the link and
        // gets a warning in place of the success text.
        if (Unit.Head.Locked)
            DisconnectPending = 1;
        else
            ShowStatus("Ignition connected - NOT LOCKED", Tone::Warning, 0, 10);
        // Tick acts on DisconnectPending only while UploadRequest is 0.
        UploadRequest = 0;
        readHeadAgain(false);
        break;
    case opDownload:
        WriteRecord(failed ? FailureKind() : OutcomeKind::Ok, failed ? Unit.ErrorText : "");
        if (failed) {
            failure();
            break;
        }
        ShowStatus("HEX succesfully stored", Tone::Success, 80, 10);
        JustFinished = 1;
        DownloadRequest = 0;
        readHeadAgain(true);
        break;
    case opWriteEe:
        WriteRecord(failed ? FailureKind() : OutcomeKind::Ok, failed ? Unit.ErrorText : "");
        if (failed) {
            failure();
            break;
        }
        ShowStatus(EeWriteText(Unit), Tone::Success, 200, 10);
        JustFinished = 1;
        UploadRequest = 0;
        readHeadAgain(false);
        break;
    case opReadEe:
        WriteRecord(failed ? FailureKind() : OutcomeKind::Ok, failed ? Unit.ErrorText : "");
        if (failed) {
            failure();
            break;
        }
        ShowStatus("EE data (BIN) succesfully stored", Tone::Success, 80, 10);
        JustFinished = 1;
        DownloadRequest = 0;
        readHeadAgain(true);
        break;
    case opVerify: {
        // Cleared before the result is looked at, so a failed comparison is not started again by
        // Tick.
        VerifyRequest = 0;
        if (failed) {
            WriteRecord(FailureKind(), Unit.ErrorText);
            failure();
            break;
        }
        char text[128];
        if (Unit.DifferingPages == 0) {
            std::snprintf(text, sizeof text, "Flash equals the HEX file (%d pages)", Unit.PagesCompared);
            ShowStatus(text, Tone::Success, 200, 10);
            WriteRecord(OutcomeKind::Ok, "");
            break;
        }
        // Differing pages are a finished comparison, not a failed request, hence their own outcome
        // in the record. 3 of 120 pages from 0x1E00 read "3 of 120 pages, the first at 0x001e00".
        std::snprintf(text, sizeof text, "Flash differs from the HEX file: %d of %d pages, the first at 0x%06x",
                      Unit.DifferingPages, Unit.PagesCompared, static_cast<unsigned>(Unit.FirstDifference));
        ShowStatus(text, Tone::Failure, 0, 11);
        WriteRecord(OutcomeKind::Different, text);
        break;
    }
    default: // single bytes and blocks: their callers showed the outcome
        break;
    }
}

// ---- the tick ----

void TForm1::Tick() {
    // Returns before TickCount is raised, so timeouts and holds counted in ticks stand still while
    // a box is open.
    if (ModalOpen) return;
    ++TickCount;
    RefreshUnit();
    if (updaterBuilding && updaterDone.load()) {
        // Joined first: what the builder wrote is then ours to read.
        updaterThread.join();
        // The exchange leaves updaterResult empty for the next build; a builder that left no
        // result counts as a default UpdaterBuild.
        const UpdaterBuild built = std::exchange(updaterResult, std::nullopt).value_or(UpdaterBuild{});
        UpdaterBuilt(built);
    }

    // The adapter was unplugged or the device vanished: nothing can be
    // exchanged any more, whatever the port list says.
    if (ch.WorkerRunning() && ch.PortLost.load()) PortGone();
    if (ch.WorkerRunning() && ch.Connected.load()) {
        // -1 asks for the head to be read. In the updater the upload is requested along with it,
        // so it follows the connection without another press.
        if (Unit.Head.TableStatus == -1) {
            Posted(ch.PostReadHead());
            if (RunMode == modeUpdater) UploadRequest = 1;
            RequestTick = TickCount;
        }
        // A posted upload with nothing running and no outcome waiting has nothing left to wait
        // for, so the request is withdrawn.
        if (UploadRequest == 2 && !ch.Busy.load() && ch.Operation.load() == opNone) UploadRequest = 0;
        if (PendingCalibration != 0 && Unit.Head.TableStatus == 0 && ch.Operation.load() == opNone) {
            // A unit with another key is not written and leaves the calibration pending; Connect
            // is called in both cases.
            if (Unit.Head.AvrDescriptor.HwKey == CalibratedUnitKey) {
                const uint8_t v = static_cast<uint8_t>(PendingCalibration & 0xFF);
                // The complement is stored beside the value, so a reader can check the pair: 0x5A
                // goes with 0xA5.
                const uint8_t check = static_cast<uint8_t>(~v);
                // Cleared before the writes, so the value is written to one unit once.
                PendingCalibration = 0;
                // The info block ends at BootStart, so its start is BootStart - info::Size. The
                // second write replaces the Calib offset by CalibCheck within the same block.
                const int a = Unit.Head.BootStart - info::Size + info::Calib;
                ch.WriteBlockSync(a, &v, 1);
                ch.WriteBlockSync(a - (info::Calib - info::CalibCheck), &check, 1);
            }
            Connect(nullptr);
        }
        if (UploadRequest == 1 && Unit.Head.TableStatus == 0 && ch.Operation.load() == opNone) {
            // Draws this unit's data before detection and checks run, instead of waiting for the
            // regular drawing at the end of the tick.
            RenderUnitData();
            AutoDetect();
            CheckBeforeUpload();
            // UploadRequest back at 0 means that the checks withdrew the upload; the updater then
            // has nothing more to do with this unit and ends the connection.
            if (RunMode == modeUpdater && UploadRequest == 0) {
                Connect(nullptr);
                SetLabelText(LabelInfo, "");
                SetLabelText(LabelInfo1, "");
            }
        }
        // A pending request waits for a head that was read and for Operation to be opNone, since a
        // new post must not overtake an outcome that has not been shown yet.
        if (DownloadRequest == 1 && Unit.Head.TableStatus == 0 && ch.Operation.load() == opNone)
            PostDownloadRequest();
        if (VerifyRequest == 1 && Unit.Head.TableStatus == 0 && ch.Operation.load() == opNone)
            PostVerifyRequest();
        if (!ch.Busy.load()) {
            if (UploadRequest == 0 && DisconnectPending && AutoDisconnect) Connect(nullptr);
            // Falls on the first idle tick whether or not it was used: with AutoDisconnect off,
            // the wish is dropped and not kept for later.
            DisconnectPending = 0;
        }
        // A request posted at tick 100 is given up at tick 121, a little over a second, but only
        // if it has not reached step 2; from there on it may take as long as it needs. The number
        // is read once, so the request tested is the one abandoned.
        if (const uint32_t seq = ch.Busy.load(); seq != 0 && ch.StepOf(seq) < 2 && RequestTick + 20 < TickCount) {
            const bool uploading = ch.Operation.load() == opUpload;
            ch.Abandon(seq);
            // Abandoned: its stale Result must not be taken for an outcome.
            ch.Operation.store(opNone);
            // An upload that times out must close its count and record through ShowUploadFailure;
            // the other operations write their record here.
            if (uploading) {
                ShowUploadFailure("Timeout operation");
            } else {
                WriteRecord(OutcomeKind::Failed, "Timeout operation");
                ShowStatus("Timeout operation", Tone::Failure, 80, 11);
            }
        }
    }

    // Runs without a connection too. This is also where a finished operation is noticed and handed
    // to FinishOperation.
    RenderUnitData();
    AutoDetect();
    TickStatus();

    // The decrement happens only while the hold is nonzero, so the fields turn white once, on the
    // tick that reaches 0.
    if (ByteEditHold != 0 && --ByteEditHold == 0) {
        SetFieldColour(EditSTLDdat, White);
        SetFieldColour(EditSTLDadr, White);
    }
    // True at ticks 1, 21, 41: the list is filled on the first tick and checked about once a
    // second afterwards.
    if (TickCount % 20 == 1 && ScanPorts()) RebuildPortList();
}

void TForm1::PostDownloadRequest() {
    // The file name below is built from the text of EditVerHex, which must therefore belong to
    // this unit.
    RenderUnitData();
    if (Unit.Head.Info.bytes[info::RunMark] != info::RunMarkStable) {
        AskOperator("There is no valid HEX in unit", "Error", boxOkError);
        DownloadRequest = 0;
        return;
    }
    const std::string chosen = SaveDialog1.fileName.toStdString();
    const size_t cut = chosen.find_last_of("\\/");
    const std::string folder = cut == std::string::npos ? std::string() : chosen.substr(0, cut + 1);
    // Unit mark and hardware name go in front of the chosen name: "/dl/unit.hex" with mark "V12"
    // and name "ABC" becomes "/dl/V12ABC_unit.hex". If CurrentFile already starts with this
    // prefix, the chosen name is taken as it is, so a repeated download does not stack prefixes.
    const std::string prefix = folder + EditVerHex->text().toStdString() + Unit.Head.HwName;
    const std::string name =
        CurrentFile.rfind(prefix, 0) == 0 ? chosen : prefix + "_" + LastPathElement(chosen);
    CurrentFile = name;
    if (AutoState == 0) EditFile->setText(QString::fromStdString(name));
    // Tested before posting: without a usable record the download is withdrawn and the unit is not
    // read.
    if (!RecordUsable()) {
        DownloadRequest = 0;
        return;
    }
    if (Posted(ch.PostDownload(name))) BeginRecord("download", name);
    // Tick posts for the value 1 only, so 2 keeps it from posting the same download again.
    DownloadRequest = 2;
    RequestTick = TickCount;
    ClearStatus(10);
}

// ---- serial ports ----

bool TForm1::ScanPorts() {
    std::array<uint8_t, 256> fresh{};
    for (int n : platform::PresentPorts(255))
        if (n >= 0 && n <= 255) fresh[static_cast<size_t>(n)] = 1;
    // Compares which ports are present, not how many: unplugging one adapter and plugging in
    // another is a change too.
    const bool changed = fresh != PortPresent;
    PortPresent = fresh;
    return changed;
}

void TForm1::RebuildPortList() {
    ComboBoxComPort->clear();
    int selected = 0;
    for (int n = 1; n <= 255; ++n) {
        const bool present = PortPresent[static_cast<size_t>(n)] != 0;
        // The chosen port stays in the list even when absent, so the selection is not lost. With
        // COM3 and COM9 present and 7 chosen, the list is COM3, (COM7-n/a), COM9 and index 1 is
        // selected.
        if (!present && n != ComPort) continue;
        char text[32];
        if (present) {
            std::snprintf(text, sizeof text, "COM%i", n);
        } else {
            std::snprintf(text, sizeof text, "(COM%i-n/a)", n);
            // Only the chosen port gets here as absent, so a running worker has lost the port it
            // was set to.
            if (ch.WorkerRunning()) PortGone();
        }
        // Taken before addItem, when the count equals the index the new entry will get.
        if (n == ComPort) selected = ComboBoxComPort->count();
        ComboBoxComPort->addItem(QString::fromUtf8(text), n);
    }
    const bool visible = ComboBoxComPort->isVisibleTo(this);
    ComboBoxComPort->hide();
    // -1 selects nothing, for a list without entries.
    ComboBoxComPort->setCurrentIndex(ComboBoxComPort->count() > 0 ? selected : -1);
    ComboBoxComPort->setVisible(visible);
}
