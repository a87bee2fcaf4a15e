#include "link/TKZchan.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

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

void CTKZchan::SetLinkMessage(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(LinkMessage, sizeof LinkMessage, fmt, ap);
    va_end(ap);
}

void CTKZchan::AppendLinkMessage(const char* fmt, ...) {
    size_t used = std::strlen(LinkMessage);
    if (used + 1 >= sizeof LinkMessage) return;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(LinkMessage + used, sizeof LinkMessage - used, fmt, ap);
    va_end(ap);
}

static int NextIndex(int index) {
    ++index;
    return index >= 16 ? 2 : index;
}

int CTKZchan::SendFrame(uint8_t command, int length, const uint8_t* data) {
    static const uint8_t zero = 0;
    if (length <= 0) {
        length = 1;
        data = &zero;
    }
    if (length > 256) length = 256;
    const bool scramble = (command & 0x0F) == 0x08;
    TransmitFrame[0] = command;
    TransmitFrame[1] = static_cast<uint8_t>(length);
    for (int i = 0; i < length; ++i) {
        uint8_t b = data[i];
        if (scramble) b = static_cast<uint8_t>((b ^ DataMask) + i + 1);
        TransmitFrame[2 + i] = b;
    }
    uint16_t crc = FrameCrc(TransmitFrame.data(), static_cast<size_t>(length) + 2);
    TransmitFrame[2 + length] = static_cast<uint8_t>(crc);
    TransmitFrame[3 + length] = static_cast<uint8_t>(crc >> 8);
    // One write for the whole frame: the bytes go out back to back, exactly
    // as a byte-by-byte loop would put them on the line.
    port.Write(TransmitFrame.data(), static_cast<size_t>(length) + 4);

    int status = (command & 1) ? ReadDataFrame() : ReadAck();
    if (status != 0)
        AppendLinkMessage(" [%02x|%02x|%02x..]", command, static_cast<uint8_t>(length), data[0]);
    return status;
}

int CTKZchan::ReadAck() {
    uint8_t b;
    if (ReadByte(b) != 1) {
        SetLinkMessage("<NO ack/nack>");
        return lsNoAnswer;
    }
    return CheckAck(b);
}

int CTKZchan::CheckAck(uint8_t b) {
    const int index = b & 0x0F;
    auto B = [b](int n) { return (b >> n) & 1; };
    const bool ack = B(4);
    if (B(6) != (B(0) ^ B(2) ^ B(4)) || B(5) != (B(1) ^ B(3))) {
        SetLinkMessage(ack ? "<BAD ACK %i (0x%02x)>" : "<BAD NACK %i (0x%02x)>", index, b);
        return lsNack;
    }
    ReceivedIndex = index;
    if (ack) {
        SetLinkMessage("<ACK %i>", index);
        ExpectedIndex = NextIndex(ExpectedIndex);
        if (ExpectedIndex == index) return lsOk;
        SetLinkMessage("<ACK index error %i <= %i>", ExpectedIndex, index);
        ExpectedIndex = index;
        return lsAckOutOfSequence;
    }
    SetLinkMessage("<NACK %i>", index);
    if (ExpectedIndex == index) return lsNack;
    SetLinkMessage("<NACK index error %i <= %i>", ExpectedIndex, index);
    ExpectedIndex = index;
    return lsNackOutOfSequence;
}

int CTKZchan::ReadDataFrame() {
    uint8_t* header = ReceiveFrame.data();
    if (ReadByte(header[0]) != 1) {
        SetLinkMessage("<error rdmsg WHAT>");
        return lsNoAnswer;
    }
    if (header[0] & 0x80) return lsAckInsteadOfData + CheckAck(header[0]);
    if (ReadByte(header[1]) != 1) {
        SetLinkMessage("<error rdmsg INDEX>");
        return lsNack;
    }
    ReceivedIndex = header[1];
    if (ReadByte(header[2]) != 1) {
        SetLinkMessage("<error rdmsg DLEN>");
        return lsNoLength;
    }
    const int dlen = header[2];
    ReceivedLength = dlen == 0 ? 256 : dlen;
    for (int i = 0; i < ReceivedLength; ++i) {
        if (ReadByte(ReceiveData[i]) != 1) {
            SetLinkMessage("<error rdmsg D %i>", i);
            return lsNoData;
        }
    }
    uint8_t lo, hi;
    if (ReadByte(lo) != 1) {
        SetLinkMessage("<error rdmsg CRCLO>");
        return lsNoCrcLow;
    }
    if (ReadByte(hi) != 1) {
        SetLinkMessage("<error rdmsg CRCHI>");
        return lsNoCrcHigh;
    }
    const uint16_t received = static_cast<uint16_t>(lo + 256 * hi);
    if (received != FrameCrc(header, static_cast<size_t>(ReceivedLength) + 3)) {
        SetLinkMessage("<CRC_ER>");
        return lsCrcError;
    }
    for (int i = 0; i < ReceivedLength; ++i)
        ReceiveData[i] = static_cast<uint8_t>((ReceiveData[i] - (dlen - i)) ^ DataMask);
    ExpectedIndex = NextIndex(ExpectedIndex);
    if (ExpectedIndex != ReceivedIndex) {
        SetLinkMessage("<DATA index error %i <- %i>", ExpectedIndex, ReceivedIndex);
        ExpectedIndex = ReceivedIndex;
        return lsDataOutOfSequence;
    }
    return lsOk;
}

int CTKZchan::SendCommand(uint8_t command) { return SendCommandByte(command, 0); }

int CTKZchan::SendCommandByte(uint8_t command, uint8_t value) { return SendFrame(command, 1, &value); }

int CTKZchan::SendCommandWord(uint8_t command, uint16_t value) {
    const uint8_t d[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    return SendFrame(command, 2, d);
}

int CTKZchan::SendCommand24(uint8_t command, uint32_t value) {
    const uint8_t d[3] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                          static_cast<uint8_t>(value >> 16)};
    return SendFrame(command, 3, d);
}

int CTKZchan::SendCommand32(uint8_t command, uint32_t value) {
    const uint8_t d[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                          static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    return SendFrame(command, 4, d);
}

// ---- primitives ----

constexpr int kAttempts = 3;
constexpr int kRetryWaitMs = 30;

int CTKZchan::SetAddress(uint32_t address, uint8_t flags) {
    const uint8_t command = static_cast<uint8_t>(0x04 | flags);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        int s;
        if (Family == familySh2)
            s = SendCommand32(command, address);
        else if (TopAddress >= 0x10000)
            s = SendCommand24(command, address);
        else
            s = SendCommandWord(command, static_cast<uint16_t>(address));
        if (s == lsOk) return 0;
        if (s == lsAckOutOfSequence) return 1;
        platform::SleepMs(kRetryWaitMs);
    }
    return 1;
}

int CTKZchan::ReadBlock(uint32_t address, int length) {
    if (SetAddress(address) != 0) return 1;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        int s = SendCommandByte(0x19, static_cast<uint8_t>(length));
        if (s == lsOk) return 0;
        if (s == lsAckOutOfSequence) return 1;
        platform::SleepMs(kRetryWaitMs);
    }
    return 1;
}

int CTKZchan::ReadBlockCrc(uint32_t address) {
    if (SetAddress(address) != 0) return 1;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        int s = SendCommand(0x1B);
        if (s == lsOk) return 0;
        if (s == lsAckOutOfSequence) return 1;
        platform::SleepMs(kRetryWaitMs);
    }
    return 1;
}

int CTKZchan::WritePage(uint32_t address, uint32_t previousAddress, const uint8_t* data, int length) {
    if (address == 0 && Family == familyDsPic) {
        // The first dsPIC page holds the reset vector, which the bootloader
        // must see whole in its page buffer before it programs it.
        if (SetAddress(0) != 0) return 1;
        if (SendCommand(0x10) != lsOk) return 1;
        if (SetAddress(8) != 0) return 1;
        if (SendFrame(0x08, length - 8, data + 8) != lsOk) return 1;
        if (SetAddress(0) != 0) return 1;
        if (SendFrame(0x60, length, data) != lsOk) return 1;
        return 0;
    }
    if (address != previousAddress && SetAddress(address) != 0) return 1;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        int s = SendFrame(0x68, length, data);
        if (s == lsOk) return 0;
        if (s == lsAckOutOfSequence) return 1;
        platform::SleepMs(kRetryWaitMs);
        if (SetAddress(address) != 0) return 1;
    }
    return 1;
}

int CTKZchan::WriteBlockAt(uint32_t address, const uint8_t* data, int length) {
    if (SetAddress(address) != 0) return 1;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        int s = SendCommand(0x10);
        if (s == lsOk) {
            if (SetAddress(address) != 0) return 1;
            s = SendFrame(0x68, length, data);
            if (s == lsOk) return 0;
        }
        if (s == lsAckOutOfSequence) return 1;
        platform::SleepMs(kRetryWaitMs);
    }
    return 1;
}

int CTKZchan::WriteByteAt(uint32_t address, uint8_t value) {
    if (SetAddress(address) != 0) return 3;
    return SendCommandByte(0x0C, value) == lsOk ? 0 : 4;
}

int CTKZchan::ReadByteAt(uint32_t address, uint8_t& value) {
    if (SetAddress(address) != 0) return 3;
    if (SendCommand(0x0D) != lsOk) return 4;
    value = ReceiveData[0];
    return 0;
}

int CTKZchan::ProbeLink() {
    const int e = ExpectedIndex;
    for (int attempt = 0; attempt < 2; ++attempt) {
        WriteByte(0xBF);
        int s = ReadAck();
        if (s == lsOk || (s == lsAckOutOfSequence && ExpectedIndex == e)) return 0;
    }
    return 1;
}

int CTKZchan::ConnectStep() {
    SetReadTimeout(4);
    uint8_t b;
    if (ReadByte(b) == 1) {
        if (b == 0xEF) {
            WriteByte(0xBF);
            platform::SleepMs(1);
            int s = SendCommand(0x00);
            if ((s == lsOk || s == lsAckOutOfSequence) && ExpectedIndex == 1) {
                Connected.store(1, std::memory_order_release);
                SetReadTimeout(500);
            }
        }
        return 0;
    }
    ++IdleReads;
    if (IdleReads >= 200 && IdleReads % 100 == 0 && ProbeLink() == 0) {
        platform::SleepMs(1);
        int s = SendCommand(0x00);
        if (s == lsOk || s == lsAckOutOfSequence) {
            Connected.store(1, std::memory_order_release);
            SetReadTimeout(500);
        }
    }
    return 0;
}

int CTKZchan::CheckLink() {
    if (ProbeLink() != 0) {
        if (Busy.load(std::memory_order_acquire)) {
            Result.store(-1);
            Busy.store(0, std::memory_order_release);
        }
        ResetLink();
        return 1;
    }
    return 0;
}

void CTKZchan::ResetLink() {
    IdleReads = 0;
    Connected.store(0, std::memory_order_release);
    TableStatus = -1;
    InfoStatus = -1;
    FusesRead = -1;
    CommandSet = -1;
}
