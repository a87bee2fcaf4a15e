#pragma once
// A scripted far end on a pseudo-terminal: the test plays the unit byte by
// byte, for exchanges the virtual unit would never produce on its own.

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

class PtyPeer {
public:
    PtyPeer() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        ::grantpt(master);
        ::unlockpt(master);
        path = ::ptsname(master);
        termios t{};
        ::tcgetattr(master, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(master, TCSANOW, &t);
        // Held open so the master never sees a hang-up between test steps.
        keep = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    }
    ~PtyPeer() {
        ::close(keep);
        ::close(master);
    }
    const std::string& Path() const { return path; }

    void Send(std::vector<uint8_t> bytes) { (void)!::write(master, bytes.data(), bytes.size()); }

    // Next byte from the tool, or -1 after ms without one.
    int Read(int ms = 1000) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return -1;
        uint8_t b;
        return ::read(master, &b, 1) == 1 ? b : -1;
    }
    std::vector<uint8_t> ReadN(size_t n, int ms = 1000) {
        std::vector<uint8_t> out;
        while (out.size() < n) {
            int b = Read(ms);
            if (b < 0) break;
            out.push_back(static_cast<uint8_t>(b));
        }
        return out;
    }
    // Reads one command frame; empty when none came.
    std::vector<uint8_t> ReadFrame(int ms = 1000) {
        auto head = ReadN(2, ms);
        if (head.size() < 2) return {};
        size_t n = head[1] == 0 ? 256 : head[1];
        auto rest = ReadN(n + 2, ms);
        head.insert(head.end(), rest.begin(), rest.end());
        return head;
    }
    void Drain() {
        while (Read(20) >= 0) {
        }
    }

    static uint8_t Ack(int index, bool ack = true) {
        uint8_t b = static_cast<uint8_t>(0x80 | (index & 0x0F) | (ack ? 0x10 : 0));
        auto B = [&](int n) { return (b >> n) & 1; };
        b |= static_cast<uint8_t>((B(1) ^ B(3)) << 5);
        b |= static_cast<uint8_t>((B(0) ^ B(2) ^ B(4)) << 6);
        return b;
    }

    int master = -1;

private:
    int keep = -1;
    std::string path;
};
