#include "apps/cli/Console.h"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <unistd.h>

namespace {
std::atomic<bool>* interruptFlag = nullptr;
void OnSignal(int) { interruptFlag->store(true); }
} // namespace

void CatchInterrupts(std::atomic<bool>& flag) {
    interruptFlag = &flag;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    // A hang-up stays ignored where the caller asked for it (nohup).
    struct sigaction hangup {};
    if (::sigaction(SIGHUP, nullptr, &hangup) == 0 && hangup.sa_handler != SIG_IGN) ::sigaction(SIGHUP, &sa, nullptr);
}

void SurviveClosedOutput() { ::signal(SIGPIPE, SIG_IGN); }

bool InputIsTerminal() { return ::isatty(STDIN_FILENO) != 0; }

bool OutputIsTerminal(bool standardError) { return ::isatty(standardError ? STDERR_FILENO : STDOUT_FILENO) != 0; }

std::vector<std::string> Utf8Arguments(int argc, char** argv) { return {argv, argv + argc}; }

bool ReadAnswerLine(std::string& line, const std::atomic<bool>& stop) {
    // The signal may land on another thread and leave read() waiting.
    line.clear();
    for (;;) {
        if (stop.load()) return false;
        pollfd p{STDIN_FILENO, POLLIN, 0};
        const int n = ::poll(&p, 1, 100);
        if (n == 0 || (n < 0 && errno == EINTR)) continue;
        char c;
        if (n < 0 || ::read(STDIN_FILENO, &c, 1) != 1) return false;
        if (c == '\n') return true;
        line += c;
    }
}
