/*
 * Builds an updater by copying a program to a temporary file, appending a package with one
 * firmware file and an empty build entry, and renaming the result to its final name. BuildUpdater
 * drives it all: it checks names and both inputs first, then writes, reads everything back and
 * renames last. Until that rename an older updater of the same name stays untouched, and TempFile
 * removes the unfinished copy on every early return. Refused input and a failed copy are reported
 * in errorBox, while failures from packaging onward go to infoLine.
 */
#include "operations/UpdaterBuilder.h"

#include "container/Kavex.h"
#include "image/Hex.h"
#include "operations/HeadRecord.h"
#include "platform/Platform.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The limit lets a very long path and any of the fixed message texts fit together into the
// 9000-byte buffer in BuildUpdater.
std::string Cut(const std::string& s, size_t n = 8190) { return s.substr(0, n); }

// The name after the last separator; both '\' and '/' separate.
std::string NameOf(const std::string& path) {
    // A path without a separator is returned whole; one that ends in a separator gives an empty
    // name, which fails the version mark test.
    const size_t p = path.find_last_of("\\/");
    return p == std::string::npos ? path : path.substr(p + 1);
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// A device or a FIFO would block or never end, and a folder has no bytes:
// only a regular file is opened, and never waited on.
FileHandle OpenRegular(const fs::path& path) { return FileHandle(platform::OpenInputFile(path)); }

// A read error gives nullopt, an empty file an empty vector, so callers can tell the two apart.
std::optional<std::vector<char>> ReadRest(std::FILE* f) {
    std::vector<char> bytes;
    char block[0x4000];
    size_t n;
    while ((n = std::fread(block, 1, sizeof block, f)) != 0) bytes.insert(bytes.end(), block, block + n);
    if (std::ferror(f)) return std::nullopt;
    return bytes;
}

// An input read whole, once the memory for all of it was found: one larger
// than the memory is told as such rather than ending the builder.
struct Input {
    // No bytes and noMemory false together mean that reading itself failed.
    std::optional<std::vector<char>> bytes;
    bool noMemory = false;
    uintmax_t size = 0;
};
Input ReadInput(std::FILE* f, const fs::path& path) {
    Input in;
    std::error_code ec;
    in.size = fs::file_size(path, ec);
    if (ec) in.size = 0;
    // The block is allocated as a trial and freed at once. The range test must come first, because
    // the cast would cut a size larger than size_t down to a small one that seems to fit.
    const bool fits = in.size <= std::numeric_limits<size_t>::max() &&
                      std::unique_ptr<char[]>(new (std::nothrow) char[static_cast<size_t>(in.size)]) != nullptr;
    if (!fits) {
        in.noMemory = true;
        return in;
    }
    // The trial is no guarantee: the vector holds old and new storage together while it grows, so
    // running out of memory is still handled here.
    try {
        in.bytes = ReadRest(f);
    } catch (const std::bad_alloc&) {
        in.noMemory = true;
    }
    return in;
}

bool CarriesWindowMark(const std::vector<char>& exe) {
    const std::string& mark = WindowProgramMark();
    const std::boyer_moore_horspool_searcher searcher(mark.begin(), mark.end());
    return std::search(exe.begin(), exe.end(), searcher) != exe.end();
}

bool IsProgram(const std::vector<char>& exe) {
    auto startsWith = [&](std::string_view magic) {
        // The length is tested first, so a file shorter than the magic is never read past its end.
        return exe.size() >= magic.size() && std::equal(magic.begin(), magic.end(), exe.begin());
    };
    return startsWith("\177ELF") || startsWith("MZ");
}

// Removes the file unless it was kept.
struct TempFile {
    fs::path path;
    bool kept = false;
    // The error_code form of remove does not throw, which matters in a destructor that may run
    // during unwinding.
    ~TempFile() {
        std::error_code ec;
        if (!kept) fs::remove(path, ec);
    }
};

// Reads the finished file back whole: the program as it was copied, then a
// package whose firmware entry gives back exactly the firmware's bytes.
bool ReadsBack(const fs::path& file, const std::vector<char>& exe, const std::vector<char>& firmware,
               const std::string& firmwareName, const std::string& markName) {
    CKavex back;
    if (back.Open(file, true) != 0) return false;
    const KAVEX_FILE* mark = back.Lookup(nullptr, markName);
    if (!mark || mark->IsDirectory()) return false;
    const std::optional<std::vector<uint8_t>> body = back.Extract("\\", firmwareName);
    // The four-iterator form also demands equal lengths. The cast is needed where char is signed:
    // a byte 0x80 would otherwise compare as -128 against 128.
    if (!body || !std::equal(body->begin(), body->end(), firmware.begin(), firmware.end(),
                             [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); }))
        return false;
    // An own package, if any, was rewritten from its start; padding before a new one is zero.
    FileHandle f(platform::OpenFile(file, "rb"));
    const std::optional<std::vector<char>> all = f ? ReadRest(f.get()) : std::nullopt;
    const size_t front = static_cast<size_t>(back.position);
    if (!all || front > all->size()) return false;
    // With a 1000-byte program and a package from 1024, bytes 0 to 999 must match and 1000 to 1023
    // must be zero. With a package from 900, the first 900 bytes are compared and no padding is
    // left to test.
    const size_t kept = std::min(front, exe.size());
    return std::equal(exe.begin(), exe.begin() + static_cast<std::ptrdiff_t>(kept), all->begin()) &&
           std::all_of(all->begin() + static_cast<std::ptrdiff_t>(kept),
                       all->begin() + static_cast<std::ptrdiff_t>(front), [](char c) { return c == 0; });
}

} // namespace

const std::string& WindowProgramMark() {
    static const std::string mark = [] {
        // Kept shifted by one, as the package marker is.
        static const char shifted[] = "\x80wfmpyb.pqfsbups.xjoepx;6d2f:b38e15c\x80";
        // Being volatile, the shift is read at run time, so the finished text is not worked out in
        // advance and stored in the program.
        volatile int shift = 1;
        std::string m;
        for (const char* c = shifted; *c != 0; ++c) m += static_cast<char>(static_cast<unsigned char>(*c) - shift);
        return m;
    }();
    return mark;
}

bool HasBuilderVersionMark(const std::string& name) {
    // This guards all the fixed indexes below, up to name[7].
    if (name.size() < 8) return false;
    for (int i = 0; i < 6; ++i)
        if (name[i] < '0' || name[i] > '9') return false;
    const unsigned char letter = static_cast<unsigned char>(name[6]);
    // The range runs from '@' to 'z' and includes the signs between the upper and lower case
    // letters. "123456A_x.hex" passes; "123456-_x.hex" fails, since '-' is 45.
    return letter >= 64 && letter <= 122 && name[7] == '_';
}

std::string UpdaterOutputPath(const std::string& fw) {
    // The two longer endings must be tried before the plain ".mot" they contain: "x_HW1.mot"
    // becomes "x_Al_box_uploader.exe", not "x_HW1_uploader.exe".
    if (size_t p = fw.find("_HW1.mot"); p != std::string::npos) return fw.substr(0, p) + "_Al_box_uploader.exe";
    if (size_t p = fw.find("_HW2.mot"); p != std::string::npos) return fw.substr(0, p) + "_plastic_box_uploader.exe";
    if (size_t p = fw.find(".hex"); p != std::string::npos) return fw.substr(0, p) + "_uploader.exe";
    if (size_t p = fw.find(".mot"); p != std::string::npos) return fw.substr(0, p) + "_uploader.exe";
    return fw + "_uploader.exe";
}

UpdaterBuild BuildUpdater(const std::string& fwPath, const std::string& ownPath, const std::string& buildMark,
                          int waitAfterCopyMs, int waitBeforeCheckMs) {
    UpdaterBuild r;
    // Fills errorBox and returns a copy of the result so far, so each check can end the build in
    // one statement with `created` still false.
    auto error = [&](const char* fmt, const std::string& arg) {
        char buf[9000];
        std::snprintf(buf, sizeof buf, fmt, Cut(arg).c_str());
        r.errorBox = buf;
        return r;
    };
    const std::string fwName = NameOf(fwPath);
    if (!HasBuilderVersionMark(fwName)) return error("Hex name missing version mark - yymmddx-\n%s", fwName);
    HEAD_RECORD lookup; // the builder's own: a connected unit's record stays as it is
    for (uint16_t key : BuilderKeyList()) {
        if (key == 0) break;
        // Zero means that no objection flag was raised, so the key accepts this name. No unit is
        // involved, hence no firmware mark to pass.
        if (IdentifyHw(lookup, key, 255, nullptr, &fwName) == 0) {
            char item[160];
            std::snprintf(item, sizeof item, "0x%04x(%s) ", key, lookup.HwName);
            r.acceptedKeys += item; // a std::string grows: no fixed storage to overrun
        }
    }
    if (r.acceptedKeys.empty()) return error("Hex name not accepted\n%s", fwName);
    if (buildMark.empty()) return error("Exe name missing version mark - yymmddx\n%s", ownPath);
    r.outputPath = UpdaterOutputPath(fwPath);

    const fs::path output = platform::FilePath(r.outputPath), firmware = platform::FilePath(fwPath);
    {
        // The finished updater is renamed over an older one, never over a FIFO, a device or a folder.
        std::error_code ec;
        const fs::file_status st = fs::status(output, ec);
        // A missing output is fine and passes. The type is taken after following symbolic links.
        if (fs::exists(st) && !fs::is_regular_file(st)) return error("Output file can't be open ! \n%s", r.outputPath);
    }
    // Both inputs are read and checked before the output's folder is touched.
    FileHandle exeFile = OpenRegular(platform::FilePath(ownPath));
    if (!exeFile) return error("Exe file can't be open ! \n%s", ownPath);
    FileHandle fwFile = OpenRegular(firmware);
    if (!fwFile) return error("Hex file can't be open ! \n%s", fwPath);
    const Input exeIn = ReadInput(exeFile.get(), platform::FilePath(ownPath));
    exeFile.reset();
    if (exeIn.noMemory) return error("%s", "EXE memory alocation error " + std::to_string(exeIn.size) + " bytes");
    const std::optional<std::vector<char>>& exe = exeIn.bytes;
    if (!exe) return error("%s", "EXE load error");
    if (!IsProgram(*exe)) return error("Exe file is not a program ! \n%s", ownPath);
    if (!CarriesWindowMark(*exe)) return error("Exe file is not the operator window ! \n%s", ownPath);
    const Input fwIn = ReadInput(fwFile.get(), firmware);
    fwFile.reset();
    if (fwIn.noMemory) return error("%s", "HEX memory alocation error " + std::to_string(fwIn.size) + " bytes");
    const std::optional<std::vector<char>>& fwBytes = fwIn.bytes;
    if (!fwBytes) return error("%s", "HEX load error");
    // This image serves as a trial load for its message and overlap; the package receives the
    // firmware file itself, not the parsed data.
    THexFile check(250000);
    if (LoadHex(check, fwPath) != 0) return error("HEX load error\n%s", check.message);
    // The updater would refuse every unit with it: records of a broken build.
    if (check.overlap.found)
        return error("HEX load error\n%s",
                     "HEX has overlapping records with different data at " + DescribeOverlap(check.overlap) + " !!!");

    auto failed = [&] {
        // From here on errorBox stays empty; the outcome is told in infoLine.
        r.infoLine = "UPLOADER wasn't succesfully created !!!";
        return r;
    };
    // Lying beside the output keeps the final rename within one folder, so it need not cross file
    // systems.
    TempFile temp{platform::TempPathBeside(output)};
    std::FILE* copy = platform::OpenFile(temp.path, "wb");
    if (!copy) return error("Output file can't be open ! \n%s", r.outputPath);
    const bool copied = std::fwrite(exe->data(), 1, exe->size(), copy) == exe->size() && std::fflush(copy) == 0;
    // fclose stands first in the condition so that the handle is closed even when writing failed;
    // its own failure counts too, as buffered data may be lost there.
    if (std::fclose(copy) != 0 || !copied) return error("%s", "EXE store error");
    std::error_code ec;
    // A newly created file normally has no execute permission on POSIX systems. The result is not
    // checked, so a failure here does not stop the build.
    fs::permissions(temp.path, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add, ec);
    platform::SleepMs(waitAfterCopyMs);

    const std::string markName = buildMark + "_TKZ.exe";
    {
        // The inner scope ends the package object's life before ReadsBack opens the same file
        // again.
        CKavex package;
        // 2: the program carries no package yet.
        const int opened = package.Open(temp.path, true);
        if (opened != 0 && opened != 2) return failed();
        std::optional<uint64_t> time;
        const auto written = fs::last_write_time(firmware, ec);
        // If the firmware's time cannot be read, the entry is added without one and the build goes
        // on.
        if (!ec) {
            const auto sys = std::chrono::file_clock::to_sys(written);
            time = platform::ToWindowsFileTime(
                std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count());
        }
        // The chain stops at the first failure. The seal comes after both entries, and nothing is
        // saved unless all three were added.
        if (package.AddFile("\\", firmware, fwName, time, false, fwBytes->size()) != 0 ||
            package.AddEmpty("\\", markName) != 0 || package.AddSeal() != 0 || package.SaveInPlace() != 0)
            return failed();
    }
    platform::SleepMs(waitBeforeCheckMs);
    if (!ReadsBack(temp.path, *exe, *fwBytes, fwName, markName)) return failed();
    fs::rename(temp.path, output, ec);
    if (ec) return failed();
    // Set after the rename has succeeded, so a failed rename still lets the destructor delete the
    // temporary file.
    temp.kept = true;
    r.created = true;
    r.infoLine = "UPLOADER succesfully created";
    return r;
}

std::string BuildMarkOfProgram(const std::string& programPath) {
    const std::string name = NameOf(programPath.substr(0, 8190));
    // The length test guards name[7], and `ok` then keeps the loop from indexing a short name.
    // Unlike HasBuilderVersionMark, this accepts any seventh character: "123456#_x.exe" gives
    // "123456#".
    bool ok = name.size() >= 8 && name[7] == '_';
    for (int i = 0; ok && i < 6; ++i) ok = name[i] >= '0' && name[i] <= '9';
    return ok ? name.substr(0, 7) : "010101@";
}
