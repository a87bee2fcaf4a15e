#pragma once
// veloxa-cli: the tool's operations from a shell, on the same channel, worker
// and operations as the window.

#include <string>
#include <vector>

struct CliOptions {
    std::vector<int> ports;
    std::vector<std::string> devices;
    std::vector<std::string> adapters; // USB adapter serial numbers
    std::vector<std::string> badPorts; // --port values that are neither a number nor a path
    bool yes = false;
    bool json = false;
    double timeoutSeconds = 30;
    bool loop = false;
    std::string logFile;
    std::string traceFile; // byte trace of every port, both directions, with times
    std::string command;
    std::vector<std::string> args;
    std::string exe;       // build-updater
    std::string backupDir; // upload: read the unit into a HEX file here first
    bool backupDirGiven = false;
    bool changedOnly = false;        // upload: write only the pages that differ
    std::string recordsPath;         // the production record; empty: the default
    std::string serialFilter, since; // history
    bool csv = false;                // history
    // The line record: each empty when not given (the settings file's then count).
    std::string lineUrl, lineTokenFile, lineCa, linePin;
};

// The process's exit code: ExitCodeOf the command's outcome.
int RunCli(const CliOptions& options);
