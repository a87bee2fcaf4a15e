// Uploads against the virtual unit: reliability under line faults, power loss
// at every flash-writing exchange, and speed on a paced 57600-baud line.
//
//   device_bench reliability [COUNT]   random images, 1 in 1000 bytes dropped or damaged
//   device_bench powerloss             power cut at each flash write, small and large unit
//   device_bench speed                 paced upload + verify, ratio to the line's floor, turnarounds,
//                                      and changed-only re-flashes against full uploads
//   device_bench latency               the same behind a 16 ms and a 1 ms adapter timer
//   device_bench safety                verify against download, upload with a backup against without
#include "image/Hex.h"
#include "operations/HeadRecord.h"
#include "operations/TKZchan.h"
#include "sim/Profiles.h"
#include "sim/VirtualUnit.h"
#include "tests/support/WaitUntil.h"

#include <algorithm>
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
        ch.WaitForEnd(seq, 600000);
        state = ch.Published();
        return state.ResultSeq == seq ? state.Result : -1;
    }
    int ReadHead() { return Run(ch.PostReadHead()); }
    int Upload(const std::string& f, const std::string& backupDir = "") { return Run(ch.PostUpload(f, backupDir)); }
    int Verify(const std::string& f) { return Run(ch.PostVerify(f)); }
    int Download(const std::string& f) { return Run(ch.PostDownload(f)); }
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

// The image as the unit keeps it: an SH-2 keeps its bootloader's reset
// vector in the first 8 bytes and its info block at 4028..4095.
bool FlashHolds(const sim::VirtualUnit& unit, const std::vector<uint8_t>& img) {
    const auto f = unit.Flash();
    if (unit.Config().family != sim::Family::Sh2) return std::equal(img.begin(), img.end(), f.begin());
    for (size_t a = 8; a < img.size(); ++a)
        if ((a < 4028 || a >= 4096) && f[a] != img[a]) return false;
    return true;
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
                    const std::vector<uint8_t>& oldImg, const std::string& newFile, const std::vector<uint8_t>& newImg,
                    bool changedOnly, PowerLossStats& st) {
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
        const int r = s.Run(s.ch.PostUpload(newFile, "", changedOnly));
        if (r == 0) ++st.succeeded;
        else ++st.failedCleanly;
        s.ch.StopWorker();
    }
    unit.PowerOn();
    const bool runs = unit.Info()[info::RunMark] == 0xA5;
    if (runs && !FlashHolds(unit, oldImg) && !FlashHolds(unit, newImg)) ++st.silent;
    if (runs) return; // it starts a whole firmware: nothing to recover
    Session again(unit);
    if (!again.Connect() || again.ReadHead() != 0 || again.Run(again.ch.PostUpload(newFile, "", changedOnly)) != 0 ||
        !FlashHolds(unit, newImg)) {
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
    // An SH-2 keeps its info block inside the application area, in a page
    // that a changed-only upload may leave alone.
    auto sh2 = LockedProfile("sh2-7047");
    sh2.flashSize = 32768;
    Target targets[] = {{"small unit (ATMega8, 8 KiB)", small, 0},
                        {"large unit (ATMega128, 128 KiB)", LockedProfile("avr-m128"), 100},
                        {"SH-2 unit (sh7047, 32 KiB)", sh2, 60}};
    for (auto& t : targets) {
        // Learn the image size and the number of flash writes of one upload.
        sim::VirtualUnit probe(t.cfg);
        Session s(probe);
        if (!s.Connect() || s.ReadHead() != 0) {
            std::printf("powerloss: %s did not identify\n", t.name);
            return 1;
        }
        auto oldImg = RandomImage(s.state.ImageSize, s.state.Head.PageSize, rng);
        auto newImg = RandomImage(s.state.ImageSize, s.state.Head.PageSize, rng);
        if (s.state.Head.Family == familySh2)
            for (size_t i = 4028; i < 4096; ++i) oldImg[i] = newImg[i] = 0xFF; // the info block's place
        // The next version of the same firmware: a fifth of its pages changed.
        auto nextImg = oldImg;
        const int P = s.state.Head.PageSize;
        for (size_t a = 0; a + static_cast<size_t>(P) <= nextImg.size(); a += static_cast<size_t>(P))
            if (rng() % 5 == 0 && (s.state.Head.Family != familySh2 || a + static_cast<size_t>(P) <= 4028 || a >= 4096))
                nextImg[a + rng() % static_cast<unsigned>(P)] ^= 0x3C;
        const std::string oldFile = dir + "/261101a_demo_ign.hex", newFile = dir + "/261215a_demo_ign.hex",
                          nextFile = dir + "/261216a_demo_ign.hex";
        WriteHex(oldImg, oldFile);
        WriteHex(newImg, newFile);
        WriteHex(nextImg, nextFile);
        struct Mode {
            const char* name;
            const std::string& file;
            const std::vector<uint8_t>& img;
            bool changedOnly;
        } modes[] = {{"full upload of a new image", newFile, newImg, false},
                     {"changed-only upload of a next version", nextFile, nextImg, true}};
        for (const Mode& m : modes) {
            const int firstUpload = s.Upload(oldFile);
            const auto before = probe.Stats();
            const int secondUpload = s.Run(s.ch.PostUpload(m.file, "", m.changedOnly));
            const auto after = probe.Stats();
            if (firstUpload != 0 || secondUpload != 0) {
                std::printf("powerloss: %s: uploads without a power cut failed (%d, %d): %s %s\n", t.name, firstUpload,
                            secondUpload, s.ErrorText(), s.ErrorDetail());
                return 1;
            }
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
            for (uint64_t k : ks) PowerLossTrial(t.cfg, k, oldFile, oldImg, m.file, m.img, m.changedOnly, st);
            std::printf("powerloss: %s, %s, %llu flash writes: tried %d, succeeded %d, failed cleanly %d, "
                        "silently wrong %d, not recovered %d (%.1f s)\n",
                        t.name, m.name, static_cast<unsigned long long>(writes), st.tried.load(), st.succeeded.load(),
                        st.failedCleanly.load(), st.silent.load(), st.notRecovered.load(),
                        std::chrono::duration<double>(Clock::now() - t0).count());
            bad += st.silent.load() + st.notRecovered.load();
        }
        s.ch.ClosePort();
    }
    std::filesystem::remove_all(dir);
    return bad == 0 ? 0 : 1;
}

// The line as the host saw it: every frame written and every byte read,
// with its time.
struct LineEvent {
    double t;
    char kind;
    uint8_t command, value;
    size_t count;
};

class LineRecorder {
public:
    explicit LineRecorder(CTKZlink& link) : link(link) {
        events.reserve(1 << 20);
        const auto t0 = Clock::now();
        link.Trace = [this, t0](char kind, const uint8_t* bytes, size_t count) {
            const double t = std::chrono::duration<double>(Clock::now() - t0).count();
            events.push_back({t, kind, count > 0 ? bytes[0] : uint8_t{0}, count > 2 ? bytes[2] : uint8_t{0}, count});
        };
    }
    ~LineRecorder() { link.Trace = nullptr; }
    // Read only once the worker's request has ended.
    std::vector<LineEvent> events;

private:
    CTKZlink& link;
};

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

constexpr double kByteTime = 1.0 / 5760.0; // 57600 baud, 10 bits a byte

// Host turnaround: from the last byte of an answer to the next command
// frame. Unit turnaround: from the end of a command on the line to the end
// of the first answer byte, less that byte's own time and the programming
// time of the command.
void Turnarounds(const std::vector<LineEvent>& ev, int programMs, int commitMs, const char* name) {
    std::vector<double> host, unit;
    for (size_t i = 1; i < ev.size(); ++i) {
        if (ev[i].kind != '>') continue;
        if (ev[i - 1].kind == '<') host.push_back(ev[i].t - ev[i - 1].t);
        if (i + 1 < ev.size() && ev[i + 1].kind == '<') {
            const uint8_t c = ev[i].command;
            double delay = 0;
            if (c == 0x68 || c == 0x60 || c == 0x24) delay = programMs / 1000.0;
            if (c == 0x0A && ev[i].value == 0xAA) delay = commitMs / 1000.0;
            unit.push_back(ev[i + 1].t - ev[i].t - static_cast<double>(ev[i].count + 1) * kByteTime - delay);
        }
    }
    double hostSum = 0;
    for (double h : host) hostSum += h;
    // The recorder starts as the request is posted: its first frame shows
    // how soon the worker took the request up.
    const double taken = ev.empty() ? 0 : ev.front().t;
    // Answers that came late enough to be a time-out and a repeated frame.
    size_t slow = 0, timeouts = 0;
    for (double u : unit) slow += u > 0.010;
    for (const auto& e : ev) timeouts += e.kind == '.';
    std::printf("turnaround: %s: host median %.3f ms, p99 %.3f ms, total %.2f s over %zu commands; "
                "unit median %.3f ms, p99 %.3f ms, %zu answers over 10 ms late, %zu read time-outs; "
                "first frame %.1f ms after the post\n",
                name, Percentile(host, 0.5) * 1e3, Percentile(host, 0.99) * 1e3, hostSum, host.size(),
                Percentile(unit, 0.5) * 1e3, Percentile(unit, 0.99) * 1e3, slow, timeouts, taken * 1e3);
}

int Speed() {
    const std::string dir = TempDir();
    std::mt19937 rng(5);
    struct Target {
        const char* name;
        const char* profile;
        int programMs;
    } targets[] = {{"ATMega128, full image", "avr-m128", 5}, {"SH-2 sh7047, full image", "sh2-7047", 2}};
    int bad = 0;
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
        double wall;
        int r;
        {
            LineRecorder line(s.ch.Link());
            const auto t0 = Clock::now();
            r = s.Upload(file);
            wall = std::chrono::duration<double>(Clock::now() - t0).count();
            Turnarounds(line.events, t.programMs, cfg.commitMs, t.name);
        }
        const auto after = unit.Stats();
        const double bytes = static_cast<double>((after.bytesToUnit - before.bytesToUnit) +
                                                 (after.bytesFromUnit - before.bytesFromUnit));
        const double programs =
            static_cast<double>((after.flashWrites + after.erases) - (before.flashWrites + before.erases));
        const double commit = cfg.family == sim::Family::Sh2 ? 2 * cfg.commitMs / 1000.0 : 0.0;
        const double floor = bytes / 5760.0 + programs * t.programMs / 1000.0 + commit;
        std::printf("speed: %s: result %d, %.0f bytes on the wire, %.0f page programs of %d ms, wall %.2f s, "
                    "floor %.2f s, ratio %.3f (goal <= 1.03), flash %.0f bytes/s vs line 5760 bytes/s\n",
                    t.name, r, bytes, programs, t.programMs, wall, floor, wall / floor, img.size() / wall);

        // Re-flashing: the same image, and a next version with a tenth of its pages changed.
        const int P = s.state.Head.PageSize;
        const size_t pages = img.size() / static_cast<size_t>(P);
        std::vector<size_t> order(pages);
        for (size_t i = 0; i < pages; ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), rng);
        std::vector<uint8_t> next = img;
        for (size_t k = 0; k < pages / 10; ++k) {
            const size_t a = order[k] * static_cast<size_t>(P);
            if (s.state.Head.Family == familySh2 && a < 4096 && a + static_cast<size_t>(P) > 4028) continue;
            next[a + static_cast<size_t>(rng() % static_cast<unsigned>(P))] ^= 0x5A;
        }
        const std::string nextFile = dir + "/261216a_demo_ign.hex";
        WriteHex(next, nextFile);
        double lastFloor = 0;
        auto timed = [&](const std::string& f, bool changedOnly) {
            const auto b = unit.Stats();
            LineRecorder line(s.ch.Link());
            const auto t0 = Clock::now();
            const int result = s.Run(s.ch.PostUpload(f, "", changedOnly));
            const double w = std::chrono::duration<double>(Clock::now() - t0).count();
            Turnarounds(line.events, t.programMs, cfg.commitMs, changedOnly ? "  changed-only" : "  full");
            const auto e = unit.Stats();
            lastFloor =
                static_cast<double>(e.bytesToUnit - b.bytesToUnit + e.bytesFromUnit - b.bytesFromUnit) / 5760.0 +
                static_cast<double>(e.flashWrites + e.erases - b.flashWrites - b.erases) * t.programMs / 1000.0 +
                commit;
            if (result != 0) {
                std::printf("speed: %s: an upload failed: %s %s\n", t.name, s.ErrorText(), s.ErrorDetail());
                ++bad;
            }
            return w;
        };
        const double same = timed(file, true);
        const double sameFloor = lastFloor;
        const int sameWritten = s.state.PagesWritten;
        const double fullAgain = timed(nextFile, false);
        const double tenth = timed(file, true);
        const int tenthWritten = s.state.PagesWritten;
        if (!FlashHolds(unit, img)) ++bad;
        std::printf("changed-only: %s: same image %.2f s (%d pages written, floor %.2f s), %.3f of the full upload; "
                    "10%% of the pages changed %.2f s (%d written, floor %.2f s), %.3f of the full upload %.2f s "
                    "(goals <= 0.15 and <= 0.30)\n",
                    t.name, same, sameWritten, sameFloor, same / fullAgain, tenth, tenthWritten, lastFloor,
                    tenth / fullAgain, fullAgain);
        s.ch.ClosePort();
    }
    std::filesystem::remove_all(dir);
    return bad == 0 ? 0 : 1;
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

// What the safety nets cost on a paced 128 KiB unit: a verify against the
// download it saves, and an upload with a backup against one without.
int Safety() {
    const std::string dir = TempDir();
    std::mt19937 rng(11);
    const int programMs = 5;
    auto cfg = LockedProfile("avr-m128");
    cfg.pace = true;
    cfg.pageProgramMs = programMs;
    sim::VirtualUnit unit(cfg);
    Session s(unit);
    if (!s.Connect(10000) || s.ReadHead() != 0) {
        std::printf("safety: the unit did not identify\n");
        return 1;
    }
    auto image = [&] {
        std::vector<uint8_t> img(s.state.ImageSize);
        for (auto& b : img) b = static_cast<uint8_t>(rng());
        return img;
    };
    const std::string a = dir + "/261214a_demo_ign.hex", b = dir + "/261215a_demo_ign.hex";
    WriteHex(image(), a);
    WriteHex(image(), b);
    const std::string backups = dir + "/backups";
    std::filesystem::create_directories(backups);
    auto timed = [&](const char* what, auto&& run) {
        const auto t0 = Clock::now();
        const int r = run();
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        if (r != 0) {
            std::printf("safety: %s failed (%d): %s %s\n", what, r, s.ErrorText(), s.ErrorDetail());
            std::exit(1);
        }
        return wall;
    };
    timed("the first upload", [&] { return s.Upload(a); });
    const double verify = timed("verify", [&] { return s.Verify(a); });
    const double download = timed("download", [&] { return s.Download(dir + "/read.hex"); });
    const double plain = timed("upload", [&] { return s.Upload(b); });
    const double backed = timed("upload with backup", [&] { return s.Upload(a, backups); });
    const bool holds = s.Verify(a) == 0 && s.state.DifferingPages == 0;
    std::printf("safety: ATMega128 (128 KiB), paced 57600 baud: verify %.2f s, download %.2f s, "
                "verify/download %.3f\n",
                verify, download, verify / download);
    std::printf("safety: upload %.2f s, upload with backup %.2f s, with/without %.3f (the backup adds %.2f s)%s\n",
                plain, backed, backed / plain, backed - plain, holds ? "" : ", FLASH WRONG");
    s.ch.ClosePort();
    std::filesystem::remove_all(dir);
    return holds ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "reliability") return Reliability(argc > 2 ? std::atoi(argv[2]) : 200);
    if (mode == "powerloss") return PowerLoss();
    if (mode == "speed") return Speed();
    if (mode == "latency") return Latency();
    if (mode == "safety") return Safety();
    std::fprintf(stderr, "usage: device_bench reliability [COUNT] | powerloss | speed | latency | safety\n");
    return 2;
}
