#include "sim/TwiEeprom.h"

namespace sim {

namespace {

// Bits of the TWI control register.
constexpr uint8_t Twint = 0x80, Twea = 0x40, Twsta = 0x20, Twsto = 0x10, Twen = 0x04;

} // namespace

void TwiEeprom::Reset() {
    bus = Bus::Idle;
    otherRead = false;
    pointer = 0;
    high = 0;
    pending.clear();
}

bool TwiEeprom::Control(uint8_t value, uint8_t& data, std::vector<uint8_t>& memory) {
    if ((value & Twint) == 0 || (value & Twen) == 0 || memory.empty()) return false;
    const uint32_t size = static_cast<uint32_t>(memory.size());
    if (value & Twsta) {
        // A write cycle only starts at a stop condition; a (repeated) start
        // abandons the bytes received so far.
        pending.clear();
        bus = Bus::Address;
        return false;
    }
    if (value & Twsto) {
        const bool changed = !pending.empty();
        for (const auto& [address, byte] : pending) memory[address] = byte;
        pending.clear();
        bus = Bus::Idle;
        return changed;
    }
    switch (bus) {
    case Bus::Idle: return false;
    case Bus::Address:
        if ((data & 0xFE) == BusAddress) {
            bus = (data & 1) ? Bus::Read : Bus::AddressHigh;
        } else {
            bus = Bus::Other;
            otherRead = (data & 1) != 0;
        }
        return false;
    case Bus::AddressHigh:
        high = data;
        bus = Bus::AddressLow;
        return false;
    case Bus::AddressLow:
        pointer = ((uint32_t{high} << 8) | data) % size;
        bus = Bus::Write;
        return false;
    case Bus::Write:
        pending.emplace_back(pointer, data);
        pointer = (pointer - pointer % WritePage) + (pointer + 1) % WritePage;
        pointer %= size;
        return false;
    case Bus::Read:
        data = memory[pointer];
        pointer = (pointer + 1) % size;
        // Without an acknowledge the EEPROM lets go of the bus.
        if ((value & Twea) == 0) bus = Bus::ReadOver;
        return false;
    case Bus::ReadOver: data = 0xFF; return false;
    case Bus::Other:
        // Nobody drives the bus: a receive reads the pull-ups.
        if (otherRead) data = 0xFF;
        return false;
    }
    return false;
}

} // namespace sim
