#pragma once
// What the command line needs of its console, one file per OS.

#include <atomic>
#include <string>
#include <vector>

// Ctrl-C, requests to end the program and a closed terminal raise `flag`
// instead of ending it.
void CatchInterrupts(std::atomic<bool>& flag);
// An output whose reader went away (`| head`) fails its writes and nothing
// more: a unit is never left half-written for want of a reader.
void SurviveClosedOutput();
bool InputIsTerminal();
bool OutputIsTerminal(bool standardError);
// The command line's arguments as UTF-8 text, whatever the console's code page.
std::vector<std::string> Utf8Arguments(int argc, char** argv);
// A line typed on the terminal; false at its end or once `stop` is raised
// (Ctrl-C must end a question nobody answers).
bool ReadAnswerLine(std::string& line, const std::atomic<bool>& stop);
