/*
 * Opens a pseudo-terminal, sets it raw and holds both its ends open until the object goes. The
 * constructor works step by step and either finishes or closes what it opened and throws.
 * ReplaceLink() and RemoveLink() use no terminal object; they manage symbolic links by path and
 * report failure by their result.
 */
#include "sim/PseudoTerminal.h"

#include <array>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace sim {

namespace {

// Call it straight after the failed call, before anything else can change errno.
[[noreturn]] void ThrowErrno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

} // namespace

PseudoTerminal::PseudoTerminal() {
    // The destructor does not run for a constructor that throws.
    struct Guard {
        PseudoTerminal* t;
        ~Guard() {
            if (!t) return;
            if (t->slave >= 0) ::close(t->slave);
            if (t->master >= 0) ::close(t->master);
        }
    } guard{this};

    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) ThrowErrno("posix_openpt");
    if (::grantpt(master) != 0) ThrowErrno("grantpt");
    if (::unlockpt(master) != 0) ThrowErrno("unlockpt");
    std::array<char, 128> name{};
    if (::ptsname_r(master, name.data(), name.size()) != 0) ThrowErrno("ptsname");
    path = name.data();

    termios tio{};
    if (::tcgetattr(master, &tio) != 0) ThrowErrno("tcgetattr");
    ::cfmakeraw(&tio);
    if (::tcsetattr(master, TCSANOW, &tio) != 0) ThrowErrno("tcsetattr");

    // Held for the terminal's whole life: the master never sees a hang-up
    // when the tool closes and reopens its side.
    slave = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) ThrowErrno("open pty slave");

    const int flags = ::fcntl(master, F_GETFL);
    if (flags < 0 || ::fcntl(master, F_SETFL, flags | O_NONBLOCK) != 0) ThrowErrno("fcntl");
    // Everything worked: the guard lets go, and the destructor closes both descriptors from here
    // on.
    guard.t = nullptr;
}

PseudoTerminal::~PseudoTerminal() {
    ::close(slave);
    ::close(master);
}

uint64_t PseudoTerminal::TrimBacklog(int limit) {
    int pending = 0;
    // All or nothing: with a limit of 10, 10 waiting bytes stay and 11 are all thrown away.
    if (::ioctl(slave, FIONREAD, &pending) == 0 && pending > limit && ::tcflush(slave, TCIFLUSH) == 0)
        return static_cast<uint64_t>(pending);
    return 0;
}

bool ReplaceLink(const std::filesystem::path& entry, const std::string& target) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path temp = entry.parent_path() / ("." + entry.filename().string() + "." + std::to_string(::getpid()));
    // A link left by an earlier process with the same id would make create_symlink fail.
    fs::remove(temp, ec);
    fs::create_symlink(target, temp, ec);
    if (ec) return false;
    fs::rename(temp, entry, ec);
    if (ec) {
        fs::remove(temp, ec);
        return false;
    }
    return true;
}

bool RemoveLink(const std::filesystem::path& entry, const std::string& target) {
    std::error_code ec;
    // The tests stop at the first that fails, so a plain file or a link to another target stays.
    return std::filesystem::is_symlink(entry, ec) && std::filesystem::read_symlink(entry, ec) == target &&
           std::filesystem::remove(entry, ec);
}

} // namespace sim
