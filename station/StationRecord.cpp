// The station's safety nets: verify against the chosen file, and one row of
// the production record for every operation that ended.
#include "station/Station.h"

#include "operations/UnitDisplay.h"
#include "container/Kavex.h"
#include "container/RunValues.h"
#include "forward/LineSender.h"
#include "records/Records.h"
#include "platform/Sha256.h"

#include <filesystem>
#include <optional>

uint8_t ReadTestLevel();

void Station::Verify() {
    if (state.upload != UploadStep::None || state.download != RequestStep::None || state.verify != RequestStep::None)
        return;
    if (ReadTestLevel() == 0) return;
    ClearUploadFailure();
    const std::string file = FirmwareChoice();
    std::error_code ec;
    if (file.empty() || !std::filesystem::is_regular_file(platform::FilePath(file), ec)) {
        AskOperator("Choose the HEX file to compare the unit with", "Warning", boxOkWarning);
        return;
    }
    if (!LinkOpen()) Connect(false);
    if (!LinkOpen()) return;
    state.verify = RequestStep::Requested;
    Publish();
}

void Station::PostVerifyRequest() {
    const std::string file = FirmwareChoice();
    if (!RecordUsable()) {
        state.verify = RequestStep::None;
        return;
    }
    ch.SetRunContext(RequestContext());
    if (Posted(ch.PostVerify(file))) BeginRecord(RecordOperation::Verify, file);
    state.verify = RequestStep::Posted;
    requestTick = state.tickCount;
    ClearStatus(status::ClearConnection);
}

bool Station::RecordUsable() {
    if (!records) records = std::make_unique<RecordStore>(recordsPath.empty() ? DefaultRecordsPath() : recordsPath);
    records->UseLine(!lineUrl.empty());
    if (records->Open()) return true;
    const std::string text = "The production record can't be used:\n" + records->Error() + "\n" + records->Path();
    records.reset(); // tried anew next time: the operator may have put it right
    AskOperator(text, "Error", boxOkError);
    return false;
}

// The firmware as written to a unit: the file, or an updater's own entry.
std::string Station::FirmwareSha256(const std::string& file) const {
    if (runMode != modeUpdater && runMode != modeTester) return Sha256OfFile(file);
    CKavex& package = ProcessPackage();
    std::optional<std::vector<uint8_t>> text = package.Extract("", packageHexName);
    if (!text) text = package.Extract("\\KAVEX", packageHexName);
    return text ? Sha256OfBytes(text->data(), text->size()) : std::string();
}

void Station::BeginRecord(RecordOperation operation, const std::string& file) {
    pendingRecord = PendingRecord{};
    pendingRecord.open = true;
    pendingRecord.operation = operation;
    pendingRecord.file = file;
    pendingRecord.before = unit.Head;
    pendingRecord.seq = requestSeq;
    pendingRecord.start = std::chrono::steady_clock::now();
    if (operation == RecordOperation::Upload || operation == RecordOperation::Verify)
        pendingRecord.sha256 = FirmwareSha256(file);
    else if (operation == RecordOperation::WriteEe) pendingRecord.sha256 = Sha256OfFile(file);
}

OutcomeKind Station::FailureKind() const {
    // Dropped or abandoned requests left no result of their own.
    if (unit.ResultSeq != requestSeq || unit.Result == 0) return OutcomeKind::Failed;
    return OutcomeOfResult(opNone, unit);
}

void Station::WriteRecord(OutcomeKind outcome, const std::string& error) {
    if (!pendingRecord.open) return;
    PendingRecord p = std::move(pendingRecord);
    pendingRecord = PendingRecord{};
    OperationFacts f;
    f.port = "COM" + std::to_string(state.comPort);
    f.operation = p.operation;
    f.before = p.before;
    f.after = unit.Head;
    f.outcome = outcome;
    f.beganWriting = ch.BeganWriting(p.seq);
    f.sha256 = p.sha256;
    const bool readIntoFile = p.operation == RecordOperation::Download || p.operation == RecordOperation::ReadEe;
    if (outcome == OutcomeKind::Ok && readIntoFile) f.sha256 = Sha256OfFile(p.file);
    f.file = p.file;
    f.error = error;
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - p.start).count();
    const ProductionRecord r = RecordRow(f);
    if (records && records->Append(r)) {
        if (lineSender) lineSender->Wake();
        return;
    }
    const std::string why = records ? records->Error() : "the record database is not open";
    AskOperator("The production record could not be written:\n" + why + "\n\n" + r.operation + " " + r.file +
                    "\nserial " + r.serial + ", " + r.markBefore + " -> " + r.markAfter + ", " + r.result,
                "Error", boxOkError);
}
