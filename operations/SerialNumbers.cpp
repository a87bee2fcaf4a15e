#include "operations/SerialNumbers.h"

#include "operations/HeadRecord.h"
#include "platform/Platform.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <string>

namespace {

// The numbers made in the current second; only the random byte tells
// numbers of the same second and station apart.
struct MadeThisSecond {
    std::mutex lock;
    int64_t second = -1;
    std::set<std::array<uint8_t, 8>> made;
};

MadeThisSecond& Made() {
    static MadeThisSecond m;
    return m;
}

std::array<uint8_t, 8> Compose(int64_t now, uint8_t station, uint8_t random) {
    const auto t = platform::LocalCalendar(now);
    std::array<uint8_t, 8> s{};
    s[serial::Random] = random;
    s[serial::Station] = station;
    s[serial::Second] = static_cast<uint8_t>(t.second);
    s[serial::Minute] = static_cast<uint8_t>(t.minute);
    s[serial::Hour] = static_cast<uint8_t>(t.hour);
    s[serial::Day] = static_cast<uint8_t>(t.day);
    s[serial::Month] = static_cast<uint8_t>(t.month);
    s[serial::Year] = static_cast<uint8_t>(t.year - 2000);
    return s;
}

} // namespace

std::array<uint8_t, 8> NewSerialNumber(uint8_t station) {
    MadeThisSecond& m = Made();
    std::lock_guard g(m.lock);
    for (;;) {
        const int64_t now = platform::NowSeconds();
        if (now != m.second) {
            m.second = now;
            m.made.clear();
        }
        // The drawn byte, or the next one free in this second.
        const int drawn = platform::Random() & 0xFF;
        for (int k = 0; k < 256; ++k) {
            const auto s = Compose(now, station, static_cast<uint8_t>(drawn + k));
            if (m.made.insert(s).second) return s;
        }
        // All 256 of this second and station are taken: the next second has room.
        platform::SleepMs(10);
    }
}

uint8_t ReadTestLevel() {
    std::ifstream in(platform::DriveC() / "test_tovik.txt", std::ios::binary);
    if (!in) return 0;
    int level = -1;
    std::string line;
    while (std::getline(in, line)) {
        // Lines longer than 254 characters are read in pieces, as the tool always did.
        for (size_t start = 0; start == 0 || start < line.size(); start += 254) {
            std::string piece = line.substr(start, 254);
            if (piece == "BENCH_STAGE" || piece == "BENCH_STAGE\r") {
                if (level < 0) level = 250;
            } else if (auto p = piece.find("PC"); p != std::string::npos) {
                const char* s = piece.c_str() + p + 2;
                while (*s == ' ' || *s == '\t') ++s;
                char* end = nullptr;
                long v = std::strtol(s, &end, 0);
                if (end != s) level = (v >= 1 && v <= 249) ? static_cast<int>(v) : 251;
            }
            if (piece.size() < 254) break;
        }
    }
    return level < 0 ? 0 : static_cast<uint8_t>(level);
}
