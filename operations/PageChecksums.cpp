/*
 * Splits a page into three buffers, all bytes, even and odd, and runs FrameCrc over each.
 */
#include "operations/PageChecksums.h"

#include "link/Frames.h"

PageSums PageChecksums(const uint8_t* page, int pageSize, bool dspic) {
    const int half = pageSize / 2;
    uint8_t all[256], even[128], odd[128];
    for (int o = 0; o < pageSize && o < 256; ++o) all[o] = dspic && (o & 3) == 3 ? 0 : page[o];
    for (int k = 0; k < half && k < 128; ++k) {
        even[k] = page[2 * k];
        // Offset 2k+1 for odd k is 3, 7, 11: the bytes zeroed above.
        odd[k] = (dspic && (k & 1)) ? 0 : page[2 * k + 1];
    }
    return {FrameCrc(all, static_cast<size_t>(pageSize)), FrameCrc(even, static_cast<size_t>(half)),
            FrameCrc(odd, static_cast<size_t>(half))};
}
