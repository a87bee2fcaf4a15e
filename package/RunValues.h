#pragma once
// The few process-wide values of the program, kept in one place.
// Start-up decides them once; everything else only reads them.

#include <atomic>
#include <string>

class CKavex;

enum RunModeKind : int { modeNormal = 0, modeUpdater = 1, modeTester = 2 };

// Normal until start-up has decided otherwise.
extern int RunMode;
// Name of the firmware entry in the package of the running executable.
extern std::string PackageHexName;
// 7-character version mark of the running build ("yymmddL"), empty when unknown.
extern std::string BuildMark;
// Upload without verification (developer marker file present).
extern bool SkipVerify;

// The package appended to the running executable; filled once at start-up.
CKavex& ProcessPackage();
