// The window's controls as designed, its message boxes and file dialogs.
#include "views/qt/Main.h"

#include "container/RunValues.h"
#include "views/qt/Palette.h"

#include <algorithm>
#include <utility>

#include <QAbstractButton>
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

QFont QtFont(const ui::Font& font) {
    QFont f = DefaultFont();
    f.setPixelSize(font.px);
    f.setBold(font.bold);
    f.setItalic(font.italic);
    return f;
}

TForm1::TForm1(Options opts) : QDialog(nullptr), options(std::move(opts)), station(*this, StationOptions(options)) {
    setObjectName(QStringLiteral("Form1"));
    setFont(DefaultFont());
    setAcceptDrops(true);
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    BuildControls();
    SetClientSize(ui::DesignedClient.width, ui::DesignedClient.height);
    move(ui::DesignedLeft, ui::DesignedTop);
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

QLabel* TForm1::Label(ui::Id id) const { return qobject_cast<QLabel*>(Widget(id)); }
QPushButton* TForm1::Button(ui::Id id) const { return qobject_cast<QPushButton*>(Widget(id)); }
QLineEdit* TForm1::Edit(ui::Id id) const { return qobject_cast<QLineEdit*>(Widget(id)); }
QProgressBar* TForm1::Bar(ui::Id id) const { return qobject_cast<QProgressBar*>(Widget(id)); }
QCheckBox* TForm1::Check(ui::Id id) const { return qobject_cast<QCheckBox*>(Widget(id)); }
QGroupBox* TForm1::Group(ui::Id id) const { return qobject_cast<QGroupBox*>(Widget(id)); }
QComboBox* TForm1::Ports() const { return qobject_cast<QComboBox*>(Widget(ui::Id::ComboBoxComPort)); }

// The form's controls at their designed places; the run mode moves them later.
void TForm1::BuildControls() {
    using ui::Kind;
    for (const ui::ControlSpec& c : ui::Controls()) {
        QWidget* parent = c.group == ui::Id::Count ? static_cast<QWidget*>(this) : Widget(c.group);
        const QString caption = QString::fromUtf8(c.caption);
        QWidget* w = nullptr;
        switch (c.kind) {
        case Kind::Label:
        case Kind::Caption:
        case Kind::Text:
        case Kind::Status:
        case Kind::Line: {
            auto* label = new QLabel(caption, parent);
            label->setAlignment((c.centred ? Qt::AlignHCenter : Qt::AlignLeft) | Qt::AlignTop);
            // The status line's colour is its background.
            label->setAutoFillBackground(c.kind == Kind::Status);
            w = label;
            break;
        }
        case Kind::Bevel: {
            auto* bevel = new QFrame(parent);
            bevel->setFrameShape(c.rect.width > c.rect.height ? QFrame::HLine : QFrame::VLine);
            bevel->setFrameShadow(QFrame::Sunken);
            w = bevel;
            break;
        }
        case Kind::Button: {
            auto* button = new QPushButton(caption, parent);
            // Enter presses the button that has the focus, and only that one: a
            // window-wide default would start an upload from the file field.
            button->setAutoDefault(true);
            w = button;
            break;
        }
        case Kind::Edit:
        case Kind::Field: {
            auto* edit = new QLineEdit(caption, parent);
            edit->setReadOnly(c.kind == Kind::Field);
            // What the unit shows can be clicked and copied; Tab walks the controls.
            if (c.kind == Kind::Field) edit->setFocusPolicy(Qt::ClickFocus);
            w = edit;
            break;
        }
        case Kind::PortList: w = new QComboBox(parent); break;
        case Kind::Bar: {
            auto* bar = new QProgressBar(parent);
            bar->setRange(0, 1000);
            bar->setValue(0);
            bar->setTextVisible(false);
            w = bar;
            break;
        }
        case Kind::Check: w = new QCheckBox(caption, parent); break;
        case Kind::Group: w = new QGroupBox(caption, parent); break;
        }
        w->setObjectName(QString::fromUtf8(c.name));
        w->setGeometry(c.rect.left, c.rect.top, c.rect.width, c.rect.height);
        if (c.font != ui::Font{}) w->setFont(QtFont(c.font));
        controls[static_cast<size_t>(ui::Index(c.id))] = w;
    }
}

void TForm1::ConnectHandlers() {
    using ui::Id;
    auto text = [this](Id id) { return Edit(id)->text().toStdString(); };
    for (const ui::ControlSpec& c : ui::Controls())
        if (auto* button = qobject_cast<QAbstractButton*>(Widget(c.id)))
            connect(button, &QAbstractButton::clicked, this,
                    [this, id = c.id, text](bool checked) { ui::Press(station, id, text, checked); });
    connect(Edit(Id::EditFile), &QLineEdit::textChanged, this, [this, text] {
        if (!drawing) station.FileEdited(text(Id::EditFile));
    });
    connect(Ports(), &QComboBox::activated, this, [this](int index) {
        const QVariant port = Ports()->itemData(index);
        if (port.isValid()) station.PortChosen(port.toInt());
    });
    connect(Timer1, &QTimer::timeout, this, [this] { station.Tick(); });
}

void TForm1::OrderTabs(const ui::Frame& frame) {
    const std::vector<ui::Id> order = ui::TabOrder(frame);
    for (size_t i = 1; i < order.size(); ++i) setTabOrder(Widget(order[i - 1]), Widget(order[i]));
}

// A command button about to be disabled while a request runs hands the
// keyboard to the form's parking place first.
void TForm1::ParkFocus(const ui::Frame& frame) {
    QWidget* w = focusWidget();
    const auto focused = std::find(controls.begin(), controls.end(), w);
    if (focused == controls.end() || !ui::GivesUpFocusWhenBusy(static_cast<ui::Id>(focused - controls.begin()))) return;
    focusParkedFrom = w;
    if (const std::optional<ui::Id> park = ui::FocusParking(frame)) Widget(*park)->setFocus(Qt::OtherFocusReason);
    else setFocus(Qt::OtherFocusReason);
}

void TForm1::ReturnFocus() {
    QWidget* from = std::exchange(focusParkedFrom, nullptr);
    if (!from || !from->isEnabled() || !from->isVisibleTo(this)) return;
    QWidget* now = focusWidget();
    if (now == nullptr || now == Widget(ui::Id::ButtonConnect) || now == this) from->setFocus(Qt::OtherFocusReason);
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

// ---- message boxes ----

int TForm1::Ask(const OperatorQuestion& q) {
    if (AskingHook) AskingHook(q);
    if (AnswerHook) {
        const int answer = AnswerHook(q);
        if (AskedHook) AskedHook(q, answer);
        return answer;
    }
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
    case boxOkError: icon = QMessageBox::Critical; break;
    case boxOkWarning: icon = QMessageBox::Warning; break;
    default: break;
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
    const int answer = pressed == QMessageBox::Yes ? answerYes : pressed == QMessageBox::No ? answerNo : answerOk;
    if (AskedHook) AskedHook(q, answer);
    return answer;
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
    if (event->spontaneous() || !layout || station.Mode() == modeNormal) return;
    if (const std::optional<ui::Id> start = ui::StartFocus(station.Mode(), drawn))
        Widget(*start)->setFocus(Qt::OtherFocusReason);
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
