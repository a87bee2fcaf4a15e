#include "apps/cli/Console.h"

#include "platform/Platform.h"

#include <windows.h>

#include <shellapi.h>

#include <iostream>

namespace {
std::atomic<bool>* interruptFlag = nullptr;

BOOL WINAPI OnConsoleEvent(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
    interruptFlag->store(true);
    // A closed console ends the process as soon as this returns: it waits
    // instead, while the main thread stops the worker, puts the port back,
    // writes the row and exits with 130 (Windows allows a few seconds).
    if (event == CTRL_CLOSE_EVENT) ::Sleep(INFINITE);
    // Handled: the worker is stopped and the port put back before the end.
    return TRUE;
}
} // namespace

void CatchInterrupts(std::atomic<bool>& flag) {
    interruptFlag = &flag;
    ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
    // Texts are UTF-8 throughout.
    ::SetConsoleOutputCP(CP_UTF8);
    // The progress line redraws itself with escape sequences.
    for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        const HANDLE h = ::GetStdHandle(which);
        DWORD mode = 0;
        if (::GetConsoleMode(h, &mode)) ::SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    }
}

// Windows sends no signal: a write to a pipe whose reader left just fails.
void SurviveClosedOutput() {}

namespace {
// _isatty() also says yes for NUL and other character devices; only a
// console has a console mode.
bool IsConsole(DWORD which) {
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(which), &mode) != 0;
}
} // namespace

bool InputIsTerminal() { return IsConsole(STD_INPUT_HANDLE); }

bool OutputIsTerminal(bool standardError) { return IsConsole(standardError ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE); }

std::vector<std::string> Utf8Arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (!wide) return {argv, argv + argc};
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i) args.push_back(platform::Utf8Name(std::filesystem::path(wide[i])));
    ::LocalFree(wide);
    return args;
}

// Ctrl-C ends a console read at once: the line is cut and the flag raised.
bool ReadAnswerLine(std::string& line, const std::atomic<bool>& stop) {
    return static_cast<bool>(std::getline(std::cin, line)) && !stop.load();
}
