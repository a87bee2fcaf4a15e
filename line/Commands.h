#pragma once
// The administrative subcommands of veloxa-line.

#include <string>

namespace line {

enum ExitCode { exitOk = 0, exitFailed = 1, exitUsage = 2, exitRefused = 3, exitNoDatabase = 4 };

struct HistoryFilter {
    std::string serial, since, station;
    bool json = false, csv = false;
};

int MigrateCommand(const std::string& db);
int StationAdd(const std::string& db, const std::string& name);
int StationList(const std::string& db, bool json);
int StationRevoke(const std::string& db, const std::string& name);
int ConflictsCommand(const std::string& db, bool json);
int HistoryCommand(const std::string& db, const HistoryFilter& filter);
// Supervisors of the page; the password is the first line of standard input.
int UserAdd(const std::string& db, const std::string& name);
int UserRemove(const std::string& db, const std::string& name);
int UserList(const std::string& db, bool json);

// A fresh token: 32 random bytes as 64 lower-case hex digits.
std::string NewToken();

} // namespace line
