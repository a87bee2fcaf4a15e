#include "platform/SerialPort.h"

#include "platform/Platform.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <linux/serial.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace platform {

static_assert(sizeof(termios) <= sizeof(LineSettings::storage));

namespace {

using Clock = std::chrono::steady_clock;

bool Transient(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// Waits for `events` until `deadline`; false on a hard poll error. `revents`
// receives what the system reported, 0 after a time-out.
bool WaitFor(int fd, short events, Clock::time_point deadline, short& revents) {
    revents = 0;
    const auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    pollfd p{fd, events, 0};
    const int r = ::ppoll(&p, 1, &ts, nullptr);
    if (r < 0) return errno == EINTR;
    revents = r > 0 ? p.revents : 0;
    return true;
}

constexpr short HangUp = POLLHUP | POLLERR | POLLNVAL;

int Fd(intptr_t handle) { return static_cast<int>(handle); }

// A USB-serial adapter holds received bytes up to its latency timer (16 ms
// on FTDI) and this protocol lives on small request/answer exchanges: ask
// the driver to pass bytes on at once. True when the flag was changed;
// drivers without it (a pseudo-terminal) are left alone quietly.
bool SetLowLatency(int fd, bool on) {
    serial_struct s{};
    if (::ioctl(fd, TIOCGSERIAL, &s) != 0) return false;
    const int flags = on ? (s.flags | ASYNC_LOW_LATENCY) : (s.flags & ~ASYNC_LOW_LATENCY);
    if (flags == s.flags) return false;
    s.flags = flags;
    return ::ioctl(fd, TIOCSSERIAL, &s) == 0;
}

// The programs (name and pid) that hold `device` open, from /proc/*/fd.
std::string HoldersOf(const std::string& device) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path target = fs::canonical(device, ec);
    if (ec) return {};
    std::string holders;
    for (const auto& proc : fs::directory_iterator("/proc", ec)) {
        const std::string pid = proc.path().filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos ||
            pid == std::to_string(::getpid()))
            continue;
        std::error_code e;
        for (const auto& fd : fs::directory_iterator(proc.path() / "fd", e)) {
            std::error_code le;
            if (fs::read_symlink(fd.path(), le) != target) continue;
            std::ifstream comm(proc.path() / "comm");
            std::string name;
            std::getline(comm, name);
            holders += (holders.empty() ? "" : ", ") + name + " (pid " + pid + ")";
            break;
        }
    }
    return holders;
}

// What a user can do about a port that would not open.
std::string OpenHint(const std::string& device, int err) {
    if (err == ENOENT || err == ENXIO || err == ENODEV) {
        std::string present;
        for (int n : PresentPorts())
            present += (present.empty() ? "" : ", ") + ("COM" + std::to_string(n)) + " (" + ComDevicePath(n) + ")";
        return present.empty() ? "; no serial port is present (is the adapter plugged in?)"
                               : "; present ports: " + present;
    }
    if (err == EACCES || err == EPERM) {
        struct stat st {};
        std::string group = "dialout";
        if (::stat(device.c_str(), &st) == 0)
            if (const ::group* g = ::getgrgid(st.st_gid); g && g->gr_name && std::strcmp(g->gr_name, "root") != 0)
                group = g->gr_name;
        return "; the port belongs to group '" + group + "': join it with 'sudo usermod -aG " + group +
               " $USER', then log in again";
    }
    if (err == EBUSY || err == EWOULDBLOCK) {
        const std::string holders = HoldersOf(device);
        return holders.empty() ? "; the port is in use by another program" : "; the port is in use by " + holders;
    }
    return {};
}

} // namespace

SerialPort::~SerialPort() { Close(); }

void SerialPort::Fail(const char* what, int err) { error = std::string(what) + ": " + std::strerror(err); }

bool SerialPort::Open(const std::string& devicePath) {
    Close();
    error.clear();
    const int f = ::open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (f < 0) {
        const int err = errno;
        Fail("open", err);
        error += OpenHint(devicePath, err);
        return false;
    }
    // Protocol bytes must never go into a file or a pipe.
    if (!::isatty(f)) {
        error = "open: " + devicePath + " is not a serial device";
        ::close(f);
        return false;
    }
    // Exclusive use: TIOCEXCL keeps other openers out, flock also covers
    // programs that honour the advisory lock but not the tty flag.
    if (::flock(f, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        Fail("lock", err);
        error += OpenHint(devicePath, err);
        ::close(f);
        return false;
    }
    ::ioctl(f, TIOCEXCL);
    lowLatencySet = SetLowLatency(f, true);
    handle = f;
    path = devicePath;
    inPos = inLen = 0;
    // Bytes that arrived before anyone listened are stale.
    ::tcflush(f, TCIFLUSH);
    return true;
}

void SerialPort::Close() {
    if (!IsOpen()) return;
    const int fd = Fd(handle);
    if (lowLatencySet) SetLowLatency(fd, false); // as another program may expect it
    lowLatencySet = false;
    ::ioctl(fd, TIOCNXCL);
    ::flock(fd, LOCK_UN);
    ::close(fd);
    handle = -1;
    inPos = inLen = 0;
}

bool SerialPort::GetLineSettings(LineSettings& out) const {
    if (!IsOpen()) return false;
    const int fd = Fd(handle);
    termios t{};
    if (::tcgetattr(fd, &t) != 0) return false;
    std::memcpy(out.storage.data(), &t, sizeof t);
    out.valid = true;
    return true;
}

bool SerialPort::SetLineSettings(const LineSettings& in) {
    if (!IsOpen() || !in.valid) return false;
    const int fd = Fd(handle);
    termios t{};
    std::memcpy(&t, in.storage.data(), sizeof t);
    return ::tcsetattr(fd, TCSANOW, &t) == 0;
}

static speed_t SpeedCode(int baud) {
    switch (baud) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default: return B0;
    }
}

bool SerialPort::ApplyLine(int baud) {
    if (!IsOpen()) return false;
    const int fd = Fd(handle);
    termios t{};
    if (::tcgetattr(fd, &t) != 0) return false;
    ::cfmakeraw(&t);
    t.c_cflag &= ~(PARENB | CSTOPB | CSIZE | CRTSCTS);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    // The descriptor is non-blocking and reads are paced by ppoll(); with
    // VMIN 1 an empty queue reads as EAGAIN, never as the 0 of a hang-up.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    speed_t s = SpeedCode(baud);
    if (s == B0) return false;
    ::cfsetispeed(&t, s);
    ::cfsetospeed(&t, s);
    return ::tcsetattr(fd, TCSANOW, &t) == 0;
}

bool SerialPort::SetQueueSizes(int, int) {
    // Linux sizes the tty queues itself.
    return IsOpen();
}

ReadResult SerialPort::ReadByte(uint8_t& out) {
    if (!IsOpen()) return ReadResult::Gone;
    const int fd = Fd(handle);
    if (inPos < inLen) {
        out = inBuf[inPos++];
        return ReadResult::Byte;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(readTimeoutMs);
    bool hungUp = false;
    for (;;) {
        // Read before every look at the clock, so that a thread held up past
        // the deadline still takes the byte that came meanwhile.
        const ssize_t n = ::read(fd, inBuf.data(), inBuf.size());
        if (n > 0) {
            inPos = 1;
            inLen = static_cast<size_t>(n);
            out = inBuf[0];
            return ReadResult::Byte;
        }
        if (n < 0 && !Transient(errno)) {
            Fail("read", errno);
            return ReadResult::Gone;
        }
        if (hungUp) {
            if (error.empty()) error = "read: the device hung up";
            return ReadResult::Gone;
        }
        if (Clock::now() >= deadline) return ReadResult::Timeout;
        short revents = 0;
        if (!WaitFor(fd, POLLIN, deadline, revents)) {
            Fail("poll", errno);
            return ReadResult::Gone;
        }
        // Take what is still pending first; the hang-up counts after that.
        hungUp = (revents & HangUp) != 0;
    }
}

WriteResult SerialPort::Write(const uint8_t* bytes, size_t count) {
    if (!IsOpen()) return WriteResult::Gone;
    const int fd = Fd(handle);
    // A line that takes nothing for a second is stalled.
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    while (count > 0) {
        const ssize_t n = ::write(fd, bytes, count);
        if (n > 0) {
            bytes += n;
            count -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && !Transient(errno)) {
            Fail("write", errno);
            return WriteResult::Gone;
        }
        if (Clock::now() >= deadline) return WriteResult::Stalled;
        short revents = 0;
        if (!WaitFor(fd, POLLOUT, deadline, revents)) {
            Fail("poll", errno);
            return WriteResult::Gone;
        }
        if ((revents & HangUp) && !(revents & POLLOUT)) {
            error = "write: the device hung up";
            return WriteResult::Gone;
        }
    }
    return WriteResult::Done;
}

size_t SerialPort::DiscardPending(std::vector<uint8_t>* dropped) {
    size_t count = inLen - inPos;
    if (dropped) dropped->insert(dropped->end(), inBuf.begin() + inPos, inBuf.begin() + inLen);
    inPos = inLen = 0;
    if (!IsOpen()) return count;
    const int fd = Fd(handle);
    for (;;) {
        const ssize_t n = ::read(fd, inBuf.data(), inBuf.size());
        if (n <= 0) break; // empty, or a failure that the next read reports
        count += static_cast<size_t>(n);
        if (dropped) dropped->insert(dropped->end(), inBuf.begin(), inBuf.begin() + n);
    }
    return count;
}

void SerialPort::AbortReads() {
    inPos = inLen = 0;
    if (IsOpen()) ::tcflush(Fd(handle), TCIFLUSH);
}

std::string ComDevicePath(int n) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path alias = PortsDir() / ("com" + std::to_string(n));
    if (fs::is_symlink(alias, ec)) return alias.string();
    if (fs::is_regular_file(alias, ec)) {
        std::ifstream in(alias);
        std::string line;
        std::getline(in, line);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) line.pop_back();
        if (!line.empty()) return line;
    }
    if (n >= 1 && n <= 32) return "/dev/ttyS" + std::to_string(n - 1);
    if (n >= 33 && n <= 64) return "/dev/ttyUSB" + std::to_string(n - 33);
    if (n >= 65 && n <= 96) return "/dev/ttyACM" + std::to_string(n - 65);
    return "/dev/COM" + std::to_string(n); // no such device: opening it fails
}

std::vector<int> PresentPorts(int highest) {
    std::vector<int> present;
    for (int n = 1; n <= highest; ++n) {
        std::error_code ec;
        if (std::filesystem::exists(ComDevicePath(n), ec)) present.push_back(n);
    }
    return present;
}

namespace {

std::string FirstLine(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

} // namespace

PortDescription DescribePort(const std::string& device, const std::filesystem::path& sysRoot,
                             const std::filesystem::path& byIdDir) {
    namespace fs = std::filesystem;
    PortDescription d;
    std::error_code ec;
    const fs::path real = fs::canonical(device, ec);
    if (ec) return d;
    for (const auto& entry : fs::directory_iterator(byIdDir, ec)) {
        std::error_code e;
        if (fs::canonical(entry.path(), e) == real) {
            d.byId = entry.path().string();
            break;
        }
    }
    // /sys/class/tty/NAME/device leads to the device behind the tty; the
    // USB device that carries it is the first folder upwards with an idVendor.
    const fs::path node = fs::canonical(sysRoot / "class" / "tty" / real.filename() / "device", ec);
    if (ec) return d;
    d.driver = fs::canonical(node / "driver", ec).filename().string();
    if (ec) d.driver.clear();
    const fs::path root = fs::canonical(sysRoot, ec);
    for (fs::path at = node; !at.empty() && at != root && at != at.root_path(); at = at.parent_path()) {
        if (!fs::exists(at / "idVendor", ec)) continue;
        d.usb = true;
        d.vendorId = FirstLine(at / "idVendor");
        d.productId = FirstLine(at / "idProduct");
        d.manufacturer = FirstLine(at / "manufacturer");
        d.product = FirstLine(at / "product");
        d.serial = FirstLine(at / "serial");
        break;
    }
    return d;
}

} // namespace platform
