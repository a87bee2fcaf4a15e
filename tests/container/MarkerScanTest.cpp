// No executable of the project may carry the package marker, nor anything a
// reader takes for a damaged one: it would take the copy for the start of a
// package. Only the operator window carries the window's mark.

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PackageTestSupport.h"
#include "container/Kavex.h"
#include "operations/UpdaterBuilder.h"

namespace {

using namespace pkgtest;

// Offsets of every copy of the marker, at any alignment. memmem: the
// sanitizer builds leave test code unoptimised, and the programs are large.
std::vector<size_t> MarkerOffsets(const Bytes& data) {
    const Bytes marker = MarkerBytes();
    std::vector<size_t> found;
    for (size_t from = 0; from + marker.size() <= data.size();) {
        const void* hit = memmem(data.data() + from, data.size() - from, marker.data(), marker.size());
        if (!hit) break;
        const size_t at = static_cast<size_t>(static_cast<const uint8_t*>(hit) - data.data());
        found.push_back(at);
        from = at + 1;
    }
    return found;
}

std::vector<fs::path> ListedExecutables() {
    const char* fromEnv = std::getenv("VELOXA_SCAN_LIST");
    std::ifstream list(fromEnv ? fromEnv : VELOXA_SCAN_LIST);
    EXPECT_TRUE(list.good()) << "list of built executables missing";
    std::vector<fs::path> paths;
    for (std::string line; std::getline(list, line);)
        if (!line.empty()) paths.emplace_back(line);
    return paths;
}

TEST(MarkerScanTest, ScanFindsEveryCopy) {
    Bytes data = Concat({NoiseBytes(13, 1), MarkerBytes(), NoiseBytes(300, 2), MarkerBytes(), MarkerBytes()});
    EXPECT_EQ(MarkerOffsets(data), (std::vector<size_t>{13, 345, 377}));
}

TEST(MarkerScanTest, NoBuiltExecutableCarriesTheMarker) {
    std::vector<fs::path> binaries{"/proc/self/exe"};
    const std::vector<fs::path> listed = ListedExecutables();
    EXPECT_FALSE(listed.empty());
    for (const fs::path& p : listed) {
        if (fs::exists(p)) binaries.push_back(p);
        else std::printf("not built, not scanned: %s\n", p.c_str());
    }
    for (const fs::path& p : binaries) {
        Bytes data = ReadBytes(p);
        ASSERT_GT(data.size(), 1000u) << p;
        EXPECT_EQ(MarkerOffsets(data), std::vector<size_t>{}) << p;
        CKavex k;
        EXPECT_EQ(k.Open(p, true), 2) << p;
    }
}

// The updater builder copies only the window: a command-line program or the
// virtual unit would start as something other than an updater.
TEST(MarkerScanTest, OnlyTheWindowCarriesTheWindowMark) {
    const std::string& mark = WindowProgramMark();
    const Bytes needle(mark.begin(), mark.end());
    int checked = 0;
    for (const fs::path& p : ListedExecutables()) {
        const std::string name = p.stem().string();
        if (name != "veloxa" && name != "veloxa-cli" && name != "veloxa-sim" && name != "veloxa-pack") continue;
        if (!fs::exists(p)) continue;
        const Bytes data = ReadBytes(p);
        const bool carries = memmem(data.data(), data.size(), needle.data(), needle.size()) != nullptr;
        EXPECT_EQ(carries, name == "veloxa") << p;
        ++checked;
    }
    EXPECT_GE(checked, 3);
}

} // namespace
