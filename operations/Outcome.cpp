/*
 * Turns the end state of an operation into what the user, a calling script and the production
 * record get to see. OutcomeOfResult reduces the unit state to one OutcomeKind; RecordWord and
 * ExitCodeOf translate that kind, and RecordRow combines it with the unit as read before and
 * after.
 */
#include "operations/Outcome.h"

#include "operations/TKZchan.h"
#include "operations/UnitDisplay.h"

#include <cstdio>

std::string SuccessText(int operation) {
    switch (operation) {
    case opUpload: return "HEX succesfully uploaded";
    case opDownload: return "HEX succesfully stored";
    case opReadEe: return "EE data (BIN) succesfully stored";
    case opWriteEe: return "EE data (BIN) succesfully uploaded";
    default: return {};
    }
}

std::string NotARegularFileText(const std::string& name) { return name + " is not a regular file"; }

const char* ByteRefusalText(int result) { return result == 1 ? "bussy" : result == 2 ? "ncon" : ""; }

// The address is padded to six hex digits: 0x1F00 prints as 0x001f00.
std::string DifferenceText(const UnitState& u) {
    char text[128];
    std::snprintf(text, sizeof text, "Flash differs from the HEX file: %d of %d pages, the first at 0x%06x",
                  u.DifferingPages, u.PagesCompared, static_cast<unsigned>(u.FirstDifference));
    return text;
}

// A nonzero Result wins over page differences, and differences count for a verify only. A verify
// with Result 0 and 3 differing pages is Different.
OutcomeKind OutcomeOfResult(int operation, const UnitState& u) {
    if (u.Result != 0) return u.FileError ? OutcomeKind::FileError : OutcomeKind::Failed;
    if (operation == opVerify && u.DifferingPages > 0) return OutcomeKind::Different;
    return OutcomeKind::Ok;
}

const char* RecordWord(OutcomeKind o) {
    switch (o) {
    case OutcomeKind::Ok: return "ok";
    case OutcomeKind::Different: return "different";
    case OutcomeKind::Refused: return "refused";
    case OutcomeKind::FileError:
    case OutcomeKind::Usage: return "error";
    case OutcomeKind::NoUnit: return "no unit";
    case OutcomeKind::Interrupted: return "interrupted";
    case OutcomeKind::Failed: break;
    }
    return "failed";
}

// Different and Failed share exit code 1, so only the record word tells them apart. 130 follows
// the shell convention of 128 plus signal number 2, SIGINT.
int ExitCodeOf(OutcomeKind o) {
    switch (o) {
    case OutcomeKind::Ok: return 0;
    case OutcomeKind::FileError:
    case OutcomeKind::Usage: return 2;
    case OutcomeKind::Refused: return 3;
    case OutcomeKind::NoUnit: return 4;
    case OutcomeKind::Interrupted: return 130;
    case OutcomeKind::Different:
    case OutcomeKind::Failed: break;
    }
    return 1;
}

ProductionRecord RecordRow(const OperationFacts& f) {
    ProductionRecord r;
    r.port = f.port;
    r.operation = StoredName(f.operation);
    // Without a valid descriptor the key field holds no real key, so -1 is recorded instead.
    r.hwKey = f.before.TableStatus == 0 ? f.before.HwKey() : -1;
    if (f.before.TableStatus == 0) r.processor = f.before.CpuName;
    r.markBefore = MarkOfUnit(f.before);
    // A first upload stamps the serial number: the unit as it now is.
    r.serial = f.after.TableStatus == 0 && f.after.InfoStatus == 0 ? SerialOfUnit(f.after) : SerialOfUnit(f.before);
    // The later reading is used for the mark only on success; otherwise the earlier mark stands,
    // unless the next step replaces it with "unfinished".
    const bool ok = f.outcome == OutcomeKind::Ok;
    r.markAfter = ok ? MarkOfUnit(f.after) : MarkOfUnit(f.before);
    // An upload that failed after writing began left the unit in its bootloader.
    if (f.operation == RecordOperation::Upload && !ok && f.beganWriting) r.markAfter = "unfinished";
    r.sha256 = f.sha256;
    r.file = f.file;
    r.result = RecordWord(f.outcome);
    r.error = f.error;
    r.seconds = f.seconds;
    return r;
}
