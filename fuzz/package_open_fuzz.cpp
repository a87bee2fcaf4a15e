// Feeds arbitrary bytes to the package reader as a file: open with contents
// loaded and skipped, extract every entry, and save what was read. A tree that
// was read and saved must read back with the same contents. The same file
// taken as the program's own: a program with a marker never starts as the
// full tool.

#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "container/Kavex.h"
#include "container/RunValues.h"
#include "station/StartupRules.h"

namespace {

namespace fs = std::filesystem;

struct Scratch {
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "veloxa-pkg-fuzz-").string() +
                              std::string(6, 'X') /* mkdtemp template */;
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        root = pattern;
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    fs::path root;
};

void WriteFile(const fs::path& p, const uint8_t* data, size_t size) {
    std::FILE* f = std::fopen(p.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (size != 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
}

struct Found {
    std::string directory;
    std::string name;
};

// Every file entry with the directory path that reaches it.
std::vector<Found> FileEntries(const KAVEX_FILE& root) {
    std::vector<Found> found;
    struct Frame {
        const KAVEX_FILE* dir;
        std::string path;
    };
    std::vector<Frame> stack{{&root, ""}};
    while (!stack.empty()) {
        Frame frame = std::move(stack.back());
        stack.pop_back();
        for (const KAVEX_FILE& child : frame.dir->children) {
            if (child.IsDirectory()) stack.push_back({&child, frame.path + "\\" + child.Name()});
            else found.push_back({frame.path, child.Name()});
        }
    }
    return found;
}

std::vector<std::optional<std::vector<uint8_t>>> ExtractAll(CKavex& k, const std::vector<Found>& entries) {
    std::vector<std::optional<std::vector<uint8_t>>> out;
    for (const Found& e : entries) out.push_back(k.Extract(e.directory, e.name));
    return out;
}

// A marker at a 256-byte boundary, found without the reader's own scan.
bool HoldsMarker(const uint8_t* data, size_t size) {
    const auto& marker = CKavex::Marker();
    for (size_t at = 0; at + marker.size() <= size; at += 256)
        if (std::equal(marker.begin(), marker.end(), data + at)) return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Scratch scratch;
    const fs::path input = scratch.root / "input.bin";
    const fs::path saved = scratch.root / "saved.bin";
    WriteFile(input, data, size);

    {
        CKavex k;
        if (k.Open(input, false) == 0) ExtractAll(k, FileEntries(k.root));
    }
    {
        CKavex own;
        const OwnPackage decided = ReadOwnPackage(own, input.string());
        if (HoldsMarker(data, size) && !decided.corrupted && decided.scan.runMode == modeNormal) std::abort();
    }

    CKavex k;
    if (k.Open(input, true) != 0) return 0;
    const std::vector<Found> entries = FileEntries(k.root);
    WriteFile(saved, nullptr, 0);
    if (k.Save(saved, 0) != 0 || k.root.children.empty()) return 0;
    const auto before = ExtractAll(k, entries);

    CKavex back;
    if (back.Open(saved, false) != 0) std::abort();
    if (ExtractAll(back, entries) != before) std::abort();
    return 0;
}
