/*
 * Adds an upload to the session's counts and builds its result line, ending in the hint for a
 * failure, or in page counts and backup for a pass.
 */
#include "station/Session.h"

#include "operations/Naming.h"

std::string Session::Count(const UploadResult& r) {
    ++(r.pass ? passed : failed);
    std::string line = std::string(r.pass ? "PASS" : "FAIL") + "  " + r.unit + "  at " + r.time +
                       "        This session: " + std::to_string(passed) + " passed, " + std::to_string(failed) +
                       " failed";
    if (!r.pass) return r.hint.empty() ? line : line + "   " + r.hint;
    // The default -1 means no page counts; 0 is a real count and is shown.
    if (r.pagesWritten >= 0)
        line += "   " + std::to_string(r.pagesWritten) + " pages written, " + std::to_string(r.pagesSkipped) +
                " unchanged";
    else if (r.changedOnly) line += "   every page written: a BASIC unit has no page checksums";
    if (!r.backupFile.empty()) line += "   backup " + LastPathElement(r.backupFile);
    return line;
}
