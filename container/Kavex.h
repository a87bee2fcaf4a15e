#pragma once
// The package: a small tree of named files that travels appended to an
// executable. In memory a CKavex holds KAVEX_FILE records; on disk it is one
// block starting at a 256-byte boundary: marker, root record, child records and
// the file bodies (one zlib stream each, or raw).

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct KAVEX_FILE {
    static constexpr size_t RecordSize = 79;
    static constexpr size_t NameLimit = 52;
    static constexpr uint16_t DirectoryFlag = 0x8000;
    static constexpr uint16_t CountMask = 0x0FFF;
    static constexpr unsigned MaxChildren = 4095;
    // Room for child records grows in steps of 20 records.
    static constexpr uint32_t RoomStep = 1580;

    std::array<char, 53> name{}; // zero-terminated, all zero in the root
    uint32_t offset = 0;         // body distance from the root record's first byte
    uint32_t size = 0;           // file: length uncompressed; directory: room for child records
    uint32_t storedSize = 0;     // length of the zlib stream, 0 when stored raw
    uint64_t time = 0;           // Windows file time (100 ns ticks since 1601, UTC)
    uint16_t flags = 0;          // bit 15 directory, bits 0-11 child count

    // The in-memory body. A directory's records are `children`; the child count
    // in `flags` always equals children.size(). A file's stored bytes (stream or
    // raw) are `contents` once `loaded`; a tree opened with contents skipped
    // leaves them in the package file.
    std::vector<KAVEX_FILE> children;
    std::vector<uint8_t> contents;
    bool loaded = false;

    bool IsDirectory() const { return (flags & DirectoryFlag) != 0; }
    unsigned Count() const { return flags & CountMask; }
    // Bytes the body takes in the block.
    uint32_t StoredLength() const { return storedSize != 0 ? storedSize : size; }
    bool HasContents() const { return loaded || StoredLength() == 0; }

    std::string Name() const;
    // Cut to 52 bytes (and at an embedded zero).
    void SetName(std::string_view text);

    // The 79-byte little-endian record. The 4 `body` bytes are written as zero
    // and ignored when read; the name's last byte is forced to zero on reading.
    void Put(std::span<uint8_t, RecordSize> out) const;
    static KAVEX_FILE Get(std::span<const uint8_t, RecordSize> in);
};

class CKavex {
public:
    static constexpr size_t MarkerSize = 32;
    static constexpr uint64_t FileLimit = 0x500000; // 5 MiB
    static constexpr uint32_t RawLimit = 100;       // this long or shorter: stored raw
    // The seal: the first entry of a root, a digest over the rest of the
    // block. Its name is none that the mode scan takes up, so that readers
    // without it pass it by.
    static constexpr std::string_view SealName = "package.sha256";
    static constexpr uint32_t SealSize = 48; // a 16-byte tag, then the SHA-256

    CKavex();
    ~CKavex();
    CKavex(const CKavex&) = delete;
    CKavex& operator=(const CKavex&) = delete;

    std::filesystem::path path; // file last opened; SaveInPlace writes back to it
    int64_t position = 0;       // marker offset; after no package found, the file length
    int32_t added = 0;          // entries added since construction
    KAVEX_FILE root;

    // Releases the tree; `path` and `position` stay.
    void Clear();
    // 0 read; 1 file cannot be opened; 2 no marker; 3 marker found but the
    // tree cannot be read: cut, records that contradict where they stand, a
    // seal that does not match, or a marker itself damaged.
    int Open(const std::filesystem::path& file, bool skipContents);
    // 0 written; 1 file cannot be opened or positioned; otherwise the number of
    // short writes, a failed close counting as one.
    int Save(const std::filesystem::path& file, int64_t at);
    int SaveInPlace();
    // 0 added or replaced; 1 refused. A size of 0 means the file's measured length.
    int AddFile(const std::string& directoryPath, const std::filesystem::path& diskPath, const std::string& name,
                std::optional<uint64_t> time, bool oversize, uint64_t size);
    // 0 added, or already present as a file; 1 refused.
    int AddEmpty(const std::string& directoryPath, const std::string& name);
    // Makes the seal the root's first entry; every later save fills it in.
    // 0 done; 1 the root has no room left.
    int AddSeal();
    // The uncompressed contents of a file entry.
    std::optional<std::vector<uint8_t>> Extract(const std::string& directoryPath, const std::string& name);
    // Paths separate levels with '\' or '/'; a null start is the root.
    KAVEX_FILE* FindDirectory(KAVEX_FILE* start, const std::string& directoryPath);
    KAVEX_FILE* Lookup(KAVEX_FILE* directory, const std::string& name);
    // Fills the object from the package appended to an executable, contents
    // loaded; the result is Open's.
    int LoadAttached(const std::filesystem::path& file);

    // Assembled at run time: the program must not carry the marker as data.
    static const std::array<uint8_t, MarkerSize>& Marker();

    // Refused additions append "<reason><name>\n" to an attached text area,
    // cut at its end. Nothing is logged while no area is attached.
    static void AttachErrorLog(std::span<char> area);
    static void DetachErrorLog();
    static std::string_view ErrorLog();

private:
    bool IsSealed() const;
    // The block after the marker, piece by piece, as Save writes it.
    void EmitBlock(const std::function<void(const uint8_t*, size_t)>& emit) const;
    bool LoadBodies();
    std::optional<uint64_t> AssignOffsets();
};
