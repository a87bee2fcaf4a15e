#include "operations/Commands.h"

#include <cstdint>

int ParseNumber(const std::string& text) {
    uint32_t result = 0;
    uint32_t base = 10;
    const std::string t = text.substr(0, 99);
    for (char c : t) {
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

bool EeReadRange(int from, int to, int capacity, int& count) {
    count = to - from + 1;
    if (static_cast<long long>(from) + count > capacity) count = capacity - from;
    return count >= 0;
}

bool EeWriteRange(int from, int to, int capacity, int& count) {
    count = to - from + 1;
    if (from >= capacity) return false;
    if (static_cast<long long>(from) + count > capacity) count = capacity - from;
    return true;
}

std::string WithDefaultExtension(const std::string& path, const char* extension) {
    return path.find('.') == std::string::npos ? path + extension : path;
}
