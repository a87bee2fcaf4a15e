#pragma once
// A scripted far end on a pseudo-terminal: the test plays the unit byte by
// byte, for exchanges the virtual unit would never produce on its own.

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <utility>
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
        if (responder.joinable()) responder.join();
        Close();
    }
    const std::string& Path() const { return path; }

    void Send(std::vector<uint8_t> bytes) { (void)!::write(master, bytes.data(), bytes.size()); }

    // The unit goes away for good: the tool's side sees a hang-up.
    void Close() {
        if (keep >= 0) ::close(keep);
        if (master >= 0) ::close(master);
        keep = master = -1;
    }

    // Bytes waiting in the tool's input queue, not yet read by it.
    int PendingAtTool() const {
        int n = 0;
        return ::ioctl(keep, FIONREAD, &n) == 0 ? n : -1;
    }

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
    // Reads one command frame, or a lone attention byte; empty when none came.
    std::vector<uint8_t> ReadFrame(int ms = 1000) {
        const int first = Read(ms);
        if (first < 0) return {};
        if (first == 0xBF) return {0xBF};
        std::vector<uint8_t> f{static_cast<uint8_t>(first)};
        const int length = Read(ms);
        if (length < 0) return f;
        f.push_back(static_cast<uint8_t>(length));
        auto rest = ReadN((length == 0 ? 256 : length) + 2, ms);
        f.insert(f.end(), rest.begin(), rest.end());
        return f;
    }
    void Drain() {
        while (Read(20) >= 0) {
        }
    }

    // Answers the next `count` command frames (or attention bytes), each
    // with `answer`, as a unit does: only once it has heard them. Heard()
    // waits for that and gives the frames.
    void AnswerNext(std::vector<uint8_t> answer, int count = 1) {
        Heard();
        responder = std::thread([this, answer, count] {
            for (int i = 0; i < count; ++i) {
                // Longer than any time-out of the tool: its retries come late.
                auto f = ReadFrame(10000);
                if (f.empty()) return;
                heard.push_back(f);
                Send(answer);
            }
        });
    }
    std::vector<std::vector<uint8_t>> Heard() {
        if (responder.joinable()) responder.join();
        return std::exchange(heard, {});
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
    std::thread responder;
    std::vector<std::vector<uint8_t>> heard;
};
