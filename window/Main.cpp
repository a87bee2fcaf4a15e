// The window's controls as designed, its message boxes and file dialogs.
#include "window/Main.h"

#include "container/RunValues.h"

#include <algorithm>
#include <utility>

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QShowEvent>
#include <QKeyEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QUrl>
#include <QComboBox>
#include <QCoreApplication>
#include <QFileDialog>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

namespace {

// Where the window opens when no position was saved.
constexpr int DesignedLeft = 192, DesignedTop = 107;
constexpr int DesignedClientWidth = 862, DesignedClientHeight = 412;

QFont DefaultFont() {
    // Where Tahoma is missing, fonts of about its width keep the designed
    // captions inside their controls.
    static const bool substituted = [] {
        QFont::insertSubstitutions(QStringLiteral("Tahoma"),
                                   {QStringLiteral("Liberation Sans"), QStringLiteral("Arimo"),
                                    QStringLiteral("DejaVu Sans Condensed")});
        return true;
    }();
    (void)substituted;
    QFont f(QStringLiteral("Tahoma"));
    f.setStyleHint(QFont::SansSerif); // the platform's sans font where Tahoma is missing
    f.setPixelSize(11);
    return f;
}

QFont SizedFont(int pixels) {
    QFont f = DefaultFont();
    f.setPixelSize(pixels);
    return f;
}

QLabel* MakeLabel(QWidget* parent, const char* name, int l, int t, int w, int h, const char* text,
                  int fontPixels = 0, bool centred = false) {
    auto* label = new QLabel(QString::fromUtf8(text), parent);
    label->setObjectName(QString::fromUtf8(name));
    label->setGeometry(l, t, w, h);
    if (fontPixels != 0) label->setFont(SizedFont(fontPixels));
    label->setAlignment((centred ? Qt::AlignHCenter : Qt::AlignLeft) | Qt::AlignTop);
    // Labels size themselves to their caption, growing from the left edge.
    if (label->sizeHint().width() > w) label->resize(label->sizeHint().width(), h);
    return label;
}

// A caption column ends where its edits begin: a wider caption grows to the left.
QLabel* MakeCaption(QWidget* parent, const char* name, int l, int t, int w, int h, const char* text) {
    QLabel* label = MakeLabel(parent, name, l, t, w, h, text);
    const int needed = label->width();
    if (needed > w) label->move(std::max(0, l + w - needed), t);
    return label;
}

QFrame* MakeBevel(QWidget* parent, const char* name, int l, int t, int w, int h) {
    auto* bevel = new QFrame(parent);
    bevel->setObjectName(QString::fromUtf8(name));
    bevel->setFrameShape(w > h ? QFrame::HLine : QFrame::VLine);
    bevel->setFrameShadow(QFrame::Sunken);
    bevel->setGeometry(l, t, w, h);
    return bevel;
}

QPushButton* MakeButton(QWidget* parent, const char* name, int l, int t, int w, int h, const char* text,
                        int fontPixels = 0) {
    auto* button = new QPushButton(QString::fromUtf8(text), parent);
    button->setObjectName(QString::fromUtf8(name));
    button->setGeometry(l, t, w, h);
    // Enter presses the button that has the focus, and only that one: a
    // window-wide default would start an upload from the file field.
    button->setAutoDefault(true);
    if (fontPixels != 0) button->setFont(SizedFont(fontPixels));
    return button;
}

QLineEdit* MakeEdit(QWidget* parent, const char* name, int l, int t, int w, int h, const char* text,
                    bool readOnly = false) {
    auto* edit = new QLineEdit(QString::fromUtf8(text), parent);
    edit->setObjectName(QString::fromUtf8(name));
    edit->setGeometry(l, t, w, h);
    edit->setReadOnly(readOnly);
    // What the unit shows can be clicked and copied; Tab walks the controls.
    if (readOnly) edit->setFocusPolicy(Qt::ClickFocus);
    return edit;
}

QProgressBar* MakeBar(QWidget* parent, const char* name, int l, int t, int w, int h) {
    auto* bar = new QProgressBar(parent);
    bar->setObjectName(QString::fromUtf8(name));
    bar->setGeometry(l, t, w, h);
    bar->setRange(0, 1000);
    bar->setValue(0);
    bar->setTextVisible(false);
    return bar;
}

QCheckBox* MakeCheck(QWidget* parent, const char* name, int l, int t, int w, int h, const char* text) {
    auto* box = new QCheckBox(QString::fromUtf8(text), parent);
    box->setObjectName(QString::fromUtf8(name));
    box->setGeometry(l, t, w, h);
    // A font wider than the designed one must not cut the caption.
    if (box->sizeHint().width() > w) box->resize(box->sizeHint().width(), h);
    return box;
}

QGroupBox* MakeGroup(QWidget* parent, const char* name, int l, int t, int w, int h, const char* text) {
    auto* group = new QGroupBox(QString::fromUtf8(text), parent);
    group->setObjectName(QString::fromUtf8(name));
    group->setGeometry(l, t, w, h);
    return group;
}

} // namespace

QColor TForm1::ButtonFace() {
    return QApplication::palette().color(QPalette::Button);
}

namespace {

Station::Options StationOptions(const TForm1::Options& o) {
    Station::Options s;
    s.ownPath = o.ownPath.empty() ? QCoreApplication::applicationFilePath().toStdString() : o.ownPath;
    const QStringList args = o.arguments.isEmpty() ? QCoreApplication::arguments() : o.arguments;
    if (args.size() >= 3 && args[1] == QStringLiteral("/EXEDIR")) s.exeDir = args[2].toStdString();
    s.updaterCopyWaitMs = o.updaterCopyWaitMs;
    s.updaterCheckWaitMs = o.updaterCheckWaitMs;
    return s;
}

} // namespace

TForm1::TForm1(Options opts) : QDialog(nullptr), options(std::move(opts)), station(*this, StationOptions(options)) {
    setObjectName(QStringLiteral("Form1"));
    setFont(DefaultFont());
    setAcceptDrops(true);
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    BuildControls();
    SetClientSize(DesignedClientWidth, DesignedClientHeight);
    move(DesignedLeft, DesignedTop);
    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(50);
    ConnectHandlers();
    if (options.useDesktop) {
        desktop.onHotKey = [this](int id) { station.HotKey(id); };
        desktop.onPeerMessage = [this](uint32_t first, uint32_t code) { station.PeerMessage(first, code); };
    }
}

TForm1::~TForm1() {
    Timer1->stop();
    desktop.onHotKey = nullptr;
    desktop.onPeerMessage = nullptr;
}

void TForm1::BuildControls() {
    QWidget* f = this;
    LabelPSWD = MakeLabel(f, "LabelPSWD", 8, 13, 42, 13, "HEX File:");
    LabelInfo1 = MakeLabel(f, "LabelInfo1", 280, 38, 35, 24, "Info", 20, true);
    LabelInfo = MakeLabel(f, "LabelInfo", 120, 69, 35, 24, "Info", 20, true);
    LabelInfo->setAutoFillBackground(true);
    Bevel2 = MakeBevel(f, "Bevel2", 495, 38, 2, 80);
    Bevel1 = MakeBevel(f, "Bevel1", 246, 118, 251, 2);
    Bevel3 = MakeBevel(f, "Bevel3", 29, 37, 2, 52);
    Bevel4 = MakeBevel(f, "Bevel4", 29, 88, 20, 2);
    Label1 = MakeLabel(f, "Label1", 53, 47, 323, 21, "1) Connect ignition (serial cable) & Power off", 17);
    Label2 = MakeLabel(f, "Label2", 55, 76, 160, 21, "2) Set used COM port", 17);
    Label3 = MakeLabel(f, "Label3", 53, 105, 168, 21, "3) Press upload button", 17);
    Label4 = MakeLabel(f, "Label4", 53, 134, 90, 21, "4) Power on", 17);
    LabelCreateList = MakeLabel(f, "LabelCreateList", 298, 100, 47, 13, "create list");
    LabelCreateList->hide();
    LabelSTLD2 = MakeLabel(f, "LabelSTLD2", 342, 96, 17, 18, "]=", 15);
    LabelSTLD1 = MakeLabel(f, "LabelSTLD1", 277, 96, 6, 18, "[", 15);
    // One pixel right of the design, where the dash no longer touches the field before it.
    LabelEE1 = MakeLabel(f, "LabelEE1", 506, 96, 5, 18, "-", 15);
    LabelEEinfo = MakeLabel(f, "LabelEEinfo", 466, 83, 34, 11, "eeprom ", 9);
    ButtonUpload = MakeButton(f, "ButtonUpload", 120, 37, 145, 25, "Upload (F11)");
    EditFile = MakeEdit(f, "EditFile", 56, 10, 681, 21, "...");
    ButtonSetFile = MakeButton(f, "ButtonSetFile", 743, 8, 52, 25, "Open File");
    ComboBoxComPort = new QComboBox(f);
    ComboBoxComPort->setObjectName(QStringLiteral("ComboBoxComPort"));
    ComboBoxComPort->setGeometry(8, 39, 106, 21);
    ProgressBarTotal = MakeBar(f, "ProgressBarTotal", 280, 35, 577, 20);
    ProgressBarPart = MakeBar(f, "ProgressBarPart", 280, 58, 577, 8);
    ProgressBarPart->setToolTip(QStringLiteral("Total"));
    ButtonConnect = MakeButton(f, "ButtonConnect", 8, 71, 106, 25, "Connect");

    // One row under the check boxes for the result line; the groups follow it.
    LabelResult = MakeLabel(f, "LabelResult", 8, 121, 844, 16, "No upload yet        This session: 0 passed, 0 failed");
    GroupHW = MakeGroup(f, "GroupHW", 8, 143, 844, 140, "Hardware informations");
    LabelCustomer = MakeCaption(GroupHW, "LabelCustomer", 23, 48, 88, 13, "Customer version:");
    LabelHWKey = MakeCaption(GroupHW, "LabelHWKey", 69, 70, 42, 13, "HW Key:");
    LabelBLlen = MakeCaption(GroupHW, "LabelBLlen", 22, 92, 89, 13, "Bootloader length:");
    LabelBLver = MakeCaption(GroupHW, "LabelBLver", 17, 114, 94, 13, "Bootloader version:");
    LabelProcessor = MakeCaption(GroupHW, "LabelProcessor", 35, 26, 76, 13, "Processor type:");
    EditProcessor = MakeEdit(GroupHW, "EditProcessor", 117, 23, 721, 21, "", true);
    EditCustomer = MakeEdit(GroupHW, "EditCustomer", 117, 45, 721, 21, "", true);
    EditHWKey = MakeEdit(GroupHW, "EditHWKey", 117, 67, 721, 21, "", true);
    EditBLlen = MakeEdit(GroupHW, "EditBLlen", 117, 89, 721, 21, "", true);
    EditBLver = MakeEdit(GroupHW, "EditBLver", 117, 111, 721, 21, "", true);

    GroupSet = MakeGroup(f, "GroupSet", 8, 287, 844, 137, "Firmware informations");
    LabelSetInfo = MakeLabel(GroupSet, "LabelSetInfo", 117, 14, 102, 21, "Firmware info", 17, true);
    // Qt draws a group's frame below its title, where Windows draws it through
    // the title's middle: the heading goes below the frame's top line.
    LabelSetInfo->move(117, std::max(14, GroupSet->contentsRect().top() + 1));
    LabelSN = MakeCaption(GroupSet, "LabelSN", 42, 67, 69, 13, "Serial number:");
    LabelLastProg = MakeCaption(GroupSet, "LabelLastProg", 23, 90, 88, 13, "Time of last prog.:");
    LabelVerHex = MakeCaption(GroupSet, "LabelVerHex", 30, 111, 81, 13, "Time/Ver of HEX:");
    LabelBoot = MakeCaption(GroupSet, "LabelBoot", 50, 45, 61, 13, "Booting flag:");
    // The unit's mark, and beside it the mark of the file an upload would write.
    EditVerHex = MakeEdit(GroupSet, "EditVerHex", 116, 111, 300, 21, "", true);
    EditFileMark = MakeEdit(GroupSet, "EditFileMark", 422, 111, 415, 21, "", true);
    EditLastProg = MakeEdit(GroupSet, "EditLastProg", 117, 86, 721, 21, "", true);
    EditSN = MakeEdit(GroupSet, "EditSN", 117, 64, 721, 21, "", true);
    EditBoot = MakeEdit(GroupSet, "EditBoot", 117, 42, 721, 21, "", true);

    ButtonAuto = MakeButton(f, "ButtonAuto", 781, 72, 73, 25, "AUTO");
    CheckBoxAutoDisconnect = MakeCheck(f, "CheckBoxAutoDisconnect", 8, 99, 249, 17,
                                       "Automatic disconnect after succesfully upload");
    CheckBoxAutoUpload =
        MakeCheck(f, "CheckBoxAutoUpload", 616, 99, 236, 17, "Automatic upload of later HEX in Auto mode");
    ButtonSpecial = MakeButton(f, "ButtonSpecial", 616, 72, 159, 17, "Create special updater", 9);
    ButtonSetFileExe = MakeButton(f, "ButtonSetFileExe", 797, 8, 57, 25, "from EXE");
    ButtonDownload = MakeButton(f, "ButtonDownload", 560, 72, 50, 21, "Download", 9);
    // Left of the EEPROM line, which grows to the right as its text does.
    ButtonVerify = MakeButton(f, "ButtonVerify", 412, 72, 50, 21, "Verify", 9);
    ButtonLD = MakeButton(f, "ButtonLD", 426, 96, 24, 21, "LD");
    ButtonST = MakeButton(f, "ButtonST", 400, 96, 24, 21, "ST");
    EditSTLDadr = MakeEdit(f, "EditSTLDadr", 283, 97, 58, 21, "0x00");
    EditSTLDdat = MakeEdit(f, "EditSTLDdat", 360, 97, 36, 21, "0x00");
    ButtonER = MakeButton(f, "ButtonER", 560, 97, 25, 20, "ER");
    ButtonEW = MakeButton(f, "ButtonEW", 585, 97, 25, 20, "EW");
    QFont ew = SizedFont(11);
    ew.setBold(true);
    ew.setItalic(true);
    ButtonEW->setFont(ew);
    // Red only while it can be pressed: disabled, it greys out as ER does.
    QPalette red = ButtonEW->palette();
    red.setColor(QPalette::Active, QPalette::ButtonText, QColor(255, 0, 0));
    red.setColor(QPalette::Inactive, QPalette::ButtonText, QColor(255, 0, 0));
    ButtonEW->setPalette(red);
    EditEEfrom = MakeEdit(f, "EditEEfrom", 464, 96, 42, 21, "0x0000");
    EditEEto = MakeEdit(f, "EditEEto", 512, 96, 47, 21, "0x3FFF");
}

void TForm1::ConnectHandlers() {
    auto text = [](const QLineEdit* e) { return e->text().toStdString(); };
    connect(ButtonUpload, &QPushButton::clicked, this, [this] { station.Upload(); });
    connect(EditFile, &QLineEdit::textChanged, this, [this, text] {
        if (!drawing) station.FileEdited(text(EditFile));
    });
    connect(ButtonSetFile, &QPushButton::clicked, this, [this] { station.OpenFile(false); });
    connect(ButtonSetFileExe, &QPushButton::clicked, this, [this] { station.OpenFile(true); });
    connect(ComboBoxComPort, &QComboBox::activated, this, [this](int index) {
        const QVariant port = ComboBoxComPort->itemData(index);
        if (port.isValid()) station.PortChosen(port.toInt());
    });
    connect(ButtonConnect, &QPushButton::clicked, this, [this] { station.Connect(); });
    connect(ButtonAuto, &QPushButton::clicked, this, [this] { station.Auto(); });
    connect(CheckBoxAutoDisconnect, &QCheckBox::clicked, this,
            [this](bool on) { station.SetAutoDisconnect(on); });
    connect(CheckBoxAutoUpload, &QCheckBox::clicked, this, [this](bool on) { station.SetAutoUpload(on); });
    connect(ButtonSpecial, &QPushButton::clicked, this, [this] { station.CreateUpdater(); });
    connect(ButtonDownload, &QPushButton::clicked, this, [this] { station.Download(); });
    connect(ButtonVerify, &QPushButton::clicked, this, [this] { station.Verify(); });
    connect(ButtonLD, &QPushButton::clicked, this, [this, text] { station.ReadByte(text(EditSTLDadr)); });
    connect(ButtonST, &QPushButton::clicked, this,
            [this, text] { station.WriteByte(text(EditSTLDadr), text(EditSTLDdat)); });
    connect(ButtonER, &QPushButton::clicked, this,
            [this, text] { station.ReadEeprom(text(EditEEfrom), text(EditEEto)); });
    connect(ButtonEW, &QPushButton::clicked, this,
            [this, text] { station.WriteEeprom(text(EditEEfrom), text(EditEEto)); });
    connect(Timer1, &QTimer::timeout, this, [this] { station.Tick(); });
}

// Tab goes row by row, left to right, as the controls stand; hidden and
// disabled ones are skipped by Qt itself.
void TForm1::OrderTabsByLayout() {
    std::vector<QWidget*> controls;
    for (QWidget* w : findChildren<QWidget*>()) {
        // A combo box's own line edit and list belong to it.
        if ((w->focusPolicy() & Qt::TabFocus) && w->isWindow() == false && w->focusProxy() == nullptr &&
            qobject_cast<QComboBox*>(w->parentWidget()) == nullptr && !w->inherits("QAbstractItemView"))
            controls.push_back(w);
    }
    auto centreY = [this](QWidget* w) { return w->mapTo(this, QPoint(0, w->height() / 2)).y(); };
    auto left = [this](QWidget* w) { return w->mapTo(this, QPoint(0, 0)).x(); };
    std::sort(controls.begin(), controls.end(), [&](QWidget* a, QWidget* b) { return centreY(a) < centreY(b); });
    // A row: controls whose middles lie within a few pixels of its first one.
    std::vector<QWidget*> ordered;
    for (size_t i = 0; i < controls.size();) {
        size_t j = i;
        const int rowY = centreY(controls[i]);
        while (j < controls.size() && centreY(controls[j]) - rowY <= 8)
            ++j;
        std::stable_sort(controls.begin() + static_cast<long>(i), controls.begin() + static_cast<long>(j),
                         [&](QWidget* a, QWidget* b) { return left(a) < left(b); });
        ordered.insert(ordered.end(), controls.begin() + static_cast<long>(i), controls.begin() + static_cast<long>(j));
        i = j;
    }
    for (size_t i = 1; i < ordered.size(); ++i)
        setTabOrder(ordered[i - 1], ordered[i]);
}

// A command button is disabled while a request runs; Qt would hand its
// focus to the next control, which may be the file field with its path
// selected. The focus waits on Connect instead (which asks before it drops
// anything), or on the window when Connect is not shown.
void TForm1::ParkFocus() {
    QWidget* w = focusWidget();
    if (w != ButtonUpload && w != ButtonDownload && w != ButtonVerify && w != ButtonSpecial) return;
    focusParkedFrom = w;
    if (ButtonConnect->isVisibleTo(this) && ButtonConnect->isEnabled())
        ButtonConnect->setFocus(Qt::OtherFocusReason);
    else
        setFocus(Qt::OtherFocusReason);
}

void TForm1::ReturnFocus() {
    QWidget* from = std::exchange(focusParkedFrom, nullptr);
    if (!from || !from->isEnabled() || !from->isVisibleTo(this)) return;
    QWidget* now = focusWidget();
    if (now == nullptr || now == ButtonConnect || now == this) from->setFocus(Qt::OtherFocusReason);
}

void TForm1::SetClientSize(int width, int height) {
    setFixedSize(width, height);
    // Grown after the start placed it (Connect unfolds the groups), the
    // window must not run off the screen it stands on.
    if (!ready) return;
    const QSize frameExtra = frameGeometry().size() - size();
    const QRect outer(frameGeometry().topLeft(), QSize(width, height) + frameExtra);
    const QRect fitted = FitToMonitors(outer);
    if (fitted.topLeft() != outer.topLeft()) move(fitted.topLeft());
}

void TForm1::SetFieldColour(QLineEdit* edit, const QColor& colour) {
    QPalette p = edit->palette();
    p.setColor(QPalette::Base, colour);
    edit->setPalette(p);
}

void TForm1::SetTextColour(QLabel* label, const QColor& colour) {
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, colour);
    label->setPalette(p);
}

// ---- message boxes ----

int TForm1::Ask(const OperatorQuestion& q) {
    if (AnswerHook) return AnswerHook(q);
    const std::string& text = q.text;
    const std::string& caption = q.caption;
    const int style = q.style;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons = QMessageBox::Ok;
    switch (style) {
    case boxYesNoWarning:
        icon = QMessageBox::Warning;
        buttons = QMessageBox::Yes | QMessageBox::No;
        break;
    case boxOkError:
        icon = QMessageBox::Critical;
        break;
    case boxOkWarning:
        icon = QMessageBox::Warning;
        break;
    default:
        break;
    }
    // No owner: the box stands on its own, like the system's.
    QMessageBox box(icon, QString::fromStdString(caption), QString::fromStdString(text), buttons, nullptr);
    if (style == boxYesNoWarning) {
        // Every question overrides a check or drops a link: Enter or Escape
        // must never say Yes by accident.
        box.setDefaultButton(QMessageBox::No);
        box.setEscapeButton(QMessageBox::No);
    }
    const int pressed = box.exec();
    if (pressed == QMessageBox::Yes) return answerYes;
    if (pressed == QMessageBox::No) return answerNo;
    return answerOk;
}

// ---- file dialogs ----

bool TForm1::ChooseFile(TFileDialog& dialog) {
    if (FileDialogHook) return FileDialogHook(dialog);
    // "Name (*.a)|*.a;*.b|..." pairs become Qt's "Name (*.a *.b);;..." list.
    const QStringList parts = QString::fromStdString(dialog.filter).split(QLatin1Char('|'));
    QStringList filters;
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        QString patterns = parts[i + 1];
        patterns.replace(QLatin1Char(';'), QLatin1Char(' '));
        QString title = parts[i];
        if (const int open = title.indexOf(QLatin1Char('(')); open >= 0) title = title.left(open).trimmed();
        filters << title + QStringLiteral(" (") + patterns + QStringLiteral(")");
    }
    QFileDialog box(nullptr);
    box.setAcceptMode(dialog.save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    box.setFileMode(dialog.save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    box.setOption(QFileDialog::DontConfirmOverwrite, !dialog.overwritePrompt);
    box.setNameFilters(filters);
    if (!dialog.initialDir.empty()) box.setDirectory(QString::fromStdString(dialog.initialDir));
    if (!dialog.fileName.empty()) box.selectFile(QString::fromStdString(dialog.fileName));
    const bool chosen = box.exec() == QDialog::Accepted && !box.selectedFiles().isEmpty();
    if (!chosen) return false;
    dialog.fileName = box.selectedFiles().first().toStdString();
    return true;
}

// ---- close ----

void TForm1::closeEvent(QCloseEvent* event) {
    // Closing drops the link: asked while a unit is connected or a request
    // runs, unless the program itself ends (scripts).
    if (!quitting && ready && !station.MayClose()) {
        event->ignore();
        return;
    }
    const QRect outer = frameGeometry();
    if (ready) station.SaveSettings(outer.x(), outer.y(), outer.width(), outer.height());
    Timer1->stop();
    event->accept();
}

// Escape is a key a hand may hit at a bench: it closes nothing.
void TForm1::reject() {}

// Enter reaches the window only when the focused control did not take it;
// then it presses nothing, where a dialog would press its default button.
void TForm1::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

// An updater and a tester start with the keyboard on their one command, not
// on the port list, where an arrow key would change the port unseen.
void TForm1::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (!event->spontaneous() && station.Mode() != modeNormal && ButtonUpload->isVisibleTo(this) &&
        ButtonUpload->isEnabled())
        ButtonUpload->setFocus(Qt::OtherFocusReason);
}

// ---- dropped files ----

// The one HEX or S-record file of a drop, where a file may be chosen now.
std::string TForm1::DroppedFirmware(const QMimeData* data) const {
    if (!data->hasUrls()) return {};
    std::vector<std::string> paths;
    for (const QUrl& url : data->urls()) {
        if (!url.isLocalFile()) return {};
        paths.push_back(url.toLocalFile().toStdString());
    }
    return station.DroppableFirmware(paths);
}

void TForm1::dragEnterEvent(QDragEnterEvent* event) {
    if (!DroppedFirmware(event->mimeData()).empty()) event->acceptProposedAction();
}

void TForm1::dropEvent(QDropEvent* event) {
    const std::string path = DroppedFirmware(event->mimeData());
    if (path.empty()) return;
    event->acceptProposedAction();
    station.ChooseFile(path);
}

void TForm1::Quit() {
    quitting = true;
    close();
}
