/*
 * Checksums, acknowledges and scrambles bytes for the unit; a data frame is scrambled before its
 * CRC is taken, so the checksum covers the bytes as they travel.
 */
#include "sim/UnitProtocol.h"

#include "sim/VirtualUnit.h"

namespace sim {

uint16_t FrameCrc(const uint8_t* bytes, size_t count) {
    uint16_t reg = 1;
    for (size_t k = 0; k < count; ++k) {
        for (int bit = 0; bit < 8; ++bit) {
            // The bit about to leave is read before the shift, because it decides on the XOR
            // afterwards.
            const bool top = (reg & 0x8000) != 0;
            reg = static_cast<uint16_t>((reg << 1) | ((bytes[k] >> bit) & 1));
            if (top) reg ^= CrcPolynomial;
        }
    }
    return reg;
}

// Index 2 with ACK starts as 0x12, gains the check bits 0x20 and 0x40, then bit 7: 0xF2.
uint8_t AckByte(uint8_t index, bool ack) {
    auto bit = [](unsigned v, int n) { return (v >> n) & 1u; };
    unsigned b = (index & 0x0Fu) | (ack ? 0x10u : 0u);
    b |= (bit(b, 1) ^ bit(b, 3)) << 5;
    b |= (bit(b, 0) ^ bit(b, 2) ^ bit(b, 4)) << 6;
    return static_cast<uint8_t>(b | 0x80u);
}

void DescrambleCommandData(std::vector<uint8_t>& data) {
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(static_cast<uint8_t>(data[i] - i - 1) ^ DataMask);
}

std::vector<uint8_t> BuildDataFrame(uint8_t what, uint8_t index, const std::vector<uint8_t>& plain) {
    const uint8_t dlen = static_cast<uint8_t>(plain.size() & 0xFF);
    std::vector<uint8_t> frame;
    frame.reserve(plain.size() + 5);
    frame.push_back(static_cast<uint8_t>(what & 0x7F));
    frame.push_back(index);
    frame.push_back(dlen);
    // The added count falls from DLEN to 1; commands use one rising from 1. For 256 bytes DLEN is
    // 0 and the cast wraps the sum.
    for (size_t i = 0; i < plain.size(); ++i) frame.push_back(static_cast<uint8_t>((plain[i] ^ DataMask) + (dlen - i)));
    const uint16_t crc = FrameCrc(frame);
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    return frame;
}

} // namespace sim
