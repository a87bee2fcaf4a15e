#pragma once
// A channel connected to a virtual unit, with helpers to run one operation
// to its end the way a front end does.

#include "image/Hex.h"
#include "link/TKZchan.h"
#include "sim/Profiles.h"
#include "sim/VirtualUnit.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>

inline bool WaitUntil(const std::function<bool()>& done, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

class ScratchDir : public testsupport::TempFolder {
public:
    ScratchDir() : TempFolder("veloxa-test-") {}
};

class Device {
public:
    explicit Device(const sim::UnitConfig& config) : unit(config) {
        EXPECT_EQ(ch.OpenDevice(unit.DevicePath()), 0) << ch.ErrorText;
        EXPECT_EQ(ch.StartWorker(), 0);
        EXPECT_TRUE(WaitUntil([&] { return ch.Connected.load() != 0; }, 5000)) << "unit never connected";
    }
    ~Device() { ch.ClosePort(); }

    // Waits for the posted request; returns Result.
    int Finish(int ms = 60000) {
        EXPECT_TRUE(WaitUntil([&] { return ch.Busy.load() == 0; }, ms)) << "operation did not end";
        return ch.Result.load();
    }
    int ReadHead() {
        if (ch.PostReadHead() != 0) return -100;
        return Finish();
    }
    int Upload(const std::string& file) {
        if (ch.PostUpload(file) != 0) return -100;
        return Finish();
    }

    sim::VirtualUnit unit;
    CTKZchan ch;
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
