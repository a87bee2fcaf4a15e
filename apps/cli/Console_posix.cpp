#include "apps/cli/Console.h"

#include <csignal>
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
}

bool InputIsTerminal() { return ::isatty(STDIN_FILENO) != 0; }

bool OutputIsTerminal(bool standardError) { return ::isatty(standardError ? STDERR_FILENO : STDOUT_FILENO) != 0; }

std::vector<std::string> Utf8Arguments(int argc, char** argv) { return {argv, argv + argc}; }
