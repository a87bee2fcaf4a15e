#pragma once
// The command line's own checks of what it was given, made before any port
// is opened: a production script with an unset variable must get a usage
// error, not a guess.

#include "apps/cli/Cli.h"

#include <string>

// Decimal or 0x-prefixed hexadecimal, within [min, max]; nothing else.
bool ParseArgNumber(const std::string& text, long long min, long long max, long long& value);

// Why `name` cannot be read as a file, or empty when it can.
std::string InputFileProblem(const std::string& name);
// How a file is written: built beside and renamed into place, or opened
// itself (appended to, or emptied and written).
enum class OutputWay { Replaced, OpenedItself };
// Why a file cannot be written as `name`, or empty when it can. Tried, not
// guessed from permissions, and never by opening anything but a regular file.
std::string OutputFileProblem(const std::string& name, OutputWay way = OutputWay::Replaced);

// `name` with `extension` added when its last element has no dot: the file
// name alone decides, however the path was typed ("./dump", "fw.old/dump").
std::string FileWithDefaultExtension(const std::string& name, const char* extension);

// Why backups cannot be written into `folder`, or empty when they can.
std::string BackupFolderProblem(const std::string& folder);

// --trace and --log: what they name must be a regular file (or none yet)
// that can be written. The record says for itself what is wrong with it.
std::string OutputOptionProblem(const CliOptions& o);

// The first problem with the options and arguments, or empty.
std::string ArgumentProblem(const CliOptions& o);
