/*
 * Keeps a tree of files as a package appended to another file, and finds it again by looking for a
 * marker at 256-byte steps. Open remembers the path and the marker's position; LoadBodies, Extract
 * and SaveInPlace rely on both later, since bodies may stay on disk until they are needed. Save
 * fetches those bodies, assigns offsets, optionally computes a SHA-256 seal and writes the block.
 * Reading, offset assignment and writing all go through WalkStoredOrder, so they must keep
 * agreeing on one order. Refusals go to a log area shared by the whole process.
 */
#include "container/Kavex.h"

#include "platform/Platform.h"
#include "platform/Sha256.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>

#include <zlib.h>

namespace fs = std::filesystem;

namespace {

// Must stay a multiple of ScanStep: Open takes a chunk shorter than a step for the end of the
// file. 0x40000 holds 1024 steps.
constexpr size_t ScanBlock = 0x40000;
constexpr size_t ScanStep = 256;
constexpr size_t ScanAlignment = 64;
constexpr size_t CopyBlock = 0x4000;
// deflate cannot expand more than 1032:1, so a larger `size` is a lie.
constexpr uint64_t MaxInflateRatio = 1032;

// The result of fclose is dropped here, so code that must know whether its writes arrived releases
// the handle and closes it by hand.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

FileHandle OpenFile(const fs::path& p, const char* mode) {
    std::error_code ec;
    // Some systems let a directory be opened for reading and fail at the first read, so it is
    // refused up front.
    if (fs::is_directory(p, ec)) return {};
    return FileHandle(platform::OpenFile(p, mode));
}

// Leaves the file positioned at its start on success. Callers that were elsewhere must seek again,
// and Open's scan depends on the rewind.
std::optional<int64_t> FileLength(std::FILE* f) {
    if (std::fseek(f, 0, SEEK_END) != 0) return std::nullopt;
    long len = std::ftell(f);
    if (len < 0 || std::fseek(f, 0, SEEK_SET) != 0) return std::nullopt;
    return len;
}

bool SeekTo(std::FILE* f, int64_t at) { return std::fseek(f, static_cast<long>(at), SEEK_SET) == 0; }

void PutLe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
// Written byte by byte, so the stored form does not depend on the processor: 0x12345678 becomes 78
// 56 34 12. The readers below start from the highest byte to undo this.
void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutLe64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t GetLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t GetLe32(const uint8_t* p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
uint64_t GetLe64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// Counts 100-nanosecond ticks from 1601. The constant is the 11644473600 seconds between 1601 and
// 1970, times 10000000.
uint64_t FileTimeNow() {
    using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
    constexpr int64_t From1601To1970 = 116444736000000000LL;
    auto since1970 = std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch());
    return static_cast<uint64_t>(since1970.count() + From1601To1970);
}

// Without a NUL, find gives npos and the limit decides. Storing and looking up both cut this way,
// so two names that differ only past the limit are the same entry.
std::string CutName(std::string_view text) {
    text = text.substr(0, std::min(text.find('\0'), KAVEX_FILE::NameLimit));
    return std::string(text);
}

// For a directory, size is the room for child records in bytes, not the number of children.
// AppendChild enlarges it by further steps.
KAVEX_FILE ConstructedRoot() {
    KAVEX_FILE root;
    root.size = KAVEX_FILE::RoomStep;
    root.flags = KAVEX_FILE::DirectoryFlag;
    return root;
}

// The count shares its field with the directory flag and is not masked here, so a count beyond the
// mask would spill into the flag bits. The methods that add entries check MaxChildren first.
void SetCount(KAVEX_FILE& dir) {
    dir.flags = static_cast<uint16_t>((dir.flags & ~KAVEX_FILE::CountMask) | dir.children.size());
}

// Frees a tree without recursion: a stored package may nest directories as
// deep as its length allows.
void ReleaseTree(std::vector<KAVEX_FILE>& children) {
    std::vector<std::vector<KAVEX_FILE>> pending;
    pending.push_back(std::move(children));
    children.clear();
    while (!pending.empty()) {
        std::vector<KAVEX_FILE> level = std::move(pending.back());
        pending.pop_back();
        // Moving the grandchildren out before level is destroyed leaves each entry with an empty
        // array, so the destructors do not nest however deep the tree is.
        for (KAVEX_FILE& entry : level)
            if (!entry.children.empty()) pending.push_back(std::move(entry.children));
    }
}

// Calls visit(entry) for every record below the root in stored order: a
// directory's children array, then each child with its own descendants.
template <typename Dir, typename Visit>
void WalkStoredOrder(Dir& root, Visit visit) {
    struct Frame {
        Dir* dir;
        size_t next;
    };
    std::vector<Frame> stack{{&root, 0}};
    while (!stack.empty()) {
        // This reference is dead once push_back below runs, so it is taken anew on each turn.
        Frame& top = stack.back();
        if (top.next == top.dir->children.size()) {
            stack.pop_back();
            continue;
        }
        auto& entry = top.dir->children[top.next++];
        // The visit comes before the directory test and the descent, which lets Open fill in a
        // directory's children during the visit. A visitor must not resize the array that holds
        // the entry it was given. For a root with directory A holding x, followed by file b, the
        // order is A, x, b.
        visit(entry);
        if (entry.IsDirectory()) stack.push_back({&entry, 0});
    }
}

// The caller must have checked MaxChildren. Growing the array may move the siblings, so pointers
// from an earlier Lookup in this directory become invalid.
void AppendChild(KAVEX_FILE& dir, KAVEX_FILE&& entry) {
    if ((dir.children.size() + 1) * KAVEX_FILE::RecordSize > dir.size) dir.size += KAVEX_FILE::RoomStep;
    dir.children.push_back(std::move(entry));
    SetCount(dir);
}

// The area is memory owned by the caller, and used never exceeds its length. The lock guards both
// fields and the bytes written through them.
struct ErrorLogArea {
    std::mutex lock;
    std::span<char> area;
    size_t used = 0;
};
ErrorLogArea& LogArea() {
    static ErrorLogArea log;
    return log;
}

void LogRefusal(std::string_view reason, std::string_view name) {
    ErrorLogArea& log = LogArea();
    std::lock_guard<std::mutex> hold(log.lock);
    if (log.area.empty()) return;
    for (std::string_view part : {reason, name, std::string_view("\n")}) {
        // A message that does not fit is cut, and a full area takes nothing more. With 50 bytes
        // free, the 45-character directory message leaves room for 5 characters of the name and
        // none for the newline.
        size_t n = std::min(part.size(), log.area.size() - log.used);
        std::memcpy(log.area.data() + log.used, part.data(), n);
        log.used += n;
    }
}

constexpr std::string_view UsedForDirectory = "ERROR - file name used already for directory:";
constexpr std::string_view TooLarge = "ERROR - file >5M:";
constexpr std::string_view CannotOpen = "ERROR - can't open file:";

// Sequential reader over the package block that refuses anything reaching
// past the end of the file before it is read or allocated.
struct BlockReader {
    std::FILE* file;
    int64_t cursor;
    int64_t length;

    // Testing the cursor first keeps the subtraction from going negative, and comparing against
    // what is left avoids an overflowing sum. At cursor 900 of 1000, 100 bytes fit and 101 do not.
    bool Fits(uint64_t n) const { return cursor <= length && n <= static_cast<uint64_t>(length - cursor); }
    // Does not seek: the file must already stand at cursor. Read and Skip keep the two in step
    // when they succeed.
    bool Read(uint8_t* out, size_t n) {
        if (!Fits(n)) return false;
        if (n != 0 && std::fread(out, 1, n, file) != n) return false;
        cursor += static_cast<int64_t>(n);
        return true;
    }
    bool Skip(uint64_t n) {
        if (!Fits(n)) return false;
        cursor += static_cast<int64_t>(n);
        return SeekTo(file, cursor);
    }
};

// Takes the count from the directory's own flags and appends to children, which must be empty. On
// failure the flags still claim the stored count; Open puts that right afterwards.
bool ReadChildren(BlockReader& reader, KAVEX_FILE& dir) {
    const size_t count = dir.Count();
    dir.size = static_cast<uint32_t>(count * KAVEX_FILE::RecordSize);
    if (!reader.Fits(count * KAVEX_FILE::RecordSize)) return false;
    std::vector<uint8_t> records(count * KAVEX_FILE::RecordSize);
    if (!reader.Read(records.data(), records.size())) return false;
    dir.children.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        std::span<const uint8_t, KAVEX_FILE::RecordSize> record(records.data() + i * KAVEX_FILE::RecordSize,
                                                                KAVEX_FILE::RecordSize);
        dir.children.push_back(KAVEX_FILE::Get(record));
    }
    return true;
}

// Reads a file's stored body from the package block in `file`.
bool LoadBody(std::FILE* file, int64_t fileLength, int64_t blockStart, KAVEX_FILE& entry) {
    // Offsets count from the byte after the marker. With the marker at 4096 and an offset of 500,
    // the body starts at 4096 + 32 + 500 = 4628.
    BlockReader reader{file, blockStart + static_cast<int64_t>(CKavex::MarkerSize) + entry.offset, fileLength};
    const uint32_t n = entry.StoredLength();
    if (!reader.Fits(n) || !SeekTo(file, reader.cursor)) return false;
    std::vector<uint8_t> body(n);
    if (!reader.Read(body.data(), n)) return false;
    // The entry changes only after the whole body has been read, so a failed attempt leaves it as
    // it was.
    entry.contents = std::move(body);
    entry.loaded = true;
    return true;
}

// A marker with a few bytes changed, or a file cut inside one, is a damaged
// package: the program must not take itself for one that carries none.
constexpr int MarkerBytesDamaged = 3;
bool DamagedMarker(const uint8_t* chunk, size_t n, const std::array<uint8_t, CKavex::MarkerSize>& marker) {
    // A tail shorter than the marker counts as a cut marker when all of its bytes match the
    // marker's beginning.
    if (n < CKavex::MarkerSize) return n != 0 && std::memcmp(chunk, marker.data(), n) == 0;
    // Three changed bytes leave one of the four 8-byte words whole: most
    // chunks are passed by on these four compares.
    bool wordWhole = false;
    for (size_t w = 0; w < CKavex::MarkerSize && !wordWhole; w += 8)
        wordWhole = std::memcmp(chunk + w, marker.data() + w, 8) == 0;
    if (!wordWhole) return false;
    int changed = 0;
    for (size_t i = 0; i < CKavex::MarkerSize; ++i) changed += chunk[i] != marker[i];
    // Changes are counted over all 32 bytes: three differing bytes still make a damaged marker,
    // while four make ordinary data.
    return changed <= MarkerBytesDamaged;
}

// The seal's body: this tag, then the digest.
constexpr std::string_view SealTag = "SHA-256 of block";
// AddSeal reserves SealSize bytes and Save copies the digest in behind the tag, so the parts must
// add up: 16 + 32 = 48.
static_assert(SealTag.size() + 32 == CKavex::SealSize);

// Whether the block after the marker, `length` bytes from `base`, hashes to
// the digest its seal holds; the digest's own bytes count as zero.
bool SealHolds(std::FILE* file, int64_t base, uint64_t length, uint32_t sealOffset) {
    if (!SeekTo(file, base)) return false;
    // Positions are relative to the block. A seal at offset 1000 has its tag in 1000 to 1015 and
    // its digest in 1016 to 1047.
    const uint64_t digestAt = sealOffset + SealTag.size();
    std::array<uint8_t, 32> stored{};
    Sha256 hash;
    std::vector<uint8_t> piece(CopyBlock);
    for (uint64_t at = 0; at < length;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(length - at, piece.size()));
        if (std::fread(piece.data(), 1, n, file) != n) return false;
        for (size_t i = 0; i < n; ++i) {
            // The tag or digest may straddle two pieces, so each byte is judged by its place in
            // the block and not by its place in the piece.
            const uint64_t where = at + i;
            if (where >= sealOffset && where < digestAt &&
                piece[i] != static_cast<uint8_t>(SealTag[where - sealOffset]))
                return false;
            if (where >= digestAt && where < digestAt + 32) {
                stored[where - digestAt] = piece[i];
                // Save computed the digest while these bytes were zero, so they must be zeroed
                // before the piece is hashed.
                piece[i] = 0;
            }
        }
        hash.Add(piece.data(), n);
        at += n;
    }
    return hash.Finish() == stored;
}

// The seal stands first in the root or nowhere; one that stands elsewhere,
// or lost its name but kept its tag, was damaged.
bool SealIsWhole(std::FILE* file, int64_t base, uint64_t length, const KAVEX_FILE& root) {
    for (size_t i = 1; i < root.children.size(); ++i)
        if (root.children[i].Name() == CKavex::SealName) return false;
    // A package without a seal passes, so a true result does not mean that a digest was checked.
    if (root.children.empty()) return true;
    const KAVEX_FILE& first = root.children[0];
    // The seal is stored uncompressed, which a storedSize of zero marks, and has a fixed length.
    // An entry of this shape under another name has its tag read to tell a renamed seal from an
    // ordinary file of 48 bytes.
    const bool sealShaped = !first.IsDirectory() && first.storedSize == 0 && first.size == CKavex::SealSize;
    if (first.Name() != CKavex::SealName) {
        if (!sealShaped) return true;
        std::array<char, SealTag.size()> tag{};
        if (!SeekTo(file, base + first.offset) || std::fread(tag.data(), 1, tag.size(), file) != tag.size())
            return false;
        return std::string_view(tag.data(), tag.size()) != SealTag;
    }
    return sealShaped && SealHolds(file, base, length, first.offset);
}

// After Uncut the file still has its old length and the handle is usable, so Save goes on. After
// Lost there is no handle left to write through.
enum class CutResult { Cut, Uncut, Lost };

// Cuts `file` to `length` through a copy named "<file>.tmp". The original is
// only replaced once the copy is complete; `handle` is reopened either way.
CutResult CutFile(const fs::path& file, FileHandle& handle, int64_t length) {
    fs::path tmp = file;
    tmp += ".tmp";
    bool copied = false;
    {
        FileHandle copy(platform::OpenFile(tmp, "wb"));
        if (!copy) return CutResult::Uncut;
        std::error_code ec;
        // The copy takes the place of the original, so it needs the same permissions; an
        // executable would otherwise stop being one.
        fs::permissions(tmp, fs::status(file, ec).permissions(), ec);
        std::vector<uint8_t> block(CopyBlock);
        copied = SeekTo(handle.get(), 0);
        for (int64_t left = length; copied && left > 0;) {
            size_t n = static_cast<size_t>(std::min<int64_t>(left, CopyBlock));
            copied = std::fread(block.data(), 1, n, handle.get()) == n &&
                     std::fwrite(block.data(), 1, n, copy.get()) == n;
            left -= static_cast<int64_t>(n);
        }
        // fclose stands first so that it runs even after a failed copy. Its failure counts too,
        // because buffered data may be lost at that point.
        copied = std::fclose(copy.release()) == 0 && copied;
    }
    // Closed before the rename, since Windows does not replace a file that is held open, and
    // elsewhere the old handle would go on referring to the replaced file.
    handle.reset();
    std::error_code ec;
    if (copied) {
        fs::rename(tmp, file, ec);
        copied = !ec;
    }
    if (!copied) fs::remove(tmp, ec);
    handle = OpenFile(file, "r+b");
    if (!handle) return CutResult::Lost;
    // The reopened handle needs the unbuffered mode again that Save had set on the previous one.
    std::setvbuf(handle.get(), nullptr, _IONBF, 0);
    return copied ? CutResult::Cut : CutResult::Uncut;
}

} // namespace

std::string KAVEX_FILE::Name() const { return std::string(name.data(), strnlen(name.data(), name.size())); }

void KAVEX_FILE::SetName(std::string_view text) {
    // Clears what a longer earlier name left behind, since Put stores the whole array.
    name.fill(0);
    std::string cut = CutName(text);
    std::memcpy(name.data(), cut.data(), cut.size());
}

// The fields follow the name without padding, from byte 53 on, so they are not aligned and go
// through the byte-wise helpers. Children and contents are not part of a record.
void KAVEX_FILE::Put(std::span<uint8_t, RecordSize> out) const {
    uint8_t* p = out.data();
    std::memcpy(p, name.data(), name.size());
    PutLe32(p + 53, offset);
    PutLe32(p + 57, size);
    PutLe32(p + 61, storedSize);
    PutLe64(p + 65, time);
    PutLe16(p + 73, flags);
    PutLe32(p + 75, 0);
}

KAVEX_FILE KAVEX_FILE::Get(std::span<const uint8_t, RecordSize> in) {
    const uint8_t* p = in.data();
    KAVEX_FILE entry;
    std::memcpy(entry.name.data(), p, entry.name.size());
    // A stored name may lack its terminator, so the last byte is forced to zero.
    entry.name.back() = 0;
    entry.offset = GetLe32(p + 53);
    entry.size = GetLe32(p + 57);
    entry.storedSize = GetLe32(p + 61);
    entry.time = GetLe64(p + 65);
    entry.flags = GetLe16(p + 73);
    return entry;
}

CKavex::CKavex() : root(ConstructedRoot()) {}

// Taking the tree apart first keeps a deeply nested one from exhausting the stack through nested
// vector destructors.
CKavex::~CKavex() { ReleaseTree(root.children); }

// Leaves path and position alone, so SaveInPlace still writes to the place Open found.
void CKavex::Clear() {
    ReleaseTree(root.children);
    root = ConstructedRoot();
}

const std::array<uint8_t, CKavex::MarkerSize>& CKavex::Marker() {
    static const std::array<uint8_t, MarkerSize> marker = [] {
        // Kept shifted by one, and unshifted through a volatile, so that no
        // copy of the marker can sit in this executable ahead of its package.
        static const char shifted[] = "$$LBWFY`IFBEFS$$";
        volatile uint8_t shift = 1;
        std::array<uint8_t, MarkerSize> m{};
        for (size_t i = 0; i < 16; ++i) m[i] = static_cast<uint8_t>(shifted[i] - shift);
        for (size_t i = 0; i < 14; ++i) m[16 + i] = static_cast<uint8_t>(0x21 + i);
        m[30] = 0x3A;
        m[31] = 0x3E;
        return m;
    }();
    return marker;
}

// The area must stay valid until it is detached or replaced. Filling restarts at its beginning.
void CKavex::AttachErrorLog(std::span<char> area) {
    ErrorLogArea& log = LogArea();
    std::lock_guard<std::mutex> hold(log.lock);
    log.area = area;
    log.used = 0;
}

void CKavex::DetachErrorLog() { AttachErrorLog({}); }

// The view points into the attached area and outlives the lock, so it must not be used once that
// memory is gone.
std::string_view CKavex::ErrorLog() {
    ErrorLogArea& log = LogArea();
    std::lock_guard<std::mutex> hold(log.lock);
    return std::string_view(log.area.data(), log.used);
}

// Returns 0 for a whole package, 1 if the file cannot be opened, 2 if there is no marker and 3 for
// a damaged package. Result 1 changes nothing; result 2 keeps the previous tree but has already
// replaced path and position.
int CKavex::Open(const fs::path& file, bool skipContents) {
    FileHandle f = OpenFile(file, "rb");
    if (!f) return 1;
    path = file;
    position = 0;

    const auto& marker = Marker();
    // A file shorter than one block is read whole; nothing needs zeroing.
    const int64_t guess = FileLength(f.get()).value_or(static_cast<int64_t>(ScanBlock));
    // Rounds up to whole steps within the limits: 1000 bytes give 1024, and an empty file gives
    // 256.
    const size_t blockSize = static_cast<size_t>(std::clamp<int64_t>((guess + 255) / 256 * 256, ScanStep, ScanBlock));
    // Aligned: the kernel copies into a buffer off a 32-byte boundary at a
    // third of the speed on some processors, and this copy is the scan's cost.
    struct AlignedFree {
        void operator()(uint8_t* p) const { ::operator delete[](p, std::align_val_t{ScanAlignment}); }
    };
    const std::unique_ptr<uint8_t, AlignedFree> block(
        static_cast<uint8_t*>(::operator new[](blockSize, std::align_val_t{ScanAlignment})));
    bool found = false;
    while (!found) {
        size_t got = std::fread(block.get(), 1, blockSize, f.get());
        if (got == 0) return 2;
        for (size_t at = 0; at < got; at += ScanStep) {
            size_t chunk = std::min(ScanStep, got - at);
            if (chunk >= MarkerSize && std::memcmp(block.get() + at, marker.data(), MarkerSize) == 0) {
                found = true;
                break;
            }
            // The scan stops here with position at the damaged marker and an empty tree.
            if (DamagedMarker(block.get() + at, chunk, marker)) {
                ReleaseTree(root.children);
                root = ConstructedRoot();
                return 3;
            }
            // Moved on only after the chunk was tested, so at a match position is the marker's
            // first byte.
            position += static_cast<int64_t>(chunk);
            if (chunk < ScanStep) return 2;
        }
    }

    ReleaseTree(root.children);
    root = ConstructedRoot();
    std::optional<int64_t> length = FileLength(f.get());
    if (!length || !SeekTo(f.get(), position + static_cast<int64_t>(MarkerSize))) return 3;
    BlockReader reader{f.get(), position + static_cast<int64_t>(MarkerSize), *length};

    // Zero point for all offsets in the package, and the start of what the seal's digest covers.
    const int64_t base = reader.cursor;
    std::array<uint8_t, KAVEX_FILE::RecordSize> record{};
    if (!reader.Read(record.data(), record.size())) return 3;
    // Held apart until it proves to be a directory, so a bad record leaves the freshly constructed
    // root in place.
    KAVEX_FILE stored = KAVEX_FILE::Get(record);
    if (!stored.IsDirectory()) return 3;
    root = std::move(stored);

    // A body must stand where its record says: a child count or an offset
    // changed after writing shows here, not as some other tree.
    bool ok = root.offset == KAVEX_FILE::RecordSize && ReadChildren(reader, root);
    if (ok) {
        WalkStoredOrder(root, [&](KAVEX_FILE& entry) {
            // The walk cannot be broken off, so after a failure the remaining visits do nothing.
            if (!ok) return;
            // Example: with two files in the root, the first body must start three records after
            // base, and the second after that plus the first one's stored length.
            if (entry.offset != static_cast<uint64_t>(reader.cursor - base)) {
                ok = false;
                return;
            }
            if (entry.IsDirectory()) {
                ok = ReadChildren(reader, entry);
                return;
            }
            const uint32_t n = entry.StoredLength();
            if (skipContents) {
                // Skip checks the length against the end of the file, so a body that was cut off
                // is noticed even when contents are not read.
                ok = reader.Skip(n);
                return;
            }
            // Checked before the resize, so a false length cannot cause a huge allocation.
            if (!reader.Fits(n)) {
                ok = false;
                return;
            }
            entry.contents.resize(n);
            ok = reader.Read(entry.contents.data(), n);
            entry.loaded = ok;
            if (!ok) entry.contents.clear();
        });
    }
    // The seal is checked after the walk because the cursor then marks the end of the block. Bytes
    // behind it are ignored. If the seal fails, the tree is kept although the result is 3.
    if (ok && SealIsWhole(f.get(), base, static_cast<uint64_t>(reader.cursor - base), root)) return 0;
    if (ok) return 3;
    // Directories not reached keep no records; their counts must say so.
    SetCount(root);
    root.size = static_cast<uint32_t>(root.children.size() * KAVEX_FILE::RecordSize);
    WalkStoredOrder(root, [](KAVEX_FILE& entry) {
        if (entry.IsDirectory()) {
            SetCount(entry);
            entry.size = static_cast<uint32_t>(entry.children.size() * KAVEX_FILE::RecordSize);
        }
    });
    return 3;
}

int CKavex::LoadAttached(const fs::path& file) {
    Marker();
    return Open(file, false);
}

// Opens the file only if some body is missing, so a tree built entirely in memory needs no path.
// Missing bodies are located through position and their stored offsets, which must both still be
// those of the file at path.
bool CKavex::LoadBodies() {
    bool missing = false;
    WalkStoredOrder(root, [&](const KAVEX_FILE& entry) {
        missing = missing || (!entry.IsDirectory() && !entry.HasContents());
    });
    if (!missing) return true;
    FileHandle f = OpenFile(path, "rb");
    if (!f) return false;
    std::optional<int64_t> length = FileLength(f.get());
    if (!length) return false;
    bool ok = true;
    WalkStoredOrder(root, [&](KAVEX_FILE& entry) {
        if (ok && !entry.IsDirectory() && !entry.HasContents()) ok = LoadBody(f.get(), *length, position, entry);
    });
    return ok;
}

// Example with record size R: a root holding one directory with one file of 10 stored bytes gets
// offset R, the directory 2R and the file 3R, and the block ends at 3R + 10. The cursor has 64
// bits so that a total too large for the 32-bit fields is noticed, though the entries' offsets
// have been overwritten by then.
std::optional<uint64_t> CKavex::AssignOffsets() {
    uint64_t cursor = KAVEX_FILE::RecordSize;
    root.offset = static_cast<uint32_t>(cursor);
    cursor += root.children.size() * KAVEX_FILE::RecordSize;
    WalkStoredOrder(root, [&](KAVEX_FILE& entry) {
        entry.offset = static_cast<uint32_t>(cursor);
        cursor += entry.IsDirectory() ? entry.children.size() * KAVEX_FILE::RecordSize : entry.StoredLength();
    });
    if (cursor > UINT32_MAX) return std::nullopt;
    return cursor;
}

// Returns 0 on success and 1 when it gives up before writing the package; otherwise the result is
// the number of writes that failed.
int CKavex::Save(const fs::path& file, int64_t at) {
    FileHandle f = OpenFile(file, "r+b");
    if (!f) return 1;
    std::setvbuf(f.get(), nullptr, _IONBF, 0);
    std::optional<int64_t> length = FileLength(f.get());
    // The upper bound keeps the rounding of at below from overflowing.
    if (!length || at < 0 || at > INT64_MAX / 2) return 1;
    // Bodies still in the package file are fetched before anything is overwritten.
    if (!LoadBodies()) return 1;
    // Must follow LoadBodies, which finds bodies by their old offsets; these are overwritten here.
    std::optional<uint64_t> afterMarker = AssignOffsets();
    if (!afterMarker) return 1;

    // An empty tree writes no marker: the old package is cut off instead. Position 0 is left out
    // because cutting there would empty the file.
    if (root.children.empty()) {
        if (at != 0 && *length > at && CutFile(file, f, at) == CutResult::Lost) return 1;
        return 0;
    }

    // Rounded up to a step that Open's scan visits: 1000 becomes 1024, and 1024 stays. A file of
    // 1000 bytes then gets 24 zeros first.
    const int64_t start = (at + 255) / 256 * 256;
    if (*length < start) {
        if (!SeekTo(f.get(), *length)) return 1;
        std::vector<uint8_t> zeros(CopyBlock);
        for (int64_t left = start - *length; left > 0;) {
            size_t n = static_cast<size_t>(std::min<int64_t>(left, CopyBlock));
            // A failed write just ends the padding; the length check after it turns that into an
            // error.
            if (std::fwrite(zeros.data(), 1, n, f.get()) != n) break;
            left -= static_cast<int64_t>(n);
        }
    }
    if (FileLength(f.get()).value_or(-1) < start) return 1;
    // Without the cut, the end of a longer old package would remain behind the new one. The marker
    // is not in the sum, so a file ending exactly where the new package will end is cut too.
    if (*length > start + static_cast<int64_t>(*afterMarker) && CutFile(file, f, start) == CutResult::Lost) return 1;
    if (!SeekTo(f.get(), start) || std::ftell(f.get()) != start) return 1;

    // Set before hashing, because the root record is part of what the digest covers.
    root.time = FileTimeNow();
    if (IsSealed()) {
        // The digest covers what follows: the seal is written with it zero first.
        KAVEX_FILE& seal = root.children[0];
        seal.contents.assign(SealTag.begin(), SealTag.end());
        seal.contents.resize(SealSize, 0);
        seal.loaded = true;
        Sha256 hash;
        // This pass and the writing pass below must emit the same bytes apart from the digest, so
        // nothing in the tree may change between them.
        EmitBlock([&](const uint8_t* data, size_t n) { hash.Add(data, n); });
        const std::array<uint8_t, 32> digest = hash.Finish();
        std::copy(digest.begin(), digest.end(), seal.contents.begin() + SealTag.size());
    }

    int shortWrites = 0;
    auto write = [&](const uint8_t* data, size_t n) {
        if (n != 0 && std::fwrite(data, 1, n, f.get()) != n) ++shortWrites;
    };
    // The marker stands outside the block, so it goes neither through EmitBlock nor into the
    // digest.
    write(Marker().data(), MarkerSize);
    EmitBlock(write);
    // Some systems report a lost write only when the file is closed.
    if (std::fclose(f.release()) != 0) ++shortWrites;
    return shortWrites;
}

int CKavex::SaveInPlace() { return Save(path, position); }

bool CKavex::IsSealed() const { return !root.children.empty() && root.children[0].Name() == SealName; }

// Serves both hashing and writing. A directory's child records go out together, ahead of the
// bodies below it, as ReadChildren expects. File contents must be in memory, which Save ensures
// through LoadBodies.
void CKavex::EmitBlock(const std::function<void(const uint8_t*, size_t)>& emit) const {
    auto emitChildren = [&](const KAVEX_FILE& dir) {
        std::vector<uint8_t> records(dir.children.size() * KAVEX_FILE::RecordSize);
        for (size_t i = 0; i < dir.children.size(); ++i)
            dir.children[i].Put(std::span<uint8_t, KAVEX_FILE::RecordSize>(records.data() + i * KAVEX_FILE::RecordSize,
                                                                           KAVEX_FILE::RecordSize));
        emit(records.data(), records.size());
    };
    std::array<uint8_t, KAVEX_FILE::RecordSize> record{};
    root.Put(record);
    emit(record.data(), record.size());
    emitChildren(root);
    WalkStoredOrder(root, [&](const KAVEX_FILE& entry) {
        if (entry.IsDirectory()) emitChildren(entry);
        else emit(entry.contents.data(), entry.StoredLength());
    });
}

// Only reserves the entry with a zero body; Save fills in the tag and digest. Any earlier seal is
// removed first, and the new one goes to the front, where SealIsWhole and IsSealed look for it.
int CKavex::AddSeal() {
    auto& kids = root.children;
    // Going backwards keeps an erase from shifting entries not yet visited.
    for (size_t i = kids.size(); i-- > 0;)
        if (kids[i].Name() == SealName && !kids[i].IsDirectory())
            kids.erase(kids.begin() + static_cast<std::ptrdiff_t>(i));
    if (kids.size() >= KAVEX_FILE::MaxChildren) {
        // Seals may have been erased above, so the count is brought up to date even when the call
        // fails.
        SetCount(root);
        return 1;
    }
    KAVEX_FILE seal;
    seal.SetName(SealName);
    seal.size = SealSize;
    seal.time = FileTimeNow();
    seal.contents.assign(SealSize, 0);
    seal.loaded = true;
    if ((kids.size() + 1) * KAVEX_FILE::RecordSize > root.size) root.size += KAVEX_FILE::RoomStep;
    kids.insert(kids.begin(), std::move(seal));
    SetCount(root);
    ++added;
    return 0;
}

// A null directory means the root. The pointer holds until that directory's array is changed.
KAVEX_FILE* CKavex::Lookup(KAVEX_FILE* directory, const std::string& name) {
    KAVEX_FILE* dir = directory ? directory : &root;
    const std::string wanted = CutName(name);
    for (KAVEX_FILE& child : dir->children)
        if (std::string_view(child.name.data(), strnlen(child.name.data(), child.name.size())) == wanted) return &child;
    return nullptr;
}

KAVEX_FILE* CKavex::FindDirectory(KAVEX_FILE* start, const std::string& directoryPath) {
    KAVEX_FILE* dir = start ? start : &root;
    if (!dir->IsDirectory()) return nullptr;
    auto isSeparator = [](char c) { return c == '\\' || c == '/'; };
    std::string_view rest = directoryPath;
    for (;;) {
        // One separator is dropped per round, so "\\" alone gives the starting directory, and a
        // doubled separator leads to a lookup of an empty name.
        if (!rest.empty() && isSeparator(rest.front())) rest.remove_prefix(1);
        if (rest.empty()) return dir;
        size_t end = std::find_if(rest.begin(), rest.end(), isSeparator) - rest.begin();
        KAVEX_FILE* child = Lookup(dir, std::string(rest.substr(0, end)));
        if (!child) return nullptr;
        // A file in the path ends the search with the directory that holds it: "a/f/x" gives a
        // when f is a file.
        if (!child->IsDirectory()) return dir;
        dir = child;
        rest.remove_prefix(end);
    }
}

// The tree stays untouched until the data has been read completely, so a refusal leaves any
// existing entry intact. A size of 0 means that the length is taken from the file.
int CKavex::AddFile(const std::string& directoryPath, const fs::path& diskPath, const std::string& name,
                    std::optional<uint64_t> time, bool oversize, uint64_t size) {
    KAVEX_FILE* dir = FindDirectory(nullptr, directoryPath);
    if (!dir) return 1;
    const std::string entryName = CutName(name);
    KAVEX_FILE* existing = Lookup(dir, entryName);
    if (existing && existing->IsDirectory()) {
        LogRefusal(UsedForDirectory, entryName);
        return 1;
    }
    if (oversize || size > FileLimit) {
        LogRefusal(TooLarge, entryName);
        return 1;
    }
    // The child count has 12 bits.
    if (!existing && dir->children.size() >= KAVEX_FILE::MaxChildren) return 1;
    FileHandle f = OpenFile(diskPath, "rb");
    if (!f) {
        LogRefusal(CannotOpen, entryName);
        return 1;
    }
    uint64_t n = size;
    if (n == 0) {
        std::optional<int64_t> length = FileLength(f.get());
        if (!length) {
            LogRefusal(CannotOpen, entryName);
            return 1;
        }
        n = static_cast<uint64_t>(*length);
    }
    if (n > UINT32_MAX) {
        LogRefusal(TooLarge, entryName);
        return 1;
    }
    std::vector<uint8_t> data(n);
    // A file shorter than the given size is refused; from a longer one just the first size bytes
    // are taken.
    if (n != 0 && std::fread(data.data(), 1, n, f.get()) != n) {
        LogRefusal(CannotOpen, entryName);
        return 1;
    }

    KAVEX_FILE entry;
    entry.SetName(entryName);
    entry.size = static_cast<uint32_t>(n);
    entry.time = time ? *time : FileTimeNow();
    entry.loaded = true;
    entry.contents = std::move(data);
    if (size > RawLimit) {
        // The output gets no more room than the input. If the stream would be longer, compress
        // fails for lack of space and the raw body is kept.
        std::vector<uint8_t> stream(n);
        uLongf streamLength = static_cast<uLongf>(n);
        if (compress(stream.data(), &streamLength, entry.contents.data(), static_cast<uLong>(n)) == Z_OK) {
            stream.resize(streamLength);
            entry.contents = std::move(stream);
            entry.storedSize = static_cast<uint32_t>(streamLength);
        }
    }
    // Assigning in place keeps the entry's position and the directory's count unchanged.
    if (existing) *existing = std::move(entry);
    else AppendChild(*dir, std::move(entry));
    ++added;
    return 0;
}

int CKavex::AddEmpty(const std::string& directoryPath, const std::string& name) {
    KAVEX_FILE* dir = FindDirectory(nullptr, directoryPath);
    if (!dir) return 1;
    const std::string entryName = CutName(name);
    // A file already there keeps its contents and counts as success, without raising added.
    if (KAVEX_FILE* existing = Lookup(dir, entryName)) {
        if (existing->IsDirectory()) {
            LogRefusal(UsedForDirectory, entryName);
            return 1;
        }
        return 0;
    }
    if (dir->children.size() >= KAVEX_FILE::MaxChildren) return 1;
    KAVEX_FILE entry;
    entry.SetName(entryName);
    entry.time = FileTimeNow();
    AppendChild(*dir, std::move(entry));
    ++added;
    return 0;
}

// Gives nothing for a missing name, a directory, an unreadable body or a length that disagrees
// with the record. A body fetched from disk stays in the entry, so later calls need no file
// access.
std::optional<std::vector<uint8_t>> CKavex::Extract(const std::string& directoryPath, const std::string& name) {
    KAVEX_FILE* dir = FindDirectory(nullptr, directoryPath);
    KAVEX_FILE* entry = dir ? Lookup(dir, name) : nullptr;
    if (!entry || entry->IsDirectory()) return std::nullopt;
    if (!entry->HasContents()) {
        FileHandle f = OpenFile(path, "rb");
        std::optional<int64_t> length = f ? FileLength(f.get()) : std::nullopt;
        if (!length || !LoadBody(f.get(), *length, position, *entry)) return std::nullopt;
    }
    if (entry->storedSize == 0) {
        if (entry->contents.size() != entry->size) return std::nullopt;
        return entry->contents;
    }
    // Checked before allocating: 100 stored bytes can give at most 103200.
    if (entry->size > entry->storedSize * MaxInflateRatio) return std::nullopt;
    // One spare byte shows a stream that is longer than `size`.
    std::vector<uint8_t> out(static_cast<size_t>(entry->size) + 1);
    uLongf outLength = static_cast<uLongf>(out.size());
    if (uncompress(out.data(), &outLength, entry->contents.data(), entry->storedSize) != Z_OK ||
        outLength != entry->size)
        return std::nullopt;
    out.resize(outLength);
    return out;
}
