#include "operations/UpdaterBuilder.h"

#include "image/Hex.h"
#include "operations/HeadRecord.h"
#include "package/Kavex.h"
#include "platform/Platform.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

namespace {

std::string Cut(const std::string& s, size_t n = 8190) { return s.substr(0, n); }

// The name after the last separator; both '\' and '/' separate.
std::string NameOf(const std::string& path) {
    const size_t p = path.find_last_of("\\/");
    return p == std::string::npos ? path : path.substr(p + 1);
}

std::vector<char> ReadAll(const std::string& path, bool& ok) {
    std::ifstream in(platform::FilePath(path), std::ios::binary);
    std::vector<char> bytes;
    ok = false;
    if (!in) return bytes;
    in.seekg(0, std::ios::end);
    const auto n = in.tellg();
    in.seekg(0);
    bytes.resize(static_cast<size_t>(n));
    in.read(bytes.data(), n);
    ok = static_cast<std::streamsize>(in.gcount()) == n;
    return bytes;
}

} // namespace

bool HasBuilderVersionMark(const std::string& name) {
    if (name.size() < 8) return false;
    for (int i = 0; i < 6; ++i)
        if (name[i] < '0' || name[i] > '9') return false;
    const unsigned char letter = static_cast<unsigned char>(name[6]);
    return letter >= 64 && letter <= 122 && name[7] == '_';
}

std::string UpdaterOutputPath(const std::string& fw) {
    if (size_t p = fw.find("_HW1.mot"); p != std::string::npos) return fw.substr(0, p) + "_Al_box_uploader.exe";
    if (size_t p = fw.find("_HW2.mot"); p != std::string::npos) return fw.substr(0, p) + "_plastic_box_uploader.exe";
    if (size_t p = fw.find(".hex"); p != std::string::npos) return fw.substr(0, p) + "_uploader.exe";
    if (size_t p = fw.find(".mot"); p != std::string::npos) return fw.substr(0, p) + "_uploader.exe";
    return fw + "_uploader.exe";
}

UpdaterBuild BuildUpdater(const std::string& fwPath, const std::string& ownPath,
                          const std::string& buildMark, int waitAfterCopyMs, int waitBeforeCheckMs) {
    UpdaterBuild r;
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
        if (IdentifyHw(lookup, key, 255, nullptr, &fwName) == 0) {
            char item[160];
            std::snprintf(item, sizeof item, "0x%04x(%s) ", key, lookup.HwName);
            r.acceptedKeys += item; // a std::string grows: no fixed storage to overrun
        }
    }
    if (r.acceptedKeys.empty()) return error("Hex name not accepted\n%s", fwName);
    if (buildMark.empty()) return error("Exe name missing version mark - yymmddx\n%s", ownPath);
    r.outputPath = UpdaterOutputPath(fwPath);

    namespace fs = std::filesystem;
    const fs::path output = platform::FilePath(r.outputPath), firmware = platform::FilePath(fwPath);
    if (!std::ifstream(platform::FilePath(ownPath), std::ios::binary))
        return error("Exe file can't be open ! \n%s", ownPath);
    if (!std::ifstream(firmware, std::ios::binary)) return error("Hex file can't be open ! \n%s", fwPath);
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    if (!out) return error("Output file can't be open ! \n%s", r.outputPath);

    bool ok = false;
    const std::vector<char> exe = ReadAll(ownPath, ok);
    if (!ok) return error("%s", "EXE load error");
    ReadAll(fwPath, ok);
    if (!ok) return error("%s", "HEX load error");

    THexFile check(250000);
    if (LoadHex(check, fwPath) != 0) return error("HEX load error\n%s", check.message);

    out.write(exe.data(), static_cast<std::streamsize>(exe.size()));
    out.close();
    if (!out) return error("%s", "EXE store error");
    std::error_code ec;
    fs::permissions(output, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add, ec);
    platform::SleepMs(waitAfterCopyMs);

    {
        CKavex package;
        package.Open(output, true);
        if (fs::is_regular_file(firmware, ec)) {
            const auto size = fs::file_size(firmware, ec);
            const auto written = fs::last_write_time(firmware, ec);
            const auto sys = std::chrono::file_clock::to_sys(written);
            const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
            package.AddFile("\\", firmware, fwName, platform::ToWindowsFileTime(secs), false, size);
        }
        package.AddEmpty("\\", buildMark + "_TKZ.exe");
        package.SaveInPlace();
    }
    platform::SleepMs(waitBeforeCheckMs);
    CKavex back;
    back.Open(output, true);
    if (back.root.Count() == 0) {
        fs::remove(output, ec);
        r.infoLine = "UPLOADER wasn't succesfully created !!!";
        return r;
    }
    r.created = true;
    r.infoLine = "UPLOADER succesfully created";
    return r;
}

std::string BuildMarkOfProgram(const std::string& programPath) {
    const std::string name = NameOf(programPath.substr(0, 8190));
    bool ok = name.size() >= 8 && name[7] == '_';
    for (int i = 0; ok && i < 6; ++i) ok = name[i] >= '0' && name[i] <= '9';
    return ok ? name.substr(0, 7) : "010101@";
}
