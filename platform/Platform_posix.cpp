/*
 * Answers on POSIX for local time, the program's folders, opening and syncing files, and checks on
 * a name or file before use. Both checked open functions look at the path, open it non-blocking,
 * then look again through the descriptor before wrapping it in a stream. On failure OpenOutputFile
 * leaves its reason in errno, OpenInputFile in the caller's Input value. The folder functions read
 * the environment on each call, and nothing here keeps state between calls.
 */
#include "platform/Platform.h"

#include <cstdlib>
#include <ctime>

#include <cerrno>
#include <climits>
#include <iterator>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

CalendarTime LocalCalendar(int64_t secondsSince1970) {
    std::time_t t = static_cast<std::time_t>(secondsSince1970);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    // tm counts years from 1900 and months from 0: 124 and 0 become 2024 and 1.
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

// The first variable that is set and not empty wins; the last resort is relative to the working
// directory.
std::filesystem::path VeloxaHome() {
    if (const char* h = std::getenv("VELOXA_HOME"); h && *h) return h;
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) return std::filesystem::path(x) / "veloxa";
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::filesystem::path(home) / ".config" / "veloxa";
    return std::filesystem::path(".veloxa");
}

std::filesystem::path DriveC() { return VeloxaHome() / "drive_c"; }

std::optional<std::filesystem::path> OldSettingsFolder() { return std::nullopt; }

std::filesystem::path OwnExecutable() {
    std::error_code ec;
    // With an error code passed in, a failed read gives an empty path instead of an exception.
    return std::filesystem::read_symlink("/proc/self/exe", ec);
}

std::FILE* OpenFile(const std::string& utf8, const char* mode) { return std::fopen(utf8.c_str(), mode); }
std::FILE* OpenFile(const std::filesystem::path& path, const char* mode) { return std::fopen(path.c_str(), mode); }

std::string HostName() {
    char name[256] = {};
    // The byte held back keeps the zero from the initializer, so even a cut-off name ends in NUL.
    if (::gethostname(name, sizeof name - 1) != 0) return "unknown";
    return name;
}

// The flush must come first: fsync only sees what has left the stream's own buffer.
bool SyncFile(std::FILE* file) { return std::fflush(file) == 0 && ::fsync(::fileno(file)) == 0; }

std::FILE* OpenOutputFile(const std::filesystem::path& path, bool append) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return nullptr;
    }
    // Non-blocking: something put there since the look above still cannot hang us.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (append ? O_APPEND : 0), 0666);
    if (fd < 0) return nullptr;
    const int flags = ::fcntl(fd, F_GETFL);
    // The descriptor is checked because the path may name something else by now. Truncation comes
    // last, not as O_TRUNC in the open, so a failed check leaves existing contents alone.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
        (!append && ::ftruncate(fd, 0) != 0)) {
        ::close(fd);
        // Set after close, which may change errno itself.
        errno = EINVAL;
        return nullptr;
    }
    std::FILE* file = ::fdopen(fd, append ? "a" : "w");
    if (!file) ::close(fd);
    return file;
}

std::FILE* OpenInputFile(const std::filesystem::path& path, Input* what) {
    Input ignored;
    Input& why = what ? *what : ignored;
    // Reads errno, so it must run right after the call that failed. ENOTDIR means a parent in the
    // path is not a folder.
    auto absent = [] { return errno == ENOENT || errno == ENOTDIR ? Input::Missing : Input::Unreadable; };
    // A device is never opened on purpose: looked at first.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        why = absent();
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        why = Input::NotRegular;
        return nullptr;
    }
    // Non-blocking: a FIFO put there since the look above still cannot hang us.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        why = absent();
        return nullptr;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        why = Input::NotRegular;
        return nullptr;
    }
    // Any failure here gives null, so one branch closes the descriptor; on success the stream owns
    // it.
    std::FILE* file = flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 ? ::fdopen(fd, "rb") : nullptr;
    if (!file) {
        ::close(fd);
        why = Input::Unreadable;
        return nullptr;
    }
    why = Input::Regular;
    return file;
}

namespace {

// The longest name `folder` takes; NAME_MAX where it can't tell (it is not
// there yet), none where it has no limit.
long NameMax(const std::filesystem::path& folder) {
    // pathconf returns -1 both for "no limit" and for an error; only errno tells them apart, so it
    // is cleared first.
    errno = 0;
    const long n = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
    if (n > 0) return n;
    return errno == 0 ? LONG_MAX : NAME_MAX;
}

// "has a name of 300 bytes, longer than its folder takes (255): file name too long"
std::string TooLong(const char* what, size_t bytes, size_t added, const char* taker, long most) {
    char text[200];
    if (added == 0)
        std::snprintf(text, sizeof text, "%s of %zu bytes, longer than %s takes (%ld): file name too long", what, bytes,
                      taker, most);
    else
        std::snprintf(text, sizeof text,
                      "%s of %zu bytes, too long for %s (%ld) with the %zu added while it is written: "
                      "file name too long",
                      what, bytes, taker, most, added);
    return text;
}

} // namespace

std::string WriteNameProblem(const std::filesystem::path& path, WriteWay way) {
    // The name it is built under is longer by the same tail wherever it is.
    const size_t added = way == WriteWay::BuiltBeside && path.has_filename()
                             ? TempPathBeside(path).native().size() - path.native().size()
                             : 0;
    // The kernel takes PATH_MAX bytes with the closing NUL.
    if (path.native().size() + added >= PATH_MAX)
        return TooLong("is a path", path.native().size(), added, "the system", PATH_MAX - 1);
    std::filesystem::path folder;
    // The folder grows after each part, skipped ones too, so each name is measured against the
    // folder that holds it.
    for (auto part = path.begin(); part != path.end(); folder /= *part++) {
        if (part->empty() || *part == "/" || *part == "." || *part == "..") continue;
        const bool last = std::next(part) == path.end();
        const size_t bytes = part->native().size();
        // Only the last name gets the tail: with a limit of 255 and a tail of 10, a 250-byte file
        // name is refused, a folder's passes.
        if (const long most = NameMax(folder); bytes + (last ? added : 0) > static_cast<size_t>(most))
            return TooLong("has a name", bytes, last ? added : 0, "its folder", most);
    }
    return {};
}

std::string OpenToOthersProblem(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "can't be found";
    if (!S_ISREG(st.st_mode)) return "is not a regular file";
    // Mode 0640 leaves 040 here and is reported; 0600 leaves 0 and passes.
    if ((st.st_mode & (S_IRGRP | S_IROTH)) == 0) return {};
    char text[96];
    std::snprintf(text, sizeof text, "can be read by others (mode %04o): chmod 600 it",
                  static_cast<unsigned>(st.st_mode & 07777));
    return text;
}

bool IsSpecialFile(const std::filesystem::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

Reserved ReserveNewFile(const std::filesystem::path& path) {
    // O_EXCL makes the check and the creation one step, so two callers can't both get Done. The
    // empty file stays as the reservation.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) return errno == EEXIST ? Reserved::Exists : Reserved::Failed;
    ::close(fd);
    return Reserved::Done;
}

// Constant here because DriveC lies below VeloxaHome whatever the environment says.
bool PlacesStandIn() { return true; }

} // namespace platform

namespace platform {

std::wstring WideText(const std::string& utf8) { return FilePath(utf8).wstring(); }
std::string Utf8Text(const std::wstring& wide) { return Utf8Name(std::filesystem::path(wide)); }

} // namespace platform
