// veloxa-pack: appends a package to a copy of the program, for scripts that
// need a tester or an odd package without the updater builder's checks.
//   veloxa-pack PROGRAM ENTRY...    ENTRY is NAME (an empty entry) or NAME=FILE
#include "container/Kavex.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: veloxa-pack PROGRAM ENTRY...   (ENTRY: NAME or NAME=FILE)\n");
        return 2;
    }
    CKavex package;
    if (package.Open(argv[1], true) == 1) {
        std::fprintf(stderr, "veloxa-pack: cannot open %s\n", argv[1]);
        return 1;
    }
    for (int i = 2; i < argc; ++i) {
        const std::string entry = argv[i];
        const size_t eq = entry.find('=');
        const int r = eq == std::string::npos
                          ? package.AddEmpty("\\", entry)
                          : package.AddFile("\\", entry.substr(eq + 1), entry.substr(0, eq), std::nullopt, false, 0);
        if (r != 0) {
            std::fprintf(stderr, "veloxa-pack: entry %s refused\n", entry.c_str());
            return 1;
        }
    }
    if (package.SaveInPlace() != 0) {
        std::fprintf(stderr, "veloxa-pack: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
