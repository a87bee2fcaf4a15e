#pragma once
// The station's count of this session's uploads and the result line each
// finished upload leaves for the operator.

#include <string>

struct UploadResult {
    bool pass = false;
    std::string unit;                         // "SN ...  mark ...", or how the upload found it
    std::string time;                         // "HH:MM:SS", local
    int pagesWritten = -1, pagesSkipped = -1; // a changed-only upload by checksums
    bool changedOnly = false;                 // asked for, whether or not the unit could
    std::string backupFile;                   // the backup taken first, if any
    std::string hint;                         // a failure: where the operator looks first
};

class Session {
public:
    // Counts the upload and gives its result line.
    std::string Count(const UploadResult& r);
    int Passed() const { return passed; }
    int Failed() const { return failed; }

private:
    int passed = 0, failed = 0;
};
