/*
 * Builds command frames and checks the acknowledgements and data frames that come back, reading
 * bytes through a caller's source. FrameState carries the sequence index from one exchange to the
 * next: an accepted ACK or data frame advances ExpectedIndex, and a mismatch adopts the received
 * index so that the next exchange starts in step. Failures come back as a status, with a text in
 * LinkMessage.
 */
#include "link/Frames.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

using platform::ReadResult;

// Bits enter the register from below, lowest bit of each byte first, and the polynomial is applied
// when a 1 leaves the top. Starting at 1 makes leading zero bytes count: the single byte 0x00
// gives 0x0100, and 0x01 gives 0x0180.
uint16_t FrameCrc(const uint8_t* bytes, size_t count, uint16_t polynomial) {
    uint16_t reg = 1;
    for (size_t i = 0; i < count; ++i) {
        uint8_t b = bytes[i];
        for (int bit = 0; bit < 8; ++bit) {
            bool top = reg & 0x8000;
            reg = static_cast<uint16_t>((reg << 1) | ((b >> bit) & 1));
            if (top) reg ^= polynomial;
        }
    }
    return reg;
}

int NextIndex(int index) {
    ++index;
    // Index 1 is reached only from 0, at the start of a sequence; after 15 comes 2.
    return index >= 16 ? 2 : index;
}

size_t EncodeCommandFrame(uint8_t command, int length, const uint8_t* data, CommandFrame& out) {
    static const uint8_t zero = 0;
    if (length <= 0 || data == nullptr) {
        length = 1;
        data = &zero;
    }
    if (length > 256) length = 256;
    const bool scramble = (command & 0x0F) == 0x08;
    out[0] = command;
    out[1] = static_cast<uint8_t>(length);
    for (int i = 0; i < length; ++i) {
        uint8_t b = data[i];
        if (scramble) b = static_cast<uint8_t>((b ^ DataMask) + i + 1);
        out[2 + static_cast<size_t>(i)] = b;
    }
    // The CRC covers the data as scrambled, so it must follow the loop. The largest frame is 2 +
    // 256 + 2 = 260 bytes, exactly the size of CommandFrame.
    const uint16_t crc = FrameCrc(out.data(), static_cast<size_t>(length) + 2);
    out[2 + static_cast<size_t>(length)] = static_cast<uint8_t>(crc);
    out[3 + static_cast<size_t>(length)] = static_cast<uint8_t>(crc >> 8);
    return static_cast<size_t>(length) + 4;
}

void SetLinkMessage(FrameState& f, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(f.LinkMessage, sizeof f.LinkMessage, fmt, ap);
    va_end(ap);
}

void AppendLinkMessage(FrameState& f, const char* fmt, ...) {
    const size_t used = std::strlen(f.LinkMessage);
    if (used + 1 >= sizeof f.LinkMessage) return;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(f.LinkMessage + used, sizeof f.LinkMessage - used, fmt, ap);
    va_end(ap);
}

namespace {

// The status of a field that did not come: a quiet line, or a lost port.
int Missing(FrameState& f, ReadResult r, int status, const char* text) {
    if (r == ReadResult::Gone) {
        SetLinkMessage(f, "<port gone> %s", f.PortError.c_str());
        return lsPortGone;
    }
    SetLinkMessage(f, "%s", text);
    return status;
}

} // namespace

int CheckAck(FrameState& f, uint8_t b) {
    const int index = b & 0x0F;
    auto B = [b](int n) { return (b >> n) & 1; };
    const bool ack = B(4);
    // Bits 6 and 5 are parity over the ACK flag and the index. For ACK 5, bits 0, 2 and 4 are set,
    // so bit 6 must be 1 and bit 5 must be 0, as in 0xD5. A damaged byte leaves both stored
    // indexes alone.
    if (B(6) != (B(0) ^ B(2) ^ B(4)) || B(5) != (B(1) ^ B(3))) {
        SetLinkMessage(f, ack ? "<BAD ACK %i (0x%02x)>" : "<BAD NACK %i (0x%02x)>", index, b);
        return lsNack;
    }
    f.ReceivedIndex = index;
    if (ack) {
        SetLinkMessage(f, "<ACK %i>", index);
        // An ACK must carry the next index, a NACK the current one. With ExpectedIndex 4, ACK 5 is
        // accepted, ACK 7 is out of sequence and sets it to 7, and NACK 4 leaves it at 4.
        f.ExpectedIndex = NextIndex(f.ExpectedIndex);
        if (f.ExpectedIndex == index) return lsOk;
        SetLinkMessage(f, "<ACK index error %i <= %i>", f.ExpectedIndex, index);
        f.ExpectedIndex = index;
        return lsAckOutOfSequence;
    }
    SetLinkMessage(f, "<NACK %i>", index);
    if (f.ExpectedIndex == index) return lsNack;
    SetLinkMessage(f, "<NACK index error %i <= %i>", f.ExpectedIndex, index);
    f.ExpectedIndex = index;
    return lsNackOutOfSequence;
}

int ReadAck(FrameState& f, ByteSource next, bool skipBeacons) {
    uint8_t b = 0;
    ReadResult r = next(b);
    // A few at most: the unit stops beaconing once it has the attention byte.
    for (int skipped = 0; skipBeacons && r == ReadResult::Byte && b == BeaconByte && skipped < 4; ++skipped)
        r = next(b);
    if (r != ReadResult::Byte) return Missing(f, r, lsNoAnswer, "<NO ack/nack>");
    return CheckAck(f, b);
}

int ReadDataFrame(FrameState& f, ByteSource next) {
    uint8_t* header = f.ReceiveFrame.data();
    ReadResult r = next(header[0]);
    if (r != ReadResult::Byte) return Missing(f, r, lsNoAnswer, "<error rdmsg WHAT>");
    // A set top bit marks an acknowledgement where data was due. The sum keeps CheckAck's verdict
    // in the status, and CheckAck may already have moved ExpectedIndex.
    if (header[0] & 0x80) return lsAckInsteadOfData + CheckAck(f, header[0]);
    if ((r = next(header[1])) != ReadResult::Byte) return Missing(f, r, lsNack, "<error rdmsg INDEX>");
    f.ReceivedIndex = header[1];
    if ((r = next(header[2])) != ReadResult::Byte) return Missing(f, r, lsNoLength, "<error rdmsg DLEN>");
    const int dlen = header[2];
    f.ReceivedLength = dlen == 0 ? 256 : dlen;
    for (int i = 0; i < f.ReceivedLength; ++i) {
        if ((r = next(f.ReceiveData[i])) != ReadResult::Byte) {
            char text[32];
            std::snprintf(text, sizeof text, "<error rdmsg D %i>", i);
            return Missing(f, r, lsNoData, text);
        }
    }
    uint8_t lo = 0, hi = 0;
    if ((r = next(lo)) != ReadResult::Byte) return Missing(f, r, lsNoCrcLow, "<error rdmsg CRCLO>");
    if ((r = next(hi)) != ReadResult::Byte) return Missing(f, r, lsNoCrcHigh, "<error rdmsg CRCHI>");
    const uint16_t received = static_cast<uint16_t>(lo + 256 * hi);
    // Checked over the three header bytes and the data as received, so descrambling has to wait. A
    // CRC error leaves ExpectedIndex unchanged.
    if (received != FrameCrc(header, static_cast<size_t>(f.ReceivedLength) + 3)) {
        SetLinkMessage(f, "<CRC_ER>");
        return lsCrcError;
    }
    // With a length of 3 the bytes lose 3, 2 and 1 before the mask. For 256 bytes dlen is 0, which
    // gives the same result modulo 256.
    for (int i = 0; i < f.ReceivedLength; ++i)
        f.ReceiveData[i] = static_cast<uint8_t>((f.ReceiveData[i] - (dlen - i)) ^ DataMask);
    f.ExpectedIndex = NextIndex(f.ExpectedIndex);
    if (f.ExpectedIndex != f.ReceivedIndex) {
        SetLinkMessage(f, "<DATA index error %i <- %i>", f.ExpectedIndex, f.ReceivedIndex);
        // The data is already descrambled and stays readable despite the error status.
        f.ExpectedIndex = f.ReceivedIndex;
        return lsDataOutOfSequence;
    }
    return lsOk;
}
