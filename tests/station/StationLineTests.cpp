// The window's station with the line record set: the tick never waits on
// the network, and the result line tells of the rows still waiting.
#include "StationTestSupport.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace stationtest;

// A peer that takes connections and never answers a byte.
class BlackHole {
public:
    BlackHole() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // Zeroed, so the port asked for is 0 and the system picks a free one; it is read back with
        // getsockname after the bind. No fixed number can then collide with another test or
        // program.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 8);
        // In and out: it must hold the size of the buffer before the call.
        socklen_t length = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        port = ntohs(a.sin_port);
    }
    ~BlackHole() {
        // Accepted connections are kept open until here. Closing one earlier would end the
        // sender's wait, and the peer would no longer be one that never answers.
        for (int c : taken) ::close(c);
        ::close(fd);
    }
    // Takes a connection that is already there; false when none is.
    bool TakeWaiting() {
        // A listening socket is readable when a connection is waiting. With a timeout of 0 the
        // poll returns at once, so the accept below is reached only when it has something to take.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) != 1) return false;
        taken.push_back(::accept(fd, nullptr, nullptr));
        return true;
    }
    int fd = -1, port = 0;
    std::vector<int> taken;
};

// A line server that stores every row it is sent: one request a connection.
class Storing {
public:
    Storing() {
        thread = std::thread([this] {
            for (;;) {
                const int c = ::accept(peer.fd, nullptr, nullptr);
                // The accept fails once the destructor has shut the socket down, and that is how
                // the thread ends.
                if (c < 0) return;
                Serve(c);
                ::close(c);
            }
        });
    }
    ~Storing() {
        ::shutdown(peer.fd, SHUT_RDWR); // wakes the accept
        thread.join();
    }
    int Port() const { return peer.port; }
    // Added to by the server's thread and read by the test's, hence atomic.
    std::atomic<int> rows{0};

private:
    void Serve(int c) {
        std::string in;
        char buffer[4096];
        size_t end = std::string::npos, length = 0;
        // A request may arrive in pieces, so reading goes on until the headers, the 4 bytes of the
        // blank line and the whole body are in. Headers ending at 120 with a length of 300 need
        // 424 bytes.
        while (end == std::string::npos || in.size() < end + 4 + length) {
            const ssize_t n = ::read(c, buffer, sizeof buffer);
            if (n <= 0) return;
            in.append(buffer, static_cast<size_t>(n));
            if (end == std::string::npos && (end = in.find("\r\n\r\n")) != std::string::npos) {
                // The name with its colon and space is 16 characters, which is where the number
                // starts. A match past the end of the headers would be body text and is not used.
                const size_t at = in.find("Content-Length: ");
                if (at != std::string::npos && at < end) length = std::stoul(in.substr(at + 16));
            }
        }

        nlohmann::json results = nlohmann::json::array();
        const nlohmann::json batch = nlohmann::json::parse(in.substr(end + 4));
        for (const auto& r : batch["rows"]) results.push_back({{"id", r["id"]}, {"status", "stored"}});
        // Counted before the answer is written: once the station shows everything delivered, the
        // test can rely on the count.
        rows += static_cast<int>(results.size());
        const std::string body = nlohmann::json{
            {"received", "2026-12-20T00:00:00Z"},
            {"clockOffsetSeconds", 0},
            {"results", results}}.dump();
        const std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                                "Content-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
        (void)!::write(c, out.data(), out.size());
    }

    BlackHole peer; // its socket, before anyone answers on it
    std::thread thread;
};

class StationLine : public StationTest {
protected:
    // Replaces the whole settings file, so nothing of an earlier case remains. Call it before
    // StartStation().
    void Settings(const std::string& lines) { WriteText(home / "Veloxa_v2.0.ini", "[BOOTLOADER]\n" + lines); }
    fs::path Token(mode_t mode) {
        const fs::path t = home / "token";
        WriteText(t, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\n");
        ::chmod(t.c_str(), mode);
        return t;
    }
    // A station with the line at `url` starts (nothing to say yet), and an
    // upload of one unit begins.
    void UploadWithLine(const std::string& url) {
        Settings("Line=" + url + "\nLineTokenFile=" + Token(0600).string() + "\n");
        sim::UnitConfig config = sim::Profile("avr-m328");
        config.fuses[1] = 0xFC;
        config.info = InfoBlock();
        AttachUnit(config, 171);
        StartStation();
        EXPECT_EQ(Screen().result, "No upload yet        This session: 0 passed, 0 failed");
        ConnectAndIdentify(171);
        const fs::path firmware = home / "171211a_demo_ign.hex";
        WriteText(firmware, IntelHex(std::vector<uint8_t>(4096, 0x5A)));
        station->FileEdited(firmware.string());
        // Only begins the upload; the tests run the ticks that carry it through.
        station->Upload();
    }
};

TEST_F(StationLine, AServerThatNeverAnswersHoldsUpNoTickAndTheRowsWaitShown) {
    BlackHole server;
    ASSERT_NO_FATAL_FAILURE(UploadWithLine("http://127.0.0.1:" + std::to_string(server.port)));
    // PASS comes while the server is still silent: the outcome of the upload does not depend on
    // its delivery.
    ASSERT_TRUE(TickUntil([&] { return Screen().result.rfind("PASS", 0) == 0; })) << Screen().result;
    // The sender is inside its exchange with the peer that never answers,
    // and the ticks go on around it.
    ASSERT_TRUE(WaitUntil([&] { return server.TakeWaiting(); }, 10000)) << "nothing was sent to the server";
    ASSERT_TRUE(TickUntil([&] { return Screen().result.find("   Line: 1 row waiting since ") != std::string::npos; }))
        << Screen().result;
    EXPECT_EQ(Screen().result.rfind("PASS", 0), 0u);
    // The station settles although its row was never acknowledged.
    EXPECT_TRUE(TickUntil([&] { return station->Settled(); }));
}

TEST_F(StationLine, OnceEverythingIsDeliveredTheResultLineNamesTheSupervisorsPage) {
    Storing server;
    const std::string url = "http://127.0.0.1:" + std::to_string(server.Port());
    ASSERT_NO_FATAL_FAILURE(UploadWithLine(url + "/api"));
    // The line is set with the path /api, but the page named is the root of the same host and
    // port.
    const std::string note = "   Line: all delivered, page " + url + "/";
    ASSERT_TRUE(TickUntil([&] {
        const std::string& r = Screen().result;
        // The size is compared first, as the subtraction would wrap on a result shorter than the
        // note.
        return r.size() > note.size() && r.compare(r.size() - note.size(), note.size(), note) == 0;
    })) << Screen().result;
    EXPECT_EQ(Screen().result.rfind("PASS", 0), 0u);
    EXPECT_GE(server.rows.load(), 1);
    EXPECT_TRUE(TickUntil([&] { return station->Settled(); }));
}

TEST_F(StationLine, ALineThatCantBeUsedIsSaidOnTheResultLine) {
    struct Case {
        std::string settings, said;
    } cases[] = {
        {"Line=http://127.0.0.1:9\nLineTokenFile=" + Token(0644).string() + "\n", "chmod 600"},
        {"Line=ftp://line.example\n", "must start with https://"},
        {"Line=https://line.example\nLinePin=abc\n", "64 hex digits"},
        {"", ""},
    };
    for (const auto& c : cases) {
        Settings(c.settings);
        StartStation();
        station->Tick();
        if (c.said.empty()) EXPECT_EQ(Screen().result.find("Line:"), std::string::npos) << Screen().result;
        else EXPECT_NE(Screen().result.find("   Line: "), std::string::npos) << c.settings;
        // For the case without a line, the empty text is found in any result; its real check is
        // that "Line:" is absent.
        EXPECT_NE(Screen().result.find(c.said), std::string::npos) << Screen().result;
        EXPECT_FALSE(fs::exists(home / "records.sqlite")) << "nothing is opened before an operation";
    }
}

} // namespace
