// Finding a package behind a large executable.
//   package_bench attach FILE       appends a small package to FILE
//   package_bench load FILE [REPS]  LoadAttached REPS times; prints the best time
// The comparison with reading the file through `cat` is made by package_bench.sh.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "container/Kavex.h"

namespace {

namespace fs = std::filesystem;

// Open must come first because it sets the path and position that SaveInPlace writes to. Result 2
// means no marker was found, which leaves position at the end of the bytes read, so the package
// goes behind the executable. A file that already carries a package gives 0 or 3 and is refused.
int Attach(const fs::path& exe) {
    const fs::path firmware = fs::path(exe) += ".fw";
    {
        std::FILE* f = std::fopen(firmware.c_str(), "wb");
        if (f == nullptr) return 1;
        // The address field has four hex digits: the last line, 1999, gives 1999 * 16 = 31984,
        // printed as 7CF0.
        for (int line = 0; line < 2000; ++line)
            std::fprintf(f, ":10%04X0000112233445566778899AABBCCDDEEFF%02X\n", line * 16 & 0xFFFF, line & 0xFF);
        std::fclose(f);
    }
    CKavex k;
    int opened = k.Open(exe, true);
    int result = opened == 2 ? k.AddFile("\\", firmware, "171212a_fw.hex", std::nullopt, false, fs::file_size(firmware))
                             : 1;
    if (result == 0) result = k.AddEmpty("\\", "171212a_TKZ.exe");
    if (result == 0) result = k.SaveInPlace();
    fs::remove(firmware);
    if (result != 0)
        std::fprintf(stderr, "could not append a package to %s (open %d, result %d)\n", exe.c_str(), opened, result);
    return result == 0 ? 0 : 1;
}

// A new CKavex per round keeps the release of the previous tree out of the timed span.
int Load(const fs::path& exe, int reps) {
    double best = 1e30;
    for (int i = 0; i < reps; ++i) {
        CKavex k;
        auto t0 = std::chrono::steady_clock::now();
        k.LoadAttached(exe);
        auto t1 = std::chrono::steady_clock::now();
        // The count of 2 matches the two entries Attach adds. Extracting the firmware also proves
        // that its body can be read back, and it happens after the clock has stopped.
        if (k.root.Count() != 2 || !k.Extract("", "171212a_fw.hex")) {
            std::fprintf(stderr, "package not found in %s\n", exe.c_str());
            return 1;
        }
        best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    std::printf("LoadAttached best of %d: %.2f ms\n", reps, best);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "attach") return Attach(argv[2]);
    if (argc >= 3 && std::string(argv[1]) == "load")
        return Load(argv[2], argc >= 4 ? std::max(1, std::atoi(argv[3])) : 1);
    std::fprintf(stderr, "usage: %s attach FILE | load FILE [REPS]\n", argv[0]);
    return 2;
}
