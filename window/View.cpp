// The window as a view: start-up placement and mode layout, and drawing what
// the station shows onto the controls.
#include "window/Main.h"
#include "window/Palette.h"

#include "container/RunValues.h"
#include "station/StartupRules.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QFrame>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <algorithm>

using namespace palette;

namespace {

// Labels grow to their text from their left edge, as designed labels do.
void SetLabelText(QLabel* label, const std::string& text) {
    const QString t = QString::fromStdString(text);
    if (label->text() == t) return;
    label->setText(t);
    label->adjustSize();
}

// Long unit texts show their beginning, as the designed edits do.
void SetEditText(QLineEdit* edit, const std::string& text) {
    const QString t = QString::fromStdString(text);
    if (edit->text() == t) return;
    edit->setText(t);
    edit->setCursorPosition(0);
}

// A field's text is read whole at a bench: a long one takes a smaller
// font, down to the size of the smallest captions.
void FitFieldFont(QLineEdit* edit) {
    QFont font = edit->font();
    const int room = edit->width() - 8; // the frame and the text margins
    for (int px = 11; px >= 8; --px) {
        font.setPixelSize(px);
        if (QFontMetrics(font).horizontalAdvance(edit->text()) <= room) break;
    }
    if (font.pixelSize() != edit->font().pixelSize()) edit->setFont(font);
}

QColor ToneColour(Tone tone, const QColor& neutral) {
    switch (tone) {
    case Tone::Success: return Green;
    case Tone::Warning: return Yellow;
    case Tone::Failure: return Red;
    case Tone::Neutral: break;
    }
    return neutral;
}

} // namespace

std::optional<int> TForm1::CreateForm() {
    // Layout values from the designed positions, before anything moves.
    NormalClientWidth = ProgressBarTotal->x() + ProgressBarTotal->width() + 5;
    CompactClientHeight = LabelResult->y() + LabelResult->height() + 4;
    FullClientHeight = GroupSet->y() + GroupSet->height() + 5;
    UpdaterClientHeight = Label4->y() + Label4->height() + 105 + 20; // and the result line

    const QColor yellow(255, 255, 0);
    SetFieldColour(EditCustomer, yellow);
    SetFieldColour(EditHWKey, yellow);
    for (QLineEdit* e : {EditProcessor, EditBLlen, EditBLver, EditBoot, EditSN, EditLastProg, EditVerHex})
        SetFieldColour(e, ButtonFace());

    if (const std::optional<int> exitCode = station.Start()) return exitCode;
    setWindowTitle(QString::fromStdString(station.Caption()));
    PlaceFromSettings();
    ApplyModeLayout();
    OrderTabsByLayout();
    ready = true;
    drawnOnce = false;
    Show(station.Screen());
    if (options.runTimer) Timer1->start();
    return std::nullopt;
}

void TForm1::PlaceFromSettings() {
    const int left = station.SavedNumber("Left").value_or(x());
    const int top = station.SavedNumber("Top").value_or(y());
    SetClientSize(NormalClientWidth, CompactClientHeight);
    const QSize frameExtra = frameGeometry().size() - size();
    const QRect outer(left, top, width() + frameExtra.width(), height() + frameExtra.height());
    const QRect fitted = FitToMonitors(outer);
    move(fitted.x(), fitted.y());
    if (fitted.size() != outer.size())
        SetClientSize(fitted.width() - frameExtra.width(), fitted.height() - frameExtra.height());
}

void TForm1::ApplyModeLayout() {
    const int mode = station.Mode();
    if (mode == modeNormal) {
        for (QWidget* w :
             std::initializer_list<QWidget*>{Label1, Label2, Label3, Label4, Bevel1, Bevel2, Bevel3, Bevel4})
            w->hide();
        return;
    }
    for (QWidget* w : std::initializer_list<QWidget*>{
             ButtonSetFile, ButtonSetFileExe, LabelPSWD, EditFile, ButtonAuto, ButtonSpecial,
             CheckBoxAutoUpload, ButtonConnect, CheckBoxAutoDisconnect, GroupHW, GroupSet})
        w->hide();
    ComboBoxComPort->setGeometry(20, 15, 120, ComboBoxComPort->height());
    ButtonUpload->setGeometry(170, 13, 600, ButtonUpload->height());
    // A tester programs nothing: no result line.
    LabelResult->setVisible(mode == modeUpdater);
    SetClientSize(800, UpdaterClientHeight - (mode == modeTester ? 20 : 0));
    const int barTop = Label4->y() + Label4->height() + 60;
    ProgressBarTotal->setGeometry(50, barTop, 700, ProgressBarTotal->height());
    // The thin bar under the thick one, not over it: each stays readable.
    ProgressBarPart->setGeometry(ProgressBarTotal->x(), ProgressBarTotal->y() + ProgressBarTotal->height() + 2,
                                 ProgressBarTotal->width(), ProgressBarPart->height());
    const int infoTop = Label4->y() + Label4->height() + 10;
    LabelInfo->move(ProgressBarPart->x(), infoTop);
    LabelInfo1->move(ProgressBarPart->x() + ProgressBarPart->width() / 2, infoTop);
    LabelResult->setGeometry(ProgressBarTotal->x(), height() - 20, ProgressBarTotal->width(), 16);
    // The brackets from the port list and the button down to their steps
    // end short of the instructions, however wide the font draws them.
    const int gap = 8;
    Bevel2->move(std::max(Bevel2->x(), Label1->x() + Label1->width() + gap), Bevel2->y());
    const int bracketLeft = std::max(Bevel1->x(), Label3->x() + Label3->width() + gap);
    Bevel1->setGeometry(bracketLeft, Bevel1->y(), Bevel2->x() + Bevel2->width() - bracketLeft, Bevel1->height());
    Bevel4->setGeometry(Bevel4->x(), Bevel4->y(), std::min(Bevel4->width(), Label2->x() - gap / 2 - Bevel4->x()),
                        Bevel4->height());
}

QRect TForm1::FitToMonitors(const QRect& outer) const {
    std::vector<ScreenRect> monitors;
    for (const QScreen* s : QGuiApplication::screens()) {
        const QRect g = s->geometry();
        monitors.push_back({g.x(), g.y(), g.x() + g.width(), g.y() + g.height()});
    }
    const ScreenRect r = FitRectToMonitors(
        {outer.x(), outer.y(), outer.x() + outer.width(), outer.y() + outer.height()}, monitors);
    return QRect(r.left, r.top, r.right - r.left, r.bottom - r.top);
}

void TForm1::RegisterUploadKey() {
    if (options.useDesktop) desktop.RegisterF11(HotKeyUpload);
}

void TForm1::PostPeerMessage(uint32_t first, uint32_t code) {
    if (options.useDesktop) desktop.PostPeerMessage(first, code);
}

// ---- drawing ----

void TForm1::Show(const StationScreen& s) {
    drawing = true;
    if (!drawnOnce || s.caption != drawn.caption) setWindowTitle(QString::fromStdString(s.caption));
    DrawCommands(s);
    DrawUnit(s);
    DrawFileAndPorts(s);
    DrawStatus(s);
    const bool statusChanged = !drawnOnce || s.status != drawn.status;
    drawn = s;
    drawnOnce = true;
    drawing = false;
    if (statusChanged && StatusHook) StatusHook(s.status);
}

void TForm1::DrawStatus(const StationScreen& s) {
    QPalette p = LabelInfo->palette();
    p.setColor(QPalette::Window, ToneColour(s.statusTone, ButtonFace()));
    LabelInfo->setPalette(p);
    SetLabelText(LabelInfo, s.status);
    SetLabelText(LabelInfo1, s.progressShown || s.updaterListShown ? "" : s.info);
    ProgressBarPart->setVisible(s.progressShown);
    ProgressBarTotal->setVisible(s.progressShown);
    if (s.progressShown) {
        // The total goes to the thin bar; the thick bar is the step under
        // way, and its text names the total too.
        ProgressBarPart->setValue(s.progressTotal);
        ProgressBarTotal->setValue(s.progressPhase);
        ProgressBarTotal->setTextVisible(true);
        ProgressBarTotal->setFormat(
            QStringLiteral("%1 %  (total %2 %)").arg(s.progressPhase / 10).arg(s.progressTotal / 10));
    }
    if (s.updaterListShown) {
        // Where it went: the operator hands this file on. Two lines where the
        // bars stand, clear of the result line; a long path keeps both ends.
        const QFontMetrics fm(LabelCreateList->font());
        const QRect room(ProgressBarTotal->x(), ProgressBarTotal->y(), ProgressBarTotal->width(),
                         2 * fm.lineSpacing() + 2);
        const QString keys = fm.elidedText(QString::fromStdString(s.updaterList), Qt::ElideRight, room.width());
        const QString saved =
            fm.elidedText(QString::fromStdString("Saved as " + s.updaterPath), Qt::ElideMiddle, room.width());
        LabelCreateList->setText(keys + QLatin1Char('\n') + saved);
        LabelCreateList->setToolTip(QString::fromStdString(s.updaterPath));
        LabelCreateList->setGeometry(room);
    }
    LabelCreateList->setVisible(s.updaterListShown);
    FitStatusLine();
}

void TForm1::DrawCommands(const StationScreen& s) {
    ButtonConnect->setText(QString::fromStdString(s.connectCaption));
    ButtonUpload->setText(QString::fromStdString(s.uploadCaption));
    if (station.Mode() == modeTester) SetLabelText(Label3, s.step3Caption);
    for (QLabel* l : {Label1, Label2, Label3, Label4})
        SetTextColour(l, s.stepsGreyed ? Grey : Black);
    if (ready && station.Mode() == modeNormal && (!drawnOnce || s.fold != drawn.fold))
        SetClientSize(width(), s.fold == Fold::Full ? FullClientHeight : CompactClientHeight);

    // A command button about to be disabled while a request runs hands its
    // focus on first; Qt would pass it to whatever comes next.
    const bool busy = s.busy || s.buildingUpdater;
    if (busy) ParkFocus();
    ButtonUpload->setEnabled(s.uploadEnabled);
    ButtonDownload->setEnabled(s.downloadEnabled);
    ButtonVerify->setEnabled(s.verifyEnabled);
    ButtonSpecial->setEnabled(s.updaterEnabled);
    if (!busy) ReturnFocus();
    if (s.buildingUpdater)
        setCursor(Qt::BusyCursor);
    else
        unsetCursor();

    const DeveloperControls& c = s.developer;
    if (!c.shown) {
        for (QWidget* w :
             std::initializer_list<QWidget*>{ButtonDownload, ButtonVerify, ButtonLD, ButtonST, EditSTLDadr, LabelSTLD2,
                                             LabelSTLD1, EditSTLDdat, ButtonAuto, CheckBoxAutoUpload,
                                             ButtonER, ButtonEW, EditEEfrom, EditEEto, LabelEE1, LabelEEinfo})
            w->hide();
    } else {
        for (QWidget* w : std::initializer_list<QWidget*>{ButtonLD, ButtonST, EditSTLDadr, EditSTLDdat})
            w->setEnabled(c.singleBytes);
        SetTextColour(LabelEE1, c.singleBytes ? Black : Grey);
        SetTextColour(LabelSTLD1, c.singleBytes ? Black : Grey);
        SetLabelText(LabelEEinfo, c.eepromLine);
        LabelEEinfo->setVisible(c.eeprom);
        for (QWidget* w : std::initializer_list<QWidget*>{ButtonER, ButtonEW, EditEEfrom, EditEEto})
            w->setEnabled(c.eeprom);
        SetTextColour(LabelSTLD2, c.eeprom ? Black : Grey);
    }
    if (!drawnOnce || s.byteStamp != drawn.byteStamp) {
        if (s.byteStamp != 0) EditSTLDdat->setText(QString::fromStdString(s.byteData));
    }
    SetFieldColour(EditSTLDdat, ToneColour(s.byteTone, White));
    SetFieldColour(EditSTLDadr, ToneColour(s.byteAddressTone, White));
}

void TForm1::DrawUnit(const StationScreen& s) {
    const UnitFields& u = s.unit;
    SetEditText(EditProcessor, u.processor);
    FitFieldFont(EditProcessor);
    EditProcessor->setToolTip(QString::fromStdString(u.processor));
    SetEditText(EditCustomer, u.customer);
    SetEditText(EditHWKey, u.hwKey);
    SetEditText(EditBLlen, u.blLength);
    SetEditText(EditBLver, u.blVersion);
    SetLabelText(LabelSetInfo, u.infoState);
    for (QLineEdit* e : {EditBoot, EditSN, EditLastProg, EditVerHex})
        e->setVisible(u.infoShown);
    if (u.infoShown) {
        SetEditText(EditBoot, u.boot);
        SetEditText(EditSN, u.serial);
        SetEditText(EditLastProg, u.lastProg);
        SetEditText(EditVerHex, u.versionMark);
    }
    EditFileMark->setVisible(s.fileMarkShown);
    if (s.fileMarkShown) SetEditText(EditFileMark, s.fileMark);

    LabelResult->setText(QString::fromStdString(s.result));
    LabelResult->setToolTip(QString::fromStdString(s.resultTip));
    SetTextColour(LabelResult, s.resultTone == Tone::Success   ? QColor(0, 128, 0)
                               : s.resultTone == Tone::Failure ? Red
                                                               : QApplication::palette().color(QPalette::WindowText));
}

void TForm1::DrawFileAndPorts(const StationScreen& s) {
    if (EditFile->text().toStdString() != s.file) EditFile->setText(QString::fromStdString(s.file));
    if (!drawnOnce || s.autoOn != drawn.autoOn) {
        QFont font = ButtonAuto->font();
        font.setPointSize(s.autoOn ? 15 : 8);
        ButtonAuto->setFont(font);
        SetFieldColour(EditFile, s.autoOn ? Aqua : White);
        EditFile->setReadOnly(s.autoOn);
        ButtonSetFile->setEnabled(!s.autoOn);
    }
    CheckBoxAutoDisconnect->setChecked(s.autoDisconnect);
    CheckBoxAutoUpload->setChecked(s.autoUpload);

    if (!drawnOnce || s.ports != drawn.ports || s.chosenPort != drawn.chosenPort) {
        ComboBoxComPort->clear();
        int selected = -1;
        for (const PortEntry& p : s.ports) {
            if (p.com == s.chosenPort) selected = ComboBoxComPort->count();
            ComboBoxComPort->addItem(QString::fromStdString(p.text), p.com);
        }
        const bool visible = ComboBoxComPort->isVisibleTo(this);
        ComboBoxComPort->hide();
        ComboBoxComPort->setCurrentIndex(selected >= 0 ? selected : ComboBoxComPort->count() > 0 ? 0 : -1);
        ComboBoxComPort->setVisible(visible);
    }
    ComboBoxComPort->setEnabled(s.portChangeable);
}

// Where the status line may stand without running under other controls.
QRect TForm1::StatusRoom() const {
    if (station.Mode() == modeNormal) {
        // Between Connect and the first command button to the right, above
        // the row of check boxes and developer controls.
        int right = width() - 5;
        for (const QWidget* w : {ButtonVerify, ButtonDownload, ButtonSpecial, ButtonAuto})
            if (w->isVisibleTo(this)) right = std::min(right, w->x() - 6);
        return {120, 69, right - 120, ButtonLD->y() - 69};
    }
    // The reduced window: under the instructions, left of the information
    // line when it speaks, above the bars while they show.
    const int top = Label4->y() + Label4->height() + 10;
    const int left = ProgressBarTotal->x();
    const int right = LabelInfo1->text().isEmpty() ? left + ProgressBarTotal->width() : LabelInfo1->x() - 10;
    const int bottom = ProgressBarTotal->isVisibleTo(this) ? ProgressBarTotal->y() - 4
                       : LabelResult->isVisibleTo(this) ? LabelResult->y() - 4
                                                        : height() - 5;
    return {left, top, right - left, bottom - top};
}

// The status keeps its designed 20 px where the text fits its room and
// steps down, wrapping, where it does not.
void TForm1::FitStatusLine() {
    if (LabelInfo->text().isEmpty()) return;
    const QRect room = StatusRoom();
    const QString text = LabelInfo->text();
    QFont font = LabelInfo->font();
    QRect need;
    for (int px = 20; px >= 8; --px) {
        font.setPixelSize(px);
        need = QFontMetrics(font).boundingRect(QRect(0, 0, room.width(), 10000),
                                               Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, text);
        if (need.height() <= room.height() && need.width() <= room.width()) break;
    }
    LabelInfo->setFont(font);
    LabelInfo->setWordWrap(need.height() > QFontMetrics(font).height());
    LabelInfo->setGeometry(room.x(), room.y(), std::min(room.width(), need.width() + 2), need.height());
}
