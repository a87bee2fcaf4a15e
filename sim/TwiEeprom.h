#pragma once
// A 24-series serial EEPROM at bus address 0xA0 as the AVR's TWI master sees
// it: every write of the TWI control register is one bus action.

#include <cstdint>
#include <utility>
#include <vector>

namespace sim {

class TwiEeprom {
public:
    static constexpr uint8_t BusAddress = 0xA0;
    // The EEPROM writes within pages of this size; the address wraps inside.
    static constexpr uint32_t WritePage = 64;

    // One write of the control register. `data` is the TWI data register: it
    // is sent on a transmit and receives the byte on a receive. Bytes written
    // reach `memory` at the stop condition; true when that changed memory.
    bool Control(uint8_t value, uint8_t& data, std::vector<uint8_t>& memory);
    // Power-on: the bus is idle and nothing is pending.
    void Reset();

private:
    enum class Bus { Idle, Address, AddressHigh, AddressLow, Write, Read, ReadOver, Other };
    Bus bus = Bus::Idle;
    bool otherRead = false; // a read address of another device
    uint32_t pointer = 0;
    uint8_t high = 0;
    std::vector<std::pair<uint32_t, uint8_t>> pending;
};

} // namespace sim
