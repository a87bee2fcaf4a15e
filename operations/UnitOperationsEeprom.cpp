// EEPROM transfers: through the AVR's TWI registers, or with the SH-2
// bootloader's own block commands.
#include "operations/EepromTable.h"
#include "operations/UnitOperations.h"

#include <algorithm>
#include <cstring>

namespace {
// On the AVR's TWI, kTransmit differs from kReceiveAck only in the acknowledge bit 0x40, so it
// also serves to take in the last byte of a read.
constexpr uint8_t kStart = 0xE4, kTransmit = 0x84, kReceiveAck = 0xC4, kStopRead = 0xD4, kStopWrite = 0x94;
constexpr uint8_t kBusWrite = 0xA0, kBusRead = 0xA1, kBitRate = 12;
// Both write paths split at multiples of this, so no block or bus transaction crosses such a
// boundary.
constexpr int kPage = 64;
} // namespace

// Works from the identified head alone, without any exchange with the unit. The result keeps its
// defaults when the unit is not connected or its table or info status rules it out. Choosing the
// registers also changes the shared current TWI set.
EEPROM_ACCESS EepromKind(const HEAD_RECORD& head, bool connected) {
    EEPROM_ACCESS e;
    if (!connected || head.TableStatus != 0 || !(head.InfoStatus == 0 || head.InfoStatus == 255)) return e;
    const bool avr = head.Avr();
    // The two bytes make one lookup key: type 1 with variant 2 gives 258.
    const int code = avr ? head.AvrDescriptor.CpuType
                         : head.ExtDescriptor.CpuType * 256 + head.ExtDescriptor.CpuVariant;
    // A code without an entry leaves the current set as it was, and that set is then copied into
    // the result.
    if (const TwiRegisterSet* set = FindTwiRegisters(code)) SetCurrentTwiRegisters(*set);
    e.Twi = CurrentTwiRegisters();
    for (const auto& row : EepromKindRows()) {
        if (row.HwKey != head.HwKey()) continue;
        switch (row.Kind) {
        case EepromRowKind::AvrTwi03:
            e.EeMethod = eeTwiPullup03;
            e.EeSize = 0x4000;
            e.EeAccess = 3;
            break;
        case EepromRowKind::AvrTwi30:
            e.EeMethod = eeTwiPullup30;
            e.EeSize = 0x4000;
            e.EeAccess = 3;
            break;
        case EepromRowKind::Sh2:
            e.EeSize = 0x8000;
            // Only command set 2 gets access bit 2, which both transfers demand; other SH-2 units
            // stay at 1 and are turned away there.
            if (head.CommandSet == 2) {
                e.EeMethod = eeDirect;
                e.EeAccess = 3;
            } else {
                e.EeMethod = eeSpi;
                e.EeAccess = 1;
            }
            break;
        case EepromRowKind::DspicSingleByte:
            e.EeMethod = eeNone;
            e.EeSize = 0;
            e.EeAccess = 1;
            break;
        }
        break;
    }
    e.EeCapacity = e.EeSize;
    return e;
}

// Fills EeBuffer from index 0, whatever the EEPROM address. The kind is worked out anew on each
// call, so the current head decides the path.
int UnitOperations::ReadEeprom() {
    Ee = EepromKind(Head, true);
    if (!(Ee.EeAccess & 2)) return phaseRetry;
    const int EeAddress = Current.EeAddress, EeLength = Current.EeLength;
    // The length bound keeps every index below inside EeBuffer.
    if (EeAddress < 0 || EeLength < 0 || EeLength > EeBufferSize) return phaseFail;
    if (Ee.EeMethod == eeDirect) {
        for (int offset = 0; offset < EeLength; offset += 32) {
            PhaseDone.store(offset);
            const int n = std::min(32, EeLength - offset);
            // The address takes the low 16 bits and the count the byte above: 32 bytes from 0x0120
            // go out as 0x200120.
            const uint32_t address = static_cast<uint32_t>(EeAddress + offset) & 0xFFFF;
            if (link.SendCommand24(cmdReadByte, address | static_cast<uint32_t>(n) << 16) != lsOk) return 1;
            // A short answer would leave old bytes in the buffer: count it as a failed exchange.
            if (link.ReceivedLength < 3 + n) return 1;
            std::memcpy(EeBuffer.data() + offset, link.ReceiveData + 3, static_cast<size_t>(n));
        }
        return 0;
    }
    if (Ee.EeMethod != eeTwiPullup03 && Ee.EeMethod != eeTwiPullup30) return 1;
    const TwiRegisterSet r = Ee.Twi;
    auto put = [this](uint8_t reg, uint8_t v) { return link.WriteByteAt(reg, v) == 0; };
    if (!put(r.port, Ee.EeMethod == eeTwiPullup03 ? 0x03 : 0x30) || !put(r.bitRate, kBitRate)) return 1;
    const uint16_t address = static_cast<uint16_t>(EeAddress);
    // A write transaction that carries only the address, high byte first, sets the EEPROM's read
    // position. The second start then turns to reading without a stop between.
    if (!put(r.control, kStart) || !put(r.data, kBusWrite) || !put(r.control, kTransmit) ||
        !put(r.data, static_cast<uint8_t>(address >> 8)) || !put(r.control, kTransmit) ||
        !put(r.data, static_cast<uint8_t>(address)) || !put(r.control, kTransmit))
        return 1;
    if (!put(r.control, kStart)) return 1;
    platform::SleepMs(10);
    if (!put(r.data, kBusRead) || !put(r.control, kTransmit)) return 1;
    for (int i = 0; i < EeLength; ++i) {
        if (Stopped()) {
            // The bus is released before leaving; from index i on, the buffer keeps its earlier
            // contents.
            put(r.control, kStopRead);
            return 0;
        }
        PhaseDone.store(i);
        // The control write clocks the byte in, so it must come before the data register is read.
        // The last byte goes unacknowledged, which tells the EEPROM to send no more: of three
        // bytes, two are acknowledged.
        if (!put(r.control, i == EeLength - 1 ? kTransmit : kReceiveAck)) return 1;
        uint8_t v;
        if (link.ReadByteAt(r.data, v) != 0) return 1;
        EeBuffer[static_cast<size_t>(i)] = v;
    }
    platform::SleepMs(10);
    return put(r.control, kStopRead) ? 0 : 1;
}

// Sends EeBuffer from index 0 to EeAddress onward, cut at page boundaries; both paths use the same
// split.
int UnitOperations::WriteEeprom() {
    Ee = EepromKind(Head, true);
    if (!(Ee.EeAccess & 2)) return phaseRetry;
    const int EeAddress = Current.EeAddress, EeLength = Current.EeLength;
    if (EeAddress < 0 || EeLength < 0 || EeLength > EeBufferSize) return phaseFail;
    const int end = EeAddress + EeLength;
    if (Ee.EeMethod == eeDirect) {
        if (EeLength == 0) return 1;
        int done = 0;
        // Starts at the page holding the address, and the first block is trimmed to it: 50 bytes
        // at 100 go as 28 at 100, then 22 at 128.
        for (int p = EeAddress / kPage * kPage; p < end; p += kPage) {
            if (Stopped()) return 0;
            const int a = std::max(p, EeAddress);
            const int n = std::min(p + kPage, end) - a;
            uint8_t frame[3 + kPage];
            // The block command takes the address low byte first, the reverse of the order on the
            // TWI bus.
            frame[0] = static_cast<uint8_t>(a);
            frame[1] = static_cast<uint8_t>(a >> 8);
            frame[2] = static_cast<uint8_t>(n);
            std::memcpy(frame + 3, EeBuffer.data() + (a - EeAddress), static_cast<size_t>(n));
            if (link.SendFrame(cmdWriteByte, n + 3, frame) != lsOk) return 1;
            done += n;
            PhaseDone.store(done);
        }
        return 0;
    }
    if (Ee.EeMethod != eeTwiPullup03 && Ee.EeMethod != eeTwiPullup30) return 1;
    const TwiRegisterSet r = Ee.Twi;
    auto put = [this](uint8_t reg, uint8_t v) { return link.WriteByteAt(reg, v) == 0; };
    if (!put(r.port, Ee.EeMethod == eeTwiPullup03 ? 0x03 : 0x30) || !put(r.bitRate, kBitRate)) return 1;
    for (int p = EeAddress / kPage * kPage; p < end; p += kPage) {
        int a = std::max(p, EeAddress);
        // Each page needs its own start and address, because an EEPROM's address counter wraps
        // within a page during a write.
        if (!put(r.control, kStart) || !put(r.data, kBusWrite) || !put(r.control, kTransmit) ||
            !put(r.data, static_cast<uint8_t>(a >> 8)) || !put(r.control, kTransmit) ||
            !put(r.data, static_cast<uint8_t>(a)) || !put(r.control, kTransmit))
            return 1;
        while (a < end && a < p + kPage) {
            if (Stopped()) {
                put(r.control, kStopRead);
                return 0;
            }
            const int index = a - EeAddress;
            PhaseDone.store(index);
            if (!put(r.data, EeBuffer[static_cast<size_t>(index)]) || !put(r.control, kTransmit)) return 1;
            ++a;
        }
        // The stop starts the EEPROM's internal write cycle. It answers nothing until that ends,
        // so the pause must come before the next page's start.
        if (!put(r.control, kStopWrite)) return 1;
        platform::SleepMs(20);
    }
    return 0;
}
