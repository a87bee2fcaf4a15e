/*
 * Event delivery passes through notify, which turns a thrown exception into a call of
 * ShowException and reports the event as unhandled. ShowException hands the text to the hook if
 * one is set, otherwise to a modal box.
 */
#include "views/qt/Application.h"

#include <QMessageBox>

#include <exception>

std::function<void(const std::string&)> VeloxaApplication::ExceptionBoxHook;

VeloxaApplication::VeloxaApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool VeloxaApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
        ShowException(e.what());
    } catch (...) {
        ShowException(""); // not a standard exception: shown with no text
    }
    return false;
}

void VeloxaApplication::ShowException(const std::string& text) {
    if (ExceptionBoxHook) {
        ExceptionBoxHook(text);
        return;
    }
    QMessageBox::critical(nullptr, applicationName(), QString::fromStdString(text));
}
