#pragma once
// The run modes of the program, and the one process-wide value it keeps:
// the package appended to its own executable. Everything else a request
// runs under travels with it.

class CKavex;

enum RunModeKind : int { modeNormal = 0, modeUpdater = 1, modeTester = 2 };

// The package appended to the running executable; filled once at start-up.
CKavex& ProcessPackage();
