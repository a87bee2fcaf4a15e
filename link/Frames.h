#pragma once
// Frames as plain functions over bytes: the command frame the tool sends, and
// the acknowledgement and data frame it reads back from a byte source.

#include "link/Protocol.h"
#include "platform/SerialPort.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

constexpr int TextSize = 256;

uint16_t FrameCrc(const uint8_t* bytes, size_t count, uint16_t polynomial = CrcPolynomial);

// The index after `index`: 2..15, then 2 again.
int NextIndex(int index);

// A command frame: command, length (256 as 0), data (scrambled for commands
// whose low nibble is 8), CRC low, CRC high. A length of 0 or less sends one
// byte 0; more than 256 bytes are cut to 256. Returns the frame's size.
using CommandFrame = std::array<uint8_t, 260>;
size_t EncodeCommandFrame(uint8_t command, int length, const uint8_t* data, CommandFrame& out);

// What the receiving side of the frame layer keeps between exchanges.
struct FrameState {
    FrameState() = default;
    FrameState(const FrameState&) = delete;
    FrameState& operator=(const FrameState&) = delete;

    // WHAT, INDEX, DLEN directly before the data, so one CRC pass covers both.
    std::array<uint8_t, 3 + 256> ReceiveFrame{};
    uint8_t* const ReceiveData = ReceiveFrame.data() + 3;
    int ReceivedIndex = 0;
    int ReceivedLength = 0;
    int ExpectedIndex = 0;
    char LinkMessage[TextSize] = {};
    // Filled by the byte source when the port fails; shown with lsPortGone.
    std::string PortError;
};

void SetLinkMessage(FrameState& f, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void AppendLinkMessage(FrameState& f, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// A non-owning reference to the reader of the next byte of an exchange.
class ByteSource {
public:
    template <class F>
    ByteSource(F& f) // NOLINT: a reference wrapper by design
        : object(&f), call([](void* o, uint8_t& b) { return (*static_cast<F*>(o))(b); }) {}
    platform::ReadResult operator()(uint8_t& b) const { return call(object, b); }

private:
    void* object;
    platform::ReadResult (*call)(void*, uint8_t&);
};

// Validates an acknowledgement byte and its index against ExpectedIndex.
int CheckAck(FrameState& f, uint8_t b);
// One acknowledgement byte. With skipBeacons, beacon bytes still in flight
// (the unit sent them before it saw the attention byte) are passed over.
int ReadAck(FrameState& f, ByteSource next, bool skipBeacons = false);
// One data frame into ReceiveFrame, ReceivedIndex and ReceivedLength, data
// descrambled in place.
int ReadDataFrame(FrameState& f, ByteSource next);
