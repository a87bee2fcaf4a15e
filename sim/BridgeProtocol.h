#pragma once
// The stream between a virtual unit inside a Windows program under Wine and
// veloxa-pty-bridge, the Linux program that holds the unit's pseudo-terminal:
// records of a tag byte and a body of fixed size. Every byte on the line is
// a record of its own, passed on the moment it arrives, so that the unit's
// timing reaches the tool unchanged.

#include <cstdint>

namespace sim::bridge {

// Bridge to unit, once, first: a length byte, then the terminal's path.
constexpr uint8_t Path = 'p';
// Either way: one byte on the line.
constexpr uint8_t Data = 'd';
// Unit to bridge: make COM n (2 bytes, low first) of the Wine prefix name
// the terminal; answered by Linked.
constexpr uint8_t Link = 'l';
// Bridge to unit: 1 byte, 1 when the entry was made.
constexpr uint8_t Linked = 'L';
// Unit to bridge: COM n (2 bytes, low first) names the terminal no longer;
// answered by Linked, 1 when the entry was the terminal's and is gone.
constexpr uint8_t Unlink = 'u';
// Unit to bridge: throw away what the tool has not read when it is more
// than the limit (1 byte).
constexpr uint8_t Trim = 't';
// Bridge to unit, when a Trim threw bytes away: how many, 4 bytes, low first.
constexpr uint8_t Trimmed = 'T';

} // namespace sim::bridge
