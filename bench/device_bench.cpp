// Uploads against the virtual unit: reliability under line faults, power loss
// at every flash-writing exchange, and speed on a paced 57600-baud line.
//
//   device_bench reliability [COUNT]   random images, 1 in 1000 bytes dropped or damaged
//   device_bench powerloss             power cut at each flash write, small and large unit
//   device_bench speed                 paced upload + verify, ratio to the line's floor
//   device_bench latency               the same behind a 16 ms and a 1 ms adapter timer
#include "image/Hex.h"
#include "operations/HeadRecord.h"
#include "operations/TKZchan.h"
#include "sim/Profiles.h"
#include "sim/VirtualUnit.h"
#include "tests/support/WaitUntil.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::WaitUntil;

std::string TempDir() {
    std::string tmpl = "/tmp/veloxa-bench-" + std::string(6, 'X'); // mkdtemp template
    return ::mkdtemp(tmpl.data());
}

// One channel on one unit for the whole of a trial. What the unit is comes
// from what the worker published when the last request ended.
struct Session {
    explicit Session(sim::VirtualUnit& unit) : unit(unit) {}
    bool Connect(int ms = 5000) {
        if (!ch.PortOpen() && ch.OpenDevice(unit.DevicePath()) != 0) return false;
        if (!ch.WorkerRunning() && ch.StartWorker() != 0) return false;
        return WaitUntil([&] { return ch.Connected.load() != 0; }, ms);
    }
    int Run(int post) {
        if (post != 0) return -100;
        const uint32_t seq = ch.PostedSeq();
        WaitUntil([&] { return ch.Busy.load() != seq; }, 600000);
        state = ch.Published();
        return state.ResultSeq == seq ? state.Result : -1;
    }
    int ReadHead() { return Run(ch.PostReadHead()); }
    int Upload(const std::string& f) { return Run(ch.PostUpload(f)); }
    const char* ErrorText() const { return state.ErrorText.c_str(); }
    const char* ErrorDetail() const { return state.ErrorDetail.c_str(); }
    sim::VirtualUnit& unit;
    CTKZchan ch;
    UnitState state;
};

std::vector<uint8_t> RandomImage(uint32_t size, int page, std::mt19937& rng) {
    std::vector<uint8_t> img(size, 0xFF);
    std::uniform_real_distribution<double> share(0, 1);
    for (uint32_t a = 0; a < size; a += static_cast<uint32_t>(page)) {
        if (share(rng) < 0.2) continue;
        for (uint32_t i = a; i < size && i < a + static_cast<uint32_t>(page); ++i) img[i] = static_cast<uint8_t>(rng());
    }
    return img;
}

void WriteHex(const std::vector<uint8_t>& bytes, const std::string& file) {
    THexFile img(static_cast<uint32_t>(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), img.data.begin());
    if (StoreHex(img, file) != 0) {
        std::fprintf(stderr, "cannot write %s\n", file.c_str());
        std::exit(2);
    }
}

bool FlashHolds(const sim::VirtualUnit& unit, const std::vector<uint8_t>& img) {
    const auto f = unit.Flash();
    return std::equal(img.begin(), img.end(), f.begin());
}

sim::UnitConfig LockedProfile(const char* name) {
    auto c = sim::Profile(name);
    c.fuses[1] = 0xFC;
    return c;
}

// A small unit keeps each faulty upload short; the trials run side by side
// since they spend their time waiting out read time-outs.
sim::UnitConfig SmallUnit() {
    auto c = LockedProfile("avr-m328");
    c.flashSize = 8192;
    c.cpuType = 3; // ATMega8, 64-byte pages
    c.pageSize = 64;
    c.blPages = 4;
    c.identifyForm = sim::IdentifyForm::OneByte;
    return c;
}

int Reliability(int count) {
    const std::string dir = TempDir();
    std::atomic<int> next{0}, ok{0}, failedCleanly{0}, silent{0}, unreachable{0};
    const auto t0 = Clock::now();
    auto trial = [&](int i) {
        std::mt19937 rng(20261215u + static_cast<uint32_t>(i));
        auto cfg = SmallUnit();
        cfg.dropRateToUnit = cfg.dropRateFromUnit = 0.0005;
        cfg.corruptRateToUnit = cfg.corruptRateFromUnit = 0.0005;
        cfg.seed = static_cast<uint32_t>(rng());
        sim::VirtualUnit unit(cfg);
        Session s(unit);
        if (!s.Connect() || s.ReadHead() != 0) {
            ++unreachable; // the identification already failed: nothing was written
            return;
        }
        const auto img = RandomImage(s.state.ImageSize, s.state.Head.PageSize, rng);
        const std::string file = dir + "/" + std::to_string(i) + "_261215a_demo_ign.hex";
        WriteHex(img, file);
        if (s.Upload(file) == 0) {
            if (FlashHolds(unit, img) && unit.Info()[info::RunMark] == 0xA5) ++ok;
            else ++silent;
        } else {
            ++failedCleanly;
        }
        s.ch.ClosePort();
    };
    std::vector<std::thread> lanes;
    for (int l = 0; l < 8; ++l)
        lanes.emplace_back([&] {
            for (int i = next++; i < count; i = next++) trial(i);
        });
    for (auto& l : lanes) l.join();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("reliability: %d uploads to an 8 KiB unit, 1 in 1000 bytes dropped or damaged each way: "
                "succeeded %d, failed cleanly %d, identification failed %d, silently wrong %d (%.1f s)\n",
                count, ok.load(), failedCleanly.load(), unreachable.load(), silent.load(), secs);
    std::filesystem::remove_all(dir);
    return silent == 0 ? 0 : 1;
}

// Old firmware in, then a new upload cut at its k-th flash write.
struct PowerLossStats {
    std::atomic<int> tried{0}, succeeded{0}, failedCleanly{0}, silent{0}, notRecovered{0};
};

void PowerLossTrial(const sim::UnitConfig& cfg, uint64_t k, const std::string& oldFile,
                    const std::vector<uint8_t>& oldImg, const std::string& newFile,
                    const std::vector<uint8_t>& newImg, PowerLossStats& st) {
    sim::VirtualUnit unit(cfg);
    ++st.tried;
    {
        Session s(unit);
        if (!s.Connect() || s.ReadHead() != 0 || s.Upload(oldFile) != 0) {
            std::fprintf(stderr, "  cut %llu: the first upload failed: %s %s\n", static_cast<unsigned long long>(k),
                         s.ErrorText(), s.ErrorDetail());
            ++st.notRecovered;
            return;
        }
        unit.PowerOffAtFlashWrite(k);
        const int r = s.Upload(newFile);
        if (r == 0) ++st.succeeded;
        else ++st.failedCleanly;
        s.ch.StopWorker();
    }
    unit.PowerOn();
    const bool runs = unit.Info()[info::RunMark] == 0xA5;
    if (runs && !FlashHolds(unit, oldImg) && !FlashHolds(unit, newImg)) ++st.silent;
    if (runs) return; // it starts a whole firmware: nothing to recover
    Session again(unit);
    if (!again.Connect() || again.ReadHead() != 0 || again.Upload(newFile) != 0 || !FlashHolds(unit, newImg)) {
        std::fprintf(stderr, "  cut %llu: no recovery: connected %d result %d: %s %s\n",
                     static_cast<unsigned long long>(k), again.ch.Connected.load(), again.state.Result,
                     again.ErrorText(), again.ErrorDetail());
        ++st.notRecovered;
    }
}

int PowerLoss() {
    const std::string dir = TempDir();
    std::mt19937 rng(7);
    int bad = 0;
    struct Target {
        const char* name;
        sim::UnitConfig cfg;
        int sample; // 0 = every flash write
    };
    const auto small = SmallUnit();
    Target targets[] = {{"small unit (ATMega8, 8 KiB)", small, 0}, {"large unit (ATMega128, 128 KiB)", LockedProfile("avr-m128"), 100}};
    for (auto& t : targets) {
        // Learn the image size and the number of flash writes of one upload.
        sim::VirtualUnit probe(t.cfg);
        Session s(probe);
        if (!s.Connect() || s.ReadHead() != 0) {
            std::printf("powerloss: %s did not identify\n", t.name);
            return 1;
        }
        const auto oldImg = RandomImage(s.state.ImageSize, s.state.Head.PageSize, rng);
        const auto newImg = RandomImage(s.state.ImageSize, s.state.Head.PageSize, rng);
        const std::string oldFile = dir + "/261101a_demo_ign.hex", newFile = dir + "/261215a_demo_ign.hex";
        WriteHex(oldImg, oldFile);
        WriteHex(newImg, newFile);
        const int firstUpload = s.Upload(oldFile);
        const auto before = probe.Stats();
        const int secondUpload = s.Upload(newFile);
        const auto after = probe.Stats();
        if (firstUpload != 0 || secondUpload != 0) {
            std::printf("powerloss: %s: uploads without a power cut failed (%d, %d): %s %s\n", t.name, firstUpload,
                        secondUpload, s.ErrorText(), s.ErrorDetail());
            return 1;
        }
        s.ch.ClosePort();
        const uint64_t writes = (after.flashWrites + after.erases + after.lockWrites) -
                                (before.flashWrites + before.erases + before.lockWrites);
        std::vector<uint64_t> ks;
        for (uint64_t k = 1; k <= writes; ++k) ks.push_back(k);
        if (t.sample && ks.size() > static_cast<size_t>(t.sample)) {
            std::shuffle(ks.begin(), ks.end(), rng);
            ks.resize(static_cast<size_t>(t.sample));
            // Always include the first and the last writes: boot sign and info block.
            ks[0] = 1;
            ks[1] = writes;
        }
        PowerLossStats st;
        const auto t0 = Clock::now();
        // One trial at a time: side by side on a loaded machine, the unit's
        // 25 ms frame gap and the tool's time-outs start to misfire, and that
        // would be measured instead of power loss.
        std::atomic<size_t> next{0};
        std::vector<std::thread> lanes;
        for (int l = 0; l < 1; ++l)
            lanes.emplace_back([&] {
                for (size_t i = next++; i < ks.size(); i = next++)
                    PowerLossTrial(t.cfg, ks[i], oldFile, oldImg, newFile, newImg, st);
            });
        for (auto& l : lanes) l.join();
        std::printf("powerloss: %s, %llu flash writes per upload: tried %d, succeeded %d, failed cleanly %d, "
                    "silently wrong %d, not recovered %d (%.1f s)\n",
                    t.name, static_cast<unsigned long long>(writes), st.tried.load(), st.succeeded.load(),
                    st.failedCleanly.load(), st.silent.load(), st.notRecovered.load(), std::chrono::duration<double>(Clock::now() - t0).count());
        bad += st.silent.load() + st.notRecovered.load();
    }
    std::filesystem::remove_all(dir);
    return bad == 0 ? 0 : 1;
}

int Speed() {
    const std::string dir = TempDir();
    std::mt19937 rng(5);
    struct Target {
        const char* name;
        const char* profile;
        int programMs;
    } targets[] = {{"ATMega128, full image", "avr-m128", 5}, {"SH-2 sh7047, full image", "sh2-7047", 2}};
    for (const auto& t : targets) {
        auto cfg = LockedProfile(t.profile);
        cfg.pace = true;
        cfg.pageProgramMs = t.programMs;
        sim::VirtualUnit unit(cfg);
        Session s(unit);
        if (!s.Connect(10000) || s.ReadHead() != 0) {
            std::printf("speed: %s did not identify\n", t.name);
            return 1;
        }
        std::vector<uint8_t> img(s.state.ImageSize);
        for (auto& b : img) b = static_cast<uint8_t>(rng());
        if (s.state.Head.Family == familySh2)
            for (size_t i = 4028; i < 4096; ++i) img[i] = 0xFF;
        const std::string file = dir + "/261215a_demo_ign.hex";
        WriteHex(img, file);
        const auto before = unit.Stats();
        const auto t0 = Clock::now();
        const int r = s.Upload(file);
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        const auto after = unit.Stats();
        const double bytes = static_cast<double>((after.bytesToUnit - before.bytesToUnit) +
                                                 (after.bytesFromUnit - before.bytesFromUnit));
        const double programs = static_cast<double>((after.flashWrites + after.erases) - (before.flashWrites + before.erases));
        const double commit = cfg.family == sim::Family::Sh2 ? 2 * cfg.commitMs / 1000.0 : 0.0;
        const double floor = bytes / 5760.0 + programs * t.programMs / 1000.0 + commit;
        std::printf("speed: %s: result %d, %.0f bytes on the wire, %.0f page programs of %d ms, wall %.2f s, "
                    "floor %.2f s, ratio %.3f (goal <= 1.05), flash %.0f bytes/s vs line 5760 bytes/s\n",
                    t.name, r, bytes, programs, t.programMs, wall, floor, wall / floor, img.size() / wall);
        s.ch.ClosePort();
    }
    std::filesystem::remove_all(dir);
    return 0;
}

// The same full upload behind a USB adapter's latency timer: 16 ms (FTDI's
// default) against 1 ms (the low-latency mode the port asks for).
int Latency() {
    const std::string dir = TempDir();
    std::mt19937 rng(7);
    const int programMs = 5;
    double walls[2] = {0, 0};
    const int latencies[2] = {16, 1};
    for (int k = 0; k < 2; ++k) {
        auto cfg = LockedProfile("avr-m328");
        cfg.pace = true;
        cfg.pageProgramMs = programMs;
        cfg.latencyMs = latencies[k];
        sim::VirtualUnit unit(cfg);
        Session s(unit);
        if (!s.Connect(10000) || s.ReadHead() != 0) {
            std::printf("latency: the unit did not identify\n");
            return 1;
        }
        std::vector<uint8_t> img(s.state.ImageSize);
        for (auto& b : img) b = static_cast<uint8_t>(rng());
        const std::string file = dir + "/261215a_demo_ign.hex";
        WriteHex(img, file);
        const auto before = unit.Stats();
        const auto t0 = Clock::now();
        const int r = s.Upload(file);
        walls[k] = std::chrono::duration<double>(Clock::now() - t0).count();
        const auto after = unit.Stats();
        const double bytes = static_cast<double>((after.bytesToUnit - before.bytesToUnit) +
                                                 (after.bytesFromUnit - before.bytesFromUnit));
        const double programs =
            static_cast<double>((after.flashWrites + after.erases) - (before.flashWrites + before.erases));
        const double floor = bytes / 5760.0 + programs * programMs / 1000.0;
        std::printf("latency: ATMega328 full image behind a %2d ms adapter timer: result %d, wall %.2f s, "
                    "floor %.2f s, ratio %.3f\n",
                    latencies[k], r, walls[k], floor, walls[k] / floor);
        s.ch.ClosePort();
    }
    std::printf("latency: 16 ms timer / 1 ms timer: %.2f\n", walls[0] / walls[1]);
    std::filesystem::remove_all(dir);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "reliability") return Reliability(argc > 2 ? std::atoi(argv[2]) : 200);
    if (mode == "powerloss") return PowerLoss();
    if (mode == "speed") return Speed();
    if (mode == "latency") return Latency();
    std::fprintf(stderr, "usage: device_bench reliability [COUNT] | powerloss | speed | latency\n");
    return 2;
}
