// The channel and its worker against the virtual unit over a pseudo-terminal.
#include "PtyPeer.h"
#include "link/TKZchan.h"
#include "sim/VirtualUnit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace {

using namespace std::chrono_literals;

bool WaitFor(const std::function<bool()>& done, int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return done();
}

class ChannelTest : public ::testing::Test {
protected:
    void Connect(CTKZchan& ch, sim::VirtualUnit& unit, int ms = 3000) {
        ASSERT_EQ(ch.OpenDevice(unit.DevicePath()), 0) << ch.ErrorText;
        ASSERT_EQ(ch.StartWorker(), 0);
        ASSERT_TRUE(WaitFor([&] { return ch.Connected.load() != 0; }, ms)) << "unit never connected";
    }
};

TEST_F(ChannelTest, ConnectsByBeaconAndSpeaksHello) {
    sim::VirtualUnit unit;
    CTKZchan ch;
    Connect(ch, unit);
    // Idle probing starts only after 200 quiet reads; a clock would make this load-sensitive.
    EXPECT_LT(ch.IdleReads, 200) << "the beacon path needs no idle probing";
    EXPECT_EQ(ch.ExpectedIndex, 1);
    EXPECT_EQ(ch.StartWorker(), 2) << "a second start changes nothing";
    EXPECT_EQ(ch.ClosePort(), 0);
    EXPECT_FALSE(ch.PortOpen());
    EXPECT_EQ(unit.Stats().commandCount[0x0F], 1u) << "farewell after the worker ended";
}

TEST_F(ChannelTest, FindsARunningBootloaderThatSendsNoBeacons) {
    sim::UnitConfig cfg;
    cfg.beacons = false;
    sim::VirtualUnit unit(cfg);
    CTKZchan ch;
    auto t0 = std::chrono::steady_clock::now();
    Connect(ch, unit, 4000);
    // 200 idle reads of 4 ms come before the first probe.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 750ms);
    EXPECT_GE(unit.Stats().attentions, 1u);
    EXPECT_EQ(unit.Stats().commandCount[0x00], 1u);
}

TEST_F(ChannelTest, SingleBytesAndBlockWritesEndToEnd) {
    sim::VirtualUnit unit;
    CTKZchan ch;
    Connect(ch, unit);

    unit.SetData(0x3A, {0x77});
    uint8_t v = 0;
    EXPECT_EQ(ch.ReadByteSync(0x3A, v), 0);
    EXPECT_EQ(v, 0x77);
    EXPECT_EQ(ch.WriteByteSync(0x41, 0x1C5), 0);
    EXPECT_EQ(unit.Data()[0x41], 0xC5) << "only the low byte is written";

    // The image holds nothing yet: writes reach at most 48 bytes past its end.
    std::vector<uint8_t> block(100);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i + 1);
    EXPECT_EQ(ch.WriteBlockSync(0x10, block.data(), 100), 0);
    auto flash = unit.Flash();
    for (int a = 0x10; a < 48; ++a) ASSERT_EQ(flash[a], a - 0x10 + 1) << a;
    for (int a = 48; a < 0x10 + 100; ++a) ASSERT_EQ(flash[a], 0xFF) << a;

    const auto before = unit.Stats();
    EXPECT_EQ(ch.WriteBlockSync(48, block.data(), 10), 0);
    const auto after = unit.Stats();
    EXPECT_EQ(after.commandCount[0x0A], before.commandCount[0x0A] + 1) << "programming control still sent";
    EXPECT_EQ(after.commandCount[0x68], before.commandCount[0x68]) << "but no block";
    EXPECT_EQ(ch.WriteBlockSync(0, block.data(), 256), 3) << "longer than a block write may be";
    ch.ClosePort();
}

TEST_F(ChannelTest, OneLostOrDamagedByteIsRetriedAway) {
    sim::VirtualUnit unit;
    CTKZchan ch;
    Connect(ch, unit);
    unit.SetData(0x20, {0x5A});
    struct Fault {
        const char* name;
        std::function<void()> inject;
    } faults[] = {
        {"byte to the unit lost", [&] { unit.DropToUnit(3); }},
        {"byte to the unit damaged", [&] { unit.CorruptToUnit(3); }},
    };
    for (auto& f : faults) {
        const auto before = unit.Stats();
        f.inject();
        uint8_t v = 0;
        EXPECT_EQ(ch.ReadByteSync(0x20, v), 0) << f.name;
        EXPECT_EQ(v, 0x5A) << f.name;
        const auto after = unit.Stats();
        EXPECT_GT(after.framesDropped + after.framesBadCrc, before.framesDropped + before.framesBadCrc) << f.name;
    }
    ch.ClosePort();
}

TEST_F(ChannelTest, PrimitivesRecoverFromADamagedAnswerAndStopAtAnOutOfSequenceAck) {
    sim::VirtualUnit unit;
    std::vector<uint8_t> pattern(64);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(0xC0 + i);
    unit.SetFlash(0x400, pattern);
    CTKZchan ch; // driven on this thread, without a worker
    ASSERT_EQ(ch.OpenDevice(unit.DevicePath()), 0);
    ASSERT_TRUE(WaitFor([&] { ch.ConnectStep(); return ch.Connected.load() != 0; }, 5000));
    ch.SetReadTimeout(500);

    // Address ACK, then WHAT, INDEX, DLEN: the 6th byte is the 2nd data byte.
    unit.CorruptFromUnit(6);
    ASSERT_EQ(ch.ReadBlock(0x400, 64), 0) << ch.LinkMessage;
    EXPECT_EQ(std::vector<uint8_t>(ch.ReceiveData, ch.ReceiveData + 64), pattern);
    EXPECT_GE(unit.Stats().commandCount[0x19], 2u);

    const auto before = unit.Stats().commandCount[0x04];
    unit.AnswerOutOfSequence(1);
    EXPECT_EQ(ch.SetAddress(0x400), 1);
    EXPECT_EQ(unit.Stats().commandCount[0x04], before + 1) << "status 18 ends the primitive at once";
    EXPECT_NE(std::strstr(ch.LinkMessage, "<ACK index error"), nullptr) << ch.LinkMessage;
    // The tool adopted the unit's index: the next exchange works again.
    EXPECT_EQ(ch.SetAddress(0x400), 0);
}

TEST_F(ChannelTest, LostLinkAbandonsAWaitingRequest) {
    sim::VirtualUnit unit;
    CTKZchan ch;
    Connect(ch, unit);
    // Right after an idle probe the worker sleeps ~100 ms: post in that gap.
    const auto probes = unit.Stats().attentions;
    ASSERT_TRUE(WaitFor([&] { return unit.Stats().attentions > probes; }, 3000));
    std::this_thread::sleep_for(5ms);
    unit.PowerOff();
    ASSERT_EQ(ch.PostReadHead(), 0);
    EXPECT_EQ(ch.PostReadHead(), 1) << "posting while busy changes nothing";
    ASSERT_TRUE(WaitFor([&] { return ch.Busy.load() == 0; }, 3000));
    EXPECT_EQ(ch.Result.load(), -1);
    EXPECT_EQ(ch.Connected.load(), 0);
    // Powered on again, the unit is found anew.
    unit.PowerOn();
    EXPECT_TRUE(WaitFor([&] { return ch.Connected.load() != 0; }, 3000));
    ch.ClosePort();
}

TEST_F(ChannelTest, SequencedOperationsNeverClaimWorkNotDone) {
    sim::VirtualUnit unit;
    CTKZchan ch;
    Connect(ch, unit);
    ASSERT_EQ(ch.PostUpload("/nonexistent.hex"), 0);
    ASSERT_TRUE(WaitFor([&] { return ch.Busy.load() == 0; }, 5000));
    EXPECT_NE(ch.Result.load(), 0);
    EXPECT_STRNE(ch.ErrorText, "");
    ch.ClosePort();
}

TEST_F(ChannelTest, StoppingDuringARequestRestoresThePort) {
    sim::VirtualUnit unit;
    unit.PowerOff(); // nobody answers: the request waits
    CTKZchan ch;
    ASSERT_EQ(ch.OpenDevice(unit.DevicePath()), 0);
    EXPECT_EQ(ch.PostReadHead(), 2) << "no worker";
    platform::LineSettings atStart, atEnd;
    ASSERT_TRUE(ch.port.GetLineSettings(atStart));
    const int timeoutAtStart = ch.port.ReadTimeout();
    ASSERT_EQ(ch.StartWorker(), 0);
    ASSERT_EQ(ch.PostReadHead(), 0);
    int total = -1, phase = -1;
    EXPECT_EQ(ch.ProgressQuery(total, phase), 2) << "not connected";
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ch.StopWorker(), 0);
    EXPECT_STREQ(ch.ErrorDetail, "Running process broken");
    EXPECT_EQ(ch.Result.load(), -1);
    EXPECT_EQ(ch.Busy.load(), 0);
    ASSERT_TRUE(ch.port.GetLineSettings(atEnd));
    EXPECT_EQ(std::memcmp(atStart.storage.data(), atEnd.storage.data(), atStart.storage.size()), 0);
    EXPECT_EQ(ch.port.ReadTimeout(), timeoutAtStart);
    EXPECT_EQ(ch.StopWorker(), 0) << "no worker, nothing to do";
    EXPECT_EQ(ch.ClosePort(), 0);
    EXPECT_EQ(ch.ClosePort(), 0);
}

// A unit that answers the handshake and probes, then falls silent in the
// middle of a request: the worker is then stuck in its retries for longer
// than the window waits.
TEST_F(ChannelTest, WorkerThatDoesNotStopInTimeIsReportedAndOutlivesNothing) {
    PtyPeer peer;
    auto ch = std::make_unique<CTKZchan>();
    // Opened before the peer speaks: the open flushes, and a beacon sent
    // earlier would be lost.
    ASSERT_EQ(ch->OpenDevice(peer.Path()), 0);
    std::atomic<bool> quit{false};
    std::thread far([&] {
        peer.Send({0xEF});
        int index = 0;
        while (!quit) {
            int b = peer.Read(20);
            if (b < 0) continue;
            if (b == 0xBF) {
                if (index) peer.Send({PtyPeer::Ack(index)});
                continue;
            }
            std::vector<uint8_t> f{static_cast<uint8_t>(b)};
            auto rest = peer.ReadN(4, 200); // command with one data byte, or the start of a longer one
            f.insert(f.end(), rest.begin(), rest.end());
            if (f[0] == 0x00) {
                index = 1;
                peer.Send({PtyPeer::Ack(1)});
                continue;
            }
            while (!quit) peer.Read(20); // silent from the first real command on
        }
    });
    struct Stop { // an early failed assertion must not leave a joinable thread
        std::atomic<bool>& quit;
        std::thread& far;
        ~Stop() { quit = true; if (far.joinable()) far.join(); }
    } stop{quit, far};
    ASSERT_EQ(ch->StartWorker(), 0);
    ASSERT_TRUE(WaitFor([&] { return ch->Connected.load() != 0; }, 5000));
    std::thread window([&] {
        uint8_t v;
        ch->ReadByteSync(0x10, v);
    });
    std::this_thread::sleep_for(150ms); // the worker is inside SetAddress's retries now
    EXPECT_EQ(ch->StopWorker(), 1);
    EXPECT_STREQ(ch->ErrorText, "Deathlock - com thread closing failed");
    window.join();
    EXPECT_TRUE(ch->WorkerRunning());
    ch.reset(); // must wait for the worker rather than free the channel under it
}

TEST(ChannelPortTest, UnopenablePortNamesTheDevice) {
    std::string tmpl = "/tmp/veloxa-home-" + std::string(6, 'X'); // mkdtemp template
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    std::filesystem::path home = tmpl;
    ::setenv("VELOXA_HOME", tmpl.c_str(), 1);
    std::filesystem::create_directories(home / "ports");
    std::ofstream(home / "ports" / "com3") << "/dev/veloxa-no-such-port\n";
    CTKZchan ch;
    EXPECT_EQ(ch.OpenPort(3), 1);
    EXPECT_STREQ(ch.ErrorText, "COM Open - port /dev/veloxa-no-such-port cann't be opened");
    EXPECT_EQ(ch.StartWorker(), 1);
    EXPECT_EQ(ch.ClosePort(), 0);
    std::filesystem::remove_all(home);
    ::unsetenv("VELOXA_HOME");
}

} // namespace
