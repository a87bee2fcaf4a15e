#include "platform/Platform.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>

#include <cstring>
#include <ctime>
#include <vector>

namespace platform {

CalendarTime LocalCalendar(int64_t secondsSince1970) {
    const std::time_t t = static_cast<std::time_t>(secondsSince1970);
    std::tm tm{};
    ::localtime_s(&tm, &t);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

static std::wstring Environment(const wchar_t* name) {
    const DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return {};
    std::wstring value(n, L'\0');
    const DWORD got = ::GetEnvironmentVariableW(name, value.data(), n);
    value.resize(got < n ? got : 0);
    return value;
}

std::filesystem::path VeloxaHome() {
    if (auto h = Environment(L"VELOXA_HOME"); !h.empty()) return h;
    if (auto a = Environment(L"APPDATA"); !a.empty()) return std::filesystem::path(a) / L"Veloxa";
    return std::filesystem::path(L".veloxa");
}

// The real C:\ unless VELOXA_HOME is set: then, as on Linux, every place of
// the program hangs below that folder (a test's scratch home, or a second
// installation that must not see the first one's marker files).
std::filesystem::path DriveC() {
    if (auto h = Environment(L"VELOXA_HOME"); !h.empty()) return std::filesystem::path(h) / L"drive_c";
    return std::filesystem::path(L"C:\\");
}

bool PlacesStandIn() {
    return !Environment(L"VELOXA_HOME").empty();
}

std::filesystem::path OwnExecutable() {
    std::vector<wchar_t> name(MAX_PATH);
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
        if (n == 0) return {};
        if (n < name.size()) return std::filesystem::path(std::wstring(name.data(), n));
        name.resize(name.size() * 2);
    }
}

std::string HostName() {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (!::GetComputerNameW(name, &size)) return "unknown";
    return Utf8Name(std::filesystem::path(std::wstring(name, size)));
}

std::FILE* OpenFile(const std::filesystem::path& path, const char* mode) {
    const std::wstring wideMode(mode, mode + std::strlen(mode));
    return ::_wfopen(path.c_str(), wideMode.c_str());
}

std::FILE* OpenFile(const std::string& utf8, const char* mode) { return OpenFile(FilePath(utf8), mode); }

bool SyncFile(std::FILE* file) { return std::fflush(file) == 0 && ::_commit(::_fileno(file)) == 0; }

std::FILE* OpenOutputFile(const std::filesystem::path& path, bool append) {
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    if (std::filesystem::exists(st) && !std::filesystem::is_regular_file(st)) return nullptr;
    std::FILE* file = OpenFile(path, append ? "ab" : "wb");
    if (!file) return nullptr;
    // A device name (NUL, COM1, CON) opens as anything but a disk file.
    const HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(file)));
    if (::GetFileType(h) != FILE_TYPE_DISK) {
        std::fclose(file);
        return nullptr;
    }
    return file;
}

Reserved ReserveNewFile(const std::filesystem::path& path) {
    const int fd = ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) return errno == EEXIST ? Reserved::Exists : Reserved::Failed;
    ::_close(fd);
    return Reserved::Done;
}

} // namespace platform
