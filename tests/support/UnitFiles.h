#pragma once
// What the end-to-end tests of the station and its views share: a scratch
// VELOXA_HOME, firmware files, info blocks, and programs carrying a package.

#include "container/Kavex.h"
#include "sim/UnitLayout.h"
#include "sim/VirtualUnit.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

namespace fs = std::filesystem;

// A scratch folder that VELOXA_HOME points at while it lives.
class ScratchHome : public TempFolder {
public:
    explicit ScratchHome(const char* prefix = "veloxa-") : TempFolder(prefix) {
        fs::create_directories(path / "ports");
        fs::create_directories(path / "drive_c");
        if (const char* old = std::getenv("VELOXA_HOME")) saved = old;
        setenv("VELOXA_HOME", path.c_str(), 1);
    }
    ~ScratchHome() {
        if (saved.empty()) unsetenv("VELOXA_HOME");
        else setenv("VELOXA_HOME", saved.c_str(), 1);
    }

private:
    std::string saved;
};

inline void WriteText(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string ReadText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Intel HEX of `bytes` at address 0, 16 bytes a record.
inline std::string IntelHex(const std::vector<uint8_t>& bytes) {
    std::string out;
    char line[64];
    for (size_t at = 0; at < bytes.size(); at += 16) {
        const size_t n = std::min<size_t>(16, bytes.size() - at);
        unsigned sum = static_cast<unsigned>(n + (at >> 8) + (at & 0xFF));
        std::snprintf(line, sizeof line, ":%02X%04X00", static_cast<unsigned>(n), static_cast<unsigned>(at));
        out += line;
        for (size_t i = 0; i < n; ++i) {
            std::snprintf(line, sizeof line, "%02X", bytes[at + i]);
            out += line;
            sum += bytes[at + i];
        }
        std::snprintf(line, sizeof line, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
        out += line;
    }
    return out + ":00000001FF\n";
}

// A valid info block: serial 171211-101530-00512, mark 171211a, run mark as given.
inline std::array<uint8_t, 48> InfoBlock(uint8_t runMark = 0xFF) {
    std::array<uint8_t, 48> b{};
    b.fill(0xFF);
    const uint8_t serial[8] = {0x12, 5, 30, 15, 10, 11, 12, 17};
    std::copy(serial, serial + 8, b.begin() + 38);
    const uint32_t t = 1513000000; // 2017-12-11 13:46:40 UTC
    for (int i = 0; i < 4; ++i) b[34 + i] = static_cast<uint8_t>(t >> (8 * i));
    b[30] = 'a';
    b[31] = 11;
    b[32] = 12;
    b[33] = 17;
    b[47] = runMark;
    return b;
}

// A folder in the package's root (the package's own calls only fill folders).
inline void AddRootDirectory(CKavex& package, const std::string& name) {
    if (package.Lookup(&package.root, name)) return;
    KAVEX_FILE dir;
    dir.SetName(name);
    dir.flags = KAVEX_FILE::DirectoryFlag;
    dir.size = KAVEX_FILE::RoomStep;
    auto& kids = package.root.children;
    if ((kids.size() + 1) * KAVEX_FILE::RecordSize > package.root.size) package.root.size += KAVEX_FILE::RoomStep;
    kids.push_back(std::move(dir));
    package.root.flags = static_cast<uint16_t>(KAVEX_FILE::DirectoryFlag | kids.size());
}

// Appends a package to `program`: file entries by name, "DIR\\name" inside a
// root folder; firmware names get a small HEX body, others are empty.
inline void AppendPackage(const fs::path& program, const std::vector<std::string>& entries, const fs::path& scratch) {
    CKavex package;
    package.Open(program, true);
    const fs::path body = scratch / "entry-body.hex";
    WriteText(body, IntelHex({1, 2, 3, 4}));
    for (const auto& name : entries) {
        const size_t cut = name.rfind('\\');
        // Appended, not concatenated: mingw's GCC 12 warns wrongly about "x" + string.
        std::string folder = "\\";
        if (cut != std::string::npos) folder += name.substr(0, cut);
        const std::string leaf = cut == std::string::npos ? name : name.substr(cut + 1);
        if (cut != std::string::npos) AddRootDirectory(package, name.substr(0, cut));
        const bool firmware = leaf.find(".hex") != std::string::npos || leaf.find(".mot") != std::string::npos;
        ASSERT_EQ(firmware ? package.AddFile(folder, body, leaf, 0, false, 0) : package.AddEmpty(folder, leaf), 0)
            << name;
    }
    ASSERT_EQ(package.SaveInPlace(), 0);
}

// A virtual unit registered as COM `com`. A unit with run mark 0xA5 would
// start its application at power-on; it is made stable once its bootloader
// runs, as after an upload.
inline sim::VirtualUnit& AttachVirtualUnit(std::vector<std::unique_ptr<sim::VirtualUnit>>& units,
                                           sim::UnitConfig config, int com, const fs::path& portsDir) {
    const bool stable = config.info[47] == 0xA5;
    config.info[47] = 0xFF;
    units.push_back(std::make_unique<sim::VirtualUnit>(config));
    if (stable) units.back()->SetFlash(sim::LayoutOf(config).runMarkAddress, {0xA5});
    EXPECT_TRUE(units.back()->RegisterCom(com, portsDir));
    return *units.back();
}

} // namespace testsupport
