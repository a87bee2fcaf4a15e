/*
 * Writes a unit's memory to a file and reads it back. SaveState() gathers the whole content in one
 * buffer, writes it to a temporary file and renames that over the old one. LoadState() reads the
 * file whole and walks it with a Reader in the same order, so a change to one needs the same
 * change in the other. It hands out memory only when the file ends where its lengths say and the
 * sizes match the config.
 */
#include "sim/StateFile.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include <unistd.h>

namespace sim {

namespace {

constexpr std::array<char, 8> Magic = {'V', 'X', 'U', 'N', 'I', 'T', '0', '1'};

// Shifts make the byte order independent of the host: 0x00020000 goes out as 00 00 02 00.
void PutLe32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Reads from a byte buffer; every read checks the length first.
class Reader {
public:
    explicit Reader(const std::vector<uint8_t>& bytes) : bytes(bytes) {}
    bool Take(size_t n, const uint8_t*& at) {
        // pos never passes the size, so the difference cannot wrap, whereas pos + n could for a
        // large n.
        if (bytes.size() - pos < n) return false;
        at = bytes.data() + pos;
        pos += n;
        return true;
    }
    bool Le32(uint32_t& v) {
        const uint8_t* at = nullptr;
        if (!Take(4, at)) return false;
        v = 0;
        // Widened first, since a byte of 0x80 or more shifted by 24 does not fit a 32-bit int.
        for (int i = 0; i < 4; ++i) v |= uint32_t{at[i]} << (8 * i);
        return true;
    }
    bool AtEnd() const { return pos == bytes.size(); }

private:
    const std::vector<uint8_t>& bytes;
    size_t pos = 0;
};

} // namespace

bool SaveState(const std::filesystem::path& path, const UnitMemory& memory, std::string& error) {
    std::vector<uint8_t> out(Magic.begin(), Magic.end());
    PutLe32(out, static_cast<uint32_t>(memory.flash.size()));
    out.insert(out.end(), memory.flash.begin(), memory.flash.end());
    out.insert(out.end(), memory.fuses.begin(), memory.fuses.end());
    PutLe32(out, static_cast<uint32_t>(memory.eeprom.size()));
    out.insert(out.end(), memory.eeprom.begin(), memory.eeprom.end());

    std::filesystem::path temp = path;
    temp += ".new" + std::to_string(::getpid());
    {
        std::ofstream f(temp, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
        // Buffered bytes may fail only when they are written out here, so the stream is tested
        // after the close; a failed open shows there too.
        f.close();
        if (!f) {
            std::error_code ec;
            std::filesystem::remove(temp, ec);
            error = "cannot write " + temp.string();
            return false;
        }
    }
    std::error_code ec;
    std::filesystem::rename(temp, path, ec);
    if (ec) {
        std::filesystem::remove(temp, ec);
        error = "cannot replace " + path.string();
        return false;
    }
    return true;
}

std::optional<UnitMemory> LoadState(const std::filesystem::path& path, const UnitConfig& config, std::string& error) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        error = "cannot read " + path.string();
        return std::nullopt;
    }
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    Reader r(bytes);
    const uint8_t* at = nullptr;
    uint32_t flashSize = 0, eepromSize = 0;
    UnitMemory m;
    if (!r.Take(Magic.size(), at) || !std::equal(Magic.begin(), Magic.end(), at)) {
        error = path.string() + " is not a unit state file";
        return std::nullopt;
    }
    if (!r.Le32(flashSize) || !r.Take(flashSize, at)) {
        error = path.string() + " is cut short";
        return std::nullopt;
    }
    // Take() has found this many bytes in the file, so a damaged length cannot ask for more memory
    // than that.
    m.flash.assign(at, at + flashSize);
    if (!r.Take(m.fuses.size(), at) || !r.Le32(eepromSize)) {
        error = path.string() + " is cut short";
        return std::nullopt;
    }
    // at still points at the fuses: Le32() moves the reader on but uses a pointer of its own.
    std::copy(at, at + m.fuses.size(), m.fuses.begin());
    if (!r.Take(eepromSize, at) || !r.AtEnd()) {
        error = path.string() + " is cut short or too long";
        return std::nullopt;
    }
    m.eeprom.assign(at, at + eepromSize);
    const uint32_t wantEeprom = config.eepromKind == EepromKind::None ? 0 : config.eepromSize;
    if (flashSize != config.flashSize || eepromSize != wantEeprom) {
        error = path.string() + " holds " + std::to_string(flashSize) + " bytes of flash and " +
                std::to_string(eepromSize) + " of EEPROM; the unit has " + std::to_string(config.flashSize) + " and " +
                std::to_string(wantEeprom);
        return std::nullopt;
    }
    return m;
}

} // namespace sim
