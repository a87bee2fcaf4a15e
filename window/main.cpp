// veloxa: the operator window.
//
// Besides the operator's "/EXEDIR folder" it takes a few options for scripts:
//   --print-mode          print the run mode and caption after start-up, exit
//   --connect             connect after the first ticks, as a press of Connect
//   --create-updater      press "Create special updater" after the first ticks
//   --upload              press Upload after the first ticks (in an updater or
//                         tester: connect and start)
//   --screenshot PATH     save the window as PNG after --ticks N timer ticks
//                         (default 60), then exit
//   --shot-when TEXT      take the --screenshot once the status line holds TEXT
//                         instead of after the ticks
//   --box-shot PATH       save the first message box as PNG, answer it with No
//                         (or OK), then exit
//   --log-status          print the caption, every new status line text and
//                         every message box to stdout
//   --answer yes|no       answer message boxes without showing them
//   --exit-when-idle      once connected, exit when the link is closed again or
//                         the identified unit has nothing more to do
#include "window/Main.h"
#include "install/Version.h"
#include "package/RunValues.h"
#include "window/Application.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QStyleFactory>
#include <QTimer>

#include <cstdio>
#include <string>

namespace {

struct ScriptOptions {
    bool printMode = false;
    bool connect = false;
    bool upload = false;
    bool createUpdater = false;
    bool logStatus = false;
    bool exitWhenIdle = false;
    QString answer;
    QString screenshot;
    QString boxShot;
    QString shotWhen;
    int ticks = 60;
};

ScriptOptions ReadScriptOptions(const QStringList& args) {
    ScriptOptions o;
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QStringLiteral("--print-mode"))
            o.printMode = true;
        else if (args[i] == QStringLiteral("--connect"))
            o.connect = true;
        else if (args[i] == QStringLiteral("--upload"))
            o.upload = true;
        else if (args[i] == QStringLiteral("--create-updater"))
            o.createUpdater = true;
        else if (args[i] == QStringLiteral("--log-status"))
            o.logStatus = true;
        else if (args[i] == QStringLiteral("--exit-when-idle"))
            o.exitWhenIdle = true;
        else if (args[i] == QStringLiteral("--answer") && i + 1 < args.size())
            o.answer = args[++i];
        else if (args[i] == QStringLiteral("--box-shot") && i + 1 < args.size())
            o.boxShot = args[++i];
        else if (args[i] == QStringLiteral("--screenshot") && i + 1 < args.size())
            o.screenshot = args[++i];
        else if (args[i] == QStringLiteral("--shot-when") && i + 1 < args.size())
            o.shotWhen = args[++i];
        else if (args[i] == QStringLiteral("--ticks") && i + 1 < args.size())
            o.ticks = args[++i].toInt();
    }
    return o;
}

void PrintLine(const char* kind, std::string text) {
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2))
        text.replace(at, 1, "\\n");
    std::printf("%s: %s\n", kind, text.c_str());
    std::fflush(stdout);
}

// The first message box that opens is saved and answered like an operator
// who declines.
void ShootFirstBox(TForm1& form, const QString& path) {
    auto* poll = new QTimer(&form);
    QObject::connect(poll, &QTimer::timeout, &form, [&form, path, poll] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (box == nullptr || !box->isVisible()) continue;
            poll->stop();
            box->grab().save(path, "PNG");
            QAbstractButton* decline = box->button(QMessageBox::No);
            if (decline == nullptr) decline = box->button(QMessageBox::Ok);
            if (decline != nullptr) decline->click();
            QTimer::singleShot(0, &form, [&form] { form.Quit(); });
            return;
        }
    });
    poll->start(100);
}

// Nothing more will happen without the operator: the link was open and is
// closed again, or the identified unit has no request, operation or
// pending disconnect.
bool Settled(TForm1& form) {
    return form.Logic().Settled();
}

} // namespace

// Answered before any window system is needed.
const char* kUsage = R"(Usage: veloxa [/EXEDIR FOLDER] [options]
The operator window: full tool, special updater or fuse tester, as the
package appended to the program says.

  /EXEDIR FOLDER        where "from EXE" opens its file dialog
  --help                print this help and exit
  --version             print the version and exit
  --print-mode          print the run mode and caption after start-up, exit
  --connect             connect after the first ticks, as a press of Connect
  --upload              press Upload after the first ticks
  --create-updater      press "Create special updater" after the first ticks
  --screenshot PATH     save the window as PNG after --ticks N timer ticks
  --ticks N             timer ticks before the screenshot (default 60)
  --shot-when TEXT      take the screenshot once the status line holds TEXT
  --box-shot PATH       save the first message box as PNG, answer it No, exit
  --log-status          print the caption, every status line and message box
  --answer yes|no       answer message boxes without showing them
  --exit-when-idle      exit once the unit has nothing more to do
)";

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--version") {
            std::printf("veloxa %s\n", VELOXA_VERSION);
            return 0;
        }
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    VeloxaApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Veloxa"));
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) QApplication::setStyle(fusion);
    const ScriptOptions script = ReadScriptOptions(QApplication::arguments());

    TForm1::Options options;
    options.runTimer = !script.printMode;
    options.useDesktop = !script.printMode;
    TForm1 form(options);
    if (script.logStatus) {
        form.StatusHook = [last = std::string()](const std::string& text) mutable {
            if (text == last) return;
            last = text;
            if (!text.empty()) PrintLine("status", text);
        };
    }
    if (!script.answer.isEmpty()) {
        const bool yes = script.answer == QStringLiteral("yes");
        form.AnswerHook = [yes, log = script.logStatus](const OperatorQuestion& q) {
            if (log) PrintLine("box", q.caption + ": " + q.text);
            if (q.style != boxYesNoWarning) return static_cast<int>(answerOk);
            return static_cast<int>(yes ? answerYes : answerNo);
        };
    }
    if (const std::optional<int> exitCode = form.CreateForm()) return *exitCode;
    if (script.logStatus) PrintLine("caption", form.windowTitle().toStdString());

    if (script.printMode) {
        std::printf("mode=%d\ncaption=%s\n", form.Logic().Mode(), form.windowTitle().toStdString().c_str());
        return 0;
    }
    form.show();
    // After the first ticks, as an operator's press would come.
    if (script.connect)
        QTimer::singleShot(120, &form, [&form] {
            if (!form.Logic().LinkOpen()) form.Logic().Connect(false);
        });
    if (script.upload) QTimer::singleShot(120, &form, [&form] { form.Logic().Upload(); });
    if (script.createUpdater) QTimer::singleShot(120, &form, [&form] { form.ButtonSpecial->click(); });
    if (!script.boxShot.isEmpty()) ShootFirstBox(form, script.boxShot);
    if (script.exitWhenIdle) {
        QObject::connect(form.Timer1, &QTimer::timeout, &form, [&form, wasOpen = false]() mutable {
            if (form.Logic().LinkOpen()) wasOpen = true;
            if (wasOpen && Settled(form)) form.Quit();
        });
    }
    if (!script.screenshot.isEmpty() && !script.shotWhen.isEmpty()) {
        const std::string wanted = script.shotWhen.toStdString();
        QObject::connect(form.Timer1, &QTimer::timeout, &form, [&form, wanted, path = script.screenshot] {
            if (form.Logic().StatusLine().find(wanted) == std::string::npos) return;
            form.grab().save(path, "PNG");
            form.Quit();
        });
    } else if (!script.screenshot.isEmpty()) {
        QObject::connect(form.Timer1, &QTimer::timeout, &form,
                         [&form, ticks = 0, wanted = script.ticks, path = script.screenshot]() mutable {
                             if (++ticks < wanted) return;
                             form.grab().save(path, "PNG");
                             form.Quit();
                         });
    }
    return app.exec();
}
