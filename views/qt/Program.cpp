// veloxa: the operator window. Besides the operator's "/EXEDIR folder" it
// takes options for scripts and tests (station/ScriptOptions.h, --help).
#include "views/qt/Main.h"
#include "container/RunValues.h"
#include "station/ScriptDriver.h"
#include "views/qt/Application.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QMimeData>
#include <QPixmap>
#include <QPushButton>
#include <QStyleFactory>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Carries out the script driver's requests on the Qt window. The form is held by reference, so it
// must outlive the host, as it does in main.
class QtScriptHost : public ScriptHost {
public:
    explicit QtScriptHost(TForm1& f) : form(f) {}
    // The form paints itself into the picture, so windows lying over it don't show up in it; the
    // result is false when the file can't be written.
    bool SavePicture(const std::string& path) override { return form.grab().save(QString::fromStdString(path), "PNG"); }
    void Quit() override { form.Quit(); }
    void PressCreateUpdater() override { form.Button(ui::Id::ButtonSpecial)->click(); }
    void DropFile(const std::string& path) override { form.Logic().Drop({path}); }
    std::string Placement() const override {
        const QRect outer = form.frameGeometry(), client = form.geometry();
        // Eight numbers of at most 11 characters, 14 characters between them and the closing NUL
        // make 103, so the text always fits.
        char text[128];
        std::snprintf(text, sizeof text, "%d %d %d %d client %d %d %d %d", outer.x(), outer.y(), outer.width(),
                      outer.height(), client.x(), client.y(), client.width(), client.height());
        return text;
    }

    const ui::Frame& Drawn() const override { return form.Drawn(); }
    ui::Rect ActualRect(ui::Id id) const override {
        const QWidget* w = form.Widget(id);
        // A widget's own position is relative to its direct parent; mapping it to the form makes
        // positions comparable whatever a control sits in.
        const QPoint at = w->mapTo(&form, QPoint(0, 0));
        return {at.x(), at.y(), w->width(), w->height()};
    }
    bool ActualShown(ui::Id id) const override { return form.Widget(id)->isVisibleTo(&form); }

private:
    TForm1& form;
};

// The first message box that opens is saved and answered like an operator
// who declines.
void ShootFirstBox(TForm1& form, const QString& path) {
    auto* poll = new QTimer(&form);
    // A message box runs its own event loop, in which this timer still fires, so the box can be
    // found and answered while its caller waits.
    QObject::connect(poll, &QTimer::timeout, &form, [&form, path, poll] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (box == nullptr || !box->isVisible()) continue;
            poll->stop();
            box->grab().save(path, "PNG");
            QAbstractButton* decline = box->button(QMessageBox::No);
            if (decline == nullptr) decline = box->button(QMessageBox::Ok);
            if (decline != nullptr) decline->click();
            // Quit waits for the next turn of an event loop, after this handler has returned, so
            // the form isn't closed in the middle of the click.
            QTimer::singleShot(0, &form, [&form] { form.Quit(); });
            return;
        }
    });
    poll->start(100);
}

} // namespace

// The options of this window beside those every view has.
const char* kOwnUsage = R"(  --box-shot PATH       save the first message box as PNG, answer it No, exit
)";

int main(int argc, char** argv) {
    // A reader of --log-status that went away fails those writes, nothing more.
    std::signal(SIGPIPE, SIG_IGN);
    // Answered before any window system is needed.
    const ScriptOptions script = ReadScriptOptions(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
    if (PrintedVersionOrHelp(script, kOwnUsage)) return 0;
    VeloxaApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Veloxa"));
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) QApplication::setStyle(fusion);

    TForm1::Options options;
    // Print mode runs without the form's timer and without claiming F11 or messaging peer windows.
    options.runTimer = !script.printMode;
    options.useDesktop = !script.printMode;
    TForm1 form(options);
    QtScriptHost host(form);
    ScriptDriver driver(script, form.Logic(), host);
    // Whatever Drive sets on the form is in place before CreateForm, whose first Show already
    // calls StatusHook and ScreenHook.
    driver.Drive(form);
    if (const std::optional<int> exitCode = form.CreateForm()) return *exitCode;
    if (driver.PrintedMode()) return 0;
    form.show();
    driver.Started(form.windowTitle().toStdString());
    if (!script.boxShot.empty()) ShootFirstBox(form, QString::fromStdString(script.boxShot));
    QObject::connect(form.Timer1, &QTimer::timeout, &form, [&driver] { driver.Tick(); });
    return app.exec();
}
