// veloxa: the operator window. Besides the operator's "/EXEDIR folder" it
// takes options for scripts and tests (station/ScriptOptions.h, --help).
#include "window/Main.h"
#include "container/RunValues.h"
#include "station/ScriptOptions.h"
#include "window/Application.h"

#include <QAbstractButton>
#include <QMessageBox>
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

// Keeps one printed line per call: newlines inside the text are written as a backslash and an "n",
// so a reader can split the output by lines. The flush hands each line to a piped reader at once,
// where stdout would otherwise collect a block first.
void PrintLine(const char* kind, std::string text) {
    // The search resumes two characters on, behind the inserted pair: in "a", newline, "b" the hit
    // is at 1 and the next search starts at 3.
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2))
        text.replace(at, 1, "\\n");
    std::printf("%s: %s\n", kind, text.c_str());
    std::fflush(stdout);
}

// The first message box that opens is saved and answered like an operator
// who declines.
void ShootFirstBox(TForm1& form, const QString& path) {
    // Owned by the form and connected with it as context, so neither the timer nor its lambda
    // outlives the form. Polling works while a modal box is open because the box's own event loop
    // still delivers timeouts.
    auto* poll = new QTimer(&form);
    QObject::connect(poll, &QTimer::timeout, &form, [&form, path, poll] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (box == nullptr || !box->isVisible()) continue;
            // Stopped before the click, so one box is saved and answered; the picture is taken
            // first because the click closes the box.
            poll->stop();
            box->grab().save(path, "PNG");
            QAbstractButton* decline = box->button(QMessageBox::No);
            if (decline == nullptr) decline = box->button(QMessageBox::Ok);
            if (decline != nullptr) decline->click();
            // Queued, so that Quit runs after click() and this handler have returned.
            QTimer::singleShot(0, &form, [&form] { form.Quit(); });
            return;
        }
    });
    poll->start(100);
}

} // namespace

// The options of this window beside those every view has.
const char* kOwnUsage = R"(  --box-shot PATH       save the first message box as PNG, answer it No, exit
  --log-status          print the caption, every status line and message box
)";

// The order matters: help and version return before the application object exists, and the hooks
// are set before CreateForm so that its own texts and boxes reach them. std::min(argc, 1) skips
// the program name and still gives an empty list when argc is 0.
int main(int argc, char** argv) {
    // A reader of --log-status that went away fails those writes, nothing more.
    std::signal(SIGPIPE, SIG_IGN);
    // Answered before any window system is needed.
    const ScriptOptions script = ReadScriptOptions(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
    if (PrintedVersionOrHelp(script, kOwnUsage)) return 0;
    VeloxaApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Veloxa"));
    // create() returns null for a style that is not available; the default style then stays.
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) QApplication::setStyle(fusion);

    TForm1::Options options;
    options.runTimer = !script.printMode;
    options.useDesktop = !script.printMode;
    TForm1 form(options);
    if (script.logStatus) {
        // The last text lives inside the lambda. Repeats are dropped, but an empty text is
        // remembered without being printed, so "A", "", "A" prints "A" twice.
        form.StatusHook = [last = std::string()](const std::string& text) mutable {
            if (text == last) return;
            last = text;
            if (!text.empty()) PrintLine("status", text);
        };
    }
    if (!script.answer.empty()) {
        // Whatever is given other than "yes" counts as no, and it matters for yes/no questions
        // alone; the other boxes get Ok.
        const bool yes = script.answer == "yes";
        form.AnswerHook = [yes, log = script.logStatus](const OperatorQuestion& q) {
            if (log) PrintLine("box", q.caption + ": " + q.text);
            if (q.style != boxYesNoWarning) return static_cast<int>(answerOk);
            return static_cast<int>(yes ? answerYes : answerNo);
        };
    }
    // The optional is tested, not the number in it: exit code 0 ends the program here too.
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
    // Goes through the button, so a disabled ButtonSpecial makes this do nothing.
    if (script.createUpdater) QTimer::singleShot(120, &form, [&form] { form.ButtonSpecial->click(); });
    if (!script.boxShot.empty()) ShootFirstBox(form, QString::fromStdString(script.boxShot));
    // Stays in main's frame until exec() has returned, as the lambdas hold it by reference.
    IdleExit idle;
    if (script.exitWhenIdle) {
        // Started after the presses with their delay, it fires after them.
        QTimer::singleShot(120, &form, [&idle] { idle.PressesMade(); });
        QObject::connect(form.Timer1, &QTimer::timeout, &form, [&form, &idle] {
            if (idle.Due(form.Logic())) form.Quit();
        });
    }
    if (!script.screenshot.empty() && !script.shotWhen.empty()) {
        const std::string wanted = script.shotWhen;
        const QString path = QString::fromStdString(script.screenshot);
        QObject::connect(form.Timer1, &QTimer::timeout, &form, [&form, wanted, path] {
            if (form.Logic().StatusLine().find(wanted) == std::string::npos) return;
            form.grab().save(path, "PNG");
            form.Quit();
        });
    } else if (!script.screenshot.empty()) {
        // With ticks = 3 the first two timeouts return and the third takes the picture; 0 and 1
        // both take it at the first.
        QObject::connect(form.Timer1, &QTimer::timeout, &form,
                         [&form, ticks = 0, wanted = script.ticks,
                          path = QString::fromStdString(script.screenshot)]() mutable {
                             if (++ticks < wanted) return;
                             form.grab().save(path, "PNG");
                             form.Quit();
                         });
    }
    return app.exec();
}
