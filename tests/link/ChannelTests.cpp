// The channel and its worker against the virtual unit over a pseudo-terminal.
#include "PtyPeer.h"
#include "operations/TKZchan.h"
#include "sim/VirtualUnit.h"
#include "tests/support/TempFolder.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

namespace {

using testsupport::WaitUntil;
using Bytes = std::vector<uint8_t>;

// The outcome of request `seq` once it has ended; -100 while it is pending.
int ResultOf(const CTKZchan& ch, uint32_t seq) {
    if (ch.Busy.load() == seq) return -100;
    const UnitState s = ch.Published();
    return s.ResultSeq == seq ? s.Result : -1;
}

class ChannelTest : public ::testing::Test {
protected:
    void Connect(CTKZchan& ch, sim::VirtualUnit& unit) {
        ASSERT_EQ(ch.OpenDevice(unit.DevicePath()), 0) << ch.Published().ErrorText;
        ASSERT_EQ(ch.StartWorker(), 0);
        ASSERT_TRUE(WaitUntil([&] { return ch.Connected.load() != 0; })) << "unit never connected";
    }
    // Posts with `post` and waits for the request's end; its Result.
    static int Run(CTKZchan& ch, int posted) {
        if (posted != 0) return -200;
        const uint32_t seq = ch.PostedSeq();
        EXPECT_TRUE(WaitUntil([&] { return ch.Busy.load() != seq; }, 60000)) << "request did not end";
        return ResultOf(ch, seq);
    }
};

TEST_F(ChannelTest, ConnectsByBeaconAndSpeaksHello) {
    sim::VirtualUnit unit;
    CTKZchan ch;
    Connect(ch, unit);
    EXPECT_EQ(ch.StartWorker(), 2) << "a second start changes nothing";
    EXPECT_EQ(ch.ClosePort(), 0);
    EXPECT_FALSE(ch.PortOpen());
    // Idle probing starts only after 200 quiet reads.
    EXPECT_LT(ch.Link().IdleReads, 200) << "the beacon path needs no idle probing";
    EXPECT_EQ(unit.Stats().commandCount[cmdHello], 1u);
    EXPECT_EQ(unit.Stats().commandCount[cmdFarewell], 1u) << "farewell after the worker ended";
}

TEST_F(ChannelTest, FindsARunningBootloaderThatSendsNoBeacons) {
    sim::UnitConfig cfg;
    cfg.beacons = false;
    sim::VirtualUnit unit(cfg);
    CTKZchan ch;
    Connect(ch, unit);
    EXPECT_EQ(ch.ClosePort(), 0);
    EXPECT_GE(ch.Link().IdleReads, 200) << "found by the idle probe";
    EXPECT_GE(unit.Stats().attentions, 1u);
    EXPECT_EQ(unit.Stats().commandCount[cmdHello], 1u);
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
    Bytes block(100);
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

// A failed exchange inside the read head follows the failure rule of a phase:
// it runs again, and the operation succeeds.
TEST_F(ChannelTest, ATransientFailureInsideTheReadHeadIsRetried) {
    sim::VirtualUnit unit(sim::UnitConfig{});
    CTKZchan ch;
    Connect(ch, unit);
    // The first exchange of the step, and one in its middle (descriptor and info block reads).
    for (uint8_t command : {cmdIdentify, cmdReadBytes}) {
        SCOPED_TRACE(int{command});
        const auto before = unit.Stats().commandCount[cmdIdentify];
        unit.LoseAnswers(command, 1);
        EXPECT_EQ(Run(ch, ch.PostReadHead()), 0) << ch.Published().ErrorDetail;
        EXPECT_EQ(ch.Published().Head.TableStatus, 0);
        // The run that lost the answer, the run that finds the unit's index
        // one ahead and adopts it, then a whole run.
        EXPECT_EQ(unit.Stats().commandCount[cmdIdentify], before + 3);
    }
    ch.ClosePort();
}

TEST_F(ChannelTest, PrimitivesRecoverFromADamagedAnswerAndStopAtAnOutOfSequenceAck) {
    sim::VirtualUnit unit;
    Bytes pattern(64);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(0xC0 + i);
    unit.SetFlash(0x400, pattern);
    CTKZchan ch; // driven on this thread, without a worker
    ASSERT_EQ(ch.OpenDevice(unit.DevicePath()), 0);
    ASSERT_TRUE(WaitUntil([&] { return ch.Link().ConnectStep() != 0; }));
    ch.Link().SetReadTimeout(500);

    // Address ACK, then WHAT, INDEX, DLEN: the 6th byte is the 2nd data byte.
    unit.CorruptFromUnit(6);
    ASSERT_EQ(ch.Link().ReadBlock(0x400, 64), 0) << ch.Link().LinkMessage;
    EXPECT_EQ(Bytes(ch.Link().ReceiveData, ch.Link().ReceiveData + 64), pattern);
    EXPECT_GE(unit.Stats().commandCount[0x19], 2u);

    const auto before = unit.Stats().commandCount[0x04];
    unit.AnswerOutOfSequence(1);
    EXPECT_EQ(ch.Link().SetAddress(0x400), 1);
    EXPECT_EQ(unit.Stats().commandCount[0x04], before + 1) << "status 18 ends the primitive at once";
    EXPECT_NE(std::strstr(ch.Link().LinkMessage, "<ACK index error"), nullptr) << ch.Link().LinkMessage;
    // The tool adopted the unit's index: the next exchange works again.
    EXPECT_EQ(ch.Link().SetAddress(0x400), 0);
}

// A scripted unit: answers the handshake and the attention bytes while
// `answering` holds, and nothing else.
class ScriptedUnit {
public:
    explicit ScriptedUnit(PtyPeer& peer) : peer(peer) {
        far = std::thread([this] { Run(); });
    }
    ~ScriptedUnit() {
        quit = true;
        far.join();
    }
    void Beacon() { beacon = true; }
    std::atomic<bool> answering{true};
    std::atomic<int> attentions{0};

private:
    void Run() {
        int index = 0;
        while (!quit) {
            if (beacon.exchange(false)) peer.Send({0xEF});
            const auto f = peer.ReadFrame(20);
            if (f.empty()) continue;
            if (f[0] == 0xBF) {
                ++attentions;
                if (answering && index) peer.Send({PtyPeer::Ack(index)});
            } else if (f[0] == cmdHello && answering) {
                index = 1;
                peer.Send({PtyPeer::Ack(1)});
            }
        }
    }
    PtyPeer& peer;
    std::thread far;
    std::atomic<bool> quit{false}, beacon{false};
};

TEST_F(ChannelTest, LostLinkAbandonsAWaitingRequest) {
    PtyPeer peer;
    CTKZchan ch;
    ASSERT_EQ(ch.OpenDevice(peer.Path()), 0);
    ScriptedUnit unit(peer);
    unit.Beacon();
    ASSERT_EQ(ch.StartWorker(), 0);
    ASSERT_TRUE(WaitUntil([&] { return ch.Connected.load() != 0; }));
    // An idle probe has begun when its attention byte arrives: the worker has
    // looked at Busy for this pass. The unit now stops answering.
    unit.answering = false;
    const int seen = unit.attentions.load();
    ASSERT_TRUE(WaitUntil([&] { return unit.attentions.load() > seen; }));
    ASSERT_EQ(ch.PostReadHead(), 0);
    EXPECT_EQ(ch.PostReadHead(), 1) << "posting while busy changes nothing";
    const uint32_t seq = ch.PostedSeq();
    ASSERT_TRUE(WaitUntil([&] { return ch.Busy.load() != seq; }));
    EXPECT_EQ(ResultOf(ch, seq), -1);
    EXPECT_EQ(ch.Connected.load(), 0);
    // Powered on again, the unit is found anew.
    unit.answering = true;
    unit.Beacon();
    EXPECT_TRUE(WaitUntil([&] { return ch.Connected.load() != 0; }));
    ch.ClosePort();
}

// A front end that gave a request up may post another at once; the worker,
// still busy with the first, must never end the second with its outcome.
TEST_F(ChannelTest, AnAbandonedRequestNeverEndsANewerOne) {
    sim::VirtualUnit unit;
    CTKZchan ch;
    Connect(ch, unit);
    const auto identifies = unit.Stats().commandCount[cmdIdentify];
    unit.LoseAnswers(cmdIdentify, 1000); // the worker stays inside the first request's head read
    ASSERT_EQ(ch.PostReadHead(), 0);
    const uint32_t first = ch.PostedSeq();
    // Abandon only once its head read has reached the unit (and lost its answer).
    ASSERT_TRUE(WaitUntil([&] { return unit.Stats().commandCount[cmdIdentify] > identifies; }));
    ASSERT_EQ(ch.StepOf(first), 1);
    ASSERT_TRUE(ch.Abandon(first));
    EXPECT_FALSE(ch.Abandon(first)) << "only once";
    EXPECT_EQ(ResultOf(ch, first), -1);
    ASSERT_EQ(ch.PostUpload("/nonexistent/file.hex"), 0);
    const uint32_t second = ch.PostedSeq();
    ASSERT_NE(first, second);
    unit.LoseAnswers(cmdIdentify, 0);
    // The first ends in the worker meanwhile; the second keeps Busy until it ends itself.
    ASSERT_TRUE(WaitUntil([&] { return ch.Busy.load() != second; }, 60000));
    const UnitState s = ch.Published();
    EXPECT_EQ(s.ResultSeq, second);
    EXPECT_EQ(s.Result, 3) << "the second request's own outcome: its file is missing";
    EXPECT_EQ(s.ErrorText, "HEX lodaing - failed...");
    EXPECT_GE(unit.Stats().commandCount[cmdIdentify], identifies + 3) << "each request read the head";
    ch.ClosePort();
}

// The window gives a request up when it hangs in the head read and tells the
// operator so: the worker must not go on to program the unit behind its back.
TEST_F(ChannelTest, AnAbandonedUploadNeverStartsWriting) {
    testsupport::TempFolder dir("veloxa-abandon-");
    const auto file = (dir / "261201a_demo_ign.hex").string();
    std::ofstream(file) << ":0400000001020304F2\r\n:00000001FF\r\n";
    sim::VirtualUnit unit;
    CTKZchan ch;
    Connect(ch, unit);
    unit.HoldAnswers(true);
    ASSERT_EQ(ch.PostUpload(file), 0);
    const uint32_t seq = ch.PostedSeq();
    ASSERT_TRUE(WaitUntil([&] { return ch.StepOf(seq) == 1; }));
    ASSERT_TRUE(ch.Abandon(seq));
    unit.HoldAnswers(false); // the head read goes on, late but whole
    // Back to idle probing: the worker is done with the request.
    const auto probes = unit.Stats().attentions;
    ASSERT_TRUE(WaitUntil([&] { return unit.Stats().attentions > probes + 1; }));
    const auto stats = unit.Stats();
    EXPECT_EQ(stats.commandCount[cmdProgramControl], 0u);
    EXPECT_EQ(stats.flashWrites + stats.erases, 0u);
    EXPECT_EQ(ResultOf(ch, seq), -1);
    ch.ClosePort();
}

TEST_F(ChannelTest, SequencedOperationsNeverClaimWorkNotDone) {
    sim::VirtualUnit unit;
    CTKZchan ch;
    Connect(ch, unit);
    EXPECT_NE(Run(ch, ch.PostUpload("/nonexistent.hex")), 0);
    EXPECT_NE(ch.Published().ErrorText, "");
    ch.ClosePort();
}

TEST_F(ChannelTest, StoppingDuringARequestRestoresThePort) {
    sim::VirtualUnit unit;
    unit.PowerOff(); // nobody answers: the request waits
    CTKZchan ch;
    ASSERT_EQ(ch.OpenDevice(unit.DevicePath()), 0);
    EXPECT_EQ(ch.PostReadHead(), 2) << "no worker";
    platform::LineSettings atStart, atEnd;
    ASSERT_TRUE(ch.Link().port.GetLineSettings(atStart));
    const int timeoutAtStart = ch.Link().port.ReadTimeout();
    ASSERT_EQ(ch.StartWorker(), 0);
    ASSERT_EQ(ch.PostReadHead(), 0);
    const uint32_t seq = ch.PostedSeq();
    int total = -1, phase = -1;
    EXPECT_EQ(ch.ProgressQuery(total, phase), 2) << "not connected";
    EXPECT_EQ(ch.StopWorker(), 0);
    const UnitState s = ch.Published();
    EXPECT_EQ(s.ErrorDetail, "Running process broken");
    EXPECT_EQ(s.ResultSeq, seq);
    EXPECT_EQ(s.Result, -1);
    EXPECT_EQ(ch.Busy.load(), 0u);
    ASSERT_TRUE(ch.Link().port.GetLineSettings(atEnd));
    EXPECT_EQ(std::memcmp(atStart.storage.data(), atEnd.storage.data(), atStart.storage.size()), 0);
    EXPECT_EQ(ch.Link().port.ReadTimeout(), timeoutAtStart);
    EXPECT_EQ(ch.StopWorker(), 0) << "no worker, nothing to do";
    EXPECT_EQ(ch.ClosePort(), 0);
    EXPECT_EQ(ch.ClosePort(), 0);
}

// A unit that answers the handshake, then trickles the answer of the first
// real command one byte at a time, each just within the time-out: the worker
// stays inside that exchange for longer than the front end waits for it.
TEST_F(ChannelTest, WorkerThatDoesNotStopInTimeIsReportedAndOutlivesNothing) {
    PtyPeer peer;
    auto ch = std::make_unique<CTKZchan>();
    // Opened before the peer speaks: the open flushes, and a beacon sent
    // earlier would be lost.
    ASSERT_EQ(ch->OpenDevice(peer.Path()), 0);
    std::atomic<bool> quit{false}, trickling{false};
    std::thread far([&] {
        peer.Send({0xEF});
        int index = 0;
        while (!quit) {
            const auto f = peer.ReadFrame(20);
            if (f.empty()) continue;
            if (f[0] == 0xBF) {
                if (index) peer.Send({PtyPeer::Ack(index)});
            } else if (f[0] == cmdHello) {
                index = 1;
                peer.Send({PtyPeer::Ack(1)});
            } else if (f[0] == cmdSetAddress) {
                peer.Send({PtyPeer::Ack(++index)});
            } else {
                // WHAT, INDEX and a DLEN of 255, then a byte every 100 ms.
                peer.Send({f[0], static_cast<uint8_t>(++index), 0xFF});
                trickling = true;
                while (!quit) {
                    peer.Send({0x00});
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            }
        }
    });
    struct Stop { // an early failed assertion must not leave a joinable thread
        std::atomic<bool>& quit;
        std::thread& far;
        ~Stop() {
            quit = true;
            if (far.joinable()) far.join();
        }
    } stop{quit, far};
    ASSERT_EQ(ch->StartWorker(), 0);
    ASSERT_TRUE(WaitUntil([&] { return ch->Connected.load() != 0; }));
    std::thread window([&] {
        uint8_t v;
        ch->ReadByteSync(0x10, v);
    });
    ASSERT_TRUE(WaitUntil([&] { return trickling.load(); }));
    EXPECT_EQ(ch->StopWorker(), 1);
    const UnitState s = ch->Published();
    EXPECT_EQ(s.ErrorText, "Deathlock - com thread closing failed");
    EXPECT_EQ(s.ErrorDetail, "Running process broken") << "the request is given up all the same";
    window.join();
    EXPECT_TRUE(ch->WorkerRunning());
    quit = true; // the trickle ends: the worker's exchange times out and it stops
    ch.reset();  // must wait for the worker rather than free the channel under it
}

// The unit's port vanishes (adapter unplugged, device removed): the worker
// says so at once and drops what was pending, instead of waiting out
// time-outs on a dead descriptor.
TEST_F(ChannelTest, AVanishedPortIsReportedAndDropsThePendingRequest) {
    auto unit = std::make_unique<sim::VirtualUnit>();
    CTKZchan ch;
    Connect(ch, *unit);
    unit->PowerOff(); // the request waits...
    ASSERT_TRUE(WaitUntil([&] { return ch.Connected.load() == 0; }));
    ASSERT_EQ(ch.PostReadHead(), 0);
    const uint32_t seq = ch.PostedSeq();
    unit.reset(); // ...and the port goes
    ASSERT_TRUE(WaitUntil([&] { return ch.PortLost.load() != 0; }));
    EXPECT_EQ(ResultOf(ch, seq), -1);
    EXPECT_EQ(ch.Connected.load(), 0);
    EXPECT_EQ(ch.PostReadHead(), 0) << "posting still works; the front end closes the port";
    EXPECT_EQ(ch.ClosePort(), 0);
}

TEST(ChannelPortTest, UnopenablePortNamesTheDevice) {
    testsupport::TempFolder home("veloxa-home-");
    ::setenv("VELOXA_HOME", home.path.c_str(), 1);
    std::filesystem::create_directories(home / "ports");
    std::ofstream(home / "ports" / "com3") << "/dev/veloxa-no-such-port\n";
    CTKZchan ch;
    EXPECT_EQ(ch.OpenPort(3), 1);
    const UnitState s = ch.Published();
    EXPECT_EQ(s.ErrorText, "COM Open - port /dev/veloxa-no-such-port cann't be opened");
    EXPECT_NE(s.ErrorDetail.find("No such file"), std::string::npos) << s.ErrorDetail;
    EXPECT_EQ(ch.StartWorker(), 1);
    EXPECT_EQ(ch.ClosePort(), 0);
    ::unsetenv("VELOXA_HOME");
}

} // namespace
