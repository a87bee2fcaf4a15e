// The window as a view: start-up placement, measuring text for the form and
// realising its frames on the controls.
#include "views/qt/Main.h"
#include "views/qt/Palette.h"

#include "container/RunValues.h"
#include "station/StartupRules.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <algorithm>

// Own hands back the caller's colour, Face reads the application palette at the moment of the
// call, and only Rgb leaves the switch to use the three components.
QColor QtColour(const ui::Colour& c, const QColor& own) {
    switch (c.role) {
    case ui::Colour::Role::Own: return own;
    case ui::Colour::Role::Face: return QApplication::palette().color(QPalette::Button);
    case ui::Colour::Role::Rgb: break;
    }
    return QColor(c.r, c.g, c.b);
}

// Start comes first: an exit code from it ends the call with no layout made, so nothing is drawn.
// main returns that number from the process; nullopt means the window is ready to be shown.
std::optional<int> TForm1::CreateForm() {
    if (const std::optional<int> exitCode = station.Start()) return exitCode;
    const ui::TextMeasure& measure = *this;
    layout = std::make_unique<ui::Form>(station.Mode(), measure);
    setWindowTitle(QString::fromStdString(station.Caption()));
    PlaceFromSettings();
    OrderTabs(layout->Base());
    // Set before Show, because Realise changes the window's size only once ready is true; clearing
    // drawnOnce makes that first pass set everything.
    ready = true;
    drawnOnce = false;
    Show(station.Screen());
    if (options.runTimer) Timer1->start();
    return std::nullopt;
}

void TForm1::PlaceFromSettings() {
    const int left = station.SavedNumber("Left").value_or(x());
    const int top = station.SavedNumber("Top").value_or(y());
    const ui::Size client = layout->Base().client;
    SetClientSize(client.width, client.height);
    // The saved position and the monitor fitting concern the window with its frame, while
    // SetClientSize takes the inside, so the difference is added here and taken off again below.
    // With 16 by 38 of frame, an 800 by 1000 client is an outer 816 by 1038; fitted to a height of
    // 1000 it becomes a client of 800 by 962.
    const QSize frameExtra = frameGeometry().size() - size();
    const QRect outer(left, top, width() + frameExtra.width(), height() + frameExtra.height());
    const QRect fitted = FitToMonitors(outer);
    move(fitted.x(), fitted.y());
    if (fitted.size() != outer.size())
        SetClientSize(fitted.width() - frameExtra.width(), fitted.height() - frameExtra.height());
}

QRect TForm1::FitToMonitors(const QRect& outer) const {
    std::vector<ScreenRect> monitors;
    for (const QScreen* s : QGuiApplication::screens()) {
        const QRect g = s->geometry();
        // Right and bottom lie one past the last pixel: a 1920 wide screen at x 1920 gives 1920
        // and 3840, where QRect::right() would say 3839.
        monitors.push_back({g.x(), g.y(), g.x() + g.width(), g.y() + g.height()});
    }
    const ScreenRect r =
        FitRectToMonitors({outer.x(), outer.y(), outer.x() + outer.width(), outer.y() + outer.height()}, monitors);
    return QRect(r.left, r.top, r.right - r.left, r.bottom - r.top);
}

void TForm1::RegisterUploadKey() {
    if (options.useDesktop) desktop.RegisterF11(HotKeyUpload);
}

void TForm1::PostPeerMessage(uint32_t first, uint32_t code) {
    if (options.useDesktop) desktop.PostPeerMessage(first, code);
}

// ---- measuring ----

ui::Size TForm1::Text(const std::string& text, const ui::Font& font, int wrapWidth) const {
    const QFontMetrics fm(QtFont(font));
    // An empty text still takes a line's height, so a control sized by it doesn't collapse.
    if (text.empty()) return {0, fm.height()};
    const QString t = QString::fromStdString(text);
    if (wrapWidth > 0) {
        const QRect r =
            fm.boundingRect(QRect(0, 0, wrapWidth, 100000), Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, t);
        return {r.width(), r.height()};
    }
    const QRect r = fm.boundingRect(QRect(0, 0, 100000, 1000), Qt::AlignLeft | Qt::AlignTop, t);
    return {std::max(r.width(), fm.horizontalAdvance(t)), r.height()};
}

std::string TForm1::Elided(const std::string& text, const ui::Font& font, int width, ui::Elision how) const {
    return QFontMetrics(QtFont(font))
        .elidedText(QString::fromStdString(text), how == ui::Elision::End ? Qt::ElideRight : Qt::ElideMiddle, width)
        .toStdString();
}

int TForm1::CheckWidth(const std::string& text, const ui::Font& font) const {
    // A throwaway check box, never shown, lets the current style add its own indicator and spacing
    // to the text's width.
    QCheckBox probe(QString::fromStdString(text));
    probe.setFont(QtFont(font));
    return probe.sizeHint().width();
}

int TForm1::GroupInsideTop() const { return Widget(ui::Id::GroupSet)->contentsRect().top(); }

// ---- drawing ----

void TForm1::Show(const StationScreen& s) {
    // A screen that arrives before CreateForm has made the layout is dropped; CreateForm shows the
    // current one itself.
    if (!layout) return;
    // Compared before the next two lines overwrite drawnScreen and set drawnOnce, or a change
    // would never be seen.
    const bool statusChanged = !drawnOnce || s.status != drawnScreen.status;
    drawnScreen = s;
    Realise(layout->Draw(s));
    if (statusChanged && StatusHook) StatusHook(s.status);
    if (ScreenHook) ScreenHook(s);
}

void TForm1::Realise(const ui::Frame& f) {
    drawing = true;
    if (!drawnOnce || f.caption != drawn.caption) setWindowTitle(QString::fromStdString(f.caption));
    if (ready && (!drawnOnce || f.client != drawn.client)) SetClientSize(f.client.width, f.client.height);
    // A command button about to be disabled while a request runs hands its
    // focus on first; Qt would pass it to whatever comes next.
    if (f.busy) ParkFocus(f);
    // The first pass has no earlier state, and null makes RealiseControl treat each compared
    // property as changed.
    for (const ui::ControlSpec& c : ui::Controls()) RealiseControl(c.id, f[c.id], drawnOnce ? &drawn[c.id] : nullptr);
    RealisePorts(f);
    if (!f.busy) ReturnFocus();
    if (f.busyCursor) setCursor(Qt::BusyCursor);
    else unsetCursor();
    drawn = f;
    drawnOnce = true;
    drawing = false;
}

void TForm1::RealiseControl(ui::Id id, const ui::ControlState& now, const ui::ControlState* was) {
    using ui::Kind;
    QWidget* w = Widget(id);
    const Kind kind = ui::Spec(id).kind;
    const QString text = QString::fromStdString(now.text);
    if (!was || now.font != was->font) w->setFont(QtFont(now.font));
    if (!was || now.rect != was->rect) w->setGeometry(now.rect.left, now.rect.top, now.rect.width, now.rect.height);
    if (!was || now.tip != was->tip) w->setToolTip(QString::fromStdString(now.tip));
    if (!was || now.ink != was->ink || now.paper != was->paper) {
        // Built afresh from the application's palette, so a control whose colour goes back to Own
        // loses the earlier one.
        QPalette p = QApplication::palette();
        const QPalette::ColorRole ink = kind == Kind::Button                        ? QPalette::ButtonText
                                        : kind == Kind::Edit || kind == Kind::Field ? QPalette::Text
                                                                                    : QPalette::WindowText;
        const QPalette::ColorRole paper = kind == Kind::Edit || kind == Kind::Field ? QPalette::Base : QPalette::Window;
        // The ink of an enabled control only: disabled, it greys out as the others do.
        for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive}) {
            p.setColor(g, ink, QtColour(now.ink, p.color(g, ink)));
            p.setColor(g, paper, QtColour(now.paper, p.color(g, paper)));
        }
        // A set background is kept while the control is disabled. The empty QColor is never used,
        // as Own has just been ruled out.
        if (now.paper.role != ui::Colour::Role::Own) p.setColor(QPalette::Disabled, paper, QtColour(now.paper, {}));
        w->setPalette(p);
    }
    if (auto* label = qobject_cast<QLabel*>(w)) {
        if (label->text() != text) label->setText(text);
        label->setWordWrap(now.wrap);
    } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
        if (button->text() != text) button->setText(text);
        if (kind == Kind::Check) static_cast<QCheckBox*>(w)->setChecked(now.checked);
    } else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
        // The operator's text is left alone but for an answer to show.
        const bool answer = now.operatorText && now.stamp != 0 && (!was || now.stamp != was->stamp);
        // When the stamp goes from 3 to 4 the answer is written once; later frames still carrying
        // 4 leave whatever is typed after it, and a stamp of 0 writes nothing into an operator's
        // field.
        if ((!now.operatorText || answer) && edit->text() != text) {
            edit->setText(text);
            // Long unit texts show their beginning.
            edit->setCursorPosition(0);
        }
        if (kind == Kind::Edit) edit->setReadOnly(now.readOnly);
    } else if (auto* bar = qobject_cast<QProgressBar*>(w)) {
        bar->setValue(now.value);
        bar->setTextVisible(!now.text.empty());
        if (!now.text.empty()) bar->setFormat(text);
    }
    if (w->isEnabled() != now.enabled) w->setEnabled(now.enabled);
    // Shown last, so a control appears with its text, place and colours already set.
    if (!was || now.shown != was->shown) w->setVisible(now.shown);
}

void TForm1::RealisePorts(const ui::Frame& f) {
    if (drawnOnce && f.ports == drawn.ports && f.portIndex == drawn.portIndex) return;
    QComboBox* combo = Ports();
    combo->clear();
    for (const PortEntry& p : f.ports) combo->addItem(QString::fromStdString(p.text), p.com);
    // isVisibleTo answers for the form even while the form itself is hidden, as on the first pass,
    // so the combo gets back the state RealiseControl gave it.
    const bool visible = combo->isVisibleTo(this);
    combo->hide();
    combo->setCurrentIndex(f.portIndex);
    combo->setVisible(visible);
}
