// AUTO mode: the station picks the newest fitting firmware for the identified
// unit from the directory table and may request its upload by itself.
#include "station/Station.h"

#include "operations/HeadRecord.h"
#include "operations/Naming.h"

#include "platform/Platform.h"

#include <cctype>
#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace {

constexpr size_t DetectedFileSize = 599;
constexpr size_t MarkPathSize = 600;
constexpr int MarksListed = 8;

// Process-wide: the warning box of a scan runs a message loop in which the
// timer fires, and a second scan must not start inside the first.
bool ScanRunning = false;

class ScanGuard {
public:
    ScanGuard() : owner(!ScanRunning) { ScanRunning = true; }
    ~ScanGuard() {
        if (owner) ScanRunning = false;
    }
    ScanGuard(const ScanGuard&) = delete;
    ScanGuard& operator=(const ScanGuard&) = delete;
    bool Owner() const { return owner; }

private:
    bool owner;
};

// A pattern list "a;b" is searched pattern by pattern: one mask with the whole
// list would only match names that carry the list literally.
std::vector<std::string> SplitPatterns(const std::string& patterns) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = patterns.find(';', start);
        std::string part = patterns.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!part.empty()) parts.push_back(std::move(part));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (parts.empty()) parts.push_back(patterns);
    return parts;
}

// Pattern text is matched literally, as the name fragment it is.
std::string EscapeForMask(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// File names in `folder` that match any of the masks, without repeats, in
// name order as a Windows file server lists them, so that the first of equal
// marks is the same on every machine. Matching ignores case, as there.
std::vector<std::string> FindFiles(const std::string& folder, const std::vector<std::string>& masks) {
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(platform::FilePath(folder), ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code statusError;
        if (!it->is_regular_file(statusError)) continue;
        const std::string name = platform::Utf8Name(it->path().filename());
        for (const std::string& mask : masks) {
            if (MaskMatches(mask, name)) {
                names.push_back(name);
                break;
            }
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool HasUnsetByte(const VERSION_MARK& m) {
    return m.letter == 0xFF || m.day == 0xFF || m.month == 0xFF || m.year == 0xFF;
}

} // namespace

void Station::Auto() {
    state.autoMode = AutoOn() ? AutoMode::Off : AutoMode::On;
    ApplyAuto();
    Publish();
}

// The file field as AUTO on or off leaves it.
void Station::ApplyAuto() {
    screen.autoOn = AutoOn();
    if (AutoOn()) {
        state.detectedFile.clear();
        AutoDetect();
        return;
    }
    screen.file = state.currentFile;
    state.detectionDone = false;
    if (!state.detectedFile.empty()) {
        state.currentFile = state.detectedFile;
        screen.file = state.currentFile;
        state.detectedFile.clear();
    }
}

void Station::AutoDetect() {
    if (!AutoOn()) return;
    const HEAD_RECORD& h = unit.Head;
    if (!ch.Connected.load() || h.TableStatus < 0 || h.InfoStatus < 0) {
        state.detectedFile.clear();
        screen.file = "...automatic detection of actual version...";
        state.detectionDone = false;
        return;
    }
    if (state.detectionDone || state.download != RequestStep::None) return;

    const uint16_t key = h.HwKey();
    // The unit's own lookup, whatever the station's copy was used for since.
    HEAD_RECORD lookup = h;
    IdentifyHw(lookup, key, h.CustomerVersion());
    const std::string patterns = lookup.HwPatterns;
    bool listed = false;
    for (const AUTO_DIR_ROW& row : autoDirTable) {
        if (row.HwKey != key) continue;
        listed = true;
        if (row.Customer >= 0 && row.Customer != lookup.HwCustomer) continue;
        ScanFirmwareDir(row.Directory, patterns, row.Extension, lookup.HwCustomer);
    }
    if (!listed) screen.file = "...ignition not in automatic database...";
    state.detectionDone = true;

    const VERSION_MARK mark = MarkOfFile(screen.file, runMode);
    if (HasUnsetByte(mark)) return;
    bool newer = true;
    const VERSION_MARK unitMark = h.FirmwareMark();
    if (h.InfoStatus == 0 && h.Info.bytes[info::RunMark] == info::RunMarkStable && !HasUnsetByte(unitMark))
        newer = CompareMarks(mark, unitMark) > 0;
    if (newer && state.autoUpload) state.upload = UploadStep::Requested;
}

void Station::ScanFirmwareDir(const std::string& directory, const std::string& patterns, const std::string& extension,
                              int customer) {
    const ScanGuard guard;
    if (!guard.Owner()) return;
    state.detectedFile.clear();

    if (!autoDirUnreachable && directory.size() > 1) {
        std::error_code ec;
        if (!std::filesystem::exists(directory.substr(0, directory.size() - 1), ec)) autoDirUnreachable = 1;
    }
    if (autoDirUnreachable) {
        const std::string text = "...Directory " + directory +
                                 " not accesible, autodetection failed, reconnect network and restart "
                                 "application...";
        screen.file = text.substr(0, DetectedFileSize);
        return;
    }

    std::string result = "...not found HEX in specified dir..";
    VERSION_MARK best{0, 0, 0, 0};
    int count = 0;
    std::array<std::string, MarksListed> marks;
    std::vector<std::string> masks;
    for (const std::string& pattern : SplitPatterns(patterns))
        masks.push_back("*" + EscapeForMask(pattern) + "*." + EscapeForMask(extension));
    for (const std::string& name : FindFiles(directory, masks)) {
        const std::string full = directory + name;
        if (MatchHexName(full, patterns.c_str(), customer) != 0) continue;
        const VERSION_MARK mark = MarkOfFile(full.substr(0, MarkPathSize), runMode);
        if (count < MarksListed) {
            char text[32];
            std::snprintf(text, sizeof text, "%02i%02i%02i%c", mark.year, mark.month, mark.day,
                          static_cast<char>(mark.letter));
            marks[static_cast<size_t>(count)] = text;
        }
        ++count;
        if (CompareMarks(mark, best) > 0) {
            best = mark;
            result = full;
        }
    }

    if (count > 1) {
        std::string warning = "There is more valid HEX files in directory !\n";
        for (int i = 0; i < std::min(count, MarksListed); ++i)
            warning += "\n              " + marks[static_cast<size_t>(i)];
        warning += "\n\nVerify correct version manually !";
        AskOperator(warning, "Warning", boxOkWarning);
    }
    result.resize(std::min(result.size(), DetectedFileSize));
    screen.file = result;
    state.detectedFile = result;
}
