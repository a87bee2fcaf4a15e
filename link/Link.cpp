#include "link/Link.h"

#include "platform/Platform.h"

#include <vector>

using platform::ReadResult;

namespace {
constexpr int kAttempts = 3;
constexpr int kRetryWaitMs = 30;
// An attempt that ends the primitive at once, whatever the status.
constexpr int kGiveUp = -1;
} // namespace

// ---- port ----

int CTKZlink::Open(const std::string& devicePath) {
    gone = false;
    ReadTimeoutCache = -1;
    if (!port.Open(devicePath)) return 1;
    // Failing to apply the line is not reported; the handshake will tell.
    port.ApplyLine(57600);
    port.SetQueueSizes(10000, 1024);
    return 0;
}

void CTKZlink::Close() {
    port.AbortReads();
    port.Close();
    ReadTimeoutCache = -1;
}

void CTKZlink::SetReadTimeout(int ms) {
    if (!port.IsOpen() || ms == ReadTimeoutCache) return;
    port.SetReadTimeout(ms);
    ReadTimeoutCache = ms;
}

ReadResult CTKZlink::ReadByte(uint8_t& out) {
    const ReadResult r = port.ReadByte(out);
    if (r == ReadResult::Gone) {
        gone = true;
        PortError = port.Error();
    }
    if (Trace) {
        if (r == ReadResult::Byte) Trace('<', &out, 1);
        else Trace(r == ReadResult::Timeout ? '.' : '!', nullptr, 0);
    }
    return r;
}

int CTKZlink::WriteBytes(const uint8_t* bytes, size_t count) {
    if (Trace) Trace('>', bytes, count);
    switch (port.Write(bytes, count)) {
    case platform::WriteResult::Done: return lsOk;
    case platform::WriteResult::Stalled: SetLinkMessage(*this, "<write stalled>"); return lsWriteStalled;
    case platform::WriteResult::Gone: break;
    }
    gone = true;
    PortError = port.Error();
    SetLinkMessage(*this, "<port gone> %s", PortError.c_str());
    if (Trace) Trace('!', nullptr, 0);
    return lsPortGone;
}

void CTKZlink::DropStale() {
    std::vector<uint8_t> dropped;
    if (port.DiscardPending(Trace ? &dropped : nullptr) > 0 && Trace) Trace('~', dropped.data(), dropped.size());
}

// ---- frames ----

int CTKZlink::Exchange(uint8_t command, int length, const uint8_t* data, bool skipBeacons) {
    static const uint8_t zero = 0;
    if (length <= 0 || data == nullptr) {
        length = 1;
        data = &zero;
    }
    const size_t size = EncodeCommandFrame(command, length, data, TransmitFrame);
    DropStale();
    // One write for the whole frame: the bytes go out back to back, as a
    // byte-by-byte loop would put them on the line.
    int status = WriteBytes(TransmitFrame.data(), size);
    if (status == lsOk) {
        auto next = [this](uint8_t& b) { return ReadByte(b); };
        status = (command & 1) ? ::ReadDataFrame(*this, next) : ::ReadAck(*this, next, skipBeacons);
    }
    if (status != lsOk) AppendLinkMessage(*this, " [%02x|%02x|%02x..]", command, static_cast<uint8_t>(length), data[0]);
    return status;
}

int CTKZlink::SendFrame(uint8_t command, int length, const uint8_t* data) {
    return Exchange(command, length, data, false);
}

int CTKZlink::ReadDataFrame() {
    auto next = [this](uint8_t& b) { return ReadByte(b); };
    return ::ReadDataFrame(*this, next);
}

int CTKZlink::ReadAck(bool skipBeacons) {
    auto next = [this](uint8_t& b) { return ReadByte(b); };
    return ::ReadAck(*this, next, skipBeacons);
}

int CTKZlink::SendCommand(uint8_t command) { return SendCommandByte(command, 0); }

int CTKZlink::SendCommandByte(uint8_t command, uint8_t value) { return SendFrame(command, 1, &value); }

int CTKZlink::SendCommandWord(uint8_t command, uint16_t value) {
    const uint8_t d[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    return SendFrame(command, 2, d);
}

int CTKZlink::SendCommand24(uint8_t command, uint32_t value) {
    const uint8_t d[3] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                          static_cast<uint8_t>(value >> 16)};
    return SendFrame(command, 3, d);
}

int CTKZlink::SendCommand32(uint8_t command, uint32_t value) {
    const uint8_t d[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                          static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    return SendFrame(command, 4, d);
}

// ---- primitives ----

// The retry rule of the primitives: up to three attempts; 0 succeeds; an ACK
// out of sequence, a lost port or kGiveUp ends the primitive at once; any
// other status waits 30 ms, then `again` (when its failure ends the
// primitive too) and the next attempt.
template <class Attempt, class Again>
int CTKZlink::Retried(Attempt attempt, Again again) {
    for (int n = 0; n < kAttempts; ++n) {
        if (n > 0 && !again()) return 1;
        const int s = attempt();
        if (s == lsOk) return 0;
        if (s == lsAckOutOfSequence || s == lsPortGone || s == kGiveUp) return 1;
        platform::SleepMs(kRetryWaitMs);
    }
    return 1;
}

template <class Attempt>
int CTKZlink::Retried(Attempt attempt) {
    return Retried(attempt, [] { return true; });
}

int CTKZlink::SetAddress(uint32_t address, uint8_t flags) {
    const uint8_t command = static_cast<uint8_t>(cmdSetAddress | flags);
    return Retried([&] {
        if (AddressBytes >= 4) return SendCommand32(command, address);
        if (AddressBytes == 3) return SendCommand24(command, address);
        return SendCommandWord(command, static_cast<uint16_t>(address));
    });
}

int CTKZlink::ReadBlock(uint32_t address, int length) {
    if (SetAddress(address) != 0) return 1;
    return Retried([&] { return SendCommandByte(cmdReadPage, static_cast<uint8_t>(length)); });
}

int CTKZlink::ReadBlockCrc(uint32_t address) {
    if (SetAddress(address) != 0) return 1;
    return Retried([&] { return SendCommand(cmdPageChecksums); });
}

int CTKZlink::WriteDsPicFirstPage(const uint8_t* data, int length) {
    // No retries beyond SetAddress's own: the page buffer must be filled in
    // one go.
    if (SetAddress(0) != 0) return 1;
    if (SendCommand(cmdLoadBuffer) != lsOk) return 1;
    if (SetAddress(8) != 0) return 1;
    if (SendFrame(cmdFillBuffer, length - 8, data + 8) != lsOk) return 1;
    if (SetAddress(0) != 0) return 1;
    if (SendFrame(cmdProgramBuffer, length, data) != lsOk) return 1;
    return 0;
}

int CTKZlink::WritePage(uint32_t address, uint32_t previousAddress, const uint8_t* data, int length) {
    if (address != previousAddress && SetAddress(address) != 0) return 1;
    // A failed write may have moved the pointer: set it again before the next.
    return Retried([&] { return SendFrame(cmdWritePage, length, data); }, [&] { return SetAddress(address) == 0; });
}

int CTKZlink::WriteBlockAt(uint32_t address, const uint8_t* data, int length) {
    if (SetAddress(address) != 0) return 1;
    return Retried([&] {
        const int s = SendCommand(cmdLoadBuffer);
        if (s != lsOk) return s;
        if (SetAddress(address) != 0) return kGiveUp;
        return SendFrame(cmdWritePage, length, data);
    });
}

int CTKZlink::WriteByteAt(uint32_t address, uint8_t value) {
    if (SetAddress(address) != 0) return 3;
    return SendCommandByte(cmdWriteByte, value) == lsOk ? 0 : 4;
}

int CTKZlink::ReadByteAt(uint32_t address, uint8_t& value) {
    if (SetAddress(address) != 0) return 3;
    if (SendCommand(cmdReadByte) != lsOk) return 4;
    value = ReceiveData[0];
    return 0;
}

int CTKZlink::ProbeLink() {
    const int e = ExpectedIndex;
    for (int attempt = 0; attempt < 2; ++attempt) {
        DropStale();
        if (WriteByte(AttentionByte) == lsPortGone) return 1;
        const int s = ReadAck();
        if (s == lsOk || (s == lsAckOutOfSequence && ExpectedIndex == e)) return 0;
        if (s == lsPortGone) return 1;
    }
    return 1;
}

int CTKZlink::ConnectStep() {
    SetReadTimeout(4);
    uint8_t b;
    const ReadResult r = ReadByte(b);
    if (r == ReadResult::Gone) return 0;
    if (r == ReadResult::Byte) {
        if (b != BeaconByte) return 0;
        // Beacons that piled up while this thread was held up are answered
        // by this one handshake; answering each would leave acknowledgements
        // behind that later commands would take for their own.
        DropStale();
        if (WriteByte(AttentionByte) != lsOk) return 0;
        platform::SleepMs(1);
        return Hello(true) && ExpectedIndex == 1;
    }
    ++IdleReads;
    if (IdleReads >= 200 && IdleReads % 100 == 0 && ProbeLink() == 0) {
        platform::SleepMs(1);
        return Hello(false) && ExpectedIndex == 1;
    }
    return 0;
}

// The unit has just shown it is there: its answer to the hello gets the
// time of any answer, not the 4 ms of a beacon poll, so that a late
// acknowledgement is never left behind for the next command.
bool CTKZlink::Hello(bool afterBeacon) {
    SetReadTimeout(500);
    int s = Exchange(cmdHello, 1, nullptr, afterBeacon);
    // The probe gives up on each of its two attention bytes after 4 ms, yet
    // the unit still answers them, with the index it had before the hello;
    // the hello's own answer carries 1. Read past those late answers, so that
    // none passes for the hello's answer.
    for (int late = 0; !afterBeacon && late < 2 && s == lsAckOutOfSequence && ReceivedIndex != 1; ++late) s = ReadAck();
    return s == lsOk || s == lsAckOutOfSequence;
}
