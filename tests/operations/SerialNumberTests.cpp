// Serial numbers: one unit, one number, however many channels program at once.
#include "operations/HeadRecord.h"
#include "operations/SerialNumbers.h"
#include "platform/Platform.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

// More numbers than one second and station can hold (256): the record of the
// second must make the rest wait for the next one, never repeat.
TEST(SerialNumberTest, ParallelChannelsNeverRepeatANumber) {
    std::mutex lock;
    std::set<std::array<uint8_t, 8>> made;
    size_t count = 0;
    std::vector<std::thread> channels;
    for (int t = 0; t < 6; ++t)
        channels.emplace_back([&, t] {
            // Each thread draws from its own generator, seeded alike: the
            // channels of one process made in the same second once did.
            platform::SeedRandom(1234);
            for (int i = 0; i < 60; ++i) {
                const auto s = NewSerialNumber(7);
                std::lock_guard g(lock);
                made.insert(s);
                ++count;
            }
            (void)t;
        });
    for (auto& c : channels) c.join();
    EXPECT_EQ(count, 360u);
    EXPECT_EQ(made.size(), count) << "a serial number was made twice";
}

TEST(SerialNumberTest, FieldsTellTheMomentAndTheStation) {
    const int64_t before = platform::NowSeconds();
    const auto s = NewSerialNumber(42);
    const int64_t after = platform::NowSeconds();
    EXPECT_EQ(s[serial::Station], 42);
    bool matches = false;
    for (int64_t t = before; t <= after + 1 && !matches; ++t) {
        const auto c = platform::LocalCalendar(t);
        matches = s[serial::Year] == c.year - 2000 && s[serial::Month] == c.month && s[serial::Day] == c.day &&
                  s[serial::Hour] == c.hour && s[serial::Minute] == c.minute && s[serial::Second] == c.second;
    }
    EXPECT_TRUE(matches);
    std::array<uint8_t, 48> info{};
    info.fill(0xFF);
    std::copy(s.begin(), s.end(), info.begin() + info::SerialNumber);
    EXPECT_EQ(CheckInfoBytes(info) & 0x04, 0) << "a valid serial number for the info check";
}

} // namespace
