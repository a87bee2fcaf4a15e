/*
 * Finds the first thing wrong with the given options and arguments and answers with a sentence for
 * the user, or an empty string when nothing is wrong. ArgumentProblem checks the options that hold
 * for every command, then branches on the command name to the helpers for files, folders and
 * numbers. The file checks act on the disk: they open an existing file for appending or make and
 * remove a probe file. Numbers are only judged here; the commands in Cli.cpp parse the same text
 * again with the same limits, so both places must change together.
 */
#include "apps/cli/Arguments.h"

#include "operations/Commands.h"
#include "operations/Naming.h"
#include "operations/Outcome.h"
#include "operations/UpdaterBuilder.h"
#include "platform/Platform.h"
#include "records/Records.h"

#include <cmath>
#include <cstdio>
#include <filesystem>

namespace fs = std::filesystem;

// `value` is written only on success. Signs, spaces and trailing letters have no digit value and
// fail the whole text; "0x1F" gives 1 * 16 + 15 = 31.
bool ParseArgNumber(const std::string& text, long long min, long long max, long long& value) {
    int base = 10;
    size_t i = 0;
    // A bare "0x" is too short for the prefix, stays decimal and fails at the 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        i = 2;
    }
    if (i >= text.size()) return false;
    long long v = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (digit < 0) return false;
        v = v * base + digit;
        if (v > max) return false; // also keeps v far from overflowing
    }
    if (v < min) return false;
    value = v;
    return true;
}

std::string InputFileProblem(const std::string& name) {
    if (name.empty()) return "no file named (an empty name)";
    std::error_code ec;
    // With an error_code the lookup does not throw; a missing path comes back as a status that
    // does not exist. Links are followed, so a link to a regular file passes.
    const fs::file_status st = fs::status(platform::FilePath(name), ec);
    if (!fs::exists(st)) return "Can't open file ! (" + name + ")";
    if (!fs::is_regular_file(st)) return NotARegularFileText(name);
    return {};
}

std::string FileWithDefaultExtension(const std::string& name, const char* extension) {
    // Any dot in the last element counts, so "dump.v2" stays as typed and gets no ".hex".
    return LastPathElement(name).find('.') == std::string::npos ? name + extension : name;
}

namespace {

// Whether a new file can be made in `folder`: tried with a name of its own.
bool FolderTakesNewFiles(const fs::path& folder) {
    const fs::path probe = platform::TempPathBeside(folder / "veloxa-probe");
    if (platform::ReserveNewFile(probe) != platform::Reserved::Done) return false;
    std::error_code ec;
    // A failed removal is ignored: the folder has already shown that it takes new files.
    fs::remove(probe, ec);
    return true;
}

} // namespace

// A Replaced file needs a folder that takes new files even when the file exists, because its
// successor is built beside it. An OpenedItself file that exists needs only to be writable itself.
std::string OutputFileProblem(const std::string& name, OutputWay way) {
    if (name.empty()) return "no file named (an empty name)";
    const fs::path p = platform::FilePath(name);
    // A path such as "out/" has no file name at all, while "." and ".." have one that still means
    // a folder.
    if (!p.has_filename() || p.filename() == "." || p.filename() == "..") return name + " names a folder, not a file";
    const auto built = way == OutputWay::Replaced ? platform::WriteWay::BuiltBeside : platform::WriteWay::Itself;
    if (auto problem = platform::WriteTargetProblem(p, built); !problem.empty()) return name + " " + problem;
    std::error_code ec;
    const fs::file_status st = fs::status(p, ec);
    if (fs::is_directory(st)) return name + " is a folder, not a file";
    // A bare "dump.hex" has an empty parent path, which is_directory would not find; the current
    // folder stands in for it.
    const fs::path folder = p.has_parent_path() ? p.parent_path() : fs::path(".");
    if (!fs::is_directory(folder, ec)) return "no folder " + platform::Utf8Name(folder) + " for " + name;
    if (way == OutputWay::OpenedItself && fs::exists(st)) {
        // Appending nothing leaves the file as it was.
        std::FILE* f = platform::OpenOutputFile(p, true);
        if (!f) return "can't write " + name;
        std::fclose(f);
        return {};
    }
    // Reached by every Replaced file, and by an OpenedItself file that does not exist yet and so
    // must be created.
    if (!FolderTakesNewFiles(folder))
        return "can't write into the folder " + platform::Utf8Name(folder) + " for " + name;
    return {};
}

std::string BackupFolderProblem(const std::string& folder) {
    if (folder.empty()) return "--backup wants a folder (an empty name)";
    const fs::path p = platform::FilePath(folder);
    if (auto problem = platform::WriteNameProblem(p, platform::WriteWay::Itself); !problem.empty())
        return "the backup folder " + folder + " " + problem;
    std::error_code ec;
    if (!fs::is_directory(p, ec)) return "no backup folder " + folder;
    // Permissions alone do not tell (root, ACLs, read-only mounts): try it.
    if (!FolderTakesNewFiles(p)) return "the backup folder " + folder + " is not writable";
    return {};
}

namespace {

// Drops the parsed number and keeps only the verdict. The limits are printed in decimal, so
// 0xFFFFFF shows as 16777215.
std::string NumberProblem(const std::string& what, const std::string& text, long long min, long long max) {
    long long v = 0;
    if (ParseArgNumber(text, min, max, v)) return {};
    char range[64];
    std::snprintf(range, sizeof range, " (%lld..%lld, decimal or 0x hex)", min, max);
    return what + " '" + text + "' is not a number in range" + range;
}

// The EEPROM range's own limits; the unit's size is checked once it is known.
std::string RangeProblem(const CliOptions& o) {
    for (int i = 0; i < 2; ++i)
        if (auto p = NumberProblem(i == 0 ? "FROM" : "TO", o.args[i], 0, 0xFFFFFF); !p.empty()) return p;
    long long from = 0, to = 0;
    ParseArgNumber(o.args[0], 0, 0xFFFFFF, from);
    ParseArgNumber(o.args[1], 0, 0xFFFFFF, to);
    // Both ends belong to the range: 0x10..0x10 is one byte, and only a TO below FROM is empty.
    if (to < from) return "the range " + o.args[0] + ".." + o.args[1] + " is empty";
    return {};
}

// The name as typed, before a default extension is added: empty (it would
// become a hidden ".hex"), a folder's name ending in a separator, or a
// device or FIFO (the operator meant that very thing, not a new file beside it).
std::string TypedNameProblem(const std::string& name) {
    if (name.empty()) return InputFileProblem(name);
    if (name.back() == '/' || name.back() == '\\') return name + " names a folder, not a file";
    if (auto problem = platform::WriteTargetProblem(platform::FilePath(name), platform::WriteWay::Itself);
        !problem.empty())
        return name + " " + problem;
    return {};
}

} // namespace

std::string ArgumentProblem(const CliOptions& o) {
    // NaN would pass both comparisons, since each is false for it; isfinite stops it.
    if (!std::isfinite(o.timeoutSeconds) || o.timeoutSeconds <= 0 || o.timeoutSeconds > 1e6)
        return "--timeout wants seconds above 0 and at most 1000000";
    for (int p : o.ports)
        if (p < 1 || p > 255) return "--port wants a COM number from 1 to 255";
    for (const std::string& p : o.badPorts)
        return "--port wants a COM number from 1 to 255 or a device path, not '" + p + "'";
    if (auto p = OutputOptionProblem(o); !p.empty()) return p;
    const std::string& c = o.command;
    const auto& a = o.args;
    if (c == "upload") {
        if (auto p = InputFileProblem(a.at(0)); !p.empty()) return p;
        // No --backup means no check. One given with an empty value still goes to
        // BackupFolderProblem, which refuses the empty name instead of uploading without a backup.
        return o.backupDir.empty() && !o.backupDirGiven ? std::string() : BackupFolderProblem(o.backupDir);
    }
    if (c == "verify") return InputFileProblem(a.at(0));
    if (c == "build-updater") {
        if (auto p = InputFileProblem(a.at(0)); !p.empty()) return p;
        const std::string firmware = platform::Utf8Name(fs::absolute(platform::FilePath(a.at(0))));
        return OutputFileProblem(UpdaterOutputPath(firmware));
    }
    if (c == "history" && !o.since.empty() && !ValidSinceDate(o.since))
        return "--since wants a date YYYY-MM-DD, optionally with THH:MM or THH:MM:SS, not '" + o.since + "'";
    if (c == "download") {
        if (auto p = TypedNameProblem(a.at(0)); !p.empty()) return p;
        return OutputFileProblem(FileWithDefaultExtension(a.at(0), ".hex"));
    }
    // The upper limit is the largest 32-bit int, because ByteCommand casts the address to int.
    if (c == "ld") return NumberProblem("ADDR", a.at(0), 0, 0x7FFFFFFF);
    if (c == "st") {
        if (auto p = NumberProblem("ADDR", a.at(0), 0, 0x7FFFFFFF); !p.empty()) return p;
        return NumberProblem("VALUE", a.at(1), 0, 255);
    }
    if (c == "ee-read" || c == "ee-write") {
        if (auto p = RangeProblem(o); !p.empty()) return p;
        if (auto p = TypedNameProblem(a.at(2)); !p.empty()) return p;
        const std::string file = FileWithDefaultExtension(a.at(2), ".bin");
        // ee-read writes the file and ee-write reads it, so the same argument gets opposite
        // checks.
        if (c == "ee-read") return OutputFileProblem(file);
        if (auto p = InputFileProblem(file); !p.empty()) return p;
        std::error_code ec;
        // On an error file_size sets `ec`; only a size that was really read as 0 is called empty.
        if (fs::file_size(platform::FilePath(file), ec) == 0 && !ec) return file + " is empty: nothing to write";
        return {};
    }
    return {};
}

// Both files are tested by appending nothing, so an existing trace keeps its content during the
// check, though the run later opens it without appending.
std::string OutputOptionProblem(const CliOptions& o) {
    if (!o.traceFile.empty())
        if (auto p = OutputFileProblem(o.traceFile, OutputWay::OpenedItself); !p.empty()) return "--trace: " + p;
    if (!o.logFile.empty())
        if (auto p = OutputFileProblem(o.logFile, OutputWay::OpenedItself); !p.empty()) return "--log: " + p;
    return {};
}
