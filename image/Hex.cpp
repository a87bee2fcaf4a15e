#include "image/Hex.h"

#include "platform/Platform.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>

namespace {

constexpr size_t kMaxLineText = 254;
// Enough to see the end of any line: its text, a carriage return, the line feed.
constexpr size_t kLookahead = kMaxLineText + 2;
constexpr size_t kFileChunk = 64 * 1024;

// The Intel HEX writer reaches this far with segment records alone.
constexpr uint32_t kSegmentReach = 0x100000;

constexpr uint8_t kNoDigit = 0xFF;

constexpr std::array<uint8_t, 256> MakeHexDigits() {
    std::array<uint8_t, 256> table{};
    for (auto& entry : table) entry = kNoDigit;
    for (int c = 0; c < 10; ++c) table['0' + c] = static_cast<uint8_t>(c);
    for (int c = 0; c < 6; ++c) {
        table['A' + c] = static_cast<uint8_t>(10 + c);
        table['a' + c] = static_cast<uint8_t>(10 + c);
    }
    return table;
}
constexpr std::array<uint8_t, 256> kHexDigit = MakeHexDigits();
constexpr char kUpperHex[] = "0123456789ABCDEF";

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

int Fail(THexFile& image, const char* text) {
    image.message = text;
    return 1;
}

int FailLine(THexFile& image, const char* format, int64_t line) {
    std::array<char, 256> text{};
    std::snprintf(text.data(), text.size(), format, static_cast<long long>(line));
    image.message = text.data();
    return 1;
}

bool AllErased(const uint8_t* bytes, size_t count) {
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        uint64_t word;
        std::memcpy(&word, bytes + i, 8);
        if (word != ~uint64_t{0}) return false;
    }
    for (; i < count; ++i)
        if (bytes[i] != 0xFF) return false;
    return true;
}

// Bytes of the buffer that the image may use (the fields are public).
size_t UsableSize(const THexFile& image) { return std::min<size_t>(image.size, image.data.size()); }

// Cuts the next line out of [text, text + available); `available` is at least
// kLookahead unless the input ends sooner. A line holds at most 254
// characters; the rest of a longer one is the next line. Returns the bytes used.
size_t CutLine(const char* text, size_t available, std::string_view& line) {
    const size_t window = std::min(available, kLookahead);
    if (const void* lf = std::memchr(text, '\n', window)) {
        const size_t end = static_cast<size_t>(static_cast<const char*>(lf) - text);
        size_t length = end;
        if (length > 0 && text[length - 1] == '\r') --length;
        if (length <= kMaxLineText) {
            line = std::string_view(text, length);
            return end + 1;
        }
    } else if (available <= kMaxLineText) {
        line = std::string_view(text, available);
        return available;
    }
    line = std::string_view(text, kMaxLineText);
    return kMaxLineText;
}

class TextLines {
public:
    TextLines(const uint8_t* text, size_t length, HexLineRules rules)
        : begin(reinterpret_cast<const char*>(text)), next(begin), end(next + length),
          block(rules == HexLineRules::Block) {}

    bool Next(std::string_view& line) {
        if (next == end) return false;
        if (block && *next == '\n') return false;
        next += CutLine(next, static_cast<size_t>(end - next), line);
        if (block) line = line.substr(0, line.find('\r'));
        return true;
    }
    bool Failed() const { return false; }
    bool Rewind() {
        next = begin;
        return true;
    }

private:
    const char* begin;
    const char* next;
    const char* end;
    bool block;
};

// Lines of a disk file, read in chunks so that any file length is fine.
class FileLines {
public:
    explicit FileLines(std::FILE* file) : file(file), buffer(kFileChunk) {}

    bool Next(std::string_view& line) {
        if (filled - next < kLookahead && !atEnd) Refill();
        if (next == filled) return false;
        next += CutLine(buffer.data() + next, filled - next, line);
        return true;
    }
    bool Failed() const { return failed; }
    bool Rewind() {
        next = filled = 0;
        atEnd = failed = false;
        return std::fseek(file, 0, SEEK_SET) == 0;
    }

private:
    void Refill() {
        std::memmove(buffer.data(), buffer.data() + next, filled - next);
        filled -= next;
        next = 0;
        while (filled < buffer.size() && !atEnd) {
            const size_t got = std::fread(buffer.data() + filled, 1, buffer.size() - filled, file);
            filled += got;
            if (got == 0) {
                atEnd = true;
                failed = std::ferror(file) != 0;
            }
        }
    }

    std::FILE* file;
    std::vector<char> buffer;
    size_t next = 0;
    size_t filled = 0;
    bool atEnd = false;
    bool failed = false;
};

enum class Outcome { More, End, Failed };

// Which bytes the records of one load have written, so that a record that
// writes another value over one of them is noticed. Records in ascending
// order land on nothing written: for them only the runs they form are kept.
// From the first record that goes back (or when the runs would take more room
// than a bit a byte), a bit a byte tells.
class WrittenBytes {
public:
    explicit WrittenBytes(size_t usable) : usable(usable) {}

    // Before `bytes` go to [start, start + count) of `image`, which they all
    // fit. The index of the first byte the record changes that an earlier
    // one wrote, or -1. Inlined: this is the cost of every data record.
    [[gnu::always_inline]] int64_t Note(const uint8_t* image, uint64_t start, uint32_t count, const uint8_t* bytes) {
        if (start == high || (start > high && Gap(start))) {
            high = start + count;
            return -1;
        }
        return Back(image, start, start + count, bytes);
    }

private:
    struct Run {
        uint64_t start, end;
    };

    // The record leaves a gap after the run before it; false once the bits
    // keep track instead.
    [[gnu::noinline]] bool Gap(uint64_t start) {
        if (high > runStart) runs.push_back({runStart, high});
        runStart = start;
        if (runs.size() <= usable / 128 + 16) return true;
        ToBits();
        return false;
    }

    void ToBits() {
        bits.assign(usable / 64 + 1, 0);
        for (const Run& run : runs) Mark(run.start, run.end);
        if (high > runStart) Mark(runStart, high);
        runs = {};
        high = ~uint64_t{0}; // every record comes to Back from now on
    }

    [[gnu::noinline]] int64_t Back(const uint8_t* image, uint64_t start, uint64_t end, const uint8_t* bytes) {
        if (bits.empty()) ToBits();
        int64_t changed = -1;
        Words(start, end, [&](uint64_t word, uint64_t mask) {
            const uint64_t seen = bits[word] & mask;
            bits[word] |= mask;
            if (seen != 0 && changed < 0) changed = Changed(image, word, seen, start, bytes);
        });
        return changed;
    }

    void Mark(uint64_t start, uint64_t end) {
        Words(start, end, [&](uint64_t word, uint64_t mask) { bits[word] |= mask; });
    }

    // Calls `each(word, mask)` for the words of the bits of [start, end).
    template <class Each>
    static void Words(uint64_t start, uint64_t end, Each each) {
        const uint64_t firstWord = start / 64, lastWord = (end - 1) / 64;
        for (uint64_t word = firstWord; word <= lastWord; ++word) {
            uint64_t mask = ~uint64_t{0};
            if (word == firstWord) mask &= ~uint64_t{0} << (start % 64);
            if (word == lastWord) mask &= ~uint64_t{0} >> (63 - (end - 1) % 64);
            each(word, mask);
        }
    }

    // Of the written bytes `seen` marks in `word`, the first the record changes.
    static int64_t Changed(const uint8_t* image, uint64_t word, uint64_t seen, uint64_t start, const uint8_t* bytes) {
        for (; seen != 0; seen &= seen - 1) {
            const uint64_t at = word * 64 + static_cast<uint64_t>(std::countr_zero(seen));
            if (image[at] != bytes[at - start]) return static_cast<int64_t>(at);
        }
        return -1;
    }

    size_t usable;
    uint64_t runStart = 0, high = 0; // the run the last record ended
    std::vector<Run> runs;           // the runs before it, in ascending order
    std::vector<uint64_t> bits;
};

// Parses one record per line into the image.
class RecordReader {
public:
    explicit RecordReader(THexFile& image) : image(image), written(UsableSize(image)) {}
    // Stores nothing, only looks for the last line that writes the byte at `probe`.
    RecordReader(THexFile& image, uint64_t probe) : image(image), written(0), probe(static_cast<int64_t>(probe)) {}

    int64_t ProbedLine() const { return probedLine; }

    Outcome Line(std::string_view line, int64_t number) {
        this->number = number;
        return image.format == hexIntel ? Intel(line) : SRecord(line);
    }

private:
    // A group of hexadecimal digits starting at 1-based character `at`.
    static bool Field(std::string_view line, size_t at, size_t digits, uint32_t& value) {
        if (at - 1 + digits > line.size()) return false;
        uint32_t result = 0;
        for (size_t i = 0; i < digits; ++i) {
            const uint8_t digit = kHexDigit[static_cast<uint8_t>(line[at - 1 + i])];
            if (digit == kNoDigit) return false;
            result = (result << 4) | digit;
        }
        value = result;
        return true;
    }

    Outcome FieldError(size_t at) {
        std::array<char, 256> text{};
        std::snprintf(text.data(), text.size(), "LoadHex: Error in file (line:%lld, char:%zu) !",
                      static_cast<long long>(number), at);
        image.message = text.data();
        return Outcome::Failed;
    }

    Outcome LineError(const char* format) {
        FailLine(image, format, number);
        return Outcome::Failed;
    }

    // Reads `count` data bytes from character `at` on; adds them to `sum`.
    bool DataBytes(std::string_view line, size_t at, uint32_t count, uint32_t& sum, size_t& badAt) {
        for (uint32_t k = 0; k < count; ++k) {
            uint32_t value;
            if (!Field(line, at + 2 * k, 2, value)) {
                badAt = at + 2 * k;
                return false;
            }
            bytes[k] = static_cast<uint8_t>(value);
            sum += value;
        }
        return true;
    }

    // Stores the record's bytes at consecutive indexes; the first one beyond
    // the image fails the load.
    [[gnu::always_inline]] Outcome StoreRun(uint64_t start, uint32_t count) {
        return StoreBytes(start, count, bytes.data());
    }

    // Offsets that wrap within the segment: the rest goes to its start.
    [[gnu::noinline]] Outcome StoreWrapped(uint32_t address, uint32_t count) {
        const uint32_t head = 0x10000 - address;
        if (const Outcome o = StoreBytes(uint64_t{base} + address, head, bytes.data()); o != Outcome::More) return o;
        return StoreBytes(base, count - head, bytes.data() + head);
    }

    [[gnu::always_inline]] Outcome StoreBytes(uint64_t start, uint32_t count, const uint8_t* from) {
        const uint64_t usable = UsableSize(image);
        const uint64_t fit = start >= usable ? 0 : std::min<uint64_t>(count, usable - start);
        if (fit > 0) {
            if (!image.overlap.found) {
                const int64_t at = written.Note(image.data.data(), start, static_cast<uint32_t>(fit), from);
                if (at >= 0) image.overlap = {true, static_cast<uint32_t>(at), 0, number};
            }
            std::memcpy(image.data.data() + start, from, fit);
        }
        if (fit < count) {
            // A probing reader's image has no room: every record comes here.
            if (probe < 0) return LineError("LoadHex: Address space overflow (line:%lld) !");
            if (static_cast<uint64_t>(probe) - start < count) probedLine = number;
        }
        return Outcome::More;
    }

    Outcome Intel(std::string_view line) {
        if (line.empty() || line[0] != ':') return FieldError(1);
        uint32_t count, address, type, checksum;
        if (!Field(line, 2, 2, count)) return FieldError(2);
        if (!Field(line, 4, 4, address)) return FieldError(4);
        if (!Field(line, 8, 2, type)) return FieldError(8);
        uint32_t sum = count + (address >> 8) + (address & 0xFF) + type;
        // Address records read two bytes whatever their count; absent ones are 0.
        bytes[0] = bytes[1] = 0;
        size_t badAt = 0;
        if (!DataBytes(line, 10, count, sum, badAt)) return FieldError(badAt);
        if (!Field(line, 10 + 2 * count, 2, checksum)) return FieldError(10 + 2 * count);
        if (((sum + checksum) & 0xFF) != 0) return LineError("LoadHex: Checksum error (line:%lld) !");

        switch (type) {
        case 0x00:
            if (base >= image.addressLimit) return Outcome::More;
            if (segment && address + count > 0x10000) return StoreWrapped(address, count);
            return StoreRun(uint64_t{base} + address, count);
        case 0x01: return Outcome::End;
        case 0x02:
            segment = true;
            base = (uint32_t{bytes[0]} * 256 + bytes[1]) * 16;
            return Outcome::More;
        case 0x04:
            segment = false;
            base = (uint32_t{bytes[0]} * 256 + bytes[1]) << 16;
            return Outcome::More;
        default: return LineError("LoadHex: Unknown rectype (line:%lld) !");
        }
    }

    Outcome SRecord(std::string_view line) {
        if (line.size() < 2) return FieldError(2);
        const char type = line[1];
        uint32_t addressBytes;
        switch (type) {
        case '0':
        case '1':
        case '5':
        case '9': addressBytes = 2; break;
        case '2':
        case '8': addressBytes = 3; break;
        case '3':
        case '7': addressBytes = 4; break;
        default: return FieldError(2);
        }
        uint32_t count, address, checksum;
        if (!Field(line, 3, 2, count)) return FieldError(3);
        if (!Field(line, 5, 2 * addressBytes, address)) return FieldError(5);
        // A count too small for the address and checksum cannot be read.
        if (count < addressBytes + 1) return FieldError(3);
        const uint32_t dataCount = count - addressBytes - 1;
        const size_t dataAt = 5 + 2 * addressBytes;
        uint32_t sum = count;
        for (uint32_t shift = 0; shift < 8 * addressBytes; shift += 8) sum += (address >> shift) & 0xFF;
        size_t badAt = 0;
        if (!DataBytes(line, dataAt, dataCount, sum, badAt)) return FieldError(badAt);
        if (!Field(line, dataAt + 2 * dataCount, 2, checksum)) return FieldError(dataAt + 2 * dataCount);
        if (((sum + checksum) & 0xFF) != 0xFF) return LineError("LoadHex: Checksum error (line:%lld) !");

        switch (type) {
        case '0':
            std::memcpy(image.header.data(), bytes.data(), std::min<size_t>(dataCount, image.header.size()));
            dataRecords = 0;
            return Outcome::More;
        case '1':
        case '2':
        case '3': ++dataRecords; return StoreRun(address, dataCount);
        case '5':
            if (address != dataRecords) return FieldError(16384);
            return Outcome::More;
        default: return Outcome::End;
        }
    }

    THexFile& image;
    WrittenBytes written;
    int64_t probe = -1;
    int64_t probedLine = 0;
    int64_t number = 0;
    uint32_t base = 0;
    bool segment = false;
    uint32_t dataRecords = 0;
    std::array<uint8_t, 256> bytes{};
};

// Feeds the lines to `reader` until an end record, a failure, the end of
// the input or line `before`.
template <class Lines>
Outcome ReadLines(THexFile& image, RecordReader& reader, Lines& lines, int64_t before) {
    std::string_view line;
    int64_t number = 0;
    while (number + 1 < before && lines.Next(line)) {
        ++number;
        if (image.format == hexUnknown) {
            if (line.empty()) continue;
            if (line[0] == ':') image.format = hexIntel;
            else if (line[0] == 'S') image.format = hexSRecord;
            else continue;
        }
        const Outcome outcome = reader.Line(line, number);
        if (outcome != Outcome::More) return outcome;
    }
    return Outcome::More;
}

// Who wrote the byte the later record overwrote: the lines before it are
// read once more (only for a broken file), storing nothing.
template <class Lines>
void FindEarlierLine(THexFile& image, Lines& lines) {
    if (!lines.Rewind()) return;
    THexFile scratch; // its texts and header take what the second reading says
    scratch.addressLimit = image.addressLimit;
    RecordReader probe(scratch, image.overlap.address);
    ReadLines(scratch, probe, lines, image.overlap.laterLine);
    image.overlap.earlierLine = probe.ProbedLine();
}

template <class Lines>
int ReadRecords(THexFile& image, Lines& lines) {
    image.format = hexUnknown;
    image.overlap = {};
    image.noData = false;
    if (!image.HasBuffer()) return Fail(image, "LoadHex: Not enought memory !");
    std::fill(image.data.begin(), image.data.end(), 0xFF);

    RecordReader reader(image);
    const Outcome outcome = ReadLines(image, reader, lines, INT64_MAX);
    const bool readFailed = lines.Failed();
    if (image.overlap.found) FindEarlierLine(image, lines);
    if (outcome == Outcome::Failed) return 1;
    if (outcome == Outcome::End) {
        const int used = PageHex(image, 16);
        if (used < 0) return Fail(image, "LoadHex: PageHex - Not enought memory !");
        if (used == 0) {
            image.noData = true;
            return Fail(image, "LoadHex: PageHex - Empty hex file !");
        }
        return 0;
    }
    if (readFailed) return Fail(image, "LoadHex: Fail access to file !");
    return Fail(image, "LoadHex: Unexpected end of file !");
}

// Collects the writer's text in memory.
class StringSink {
public:
    explicit StringSink(std::string& text) : text(text) {}
    void Put(const char* bytes, size_t count) { text.append(bytes, count); }

private:
    std::string& text;
};

// Writes the text in large blocks; remembers whether any write fell short.
class FileSink {
public:
    explicit FileSink(std::FILE* file) : file(file) { buffer.reserve(kFileChunk); }
    void Put(const char* bytes, size_t count) {
        if (buffer.size() + count > kFileChunk) Flush();
        buffer.insert(buffer.end(), bytes, bytes + count);
    }
    void Flush() {
        if (!buffer.empty() && std::fwrite(buffer.data(), 1, buffer.size(), file) != buffer.size()) failed = true;
        buffer.clear();
    }
    bool Failed() const { return failed; }

private:
    std::FILE* file;
    std::vector<char> buffer;
    bool failed = false;
};

template <class Sink>
void PutRecord(Sink& sink, uint8_t type, uint32_t offset, const uint8_t* bytes, size_t count) {
    std::array<char, 1 + 2 * (4 + 16 + 1) + 2> line;
    size_t at = 0;
    uint8_t sum = 0;
    auto put = [&](uint8_t value) {
        line[at++] = kUpperHex[value >> 4];
        line[at++] = kUpperHex[value & 0x0F];
        sum = static_cast<uint8_t>(sum + value);
    };
    line[at++] = ':';
    put(static_cast<uint8_t>(count));
    put(static_cast<uint8_t>(offset >> 8));
    put(static_cast<uint8_t>(offset));
    put(type);
    for (size_t i = 0; i < count; ++i) put(bytes[i]);
    put(static_cast<uint8_t>(0x100 - sum));
    line[at++] = '\r';
    line[at++] = '\n';
    sink.Put(line.data(), at);
}

template <class Sink>
void WriteRecords(const THexFile& image, Sink& sink) {
    const size_t size = UsableSize(image);
    const uint8_t* data = image.data.data();
    const size_t rows = (size + 15) / 16;
    auto rowLength = [&](size_t row) { return std::min<size_t>(16, size - 16 * row); };

    std::vector<uint8_t> used(rows);
    for (size_t row = 0; row < rows; ++row) used[row] = !AllErased(data + 16 * row, rowLength(row));

    enum class Window { None, Segment, Linear } window = Window::None;
    uint64_t base = 0;
    for (size_t row = 0; row < rows; ++row) {
        if (!used[row]) continue;
        const uint8_t* bytes = data + 16 * row;
        const size_t length = rowLength(row);
        size_t first = 0;
        if (row > 0 && !used[row - 1])
            while (bytes[first] == 0xFF) ++first;
        size_t last = length - 1;
        if (!(row + 1 < rows && used[row + 1]))
            while (bytes[last] == 0xFF) --last;

        const uint64_t start = 16 * uint64_t{row} + first;
        const size_t count = last - first + 1;
        if (window == Window::None || start + count - 1 > base + 0xFFFF) {
            std::array<uint8_t, 2> value;
            if (start < kSegmentReach) {
                window = Window::Segment;
                base = start & 0xFFFF0;
                value = {static_cast<uint8_t>(base >> 12), static_cast<uint8_t>(base >> 4)};
                PutRecord(sink, 0x02, 0, value.data(), value.size());
            } else {
                // Beyond the first MiB a segment cannot reach: linear address records.
                window = Window::Linear;
                base = start & 0xFFFF0000;
                value = {static_cast<uint8_t>(base >> 24), static_cast<uint8_t>(base >> 16)};
                PutRecord(sink, 0x04, 0, value.data(), value.size());
            }
        }
        PutRecord(sink, 0x00, static_cast<uint32_t>(start - base), bytes + first, count);
    }
    static constexpr char kEnd[] = ":00000001FF\r\n";
    sink.Put(kEnd, sizeof kEnd - 1);
}

} // namespace

std::string DescribeOverlap(const HexOverlap& overlap) {
    std::array<char, 96> text{};
    const unsigned address = overlap.address;
    if (overlap.earlierLine > 0)
        std::snprintf(text.data(), text.size(), "0x%06x (lines %lld and %lld)", address,
                      static_cast<long long>(overlap.earlierLine), static_cast<long long>(overlap.laterLine));
    else // the file could not be read again
        std::snprintf(text.data(), text.size(), "0x%06x (line %lld)", address,
                      static_cast<long long>(overlap.laterLine));
    return text.data();
}

THexFile::THexFile(uint32_t size) { Resize(size); }

bool THexFile::Resize(uint32_t newSize) {
    data.clear();
    data.shrink_to_fit();
    size = 0;
    try {
        data.assign(newSize, 0xFF);
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    size = newSize;
    return true;
}

int LoadHexText(THexFile& image, const uint8_t* text, size_t length, HexLineRules rules) {
    TextLines lines(text, length, rules);
    return ReadRecords(image, lines);
}

int LoadHex(THexFile& image, const std::string& path) {
    image.format = hexUnknown;
    image.overlap = {};
    image.noData = false;

    // A device or a FIFO may never end (/dev/zero) or wait for a writer, and
    // no text longer than the records of the whole image at one byte a line
    // can be a firmware.
    const std::filesystem::path name = platform::FilePath(path);
    FilePtr file(platform::OpenInputFile(name));
    if (!file) return Fail(image, "LoadHex: Can't open file !");
    std::error_code error;
    const uint64_t length = std::filesystem::file_size(name, error);
    if (!error && length > 64 * uint64_t{image.data.size()} + (1u << 20))
        return Fail(image, "LoadHex: File too large for the unit !");
    if (std::fseek(file.get(), 0, SEEK_SET) != 0) return Fail(image, "LoadHex: Fail access to file !");
    FileLines lines(file.get());
    return ReadRecords(image, lines);
}

std::string FormatHex(const THexFile& image) {
    std::string text;
    StringSink sink(text);
    WriteRecords(image, sink);
    return text;
}

static bool WriteHexTo(const THexFile& image, std::FILE* file) {
    FileSink sink(file);
    WriteRecords(image, sink);
    sink.Flush();
    return !sink.Failed();
}

// The old file stays as it was unless the new one was written whole.
int StoreHex(THexFile& image, const std::string& path) {
    const platform::Replaced r =
        platform::ReplaceFile(platform::FilePath(path), [&](std::FILE* file) { return WriteHexTo(image, file); });
    if (r == platform::Replaced::CantCreate) return Fail(image, "StoreHex: Can't create file !");
    if (r == platform::Replaced::WriteFailed) return Fail(image, "StoreHex: error writing to hex file !");
    return 0;
}

int StoreHexAsNew(THexFile& image, const std::function<std::string(int)>& nameFor, std::string& stored) {
    std::filesystem::path created;
    const platform::Created r =
        platform::CreateNewFile([&](int attempt) { return platform::FilePath(nameFor(attempt)); }, 100,
                                [&](std::FILE* file) { return WriteHexTo(image, file); }, created);
    if (r == platform::Created::CantCreate) return Fail(image, "StoreHex: Can't create file !");
    if (r == platform::Created::WriteFailed) return Fail(image, "StoreHex: error writing to hex file !");
    if (r == platform::Created::NoFreeName) return Fail(image, "StoreHex: every name for the file is taken !");
    stored = platform::Utf8Name(created);
    return 0;
}

int PageHex(THexFile& image, int pageSize) {
    if (pageSize < 1) return -1;
    const size_t size = UsableSize(image);
    const uint64_t pages = (uint64_t{image.size} + pageSize - 1) / pageSize;
    image.usedPages = 0;
    image.pageSize = pageSize;
    image.pageCount = static_cast<int32_t>(pages);
    try {
        image.pageMap.assign(pages, 0);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    int used = 0;
    for (size_t page = 0; page < pages; ++page) {
        const size_t start = page * static_cast<size_t>(pageSize);
        if (start >= size) break;
        if (!AllErased(image.data.data() + start, std::min<size_t>(pageSize, size - start))) {
            image.pageMap[page] = 1;
            ++used;
        }
    }
    image.usedPages = used;
    return used;
}
