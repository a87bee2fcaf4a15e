#pragma once
// A connected session with one virtual unit: hello done, the answer index
// followed, and the exchanges the tool builds from the single commands.

#include "sim/Profiles.h"
#include "tests/sim/TestClient.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace simtest {

class UnitTest : public ::testing::Test {
protected:
    // A bootloader that already runs (no beacons), hello done.
    void Start(sim::UnitConfig config) {
        config.beacons = false;
        client.reset();
        unit = std::make_unique<sim::VirtualUnit>(config);
        client = std::make_unique<Client>(unit->DevicePath());
        const Answer a = Exchange(*client, 0x00);
        ASSERT_EQ(a.kind, Answer::Ack);
        ASSERT_EQ(a.ack, sim::AckByte(1, true));
        index = 1;
    }
    void Start(const std::string& profile) { Start(sim::Profile(profile)); }

    int AddressWidth() const {
        if (unit->Config().family == sim::Family::Sh2) return 4;
        return unit->Config().flashSize > 0x10000 ? 3 : 2;
    }

    // An exchange expected to be acknowledged in sequence.
    void Ok(uint8_t command, const Bytes& data = {0}) {
        const Answer a = Exchange(*client, command, data);
        index = sim::NextIndex(index);
        ASSERT_EQ(a.kind, Answer::Ack) << "command " << int(command);
        EXPECT_EQ(a.ack, sim::AckByte(index, true)) << "command " << int(command);
    }
    // An exchange expected to be refused: NACK with the current index.
    void Refused(uint8_t command, const Bytes& data = {0}) {
        const Answer a = Exchange(*client, command, data);
        ASSERT_EQ(a.kind, Answer::Ack) << "command " << int(command);
        EXPECT_EQ(a.ack, sim::AckByte(index, false)) << "command " << int(command);
    }
    // An exchange answered by a good data frame in sequence; its data.
    Bytes Data(uint8_t command, const Bytes& data = {0}) {
        const Answer a = Exchange(*client, command, data);
        index = sim::NextIndex(index);
        EXPECT_EQ(a.kind, Answer::Frame) << "command " << int(command);
        EXPECT_TRUE(a.crcOk);
        EXPECT_EQ(a.index, index);
        return a.data;
    }

    void SetAddress(uint32_t address, uint8_t flags = 0) { Ok(0x04 | flags, Le(address, AddressWidth())); }
    // The tool's read of n bytes: address, load, address, read the buffer.
    Bytes ReadAt(uint32_t address, int n) {
        SetAddress(address);
        Ok(0x10);
        SetAddress(address);
        return Data(0x09, {static_cast<uint8_t>(n & 0xFF)});
    }
    Bytes ReadPage(uint32_t address, int n) {
        SetAddress(address);
        return Data(0x19, {static_cast<uint8_t>(n & 0xFF)});
    }
    // One byte of the data space.
    void Store(uint32_t address, uint8_t value) {
        SetAddress(address);
        Ok(0x0C, {value});
    }
    uint8_t Load(uint32_t address) {
        SetAddress(address);
        const Bytes d = Data(0x0D);
        return d.empty() ? 0 : d[0];
    }

    Bytes FlashAt(uint32_t address, size_t n) const {
        const Bytes f = unit->Flash();
        return Bytes(f.begin() + address, f.begin() + address + n);
    }

    std::unique_ptr<sim::VirtualUnit> unit;
    std::unique_ptr<Client> client; // closed before the unit goes
    uint8_t index = 0;
};

} // namespace simtest
