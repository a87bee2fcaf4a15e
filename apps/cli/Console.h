#pragma once
// What the command line needs of its console, one file per OS.

#include <atomic>
#include <string>
#include <vector>

// Ctrl-C and requests to end the program raise `flag` instead of ending it.
void CatchInterrupts(std::atomic<bool>& flag);
bool InputIsTerminal();
bool OutputIsTerminal(bool standardError);
// The command line's arguments as UTF-8 text, whatever the console's code page.
std::vector<std::string> Utf8Arguments(int argc, char** argv);
// A line typed on the terminal; false at its end or once `stop` is raised
// (Ctrl-C must end a question nobody answers).
bool ReadAnswerLine(std::string& line, const std::atomic<bool>& stop);
