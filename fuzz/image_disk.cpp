// LoadHex over a disk file holding the input.
#include "image/Hex.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

// In image_check.cpp.
void CheckLoad(const THexFile& image, int result);

namespace {

std::string scratchPath;

void RemoveScratch() { std::remove(scratchPath.c_str()); }

const std::string& ScratchPath() {
    if (scratchPath.empty()) {
        std::string pattern = "/tmp/veloxa-fuzz-hex-" + std::string(6, 'X'); // mkstemp template
        const int fd = mkstemp(pattern.data());
        if (fd < 0) std::abort();
        close(fd);
        scratchPath = pattern;
        std::atexit(RemoveScratch);
    }
    return scratchPath;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = ScratchPath();
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
    std::fclose(file);

    // Above 64 KiB, so that wrap-around and the limit both matter.
    THexFile image(0x10400);
    CheckLoad(image, LoadHex(image, path));
    return 0;
}
