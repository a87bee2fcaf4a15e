#include "apps/cli/Cli.h"

#include "apps/cli/Arguments.h"

#include "apps/cli/Console.h"
#include "apps/cli/Json.h"
#include "forward/LineBatch.h"
#include "forward/LineConfig.h"
#include "forward/LineSender.h"
#include "operations/Commands.h"
#include "operations/HeadRecord.h"
#include "operations/Naming.h"
#include "operations/Outcome.h"
#include "operations/SerialNumbers.h"
#include "operations/UnitDisplay.h"
#include "operations/TKZchan.h"
#include "operations/UploadChecks.h"
#include "container/RunValues.h"
#include "platform/Platform.h"
#include "platform/SerialPort.h"
#include "platform/Sha256.h"
#include "records/Records.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

namespace {

std::atomic<bool> interrupted{false};
std::mutex outputLock;

// In 64 bits: a 32-bit long overflows for the endless wait of --loop.
std::chrono::milliseconds Milliseconds(double seconds) {
    return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
}

// Human text goes to stdout, or to stderr when stdout carries the JSON result.
struct Ui {
    bool json = false;
    bool yes = false;
    bool terminal = false;
    FILE* out() const { return json ? stderr : stdout; }
};

void Say(const Ui& ui, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void Say(const Ui& ui, const char* fmt, ...) {
    std::lock_guard<std::mutex> g(outputLock);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(ui.out(), fmt, ap);
    va_end(ap);
    std::fflush(ui.out());
}

// A question of the checks: Yes with --yes, asked on a terminal, else No.
// `waited` is set when a person was asked (and the unit may since have changed).
bool Ask(const Ui& ui, const std::string& label, const std::string& text, bool& waited) {
    std::lock_guard<std::mutex> g(outputLock);
    std::string oneLine = text;
    for (auto& c : oneLine)
        if (c == '\n') c = ' ';
    if (ui.yes) {
        std::fprintf(ui.out(), "%s: Warning: %s -> Yes (--yes)\n", label.c_str(), oneLine.c_str());
        return true;
    }
    if (!InputIsTerminal()) {
        std::fprintf(ui.out(), "%s: Warning: %s -> No (no terminal to ask)\n", label.c_str(), oneLine.c_str());
        return false;
    }
    std::fprintf(ui.out(), "%s: Warning: %s [y/N] ", label.c_str(), oneLine.c_str());
    std::fflush(ui.out());
    waited = true;
    std::string answer;
    if (!ReadAnswerLine(answer, interrupted)) {
        std::fputc('\n', ui.out());
        return false;
    }
    return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
}

// A byte trace shared by all ports of one run: one line per event, with the
// time since the start and the port's label.
class TraceFile {
public:
    bool Open(const std::string& path) {
        file = platform::OpenOutputFile(platform::FilePath(path), false);
        start = std::chrono::steady_clock::now();
        return file != nullptr;
    }
    ~TraceFile() {
        if (file) std::fclose(file);
    }
    LinkTrace For(const std::string& label) {
        if (!file) return {};
        return [this, label](char kind, const uint8_t* bytes, size_t count) {
            const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            std::lock_guard<std::mutex> g(lock);
            std::fprintf(file, "%11.6f %s %c", t, label.c_str(), kind);
            for (size_t i = 0; i < count; ++i) std::fprintf(file, " %02x", bytes[i]);
            std::fputc('\n', file);
        };
    }

private:
    FILE* file = nullptr;
    std::mutex lock;
    std::chrono::steady_clock::time_point start;
};

TraceFile trace;

class UnitSession {
public:
    UnitSession(std::string label, std::string device) : label(std::move(label)), device(std::move(device)) {
        ch.SetTrace(trace.For(this->label));
        // The command line runs as the normal tool; the developer marker's
        // test level is read here, not by the worker.
        RunContext context;
        context.TestLevel = ReadTestLevel();
        ch.SetRunContext(context);
    }

    std::string label, device;
    CTKZchan ch;
    // What the worker published when the last request ended.
    UnitState state;
    std::string lastStatus;
    int lastTenth = -1;
    double connectSeconds = -1;
    // How long the unit may be off the line while a request waits for it.
    double timeoutSeconds = 30;
    // What went wrong before any request's outcome (the port, the wait).
    std::string error;

    // Opens the port and waits for the unit's handshake.
    OutcomeKind Open(const Ui& ui, double timeoutSeconds) {
        this->timeoutSeconds = timeoutSeconds;
        const auto t0 = std::chrono::steady_clock::now();
        if (ch.OpenDevice(device) != 0) {
            state = ch.Published();
            error = state.ErrorDetail.empty() ? state.ErrorText : state.ErrorText + " (" + state.ErrorDetail + ")";
            Say(ui, "%s: %s\n", label.c_str(), state.ErrorText.c_str());
            if (!state.ErrorDetail.empty()) Say(ui, "%s: %s\n", label.c_str(), state.ErrorDetail.c_str());
            return OutcomeKind::Usage;
        }
        if (ch.StartWorker() != 0) {
            error = "the worker thread could not be started";
            Say(ui, "%s: %s\n", label.c_str(), error.c_str());
            ch.ClosePort();
            return OutcomeKind::Failed;
        }
        const OutcomeKind code = WaitConnected(ui, timeoutSeconds);
        if (code == OutcomeKind::Ok)
            connectSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return code;
    }

    OutcomeKind WaitConnected(const Ui& ui, double timeoutSeconds) {
        Say(ui, "%s: Waiting for connection...\n", label.c_str());
        const auto until = std::chrono::steady_clock::now() + Milliseconds(timeoutSeconds);
        while (!ch.Connected.load()) {
            if (interrupted.load()) return OutcomeKind::Interrupted;
            if (PortGone(ui)) return OutcomeKind::Failed;
            if (std::chrono::steady_clock::now() >= until) {
                NoUnit(ui, timeoutSeconds);
                return OutcomeKind::NoUnit;
            }
            platform::SleepMs(20);
        }
        return OutcomeKind::Ok;
    }

    // The port failed for good (adapter unplugged, device gone): said once.
    bool PortGone(const Ui& ui) {
        if (!ch.PortLost.load()) return false;
        error = "the port " + device + " is gone (" + ch.PortError() + ")";
        Say(ui, "%s: %s\n", label.c_str(), error.c_str());
        return true;
    }

    void NoUnit(const Ui& ui, double seconds) {
        char text[64];
        std::snprintf(text, sizeof text, "no unit answered within %g s", seconds);
        error = text;
        Say(ui, "%s: %s\n", label.c_str(), text);
    }

    // Polls the request like the window's timer: progress, status, outcome.
    // Returns the operation's Result, -2 when interrupted, or -4 when the
    // unit stayed off the line longer than the time-out (the request is then
    // given up).
    int Wait(const Ui& ui) {
        const uint32_t seq = ch.PostedSeq();
        // What the worker said before this request is not news.
        lastStatus = ch.StatusText();
        lastTenth = 0;
        const auto limit = Milliseconds(timeoutSeconds);
        auto seen = std::chrono::steady_clock::now();
        while (ch.Busy.load() == seq) {
            if (interrupted.load()) return -2;
            const auto now = std::chrono::steady_clock::now();
            if (ch.Connected.load()) seen = now;
            else if (now - seen > limit && ch.Abandon(seq)) {
                if (ui.terminal) Say(ui, "\r\x1b[K");
                NoUnit(ui, timeoutSeconds);
                return -4;
            }
            int total = 0, phase = 0;
            ch.ProgressQuery(total, phase);
            ShowProgress(ui, total, phase, ch.StatusText());
            ch.WaitForEnd(seq, 50);
        }
        if (ui.terminal) {
            std::lock_guard<std::mutex> g(outputLock);
            std::fprintf(ui.out(), "\r\x1b[K");
        }
        state = ch.Published();
        return state.ResultSeq == seq ? state.Result : -1;
    }

    void ShowProgress(const Ui& ui, int total, int phase, const std::string& s) {
        if (ui.terminal) {
            const int width = 30, filled = total * width / 1000;
            std::lock_guard<std::mutex> g(outputLock);
            std::fprintf(ui.out(), "\r\x1b[K%s [%s%s] %5.1f%% | phase %5.1f%% | %s", label.c_str(),
                         std::string(filled, '#').c_str(), std::string(width - filled, ' ').c_str(), total / 10.0,
                         phase / 10.0, s.c_str());
            std::fflush(ui.out());
            return;
        }
        const int tenth = total / 100;
        if (s != lastStatus || tenth != lastTenth) {
            Say(ui, "%s: %s (%d.%d%%)\n", label.c_str(), s.c_str(), total / 10, total % 10);
            lastStatus = s;
            lastTenth = tenth;
        }
    }

    // Posts a request and waits for it. A request the worker dropped because
    // the unit stopped answering (a missed link probe) is posted once more
    // after the unit is back; every operation starts again from its beginning.
    int Request(const Ui& ui, const std::function<int()>& post) {
        for (int attempt = 0;; ++attempt) {
            if (post() != 0) return -3;
            const int r = Wait(ui);
            if (r != -1 || attempt > 0 || interrupted.load() || PortGone(ui)) return r;
            Say(ui, "%s: the unit stopped answering; waiting for it to post the request again\n", label.c_str());
            if (const OutcomeKind c = WaitConnected(ui, timeoutSeconds); c != OutcomeKind::Ok)
                return c == OutcomeKind::NoUnit ? -4 : r;
        }
    }

    const char* FailureText() const {
        return !state.ErrorText.empty() ? state.ErrorText.c_str()
               : state.Result == -1     ? "the unit stopped answering; the request was dropped"
                                        : "operation failed";
    }

    void Failure(const Ui& ui) {
        Say(ui, "%s: %s\n", label.c_str(), FailureText());
        if (!state.ErrorDetail.empty()) Say(ui, "%s: %s\n", label.c_str(), state.ErrorDetail.c_str());
    }

    OutcomeKind Identify(const Ui& ui) {
        const int r = Request(ui, [this] { return ch.PostReadHead(); });
        if (r == -3) return OutcomeKind::Failed;
        if (r == -2) return OutcomeKind::Interrupted;
        if (r == -4) return OutcomeKind::NoUnit;
        if (r != 0) {
            Failure(ui);
            return OutcomeKind::Failed;
        }
        return OutcomeKind::Ok;
    }

    const HEAD_RECORD& Head() const { return state.Head; }

    void Close() { ch.ClosePort(); }
};

std::string UnitSerial(const HEAD_RECORD& h) { return SerialOfUnit(h); }
std::string UnitMark(const HEAD_RECORD& h) { return MarkOfUnit(h); }

void PrintGroups(const Ui& ui, const UnitSession& u) {
    const UnitDisplay d = DescribeUnit(u.Head());
    std::lock_guard<std::mutex> g(outputLock);
    FILE* o = ui.out();
    std::fprintf(o, "%s:\n  Hardware\n", u.label.c_str());
    std::fprintf(o, "    Processor:   %s\n", d.processor.c_str());
    std::fprintf(o, "    Customer:    %s\n", d.customer.c_str());
    std::fprintf(o, "    HW key:      %s\n", d.hwKey.c_str());
    std::fprintf(o, "    BL length:   %s\n", d.blLength.c_str());
    std::fprintf(o, "    BL version:  %s\n", d.blVersion.c_str());
    std::fprintf(o, "  Firmware %s\n", d.infoState.c_str());
    if (d.infoShown) {
        std::fprintf(o, "    Boot:        %s\n", d.boot.c_str());
        std::fprintf(o, "    Serial:      %s\n", d.serial.c_str());
        std::fprintf(o, "    Last prog.:  %s\n", d.lastProg.c_str());
        std::fprintf(o, "    Version:     %s\n", d.versionMark.c_str());
    }
    std::fflush(o);
}

std::string UnitJson(const UnitSession& u) {
    const HEAD_RECORD& c = u.Head();
    const UnitDisplay d = DescribeUnit(c);
    JsonObject j;
    j.Add("unit", u.label).Add("device", u.device);
    if (c.TableStatus == 0) {
        j.Add("family", c.Family).Add("hwKey", c.HwKey()).Add("hwName", c.HwName).Add("cpuName", c.CpuName);
        j.Add("pageSize", c.PageSize).Add("commandSet", c.CommandSet).Add("locked", c.Locked != 0);
        j.Add("fuseErrors", static_cast<int>(c.FuseErrors));
        j.Add("processor", d.processor).Add("customer", d.customer).Add("hwKeyText", d.hwKey);
        j.Add("blLength", d.blLength).Add("blVersion", d.blVersion);
    }
    j.Add("tableStatus", c.TableStatus).Add("infoStatus", c.InfoStatus).Add("infoState", d.infoState);
    if (d.infoShown) {
        j.Add("runMark", static_cast<int>(c.Info.bytes[info::RunMark]));
        j.Add("boot", d.boot).Add("serial", d.serial).Add("lastProg", d.lastProg).Add("versionMark", d.versionMark);
    }
    return j.Str();
}

struct UnitOutcome {
    std::string label;
    OutcomeKind outcome = OutcomeKind::Failed;
    std::string error, detail;
    double seconds = 0;
    double connectSeconds = -1; // from the start to the unit's handshake; -1: never connected
    std::string serial = "none", mark = "none";
    int hwKey = -1;
    std::string unitJson;
    // For the production record: the unit as identified before and as last read.
    RecordOperation operation{};
    std::string file, sha256;
    HEAD_RECORD before, after;
    bool beganWriting = false;
    std::string backupFile;
    int pagesWritten = -1, pagesSkipped = -1; // a changed-only upload
};

// How an upload goes about it.
struct UploadWay {
    std::string backupDir; // read the unit into a HEX file here first
    bool changedOnly = false;
};

// The unit as identified: what the record says of it before the operation.
void TakeUnitBefore(UnitOutcome& out, const HEAD_RECORD& h) {
    out.before = h;
    out.serial = UnitSerial(h);
    out.hwKey = h.TableStatus == 0 ? h.HwKey() : -1;
}

void Interrupted(const Ui& ui, UnitSession& u, bool upload) {
    const bool wrote = u.ch.BeganWriting(u.ch.PostedSeq());
    Say(ui, "\n%s: interrupted, stopping the worker...\n", u.label.c_str());
    u.ch.StopWorker();
    if (upload && !wrote)
        Say(ui, "%s: the upload stopped before anything was written; the unit is as it was\n", u.label.c_str());
    else if (upload)
        Say(ui,
            "%s: the upload did not finish; the unit stays in its bootloader (run mark cleared) and can be "
            "programmed again\n",
            u.label.c_str());
}

// The outcome of a request as Request() gave it; a failure the
// worker reported is said, and put into `json` when there is one.
OutcomeKind RequestOutcome(const Ui& ui, UnitSession& u, int r, bool upload, JsonObject* json = nullptr) {
    switch (r) {
    case 0: return OutcomeKind::Ok;
    case -3: return OutcomeKind::Failed;
    case -4: return OutcomeKind::NoUnit;
    case -2: Interrupted(ui, u, upload); return OutcomeKind::Interrupted;
    default: break;
    }
    u.Failure(ui);
    if (json) json->Add("error", u.FailureText()).Add("detail", u.state.ErrorDetail);
    // A file that cannot be read or written is a file error in every command.
    return u.state.FileError ? OutcomeKind::FileError : OutcomeKind::Failed;
}

// The checks of an upload, on the unit as it is now. While a person answers
// a question the unit may be swapped or power-cycled: an answer holds only
// for the unit it was given for, so the head is read again before writing
// and the checks start over when it differs.
OutcomeKind CheckUpload(const Ui& ui, UnitSession& u, const std::string& file, UnitOutcome& out) {
    for (;;) {
        HEAD_RECORD unit = u.Head(); // the checks write their lookup into a copy of their own
        // Read once before the unit is written: records over the same bytes
        // with other data are a broken build.
        const HexOverlap overlap = FirmwareOverlap(unit, u.state.ImageSize, file, RunContext{});
        const UploadCheckPlan plan = PlanUploadChecks(unit, file, modeNormal, overlap);
        bool waited = false;
        const bool go = WalkUploadChecks(
            plan, [&](const std::string& q) { return Ask(ui, u.label, q, waited); },
            [&](const std::string& r) {
                std::string oneLine = r;
                for (auto& c : oneLine)
                    if (c == '\n') c = ' ';
                Say(ui, "%s: Warning: %s\n", u.label.c_str(), oneLine.c_str());
                out.error = oneLine;
            });
        if (!go) return OutcomeKind::Refused;
        if (!waited) return OutcomeKind::Ok;
        const HEAD_RECORD checked = u.Head();
        if (!u.ch.Connected.load())
            if (OutcomeKind c = u.WaitConnected(ui, u.timeoutSeconds); c != OutcomeKind::Ok) return c;
        if (OutcomeKind c = u.Identify(ui); c != OutcomeKind::Ok) return c;
        if (SameUnitForChecks(checked, u.Head())) return OutcomeKind::Ok;
        Say(ui,
            "%s: the unit on the line is not the one the answer was given for (serial %s, now %s); checking "
            "it anew\n",
            u.label.c_str(), UnitSerial(checked).c_str(), UnitSerial(u.Head()).c_str());
    }
}

// The whole road of one upload on an identified unit.
OutcomeKind UploadOnIdentified(const Ui& ui, UnitSession& u, const std::string& file, UnitOutcome& out,
                               const UploadWay& way) {
    if (OutcomeKind c = CheckUpload(ui, u, file, out); c != OutcomeKind::Ok) return c;
    if (way.changedOnly && u.Head().CommandSet == 0)
        Say(ui, "%s: the unit's BASIC command set has no page checksums: every page is written\n", u.label.c_str());
    const int r = u.Request(ui, [&] { return u.ch.PostUpload(file, way.backupDir, way.changedOnly); });
    if (const OutcomeKind c = RequestOutcome(ui, u, r, true); c != OutcomeKind::Ok) return c;
    // What is shown is the record the worker published as the upload ended:
    // the info block it wrote and read back. A unit that drops off the line
    // right after its success must not lose it.
    if (!u.state.BackupFile.empty()) Say(ui, "%s: backup written: %s\n", u.label.c_str(), u.state.BackupFile.c_str());
    if (u.state.PagesWritten >= 0)
        Say(ui, "%s: %d pages written, %d unchanged pages skipped\n", u.label.c_str(), u.state.PagesWritten,
            u.state.PagesSkipped);
    Say(ui, "%s: %s\n", u.label.c_str(), SuccessText(opUpload).c_str());
    return OutcomeKind::Ok;
}

UnitOutcome UploadUnit(const Ui& ui, UnitSession& u, const std::string& file, double timeout, bool alreadyOpen,
                       const UploadWay& way) {
    UnitOutcome out;
    out.label = u.label;
    out.operation = RecordOperation::Upload;
    out.file = file;
    out.sha256 = Sha256OfFile(file);
    const auto t0 = std::chrono::steady_clock::now();
    u.state = UnitState{};
    u.error.clear(); // a --loop session's last unit's error is not this one's
    u.connectSeconds = -1;
    u.timeoutSeconds = timeout;
    OutcomeKind code = OutcomeKind::Ok;
    if (alreadyOpen) {
        code = u.WaitConnected(ui, timeout);
        if (code == OutcomeKind::Ok)
            u.connectSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    } else {
        code = u.Open(ui, timeout);
    }
    if (code == OutcomeKind::Ok) code = u.Identify(ui);
    if (code == OutcomeKind::Ok) TakeUnitBefore(out, u.Head());
    if (code == OutcomeKind::Ok) code = UploadOnIdentified(ui, u, file, out, way);
    out.outcome = code;
    out.backupFile = u.state.BackupFile;
    out.pagesWritten = u.state.PagesWritten;
    out.pagesSkipped = u.state.PagesSkipped;
    // Every failure of the worker names its step and cause.
    if (code != OutcomeKind::Ok && code != OutcomeKind::Refused && out.error.empty() && u.state.ResultSeq != 0) {
        out.error = u.FailureText();
        out.detail = u.state.ErrorDetail;
    }
    if (code != OutcomeKind::Ok && out.error.empty()) out.error = u.error;
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    out.connectSeconds = u.connectSeconds;
    out.serial = UnitSerial(u.Head());
    out.after = u.Head();
    out.mark = UnitMark(u.Head());
    // A failed upload that began to write left the unit in its bootloader:
    // the head read before it no longer says what the unit holds.
    out.beganWriting = u.ch.BeganWriting(u.ch.PostedSeq());
    if (code != OutcomeKind::Ok && out.beganWriting) out.mark = "unfinished";
    out.hwKey = u.Head().TableStatus == 0 ? u.Head().HwKey() : -1;
    out.unitJson = UnitJson(u);
    return out;
}

// Lines that could not be added to the --log file; said at the end.
std::atomic<int> lostLogLines{0};

// The production record of this run; null for commands that touch no unit.
std::unique_ptr<RecordStore> records;
std::atomic<int> lostRecords{0};
// Forwards the record to the line server; null without a line.
std::unique_ptr<LineSender> lineSender;

void RecordOutcome(const Ui& ui, const UnitOutcome& o, double seconds) {
    if (!records) return;
    OperationFacts f;
    f.port = o.label;
    f.operation = o.operation;
    f.before = o.before;
    f.after = o.after;
    f.outcome = o.outcome;
    f.beganWriting = o.beganWriting;
    f.sha256 = o.sha256;
    f.file = o.file;
    f.error = o.error.empty() || o.detail.empty() ? o.error : o.error + " (" + o.detail + ")";
    f.seconds = seconds;
    const ProductionRecord r = RecordRow(f);
    if (records->Append(r)) {
        if (lineSender) lineSender->Wake();
        return;
    }
    ++lostRecords;
    // Said with everything it holds, so that the row can be entered by hand.
    Say(ui, "%s: Warning: the production record could not be written (%s): %s %s serial %s %s -> %s %s %s\n",
        o.label.c_str(), records->Error().c_str(), r.operation.c_str(), r.file.c_str(), r.serial.c_str(),
        r.markBefore.c_str(), r.markAfter.c_str(), r.result.c_str(), r.sha256.c_str());
}

void AppendLog(const std::string& path, const UnitOutcome& o) {
    if (path.empty()) return;
    static std::mutex logLock; // one whole line at a time from parallel ports
    std::lock_guard<std::mutex> g(logLock);
    const auto t = platform::LocalCalendar(platform::NowSeconds());
    char when[32];
    std::snprintf(when, sizeof when, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    char key[16];
    std::snprintf(key, sizeof key, o.hwKey >= 0 ? "0x%04x" : "-", o.hwKey);
    // Checked before the ports opened; opened without waiting, should a FIFO
    // have been put there since.
    std::FILE* log = platform::OpenOutputFile(platform::FilePath(path), true);
    const bool written = log && std::fprintf(log, "%s\t%s\t%s\t%s\t%s\t%s\n", when, o.label.c_str(), key,
                                             o.serial.c_str(), o.mark.c_str(), RecordWord(o.outcome)) > 0;
    if (!(log && std::fclose(log) == 0 && written)) ++lostLogLines;
}

std::string OutcomeJson(const UnitOutcome& o) {
    JsonObject j;
    j.Add("unit", o.label).Add("exitCode", ExitCodeOf(o.outcome)).Add("result", RecordWord(o.outcome));
    j.Add("seconds", o.seconds);
    if (o.connectSeconds >= 0) j.Add("connectSeconds", o.connectSeconds);
    if (!o.error.empty()) j.Add("error", o.error);
    if (!o.detail.empty()) j.Add("detail", o.detail);
    if (!o.backupFile.empty()) j.Add("backup", o.backupFile);
    if (o.pagesWritten >= 0) j.Add("pagesWritten", o.pagesWritten).Add("pagesSkipped", o.pagesSkipped);
    j.Raw("fields", o.unitJson);
    return j.Str();
}

struct Target {
    std::string label, device;
};

std::vector<Target> Targets(const CliOptions& o) {
    std::vector<Target> t;
    for (int p : o.ports) t.push_back({"COM" + std::to_string(p), platform::ComDevicePath(p)});
    for (const auto& d : o.devices) t.push_back({d, d});
    return t;
}

// "FTDI FT232R USB UART (0403:6001, serial A50285BI, ftdi_sio)"; empty when nothing is known.
std::string DescriptionText(const platform::PortDescription& d) {
    if (!d.usb) return d.driver;
    std::string text = d.manufacturer;
    // Windows' driver texts often name the maker already ("Silicon Labs CP210x ...").
    if (d.product.rfind(text, 0) == 0) text = d.product;
    else if (!d.product.empty()) text += " " + d.product;
    std::string detail = d.vendorId + ":" + d.productId;
    if (!d.serial.empty()) detail += ", serial " + d.serial;
    if (!d.driver.empty()) detail += ", " + d.driver;
    if (d.latencyMs >= 0) detail += ", latency timer " + std::to_string(d.latencyMs) + " ms";
    return (text.empty() ? "" : text + " ") + "(" + detail + ")";
}

// A production line names its stations by the adapter's serial number, which
// stays when the adapter is plugged into another socket.
std::string ResolveAdapters(CliOptions& o) {
    for (const std::string& serial : o.adapters) {
        std::vector<int> found;
        std::string seen;
        for (int n : platform::PresentPorts()) {
            const platform::PortDescription d = platform::DescribePort(platform::ComDevicePath(n));
            if (d.serial == serial) found.push_back(n);
            if (!d.serial.empty()) seen += (seen.empty() ? "" : ", ") + d.serial;
        }
        if (found.empty())
            return "no USB adapter with serial number " + serial +
                   (seen.empty() ? " (none is plugged in)" : " (present: " + seen + ")");
        if (found.size() > 1) return "more than one USB adapter has serial number " + serial;
        o.ports.push_back(found[0]);
    }
    return {};
}

// One port named twice would be opened by two sessions of this very run.
std::string SamePortTwiceProblem(const CliOptions& o) {
    std::vector<std::pair<std::string, std::string>> seen; // where the device leads, its name here
    for (const Target& t : Targets(o)) {
        std::error_code ec;
        const std::filesystem::path real = std::filesystem::weakly_canonical(platform::FilePath(t.device), ec);
        const std::string key = ec ? t.device : platform::Utf8Name(real);
        for (const auto& [k, label] : seen)
            if (k == key)
                return "the port " + label + " is named twice" +
                       (label == t.label ? "" : " (also as " + t.label + ")") + ": name each port once";
        seen.emplace_back(key, t.label);
    }
    return {};
}

// Waits, with the worker stopped, until the unit on the port announces a
// fresh power-on with its beacon.
bool WaitForBeacon(const Ui& ui, UnitSession& u) {
    const CTKZchan::BeaconWait w = u.ch.WaitForBeacon(interrupted);
    if (w == CTKZchan::BeaconWait::PortGone)
        Say(ui, "%s: the port %s is gone (%s)\n", u.label.c_str(), u.device.c_str(), u.ch.PortError().c_str());
    return w == CTKZchan::BeaconWait::Beacon;
}

OutcomeKind UploadCommand(const CliOptions& o, const Ui& ui, JsonObject& json) {
    // An existing regular file: checked with the other arguments.
    const std::string file = platform::Utf8Name(std::filesystem::absolute(platform::FilePath(o.args[0])));
    UploadWay way;
    way.backupDir =
        o.backupDir.empty() ? "" : platform::Utf8Name(std::filesystem::absolute(platform::FilePath(o.backupDir)));
    way.changedOnly = o.changedOnly;
    const auto targets = Targets(o);
    if (o.loop) {
        UnitSession u(targets[0].label, targets[0].device);
        int pass = 0, fail = 0;
        std::string list;
        bool open = false;
        while (!interrupted.load()) {
            UnitOutcome r = UploadUnit(ui, u, file, 1e9, open, way);
            open = u.ch.PortOpen();
            if (r.outcome == OutcomeKind::Interrupted || interrupted.load()) break;
            (r.outcome == OutcomeKind::Ok ? pass : fail)++;
            AppendLog(o.logFile, r);
            RecordOutcome(ui, r, r.seconds);
            list += (list.empty() ? "" : ",") + OutcomeJson(r);
            Say(ui, "%s: unit %d %s (serial %s) - passed %d, failed %d, total %d\n", u.label.c_str(), pass + fail,
                RecordWord(r.outcome), r.serial.c_str(), pass, fail, pass + fail);
            // Silent before the next unit is asked for: an attention byte
            // would end its beacons before the handshake could use them.
            u.ch.StopWorker();
            Say(ui, "%s: waiting for the next unit (power it on)...\n", u.label.c_str());
            if (!u.ch.PortOpen() && u.ch.OpenDevice(u.device) != 0) break;
            if (!WaitForBeacon(ui, u)) break;
            if (u.ch.StartWorker() != 0) break;
        }
        u.Close();
        Say(ui, "passed %d, failed %d, total %d\n", pass, fail, pass + fail);
        json.Add("passed", pass).Add("failed", fail).Add("total", pass + fail).Raw("units", "[" + list + "]");
        return OutcomeKind::Interrupted;
    }

    std::vector<std::unique_ptr<UnitSession>> units;
    for (const auto& t : targets) units.push_back(std::make_unique<UnitSession>(t.label, t.device));
    std::vector<UnitOutcome> outcomes(units.size());
    Ui each = ui;
    if (units.size() > 1) each.terminal = false; // one line per event and unit
    std::vector<std::thread> workers;
    for (size_t i = 0; i < units.size(); ++i)
        workers.emplace_back([&, i] {
            outcomes[i] = UploadUnit(each, *units[i], file, o.timeoutSeconds, false, way);
            units[i]->Close();
            AppendLog(o.logFile, outcomes[i]);
            RecordOutcome(each, outcomes[i], outcomes[i].seconds);
        });
    for (auto& w : workers) w.join();

    OutcomeKind code = OutcomeKind::Ok;
    std::string list;
    for (const auto& r : outcomes) {
        if (r.outcome != OutcomeKind::Ok && code != OutcomeKind::Interrupted) code = r.outcome;
        list += (list.empty() ? "" : ",") + OutcomeJson(r);
        // The first unit that failed names the error of the whole command.
        if (r.outcome != OutcomeKind::Ok && !json.Has("error") && !r.error.empty())
            json.Add("error", r.label + ": " + r.error);
    }
    if (units.size() > 1) {
        std::lock_guard<std::mutex> g(outputLock);
        std::fprintf(ui.out(), "\n%-24s %-12s %8s  %s\n", "unit", "result", "time", "serial number");
        for (const auto& r : outcomes)
            std::fprintf(ui.out(), "%-24s %-12s %7.1fs  %s\n", r.label.c_str(), RecordWord(r.outcome), r.seconds,
                         r.serial.c_str());
        std::fflush(ui.out());
    } else if (!outcomes.empty() && outcomes[0].outcome == OutcomeKind::Ok) {
        PrintGroups(ui, *units[0]);
    }
    json.Raw("units", "[" + list + "]");
    return code;
}

// What an EEPROM write did: the shorter of file and range is written, and
// neither a short file nor a long one passes unsaid.
void ReportEeWrite(const Ui& ui, const UnitSession& u, int from, int count, JsonObject& json) {
    const UnitState& st = u.state;
    const int written = st.EeWritten;
    const long long leftOut = st.EeFileBytes - written;
    const int last = st.EeFirst + written - 1;
    Say(ui, "%s: %d byte(s) written to 0x%04x..0x%04x; %lld of the file's %lld byte(s) left out\n", u.label.c_str(),
        written, static_cast<unsigned>(st.EeFirst), static_cast<unsigned>(last), leftOut, st.EeFileBytes);
    if (written < count)
        Say(ui, "%s: the file is shorter than the range: 0x%04x..0x%04x (%d byte(s)) left as they were\n",
            u.label.c_str(), static_cast<unsigned>(last + 1), static_cast<unsigned>(from + count - 1), count - written);
    json.Add("bytesWritten", written).Add("firstAddress", st.EeFirst).Add("lastAddress", last);
    json.Add("fileBytes", st.EeFileBytes).Add("fileBytesLeftOut", leftOut).Add("rangeBytesUnwritten", count - written);
}

// Connects and identifies the single unit of a command (one target: checked
// with the arguments).
OutcomeKind OpenSingle(const CliOptions& o, const Ui& ui, std::unique_ptr<UnitSession>& u) {
    const auto targets = Targets(o);
    u = std::make_unique<UnitSession>(targets[0].label, targets[0].device);
    OutcomeKind code = u->Open(ui, o.timeoutSeconds);
    if (code == OutcomeKind::Ok) code = u->Identify(ui);
    return code;
}

// One command on one identified unit: its session, its outcome for the
// record, and the JSON it adds to.
struct UnitRun {
    const CliOptions& o;
    const Ui& ui;
    JsonObject& json;
    std::unique_ptr<UnitSession> u;
    UnitOutcome out;
    std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();

    // Ends the command with outcome `c`: the unit's fields, the port
    // closed, the row in the record.
    OutcomeKind Finish(OutcomeKind c) {
        if (!u) return c;
        json.Raw("fields", UnitJson(*u));
        u->Close();
        out.outcome = c;
        if (c != OutcomeKind::Ok && out.error.empty() && u->state.ResultSeq != 0 && u->state.Result != 0) {
            out.error = u->FailureText();
            out.detail = u->state.ErrorDetail;
        }
        if (c != OutcomeKind::Ok && out.error.empty()) out.error = u->error;
        if (c != OutcomeKind::Ok && !out.error.empty() && !json.Has("error")) json.Add("error", out.error);
        out.mark = UnitMark(u->Head());
        out.after = u->Head();
        RecordOutcome(ui, out, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        return c;
    }

    // Posts a request and waits for it; `success` is said when it went well.
    OutcomeKind Run(const std::string& success, const std::function<int()>& post) {
        const OutcomeKind c = RequestOutcome(ui, *u, u->Request(ui, post), false, &json);
        if (c == OutcomeKind::Ok && !success.empty()) Say(ui, "%s: %s\n", u->label.c_str(), success.c_str());
        return c;
    }

    // A refusal of this unit: said, in the JSON and in the record.
    OutcomeKind Refuse(OutcomeKind code, const char* text) {
        Say(ui, "%s: %s\n", u->label.c_str(), text);
        json.Add("error", text);
        out.error = text;
        return Finish(code);
    }
};

OutcomeKind InfoCommand(UnitRun& run) {
    PrintGroups(run.ui, *run.u);
    return run.Finish(OutcomeKind::Ok);
}

OutcomeKind VerifyCommand(UnitRun& run) {
    UnitSession& u = *run.u;
    const std::string& typed = run.o.args[0];
    const std::string file = platform::Utf8Name(std::filesystem::absolute(platform::FilePath(typed)));
    run.out.file = file;
    run.out.sha256 = Sha256OfFile(file);
    const OutcomeKind c = run.Run({}, [&] { return u.ch.PostVerify(file); });
    if (c != OutcomeKind::Ok) return run.Finish(c);
    const UnitState& st = u.state;
    run.json.Add("pages", st.PagesCompared).Add("differingPages", st.DifferingPages);
    if (st.DifferingPages == 0) {
        Say(run.ui, "%s: the flash equals %s (%d pages)\n", u.label.c_str(), typed.c_str(), st.PagesCompared);
        return run.Finish(OutcomeKind::Ok);
    }
    char first[16];
    std::snprintf(first, sizeof first, "0x%06x", static_cast<unsigned>(st.FirstDifference));
    Say(run.ui, "%s: the flash differs from %s: %d of %d pages, the first at %s\n", u.label.c_str(), typed.c_str(),
        st.DifferingPages, st.PagesCompared, first);
    run.json.Add("firstDifference", first);
    run.out.error = DifferenceText(st);
    return run.Finish(OutcomeKind::Different);
}

// ld and st.
OutcomeKind ByteCommand(UnitRun& run) {
    UnitSession& u = *run.u;
    // The window's LD and ST are disabled on such a unit: refused here as ee-read is.
    if (!(EepromKind(u.Head(), u.ch.Connected.load() != 0).EeAccess & 1))
        return run.Refuse(OutcomeKind::Refused, "this unit offers no single-byte access");
    const bool load = run.out.operation == RecordOperation::LoadByte;
    long long address = 0, value = 0;
    ParseArgNumber(run.o.args[0], 0, 0x7FFFFFFF, address); // both checked before the port was opened
    if (!load) ParseArgNumber(run.o.args[1], 0, 255, value);
    uint8_t v = 0;
    const int r = load ? u.ch.ReadByteSync(static_cast<int>(address), v)
                       : u.ch.WriteByteSync(static_cast<int>(address), static_cast<int>(value));
    if (r == 0) {
        if (load) {
            Say(run.ui, "0x%02x\n", v);
            run.json.Add("value", static_cast<int>(v));
        } else {
            Say(run.ui, "%s: written\n", u.label.c_str());
        }
        run.json.Add("address", static_cast<int>(address));
        return run.Finish(OutcomeKind::Ok);
    }
    const std::string refused = ByteRefusalText(r);
    run.out.error = refused.empty() ? "the byte access failed" : refused;
    Say(run.ui, "%s: %s\n", u.label.c_str(), run.out.error.c_str());
    return run.Finish(OutcomeKind::Failed);
}

OutcomeKind DownloadCommand(UnitRun& run) {
    UnitSession& u = *run.u;
    if (u.Head().Info.bytes[info::RunMark] != info::RunMarkStable)
        return run.Refuse(OutcomeKind::Refused, kNoValidHexText);
    const std::string file = FileWithDefaultExtension(run.o.args[0], ".hex");
    run.out.file = file;
    const OutcomeKind c = run.Run(SuccessText(opDownload), [&] { return u.ch.PostDownload(file); });
    if (c == OutcomeKind::Ok) run.out.sha256 = Sha256OfFile(file);
    return run.Finish(c);
}

// ee-read and ee-write.
OutcomeKind EepromCommand(UnitRun& run) {
    UnitSession& u = *run.u;
    const EEPROM_ACCESS ee = EepromKind(u.Head(), u.ch.Connected.load() != 0);
    if (!(ee.EeAccess & 2)) return run.Refuse(OutcomeKind::Refused, "this unit offers no EEPROM transfers");
    long long first = 0, last = 0; // checked before the port was opened: 0 <= first <= last
    ParseArgNumber(run.o.args[0], 0, 0xFFFFFF, first);
    ParseArgNumber(run.o.args[1], 0, 0xFFFFFF, last);
    // The window clips a range at the EEPROM's end; a script gets told.
    if (last >= ee.EeCapacity) {
        Say(run.ui, "%s: the range lies outside the EEPROM (%d bytes)\n", u.label.c_str(), ee.EeCapacity);
        run.json.Add("error", "the range lies outside the EEPROM");
        run.out.error = "the range lies outside the EEPROM";
        return run.Finish(OutcomeKind::Usage);
    }
    const int from = static_cast<int>(first), count = static_cast<int>(last - first + 1);
    const std::string file = FileWithDefaultExtension(run.o.args[2], ".bin");
    run.out.file = file;
    if (run.out.operation == RecordOperation::ReadEe) {
        const OutcomeKind c = run.Run(SuccessText(opReadEe), [&] { return u.ch.PostReadEe(from, count, file); });
        if (c == OutcomeKind::Ok) run.out.sha256 = Sha256OfFile(file);
        return run.Finish(c);
    }
    run.out.sha256 = Sha256OfFile(file);
    const OutcomeKind c = run.Run(SuccessText(opWriteEe), [&] { return u.ch.PostWriteEe(from, count, file); });
    if (c == OutcomeKind::Ok) ReportEeWrite(run.ui, u, from, count, run.json);
    return run.Finish(c);
}

struct UnitCommandRow {
    const char* name;
    RecordOperation operation; // its row's
    size_t arguments;
    OutcomeKind (*run)(UnitRun&);
};
const UnitCommandRow kUnitCommands[] = {
    {"info", RecordOperation::Info, 0, InfoCommand},
    {"verify", RecordOperation::Verify, 1, VerifyCommand},
    {"ld", RecordOperation::LoadByte, 1, ByteCommand},
    {"st", RecordOperation::StoreByte, 2, ByteCommand},
    {"download", RecordOperation::Download, 1, DownloadCommand},
    {"ee-read", RecordOperation::ReadEe, 3, EepromCommand},
    {"ee-write", RecordOperation::WriteEe, 3, EepromCommand},
};

const UnitCommandRow* UnitCommandNamed(const std::string& name) {
    for (const auto& r : kUnitCommands)
        if (name == r.name) return &r;
    return nullptr;
}

// How the command and its ports fit together; checked before any port opens.
std::string CommandShapeProblem(const CliOptions& o) {
    const size_t targets = Targets(o).size();
    if (o.command == "upload") {
        if (o.args.size() != 1) return "upload needs one FILE";
        if (o.loop && targets != 1) return "--loop serves one port";
        return {};
    }
    const UnitCommandRow* row = UnitCommandNamed(o.command);
    if (!row) return {};
    if (o.args.size() != row->arguments)
        return o.command + " needs " + std::to_string(row->arguments) + " argument(s); see --help";
    if (targets > 1) return "this command works on exactly one --port or --device";
    return {};
}

OutcomeKind UnitCommand(const CliOptions& o, const Ui& ui, JsonObject& json) {
    const UnitCommandRow* row = UnitCommandNamed(o.command);
    UnitRun run{o, ui, json, nullptr, {}};
    run.out.operation = row->operation;
    const OutcomeKind code = OpenSingle(o, ui, run.u);
    if (run.u) run.out.label = run.u->label;
    if (code != OutcomeKind::Ok) return run.Finish(code);
    TakeUnitBefore(run.out, run.u->Head());
    return row->run(run);
}

OutcomeKind PortsCommand(const Ui& ui, JsonObject& json) {
    std::string list;
    for (int n : platform::PresentPorts()) {
        const std::string dev = platform::ComDevicePath(n);
        const platform::PortDescription d = platform::DescribePort(dev);
        const std::string what = DescriptionText(d);
        Say(ui, "COM%i\t%s%s%s%s%s\n", n, dev.c_str(), what.empty() ? "" : "\t", what.c_str(),
            d.byId.empty() ? "" : "\t", d.byId.c_str());
        // Every answer of the unit waits out the adapter's timer, and a job is
        // thousands of small exchanges. Linux lowers it on open; on Windows
        // only the driver's settings can.
        if (d.latencyMs > 1)
            Say(ui,
                "\tCOM%i holds each answer up to %i ms: set Device Manager > Ports (COM & LPT) > COM%i > "
                "Properties > Port Settings > Advanced > Latency Timer (msec) to 1\n",
                n, d.latencyMs, n);
        JsonObject p;
        p.Add("port", n).Add("device", dev);
        if (!d.driver.empty()) p.Add("driver", d.driver);
        if (d.latencyMs >= 0) p.Add("latencyMs", d.latencyMs);
        if (!d.byId.empty()) p.Add("byId", d.byId);
        if (d.usb) {
            JsonObject usb;
            usb.Add("vendorId", d.vendorId)
                .Add("productId", d.productId)
                .Add("manufacturer", d.manufacturer)
                .Add("product", d.product)
                .Add("serial", d.serial);
            p.Raw("usb", usb.Str());
        }
        if (!list.empty()) list += ',';
        list += p.Str();
    }
    json.Raw("ports", "[" + list + "]");
    return OutcomeKind::Ok;
}

std::string CsvField(const std::string& t) {
    if (t.find_first_of(",\"\r\n") == std::string::npos) return t;
    std::string q = "\"";
    for (char c : t) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
}

OutcomeKind HistoryCommand(const CliOptions& o, const Ui& ui, JsonObject& json) {
    const std::string path = o.recordsPath.empty() ? DefaultRecordsPath() : o.recordsPath;
    std::vector<ProductionRecord> rows;
    std::error_code ec;
    // Reading never creates a database where there was none.
    if (std::filesystem::exists(platform::FilePath(path), ec)) {
        RecordStore store(path);
        if (!store.OpenForReading() || !store.Read({o.serialFilter, o.since}, rows)) {
            Say(ui, "%s (%s)\n", store.Error().c_str(), path.c_str());
            json.Add("error", store.Error());
            return OutcomeKind::Usage;
        }
    }
    auto hwKey = [](int key) {
        char text[16];
        std::snprintf(text, sizeof text, key >= 0 ? "0x%04x" : "-", key);
        return std::string(text);
    };
    std::lock_guard<std::mutex> g(outputLock);
    if (o.csv) {
        std::printf("time,station,port,operation,hwKey,processor,serial,markBefore,markAfter,sha256,file,result,"
                    "error,seconds\n");
        for (const auto& r : rows) {
            const std::string fields[] = {r.time,      r.station, r.port,       r.operation, hwKey(r.hwKey),
                                          r.processor, r.serial,  r.markBefore, r.markAfter, r.sha256,
                                          r.file,      r.result,  r.error};
            for (const auto& f : fields) std::printf("%s,", CsvField(f).c_str());
            std::printf("%.3f\n", r.seconds);
        }
    } else if (o.json) {
        std::string list;
        for (const auto& r : rows) {
            JsonObject j;
            j.Add("time", r.time).Add("station", r.station).Add("port", r.port).Add("operation", r.operation);
            if (r.hwKey >= 0) j.Add("hwKey", r.hwKey);
            j.Add("processor", r.processor).Add("serial", r.serial).Add("markBefore", r.markBefore);
            j.Add("markAfter", r.markAfter).Add("sha256", r.sha256).Add("file", r.file).Add("result", r.result);
            j.Add("error", r.error).Add("seconds", r.seconds);
            list += (list.empty() ? "" : ",") + j.Str();
        }
        json.Raw("records", "[" + list + "]");
    } else {
        std::fprintf(ui.out(), "%-19s %-12s %-10s %-9s %-7s %-20s %-19s %-10s %7s  %s\n", "time", "station", "port",
                     "operation", "HW key", "serial", "version", "result", "seconds", "error");
        for (const auto& r : rows)
            std::fprintf(ui.out(), "%-19s %-12s %-10s %-9s %-7s %-20s %-19s %-10s %7.1f  %s\n", r.time.c_str(),
                         r.station.c_str(), r.port.c_str(), r.operation.c_str(), hwKey(r.hwKey).c_str(),
                         r.serial.c_str(), (r.markBefore + " > " + r.markAfter).c_str(), r.result.c_str(), r.seconds,
                         r.error.c_str());
    }
    std::fflush(stdout);
    json.Add("count", static_cast<int>(rows.size()));
    return OutcomeKind::Ok;
}

// The line as the options give it, else as the settings file does.
LineConfig LineOf(const CliOptions& o) {
    auto pick = [](const std::string& given, const char* key) {
        return given.empty() ? SettingsFileEntry(key) : given;
    };
    LineConfig c;
    c.url = pick(o.lineUrl, "Line");
    c.tokenFile = pick(o.lineTokenFile, "LineTokenFile");
    c.caFile = pick(o.lineCa, "LineCa");
    c.pin = pick(o.linePin, "LinePin");
    return c;
}

// Seconds since a local time "YYYY-MM-DDTHH:MM:SS"; -1 when it is none.
long long SecondsSince(const std::string& local) {
    int64_t then = 0;
    if (!LocalTimeSeconds(local, then)) return -1;
    return static_cast<long long>(platform::NowSeconds() - then);
}

std::string AgeText(long long seconds) {
    if (seconds < 0) return "?";
    if (seconds < 120) return std::to_string(seconds) + " s";
    if (seconds < 7200) return std::to_string(seconds / 60) + " min";
    if (seconds < 172800) return std::to_string(seconds / 3600) + " h " + std::to_string(seconds / 60 % 60) + " min";
    return std::to_string(seconds / 86400) + " days";
}

OutcomeKind LineStatusCommand(const LineConfig& line, const std::string& tokenProblem, const Ui& ui, JsonObject& json) {
    LineCounts c;
    if (!records->LineStatus(c)) {
        Say(ui, "%s (%s)\n", records->Error().c_str(), records->Path().c_str());
        json.Add("error", records->Error());
        return OutcomeKind::Usage;
    }
    const long long age = c.oldestWaiting.empty() ? -1 : SecondsSince(c.oldestWaiting);
    Say(ui, "Line:          %s\n", line.url.c_str());
    Say(ui, "Page:          %s (the line's record, for supervisors)\n", line.PageAddress().c_str());
    Say(ui, "Record:        %s (instance %s)\n", records->Path().c_str(), c.instance.c_str());
    if (c.waiting > 0)
        Say(ui, "Waiting:       %lld row(s), the oldest from %s (%s ago)\n", static_cast<long long>(c.waiting),
            c.oldestWaiting.c_str(), AgeText(age).c_str());
    else Say(ui, "Waiting:       none\n");
    Say(ui, "Delivered:     %lld row(s)\n", static_cast<long long>(c.delivered));
    Say(ui, "Conflicts:     %lld row(s) the server holds other content for (kept aside there, not sent again)\n",
        static_cast<long long>(c.conflicts));
    Say(ui, "Last success:  %s\n", c.lastSuccess.empty() ? "never" : c.lastSuccess.c_str());
    if (!c.lastError.empty())
        Say(ui, "Last error:    %s (%s)\n", Utf8OrReplacement(c.lastError).c_str(), c.lastErrorTime.c_str());
    if (!tokenProblem.empty()) Say(ui, "Token:         %s\n", tokenProblem.c_str());
    json.Add("line", line.url)
        .Add("page", line.PageAddress())
        .Add("instance", c.instance)
        .Add("waiting", static_cast<long long>(c.waiting));
    if (!c.oldestWaiting.empty()) json.Add("oldestWaiting", c.oldestWaiting).Add("oldestAgeSeconds", age);
    json.Add("delivered", static_cast<long long>(c.delivered)).Add("conflicts", static_cast<long long>(c.conflicts));
    json.Add("lastSuccess", c.lastSuccess).Add("lastError", Utf8OrReplacement(c.lastError));
    json.Add("lastErrorTime", c.lastErrorTime);
    if (!tokenProblem.empty()) json.Add("tokenProblem", tokenProblem);
    return OutcomeKind::Ok;
}

OutcomeKind LineSyncCommand(const LineSetup& setup, const Ui& ui, JsonObject& json) {
    int batchRows = setup.batchRows, delivered = 0, conflicts = 0;
    LineTry last;
    do {
        last = SendLineBatch(*records, setup, batchRows);
        delivered += last.delivered;
        conflicts += last.conflicts;
    } while (last.outcome == LineOutcome::Sent);
    LineCounts c;
    records->LineStatus(c);
    Say(ui, "line: %d row(s) delivered, %d conflict(s), %lld waiting\n", delivered, conflicts,
        static_cast<long long>(c.waiting));
    json.Add("delivered", delivered).Add("conflicts", conflicts).Add("waiting", static_cast<long long>(c.waiting));
    if (last.outcome == LineOutcome::Empty) return OutcomeKind::Ok;
    Say(ui, "line: %s\n", Utf8OrReplacement(last.error).c_str());
    json.Add("error", Utf8OrReplacement(last.error));
    switch (last.outcome) {
    // A server out of reach ends as a unit that never answered: exit 4.
    case LineOutcome::Unreachable: return OutcomeKind::NoUnit;
    case LineOutcome::Refused: return OutcomeKind::Refused;
    default: return OutcomeKind::Failed;
    }
}

} // namespace

OutcomeKind RunBuildUpdater(const CliOptions& options, bool json, std::string& jsonBody, std::string& error);

int RunCli(const CliOptions& given) {
    CliOptions o = given;
    CatchInterrupts(interrupted);

    Ui ui;
    ui.json = o.json;
    ui.yes = o.yes;
    ui.terminal = OutputIsTerminal(o.json);

    JsonObject json;
    json.Add("command", o.command);
    OutcomeKind outcome;
    const bool lineCommand = o.command == "line";
    const bool needsUnit = o.command != "ports" && o.command != "build-updater" && o.command != "history" &&
                           !lineCommand;
    // The line record: set up before any port opens; a line that is set but
    // can't be used stops the command as a record that can't be used does.
    const LineConfig line = needsUnit || lineCommand ? LineOf(o) : LineConfig{};
    LineSetup lineSetup;
    std::string tokenProblem;
    std::string problem = ArgumentProblem(o);
    if (problem.empty()) problem = ResolveAdapters(o);
    if (problem.empty()) problem = SamePortTwiceProblem(o);
    if (problem.empty() && needsUnit && o.ports.empty() && o.devices.empty())
        problem = o.command + " needs --port N, --device PATH or --adapter SERIAL";
    if (problem.empty()) problem = CommandShapeProblem(o);
    if (problem.empty() && lineCommand && o.args.at(0) != "status" && o.args.at(0) != "sync")
        problem = "line wants status or sync, not '" + o.args.at(0) + "'";
    if (problem.empty() && lineCommand && !line.Set())
        problem = "no line record is set: --line URL, or Line=URL in the settings file";
    if (problem.empty()) problem = LineConfigProblem(line);
    if (problem.empty() && line.Set()) {
        lineSetup.at = line.Endpoint();
        if (!LoadLineToken(line, !o.lineTokenFile.empty(), lineSetup.token, tokenProblem) &&
            !(lineCommand && o.args.at(0) == "status"))
            problem = tokenProblem;
    }
    if (problem.empty() && !o.traceFile.empty() && !trace.Open(o.traceFile))
        problem = "--trace: can't write the trace file " + o.traceFile;
    // A unit is not worked on unless its row can be written.
    if (problem.empty() && (needsUnit || lineCommand)) {
        records = std::make_unique<RecordStore>(o.recordsPath.empty() ? DefaultRecordsPath() : o.recordsPath);
        records->UseLine(line.Set());
        if (!records->Open())
            problem = "the production record can't be used: " + records->Error() + " (" + records->Path() + ")";
    }
    if (problem.empty() && needsUnit && line.Set()) {
        lineSetup.recordsPath = records->Path();
        lineSender = std::make_unique<LineSender>(lineSetup);
        lineSender->Start();
    }
    if (!problem.empty()) {
        Say(ui, "%s\n", problem.c_str());
        json.Add("error", problem);
        outcome = OutcomeKind::Usage;
    } else if (lineCommand) {
        lineSetup.recordsPath = records->Path();
        outcome = o.args[0] == "status" ? LineStatusCommand(line, tokenProblem, ui, json)
                                        : LineSyncCommand(lineSetup, ui, json);
    } else if (o.command == "ports") {
        outcome = PortsCommand(ui, json);
    } else if (o.command == "upload") {
        outcome = UploadCommand(o, ui, json);
    } else if (o.command == "history") {
        outcome = HistoryCommand(o, ui, json);
    } else if (o.command == "build-updater") {
        std::string body, error;
        outcome = RunBuildUpdater(o, o.json, body, error);
        if (!body.empty()) json.Raw("updater", body);
        if (!error.empty()) json.Add("error", error);
    } else {
        outcome = UnitCommand(o, ui, json);
    }
    if (lineSender) {
        // What the server has not taken within a few seconds stays queued
        // for the next run, the window or `line sync`.
        constexpr int kExitWaitMs = 3000;
        lineSender->Flush(kExitWaitMs);
        LineSender::View v = lineSender->Now();
        // The sender last looked before its batch went, which may be still
        // in flight, and so before this run's last rows: counted here.
        LineCounts counts;
        if (records && records->LineStatus(counts, false)) v.waiting = counts.waiting;
        if (v.waiting > 0) {
            Say(ui, "line: %lld row(s) waiting for the line server%s%s\n", static_cast<long long>(v.waiting),
                v.lastError.empty() ? "" : ": ", Utf8OrReplacement(v.lastError).c_str());
            json.Add("lineWaiting", static_cast<long long>(v.waiting));
        }
        lineSender.reset();
    }
    if (interrupted.load() && outcome != OutcomeKind::Ok) outcome = OutcomeKind::Interrupted;
    if (const int lost = lostLogLines.load(); lost > 0) {
        // The units themselves are done; only their record is missing.
        Say(ui, "Warning: %d line(s) could not be written to the log file %s\n", lost, o.logFile.c_str());
        json.Add("logError", "the log file could not be written");
        if (outcome == OutcomeKind::Ok) outcome = OutcomeKind::FileError;
    }
    if (const int lost = lostRecords.load(); lost > 0) {
        Say(ui, "Warning: %d row(s) could not be written to the production record %s\n", lost, records->Path().c_str());
        json.Add("recordError", records->Error());
        if (outcome == OutcomeKind::Ok) outcome = OutcomeKind::FileError;
    }
    records.reset();
    if (o.json) {
        // Every failure names its error; this is what is left: an interrupted loop, say.
        if (outcome != OutcomeKind::Ok && !json.Has("error")) json.Add("error", RecordWord(outcome));
        json.Add("exitCode", ExitCodeOf(outcome)).Add("result", RecordWord(outcome));
        std::printf("%s\n", json.Str().c_str());
        std::fflush(stdout);
    }
    return ExitCodeOf(outcome);
}
