#pragma once
// The application object of the window program: an exception that escapes an
// event handler is shown to the operator in an error box, not a silent abort.

#include <QApplication>

#include <functional>
#include <string>

class VeloxaApplication : public QApplication {
public:
    VeloxaApplication(int& argc, char** argv);

    bool notify(QObject* receiver, QEvent* event) override;

    // Shows the text instead of the box (scripts and tests).
    static std::function<void(const std::string& text)> ExceptionBoxHook;
    static void ShowException(const std::string& text);
};
