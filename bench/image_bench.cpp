// Times LoadHex and StoreHex on one file.
//   image_bench load FILE SIZE REPEATS    best and median milliseconds of a load
//   image_bench store FILE SIZE REPEATS   the same for a store of FILE's image
//   image_bench convert IN OUT SIZE       one load and one store, for timing the whole process
//   image_bench start                     nothing: the cost of starting the process
#include "image/Hex.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

int Usage() {
    std::fprintf(stderr, "usage: image_bench load|store FILE SIZE REPEATS\n"
                         "       image_bench convert IN OUT SIZE\n"
                         "       image_bench start\n");
    return 2;
}

template <class Body>
bool Time(int repeats, Body body) {
    std::vector<double> ms;
    for (int i = 0; i < repeats; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (!body()) return false;
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("best %.3f ms median %.3f ms\n", ms.front(), ms[ms.size() / 2]);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "start") return 0;
    if (argc != 5) return Usage();
    const std::string mode = argv[1];
    const std::string file = argv[2];
    THexFile image(static_cast<uint32_t>(std::strtoul(argv[mode == "convert" ? 4 : 3], nullptr, 0)));
    image.addressLimit = 0xFFFFFFFF;

    if (mode == "convert") {
        if (LoadHex(image, file) != 0 || StoreHex(image, argv[3]) != 0) {
            std::fprintf(stderr, "%s\n", image.message.c_str());
            return 1;
        }
        return 0;
    }
    const int repeats = std::max(1, std::atoi(argv[4]));
    bool done = false;
    if (mode == "load") {
        done = Time(repeats, [&] { return LoadHex(image, file) == 0; });
    } else if (mode == "store") {
        const std::string out = file + ".stored.hex";
        done = LoadHex(image, file) == 0 && Time(repeats, [&] { return StoreHex(image, out) == 0; });
        std::remove(out.c_str());
    } else {
        return Usage();
    }
    if (!done) std::fprintf(stderr, "%s\n", image.message.c_str());
    return done ? 0 : 1;
}
