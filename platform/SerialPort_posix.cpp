#include "platform/SerialPort.h"

#include "platform/Platform.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace platform {

static_assert(sizeof(termios) <= sizeof(LineSettings::storage));

SerialPort::~SerialPort() { Close(); }

bool SerialPort::Open(const std::string& devicePath) {
    Close();
    int f = ::open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (f < 0) return false;
    // Exclusive use: TIOCEXCL keeps other openers out, flock also covers
    // programs that honour the advisory lock but not the tty flag.
    if (::flock(f, LOCK_EX | LOCK_NB) != 0) {
        ::close(f);
        return false;
    }
    if (::isatty(f)) ::ioctl(f, TIOCEXCL);
    fd = f;
    path = devicePath;
    inPos = inLen = 0;
    // Bytes that arrived before anyone listened are stale.
    ::tcflush(fd, TCIFLUSH);
    return true;
}

void SerialPort::Close() {
    if (fd < 0) return;
    ::ioctl(fd, TIOCNXCL);
    ::flock(fd, LOCK_UN);
    ::close(fd);
    fd = -1;
    inPos = inLen = 0;
}

bool SerialPort::GetLineSettings(LineSettings& out) const {
    if (fd < 0) return false;
    termios t{};
    if (::tcgetattr(fd, &t) != 0) return false;
    std::memcpy(out.storage.data(), &t, sizeof t);
    out.valid = true;
    return true;
}

bool SerialPort::SetLineSettings(const LineSettings& in) {
    if (fd < 0 || !in.valid) return false;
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
    if (fd < 0) return false;
    termios t{};
    if (::tcgetattr(fd, &t) != 0) return false;
    ::cfmakeraw(&t);
    t.c_cflag &= ~(PARENB | CSTOPB | CSIZE | CRTSCTS);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    // Reads are paced by poll(); the descriptor itself never blocks.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    speed_t s = SpeedCode(baud);
    if (s == B0) return false;
    ::cfsetispeed(&t, s);
    ::cfsetospeed(&t, s);
    return ::tcsetattr(fd, TCSANOW, &t) == 0;
}

bool SerialPort::SetQueueSizes(int, int) {
    // Linux sizes the tty queues itself.
    return fd >= 0;
}

int SerialPort::ReadByte(uint8_t& out) {
    if (fd < 0) return 0;
    if (inPos < inLen) {
        out = inBuf[inPos++];
        return 1;
    }
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(readTimeoutMs);
    for (;;) {
        ssize_t n = ::read(fd, inBuf.data(), inBuf.size());
        if (n > 0) {
            inPos = 1;
            inLen = static_cast<size_t>(n);
            out = inBuf[0];
            return 1;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return 0;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left < 0) return 0;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno != EINTR) return 0;
        if (r == 0 && clock::now() >= deadline) return 0;
        if (r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) && !(p.revents & POLLIN)) {
            // The far end is gone; wait out the time-out like a silent line.
            SleepMs(static_cast<int>(left));
            return 0;
        }
    }
}

void SerialPort::WriteByte(uint8_t value) { Write(&value, 1); }

void SerialPort::Write(const uint8_t* bytes, size_t count) {
    if (fd < 0) return;
    using clock = std::chrono::steady_clock;
    // A line that takes nothing for a second is dead; the reader notices.
    const auto deadline = clock::now() + std::chrono::seconds(1);
    while (count > 0) {
        ssize_t n = ::write(fd, bytes, count);
        if (n > 0) {
            bytes += n;
            count -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return;
        if (clock::now() >= deadline) return;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 10);
    }
}

void SerialPort::AbortReads() {
    inPos = inLen = 0;
    if (fd >= 0) ::tcflush(fd, TCIFLUSH);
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
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' '))
            line.pop_back();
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

} // namespace platform
