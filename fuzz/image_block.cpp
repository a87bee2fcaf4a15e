// The reader over a firmware entry of a package, with the block's line rules.
#include "image/Hex.h"

// In image_check.cpp.
void CheckLoad(const THexFile& image, int result);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    THexFile image(0x10400);
    image.addressLimit = 0xFFFFFFFF;
    CheckLoad(image, LoadHexText(image, data, size, HexLineRules::Block));
    return 0;
}
