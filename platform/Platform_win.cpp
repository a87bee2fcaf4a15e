#include "platform/Platform.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>

#include <cstring>
#include <ctime>
#include <memory>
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

std::optional<std::filesystem::path> OldSettingsFolder() {
    if (!Environment(L"VELOXA_HOME").empty()) return std::nullopt;
    wchar_t dir[MAX_PATH];
    const UINT n = ::GetWindowsDirectoryW(dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return std::nullopt;
    return std::filesystem::path(dir);
}

// The real C:\ unless VELOXA_HOME is set: then, as on Linux, every place of
// the program hangs below that folder (a test's scratch home, or a second
// installation that must not see the first one's marker files).
std::filesystem::path DriveC() {
    if (auto h = Environment(L"VELOXA_HOME"); !h.empty()) return std::filesystem::path(h) / L"drive_c";
    return std::filesystem::path(L"C:\\");
}

bool PlacesStandIn() { return !Environment(L"VELOXA_HOME").empty(); }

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

std::FILE* OpenInputFile(const std::filesystem::path& path, Input* what) {
    Input ignored;
    Input& why = what ? *what : ignored;
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    if (!std::filesystem::exists(st)) {
        why = st.type() == std::filesystem::file_type::not_found ? Input::Missing : Input::Unreadable;
        return nullptr;
    }
    if (!std::filesystem::is_regular_file(st)) {
        why = Input::NotRegular;
        return nullptr;
    }
    std::FILE* file = OpenFile(path, "rb");
    if (!file) {
        why = errno == ENOENT ? Input::Missing : Input::Unreadable;
        return nullptr;
    }
    // A device name (NUL, COM1, CON) or a pipe opens as anything but a disk file.
    const HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(file)));
    if (::GetFileType(h) != FILE_TYPE_DISK) {
        std::fclose(file);
        why = Input::NotRegular;
        return nullptr;
    }
    why = Input::Regular;
    return file;
}

namespace {

// The device that a file name stands for in any folder, or empty. Windows
// reads the name up to its first dot (or stream colon) and drops the spaces
// before it: "aux.hex", "nul.", "Com1 .txt" and "CONIN$" are devices.
std::wstring DeviceName(const std::wstring& fileName) {
    std::wstring name = fileName.substr(0, fileName.find_first_of(L".:"));
    while (!name.empty() && name.back() == L' ') name.pop_back();
    for (wchar_t& c : name)
        if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
    for (const wchar_t* device : {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"})
        if (name == device) return name;
    // COM0-COM9 and LPT0-LPT9, and the superscript digits 1, 2 and 3.
    const bool numbered = name.size() == 4 && (name.compare(0, 3, L"COM") == 0 || name.compare(0, 3, L"LPT") == 0);
    if (numbered &&
        ((name[3] >= L'0' && name[3] <= L'9') || name[3] == L'\u00B9' || name[3] == L'\u00B2' || name[3] == L'\u00B3'))
        return name;
    return {};
}

bool NotFound(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

} // namespace

std::string WriteNameProblem(const std::filesystem::path& path, WriteWay) {
    // \\.\COM12, \\.\PhysicalDrive0: the devices' own namespace holds no files,
    // and nothing there is opened to find out (a serial line would be).
    const std::wstring& whole = path.native();
    auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
    if (whole.size() > 4 && separator(whole[0]) && separator(whole[1]) && whole[2] == L'.' && separator(whole[3]))
        return "names the Windows device " + Utf8Name(whole.substr(4)) + ", not a file";
    if (const std::wstring device = DeviceName(path.filename().native()); !device.empty())
        return "names the Windows device " + Utf8Name(device) + ", not a file";
    return {};
}

std::string OpenToOthersProblem(const std::filesystem::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return "can't be found";
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return "is not a regular file";
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                &owner, nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
        return "has rights that can't be read";
    std::unique_ptr<void, decltype(&::LocalFree)> freeSd(sd, &::LocalFree);
    if (!dacl) return "can be read by anyone (it has no access list): let only your account read it";
    // Who may read everything anyway: the system and the administrators.
    auto trusted = [&](PSID sid) {
        if (owner && ::EqualSid(sid, owner)) return true;
        for (WELL_KNOWN_SID_TYPE type : {WinLocalSystemSid, WinBuiltinAdministratorsSid}) {
            BYTE buffer[SECURITY_MAX_SID_SIZE];
            DWORD size = sizeof buffer;
            if (::CreateWellKnownSid(type, nullptr, buffer, &size) && ::EqualSid(sid, buffer)) return true;
        }
        return false;
    };
    const ACCESS_MASK reading = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!::GetAce(dacl, i, &entry)) continue;
        const auto* header = static_cast<ACE_HEADER*>(entry);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
        const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        PSID sid = const_cast<DWORD*>(&allowed->SidStart);
        if (!(allowed->Mask & reading) || trusted(sid)) continue;
        wchar_t name[256], domain[256];
        DWORD nameSize = 256, domainSize = 256;
        SID_NAME_USE use;
        std::wstring who;
        if (::LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use))
            who = domainSize ? std::wstring(domain) + L"\\" + name : std::wstring(name);
        else if (wchar_t* text = nullptr; ::ConvertSidToStringSidW(sid, &text)) {
            who = text;
            ::LocalFree(text);
        }
        return "can be read by others (" + Utf8Name(who) + " may read it): let only your account read it";
    }
    return {};
}

bool IsSpecialFile(const std::filesystem::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES && NotFound(::GetLastError())) return false;
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
    // Opened for no access at all, nothing is read or written and nothing
    // waits. Under Wine only the handle tells a FIFO or a device of Linux
    // (reached through Z:) from a file: their attributes can't be had.
    const HANDLE h = ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        // A name that can't be looked at for want of rights, or at all, fails
        // where it is written; only something there that won't open is special.
        return !NotFound(error) && error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION &&
               error != ERROR_INVALID_NAME;
    }
    const DWORD type = ::GetFileType(h);
    ::CloseHandle(h);
    return type != FILE_TYPE_DISK;
}

Reserved ReserveNewFile(const std::filesystem::path& path) {
    const int fd = ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) return errno == EEXIST ? Reserved::Exists : Reserved::Failed;
    ::_close(fd);
    return Reserved::Done;
}

} // namespace platform

namespace platform {

std::wstring WideText(const std::string& utf8) {
    if (utf8.empty()) return {};
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string Utf8Text(const std::wstring& wide) {
    if (wide.empty()) return {};
    const int n =
        ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
    return out;
}

} // namespace platform
