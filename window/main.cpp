// veloxa: the operator window.
//
// Besides the operator's "/EXEDIR folder" it takes a few options for scripts:
//   --print-mode          print the run mode and caption after start-up, exit
//   --connect             connect after the first ticks, as a press of Connect
//   --screenshot PATH     save the window as PNG after --ticks N timer ticks
//                         (default 60), then exit
#include "window/Main.h"
#include "package/RunValues.h"
#include "window/Application.h"

#include <QPixmap>
#include <QStyleFactory>
#include <QTimer>

#include <cstdio>
#include <string>

namespace {

struct ScriptOptions {
    bool printMode = false;
    bool connect = false;
    QString screenshot;
    int ticks = 60;
};

ScriptOptions ReadScriptOptions(const QStringList& args) {
    ScriptOptions o;
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QStringLiteral("--print-mode"))
            o.printMode = true;
        else if (args[i] == QStringLiteral("--connect"))
            o.connect = true;
        else if (args[i] == QStringLiteral("--screenshot") && i + 1 < args.size())
            o.screenshot = args[++i];
        else if (args[i] == QStringLiteral("--ticks") && i + 1 < args.size())
            o.ticks = args[++i].toInt();
    }
    return o;
}

} // namespace

int main(int argc, char** argv) {
    VeloxaApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Veloxa"));
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) QApplication::setStyle(fusion);
    const ScriptOptions script = ReadScriptOptions(QApplication::arguments());

    TForm1::Options options;
    options.runTimer = !script.printMode;
    options.useDesktop = !script.printMode;
    TForm1 form(options);
    if (const std::optional<int> exitCode = form.CreateForm()) return *exitCode;

    if (script.printMode) {
        std::printf("mode=%d\ncaption=%s\n", RunMode, form.windowTitle().toStdString().c_str());
        return 0;
    }
    form.show();
    // After the first ticks, as an operator's press would come.
    if (script.connect)
        QTimer::singleShot(120, &form, [&form] {
            if (!form.LinkOpen()) form.Connect(nullptr);
        });
    if (!script.screenshot.isEmpty()) {
        int ticks = 0;
        QObject::connect(form.Timer1, &QTimer::timeout, &form, [&] {
            if (++ticks < script.ticks) return;
            form.grab().save(script.screenshot, "PNG");
            form.close();
        });
    }
    return app.exec();
}
