/*
 * Turns typed numbers and EEPROM address ranges into values a transfer can use: ParseNumber never
 * rejects its input, while both range functions share RangeCount and differ in what they accept.
 */
#include "operations/Commands.h"

#include <algorithm>
#include <climits>
#include <cstdint>

int ParseNumber(const std::string& text) {
    uint32_t result = 0;
    uint32_t base = 10;
    const std::string t = text.substr(0, 99);
    for (char c : t) {
        // A new base applies from here on and the value so far is kept: 0x1F gives 31, b101 gives
        // 5. After x, b is the hex digit 11.
        if (c == 'x') base = 16;
        if (c == 'b' && base == 10) base = 2;
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        if (digit < 0 || static_cast<uint32_t>(digit) >= base) continue;
        result = result * base + static_cast<uint32_t>(digit);
    }
    return static_cast<int>(result);
}

// In 64 bits: any two ints make a count, clipped to what an int holds.
static int RangeCount(int from, int to, int capacity) {
    long long n = static_cast<long long>(to) - from + 1;
    // Both ends count: 10 to 19 is 10 bytes, cut to 5 at capacity 15; a start beyond the capacity
    // makes it negative.
    if (from + n > capacity) n = static_cast<long long>(capacity) - from;
    return static_cast<int>(std::clamp<long long>(n, INT_MIN, INT_MAX));
}

bool EeReadRange(int from, int to, int capacity, int& count) {
    count = RangeCount(from, to, capacity);
    return count >= 0;
}

bool EeWriteRange(int from, int to, int capacity, int& count) {
    count = RangeCount(from, to, capacity);
    return from < capacity;
}

std::string WithDefaultExtension(const std::string& path, const char* extension) {
    return path.find('.') == std::string::npos ? path + extension : path;
}
