// EEPROM transfers: through the AVR's TWI registers, or with the SH-2
// bootloader's own block commands.
#include "link/TKZchan.h"
#include "operations/EepromTable.h"

#include <algorithm>
#include <cstring>

namespace {
constexpr uint8_t kStart = 0xE4, kTransmit = 0x84, kReceiveAck = 0xC4, kStopRead = 0xD4, kStopWrite = 0x94;
constexpr uint8_t kBusWrite = 0xA0, kBusRead = 0xA1, kBitRate = 12;
constexpr int kPage = 64;
} // namespace

// The result is a bit mask: 1 offers single bytes, 2 whole transfers, 3 both. The fields are reset
// first, so an unconnected unit, an unsuitable head status or an unlisted hardware key yields 0
// and no method.
int CTKZchan::EepromKind() {
    EeAccess = 0;
    EeMethod = eeNone;
    EeSize = 0;
    if (!Connected.load(std::memory_order_acquire) || TableStatus != 0 || !(InfoStatus == 0 || InfoStatus == 255))
        return 0;
    const bool avr = Family == familyAvr;
    const int code = avr ? AvrDescriptor.CpuType : ExtDescriptor.CpuType * 256 + ExtDescriptor.CpuVariant;
    const uint16_t key = avr ? AvrDescriptor.HwKey : ExtDescriptor.HwKey;
    // An unlisted code leaves the shared set as it was. The channel then takes its own copy, which
    // both transfer routines use.
    if (const TwiRegisterSet* set = FindTwiRegisters(code)) SetCurrentTwiRegisters(*set);
    Twi = CurrentTwiRegisters();
    for (const auto& row : EepromKindRows()) {
        if (row.HwKey != key) continue;
        switch (row.Kind) {
        case EepromRowKind::AvrTwi03: EeMethod = eeTwiPullup03; EeSize = 0x4000; EeAccess = 3; break;
        case EepromRowKind::AvrTwi30: EeMethod = eeTwiPullup30; EeSize = 0x4000; EeAccess = 3; break;
        case EepromRowKind::Sh2:
            EeSize = 0x8000;
            if (CommandSet == 2) {
                EeMethod = eeDirect;
                EeAccess = 3;
            } else {
                EeMethod = eeSpi;
                EeAccess = 1;
            }
            break;
        case EepromRowKind::DspicSingleByte: EeMethod = eeNone; EeSize = 0; EeAccess = 1; break;
        }
        break;
    }
    EeCapacity = EeSize;
    return EeAccess;
}

int CTKZchan::ReadEeprom() {
    // Classifies again at the start of each attempt, so method and registers match the head record
    // now held. Without bit 2 the answer is 1, which asks for a retry; a bad range gives 2, a
    // failure.
    if (!(EepromKind() & 2)) return 1;
    if (EeAddress < 0 || EeLength < 0 || EeLength > EeBufferSize) return 2;
    if (EeMethod == eeDirect) {
        for (int offset = 0; offset < EeLength; offset += 32) {
            PhaseDone.store(offset);
            const int n = std::min(32, EeLength - offset);
            // The address fills the low 16 bits and the byte count sits above it: 32 bytes at
            // 0x0100 make 0x200100. A length of 70 goes as 32, 32 and 6.
            const uint32_t address = static_cast<uint32_t>(EeAddress + offset) & 0xFFFF;
            if (SendCommand24(0x0D, address | static_cast<uint32_t>(n) << 16) != lsOk) return 1;
            // A short answer would leave old bytes in the buffer: count it as a failed exchange.
            if (ReceivedLength < 3 + n) return 1;
            std::memcpy(EeBuffer.data() + offset, ReceiveData + 3, static_cast<size_t>(n));
        }
        return 0;
    }
    if (EeMethod != eeTwiPullup03 && EeMethod != eeTwiPullup30) return 1;
    const TwiRegisterSet r = Twi;
    // Folds the codes of WriteByteAt into true or false, so each || chain stops at the first
    // register write that fails.
    auto put = [this](uint8_t reg, uint8_t v) { return WriteByteAt(reg, v) == 0; };
    if (!put(r.port, EeMethod == eeTwiPullup03 ? 0x03 : 0x30) || !put(r.bitRate, kBitRate)) return 1;
    const uint16_t address = static_cast<uint16_t>(EeAddress);
    // A write that carries only the address, high byte first, sets the EEPROM's internal pointer;
    // the second start below then turns to reading without a stop in between.
    if (!put(r.control, kStart) || !put(r.data, kBusWrite) || !put(r.control, kTransmit) ||
        !put(r.data, static_cast<uint8_t>(address >> 8)) || !put(r.control, kTransmit) ||
        !put(r.data, static_cast<uint8_t>(address)) || !put(r.control, kTransmit))
        return 1;
    if (!put(r.control, kStart)) return 1;
    platform::SleepMs(10);
    if (!put(r.data, kBusRead) || !put(r.control, kTransmit)) return 1;
    for (int i = 0; i < EeLength; ++i) {
        // A stop request ends the bus transfer and returns 0 like a finished read; the bytes read
        // so far stay in EeBuffer.
        if (StopRequest.load(std::memory_order_acquire)) {
            put(r.control, kStopRead);
            return 0;
        }
        PhaseDone.store(i);
        // The last byte is left unacknowledged, which tells the EEPROM to stop sending and release
        // the data line for the stop condition.
        if (!put(r.control, i == EeLength - 1 ? kTransmit : kReceiveAck)) return 1;
        uint8_t v;
        if (ReadByteAt(r.data, v) != 0) return 1;
        EeBuffer[static_cast<size_t>(i)] = v;
    }
    platform::SleepMs(10);
    return put(r.control, kStopRead) ? 0 : 1;
}

int CTKZchan::WriteEeprom() {
    if (!(EepromKind() & 2)) return 1;
    if (EeAddress < 0 || EeLength < 0 || EeLength > EeBufferSize) return 2;
    const int end = EeAddress + EeLength;
    if (EeMethod == eeDirect) {
        if (EeLength == 0) return 1;
        int done = 0;
        // Chunks end at multiples of 64: 50 bytes at address 100 start with p = 64 and go as 28
        // bytes up to 127, then 22 from 128.
        for (int p = EeAddress / kPage * kPage; p < end; p += kPage) {
            if (StopRequest.load(std::memory_order_acquire)) return 0;
            const int a = std::max(p, EeAddress);
            const int n = std::min(p + kPage, end) - a;
            uint8_t frame[3 + kPage];
            frame[0] = static_cast<uint8_t>(a);
            frame[1] = static_cast<uint8_t>(a >> 8);
            frame[2] = static_cast<uint8_t>(n);
            std::memcpy(frame + 3, EeBuffer.data() + (a - EeAddress), static_cast<size_t>(n));
            if (SendFrame(0x0C, n + 3, frame) != lsOk) return 1;
            done += n;
            PhaseDone.store(done);
        }
        return 0;
    }
    if (EeMethod != eeTwiPullup03 && EeMethod != eeTwiPullup30) return 1;
    const TwiRegisterSet r = Twi;
    auto put = [this](uint8_t reg, uint8_t v) { return WriteByteAt(reg, v) == 0; };
    if (!put(r.port, EeMethod == eeTwiPullup03 ? 0x03 : 0x30) || !put(r.bitRate, kBitRate)) return 1;
    for (int p = EeAddress / kPage * kPage; p < end; p += kPage) {
        int a = std::max(p, EeAddress);
        // Each page gets its own start and address, because a 24-series EEPROM wraps to the
        // beginning of the page when written past its end.
        if (!put(r.control, kStart) || !put(r.data, kBusWrite) || !put(r.control, kTransmit) ||
            !put(r.data, static_cast<uint8_t>(a >> 8)) || !put(r.control, kTransmit) ||
            !put(r.data, static_cast<uint8_t>(a)) || !put(r.control, kTransmit))
            return 1;
        while (a < end && a < p + kPage) {
            if (StopRequest.load(std::memory_order_acquire)) {
                put(r.control, kStopRead);
                return 0;
            }
            const int index = a - EeAddress;
            PhaseDone.store(index);
            if (!put(r.data, EeBuffer[static_cast<size_t>(index)]) || !put(r.control, kTransmit)) return 1;
            ++a;
        }
        if (!put(r.control, kStopWrite)) return 1;
        // The stop starts the EEPROM's internal programming, during which it does not answer;
        // nothing here polls for the end, so this delay must cover it before the next start.
        platform::SleepMs(20);
    }
    return 0;
}
