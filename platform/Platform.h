#pragma once
// Threads, time and the folders that stand for the Windows places.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace platform {

void SleepMs(int ms);

// Seconds since 1970-01-01 UTC.
int64_t NowSeconds();

struct CalendarTime {
    int year, month, day, hour, minute, second;
};
CalendarTime LocalCalendar(int64_t secondsSince1970);

// 100 ns ticks since 1601-01-01 UTC.
uint64_t WindowsFileTimeNow();
uint64_t ToWindowsFileTime(int64_t secondsSince1970);

// The C library's rand/srand contract with per-thread state, as the tool's
// seeding rules expect (values 0..32767).
void SeedRandom(unsigned seed);
int Random();

// $VELOXA_HOME; by default $XDG_CONFIG_HOME/veloxa or ~/.config/veloxa on
// Linux, %APPDATA%\Veloxa on Windows.
std::filesystem::path VeloxaHome();
// Where installations before the home folder kept their settings: the
// Windows directory on Windows (none under $VELOXA_HOME, none on Linux).
std::optional<std::filesystem::path> OldSettingsFolder();
// Drive c:\ of the developer marker files (a folder below the home on Linux).
std::filesystem::path DriveC();
// True where Windows places (drive letters, network shares) stand as folders
// below the home: always on Linux; on Windows only under $VELOXA_HOME.
bool PlacesStandIn();
// The running program's file.
std::filesystem::path OwnExecutable();
// This PC's name, the station of the production record.
std::string HostName();

// File names travel through the tool as UTF-8 text; these meet the system
// (wide characters on Windows).
std::filesystem::path FilePath(const std::string& utf8);
std::string Utf8Name(const std::filesystem::path& path);
// Text between UTF-8 and the wide characters of Windows' calls.
std::wstring WideText(const std::string& utf8);
std::string Utf8Text(const std::wstring& wide);
// std::fopen with a UTF-8 name, or with a path.
std::FILE* OpenFile(const std::string& utf8, const char* mode);
std::FILE* OpenFile(const std::filesystem::path& path, const char* mode);
// A name beside `path` that no file has yet: where a file is built before it
// is renamed over `path` (same folder, so the rename stays on one disk).
std::filesystem::path TempPathBeside(const std::filesystem::path& path);
// Puts the file's written bytes on the disk before it returns.
bool SyncFile(std::FILE* file);
// Writes a file whole or not at all: `write` fills a new file beside `path`,
// which then takes its place (a symbolic link is replaced, not followed). On
// any failure the old file stays as it was. Refuses to write over anything
// but a regular file (a device, a folder, a FIFO).
enum class Replaced { Done, CantCreate, WriteFailed };
Replaced ReplaceFile(const std::filesystem::path& path, const std::function<bool(std::FILE*)>& write);
// Opens a file for writing (appending, or emptied) without ever waiting on
// it: a FIFO without a reader or a device would hang the tool. Only a
// regular file, old or new, is opened; anything else gives null.
std::FILE* OpenOutputFile(const std::filesystem::path& path, bool append);
// What stands at the name of a file to read.
enum class Input { Regular, Missing, NotRegular, Unreadable };
// Opens an existing regular file for reading ("rb") without ever waiting on
// it: a FIFO without a writer would hang the tool, a device may never end
// or act on being opened (a serial line's modem lines), a folder holds no
// bytes. Anything but a regular file gives null; `what` says why.
std::FILE* OpenInputFile(const std::filesystem::path& path, Input* what = nullptr);
// What stands at the name of an input, found by opening it as above.
Input InputAt(const std::filesystem::path& path);
// How a file the tool writes meets its name: written under it (appended to,
// emptied, or a folder), or built beside under a name from TempPathBeside
// and renamed onto it, which must fit as well.
enum class WriteWay { Itself, BuiltBeside };
// Why `path` can't be the name of a file or folder written here, or empty:
// a device's name (Windows' NUL, COM1, aux.txt), or a path or name longer
// than the system or its folder takes. The text follows the name:
// "aux.hex names the Windows device AUX, not a file".
std::string WriteNameProblem(const std::filesystem::path& path, WriteWay way);
// Whether what stands at `path` is neither a regular file nor a folder: a
// FIFO, a device, a socket (under Wine also one of Linux, reached through
// Z:). Looked at without opening anything that could wait or answer.
bool IsSpecialFile(const std::filesystem::path& path);
// Why a file holding a secret (the line's token) must not be used: others
// than its owner may read it ("can be read by others (mode 0644): chmod 600
// it"); empty when only its owner can. Looked at without opening it.
std::string OpenToOthersProblem(const std::filesystem::path& path);
// Both: why `path` can't be written as a file, or empty ("fifo.hex is not a
// regular file"). Nothing there yet is no problem; whether the folder takes
// new files, and a folder where a file is wanted, are the caller's.
std::string WriteTargetProblem(const std::filesystem::path& path, WriteWay way);
// Creates an empty `path` only when no file of that name exists.
enum class Reserved { Done, Exists, Failed };
Reserved ReserveNewFile(const std::filesystem::path& path);
// Writes a new file whole under the first free name of nameFor(1),
// nameFor(2), ... nameFor(attempts): never replaces a file. `created` is the
// name taken.
enum class Created { Done, NoFreeName, CantCreate, WriteFailed };
Created CreateNewFile(const std::function<std::filesystem::path(int)>& nameFor, int attempts,
                      const std::function<bool(std::FILE*)>& write, std::filesystem::path& created);
// COM number aliases: entries "com<N>".
std::filesystem::path PortsDir();

// A thread that can be waited for with a time-out. A thread that did not end
// in time keeps running; the owner must not free what it uses until Join().
class WorkerThread {
public:
    WorkerThread() = default;
    ~WorkerThread(); // joins: never leaves a thread running on freed state
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    bool Start(std::function<void()> body);
    bool Running() const { return thread.joinable(); }
    // True when the thread ended within ms (it is then joined).
    bool JoinFor(int ms);
    void Join();

private:
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
};

} // namespace platform
