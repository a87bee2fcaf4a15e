#pragma once
// The three checksums a unit answers for a page (cmdPageChecksums).

#include <array>
#include <cstdint>

using PageSums = std::array<uint16_t, 3>;

// FrameCrc over all bytes, over the even bytes and over the odd bytes of a
// page. On a dsPIC the fourth byte of each program word, which the processor
// does not keep, counts as 0.
PageSums PageChecksums(const uint8_t* page, int pageSize, bool dspic);
