#pragma once
// What an operation on a unit came to, in one vocabulary for the window and
// the command line: both take the production record's words and rows from
// here, and the command line its exit codes.

#include "operations/HeadRecord.h"
#include "records/Records.h"

#include <string>

struct UnitState;

enum class OutcomeKind {
    Ok,
    Different,   // verify: the flash differs from the file
    Refused,     // by a check, or a question answered No
    FileError,   // a file that can't be read or written, or holds no firmware
    Failed,      // the unit or the line failed the operation
    NoUnit,      // no unit answered within the time-out
    Interrupted, // stopped by the operator
    Usage,       // the request itself was wrong
};

// The record's result column: "ok", "different", "refused", "error",
// "failed", "no unit", "interrupted".
const char* RecordWord(OutcomeKind outcome);
// The command line's exit code: 0, 1 (failed, different), 2 (usage, file),
// 3 (refused), 4 (no unit), 130 (interrupted).
int ExitCodeOf(OutcomeKind outcome);

// The text an operator reads when an operation ended well: the same in the
// window and on the command line. Empty for operations without one.
std::string SuccessText(int operation);
// Texts both front ends say in the same situation:
// a download asked of a unit that holds no stable firmware,
inline constexpr const char* kNoValidHexText = "There is no valid HEX in unit";
// an input file that is there but is no regular file (a folder, a device),
std::string NotARegularFileText(const std::string& name);
// a single byte the worker did not take (1 busy, 2 not connected); empty
// for any other result of ReadByteSync and WriteByteSync.
const char* ByteRefusalText(int result);
// A verify that found differences: the pages and the first address, in the
// window's words, on its status line and in either front end's record row.
std::string DifferenceText(const UnitState& published);
// A finished request as the worker published it: ok, a file's failure, or
// a failure of the unit or the line; a verify that found differences.
OutcomeKind OutcomeOfResult(int operation, const UnitState& published);

// What a finished operation leaves in the production record.
struct OperationFacts {
    std::string port;
    RecordOperation operation{};
    std::string file, sha256, error;
    HEAD_RECORD before; // the unit as identified before the operation
    HEAD_RECORD after;  // as it was last read
    OutcomeKind outcome = OutcomeKind::Failed;
    bool beganWriting = false; // an upload that had begun to write
    double seconds = 0;
};
ProductionRecord RecordRow(const OperationFacts& facts);
