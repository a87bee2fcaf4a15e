#pragma once
// A channel connected to a virtual unit, with helpers to run one operation
// to its end the way a front end does.

#include "image/Hex.h"
#include "operations/TKZchan.h"
#include "sim/Profiles.h"
#include "sim/VirtualUnit.h"
#include "tests/support/TempFolder.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include <unistd.h>

using testsupport::WaitUntil;

class ScratchDir : public testsupport::TempFolder {
public:
    ScratchDir() : TempFolder("veloxa-test-") {}
};

// The tests read the unit only through what the worker published when the
// last request ended, as a front end does: the worker's own fields are its
// alone while it runs.
class Device {
public:
    explicit Device(const sim::UnitConfig& config) : unit(config) {
        // VELOXA_TRACE_DIR: every byte on the line, both ways, with its time,
        // one file per unit, to see what a failing run exchanged.
        if (const char* dir = std::getenv("VELOXA_TRACE_DIR"); dir && *dir) {
            const std::string name = std::filesystem::path(unit.DevicePath()).filename().string();
            trace = std::make_shared<std::ofstream>(std::filesystem::path(dir) /
                                                    (name + "-" + std::to_string(::getpid()) + ".trace"));
            const auto t0 = std::chrono::steady_clock::now();
            ch.SetTrace([out = trace, t0](char kind, const uint8_t* bytes, size_t count) {
                char line[32];
                std::snprintf(line, sizeof line, "%10.6f %c",
                              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), kind);
                *out << line;
                for (size_t i = 0; i < count; ++i) {
                    std::snprintf(line, sizeof line, " %02x", bytes[i]);
                    *out << line;
                }
                *out << '\n';
            });
        }
        EXPECT_EQ(ch.OpenDevice(unit.DevicePath()), 0) << ch.Published().ErrorText;
        EXPECT_EQ(ch.StartWorker(), 0);
        EXPECT_TRUE(WaitUntil([&] { return ch.Connected.load() != 0; }, 5000)) << "unit never connected";
    }
    ~Device() { ch.ClosePort(); }

    // Waits for the request just posted; keeps what the worker published
    // for it and returns its Result (-1 when none was published for it).
    int Finish(int ms = 60000) {
        const uint32_t seq = ch.PostedSeq();
        EXPECT_TRUE(WaitUntil([&] { return ch.Busy.load() != seq; }, ms)) << "operation did not end";
        state = ch.Published();
        return state.ResultSeq == seq ? state.Result : -1;
    }
    int ReadHead() {
        if (ch.PostReadHead() != 0) return -100;
        return Finish();
    }
    int Upload(const std::string& file) {
        if (ch.PostUpload(file) != 0) return -100;
        return Finish();
    }

    // As of the end of the last request.
    const UnitState& State() const { return state; }
    const HEAD_RECORD& Head() const { return state.Head; }
    uint32_t ImageSize() const { return state.ImageSize; }
    const std::string& ErrorText() const { return state.ErrorText; }
    const std::string& ErrorDetail() const { return state.ErrorDetail; }
    std::string Errors() const { return state.ErrorText + " / " + state.ErrorDetail; }

    sim::VirtualUnit unit;
    std::shared_ptr<std::ofstream> trace; // outlives the channel's last call
    CTKZchan ch;

private:
    UnitState state;
};

// A random image of `size` bytes with some erased pages, as an Intel HEX file.
inline std::vector<uint8_t> RandomImage(uint32_t size, int pageSize, uint32_t seed, double emptyShare = 0.2) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> img(size, 0xFF);
    for (uint32_t a = 0; a < size; a += static_cast<uint32_t>(pageSize)) {
        if (std::uniform_real_distribution<double>(0, 1)(rng) < emptyShare) continue;
        for (uint32_t i = a; i < size && i < a + static_cast<uint32_t>(pageSize); ++i)
            img[i] = static_cast<uint8_t>(rng());
    }
    return img;
}

inline void WriteHex(const std::vector<uint8_t>& bytes, const std::filesystem::path& file) {
    THexFile img(static_cast<uint32_t>(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), img.data.begin());
    ASSERT_EQ(StoreHex(img, file.string()), 0) << img.message;
}

inline sim::UnitConfig Locked(sim::UnitConfig c) {
    c.fuses[1] = 0xFC; // LB bits programmed
    return c;
}

// A random image as the unit's family keeps it: no fourth byte of a dsPIC
// program word, no bytes over the SH-2 info block.
inline std::vector<uint8_t> FamilyImage(const Device& d, uint32_t seed) {
    auto img = RandomImage(d.ImageSize(), d.Head().PageSize, seed);
    if (d.Head().Family == familyDsPic)
        for (size_t i = 3; i < img.size(); i += 4)
            if (img[i - 3] != 0xFF || img[i - 2] != 0xFF || img[i - 1] != 0xFF) img[i] = 0;
    if (d.Head().Family == familySh2)
        for (size_t i = 4028; i < 4096; ++i) img[i] = 0xFF;
    return img;
}

inline void ExpectFlashHolds(Device& d, const std::vector<uint8_t>& img) {
    const auto flash = d.unit.Flash();
    const int family = d.Head().Family;
    for (size_t a = 0; a < img.size(); ++a) {
        if (family == familySh2 && a >= 4028 && a < 4096) continue; // the info block
        if (family == familyDsPic && (a & 3) == 3) continue;        // no such byte in a dsPIC
        ASSERT_EQ(flash[a], img[a]) << "address " << a;
    }
}
