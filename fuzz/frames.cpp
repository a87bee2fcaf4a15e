// The frame decoder over arbitrary line bytes. The first byte sets the index
// the tool expects and how the input ends (quiet line or lost port); each
// following exchange reads an acknowledgement or a data frame, as the next
// selector byte says.
#include "link/Frames.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void Require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "frame decoder: %s\n", what);
        std::abort();
    }
}

bool KnownStatus(int s) {
    switch (s & 0xFF) {
    case lsOk:
    case lsNoAnswer:
    case lsNack:
    case lsNoLength:
    case lsNoData:
    case lsNoCrcLow:
    case lsNoCrcHigh:
    case lsCrcError:
    case lsDataOutOfSequence:
    case lsAckOutOfSequence:
    case lsNackOutOfSequence:
    case lsPortGone: return s < lsAckInsteadOfData || (s & 0xFF) <= lsNackOutOfSequence;
    default: return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    FrameState f;
    f.ExpectedIndex = data[0] & 0x0F;
    f.PortError = "read: gone";
    const bool endsGone = data[0] & 0x80;
    size_t pos = 1;
    auto next = [&](uint8_t& b) {
        if (pos >= size) return endsGone ? platform::ReadResult::Gone : platform::ReadResult::Timeout;
        b = data[pos++];
        return platform::ReadResult::Byte;
    };
    for (int exchange = 0; exchange < 64 && pos < size; ++exchange) {
        const uint8_t selector = data[pos++];
        const int status = (selector & 1) ? ReadDataFrame(f, next) : ReadAck(f, next, selector & 2);
        Require(KnownStatus(status), "unknown status");
        Require(std::memchr(f.LinkMessage, 0, sizeof f.LinkMessage) != nullptr, "message not terminated");
        Require(f.ExpectedIndex >= 0 && f.ExpectedIndex <= 255, "expected index out of range");
        if ((selector & 1) && (status == lsOk || status == lsCrcError || status == lsDataOutOfSequence))
            Require(f.ReceivedLength >= 1 && f.ReceivedLength <= 256, "received length out of range");
        if (status == lsPortGone) Require(pos >= size, "port gone before the input ended");
    }
    return 0;
}
