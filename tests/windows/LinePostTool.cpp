// One POST of the line's transport, for the Wine tests: the batch from
// stdin, the token from VELOXA_LINE_TOKEN (never an argument).
// Usage: line_post URL PATH [--ca FILE] [--pin SHA256] [--timeout MS]
// Prints "status N", "refused 0|1", "error TEXT", then the answer's body.
#include "forward/LineTransport.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: line_post URL PATH [--ca FILE] [--pin SHA256] [--timeout MS]\n");
        return 2;
    }
    LineEndpoint at;
    at.url = argv[1];
    std::string path = argv[2];
    int timeoutMs = 5000;
    for (int i = 3; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--ca")) at.caFile = argv[i + 1];
        else if (!std::strcmp(argv[i], "--pin")) at.pinSha256 = argv[i + 1];
        else if (!std::strcmp(argv[i], "--timeout")) timeoutMs = std::atoi(argv[i + 1]);
        else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    const char* token = std::getenv("VELOXA_LINE_TOKEN");
    std::string body((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    LineAnswer answer = LinePost(at, path, token ? token : "", body, timeoutMs);
    std::printf("status %d\nrefused %d\nerror %s\n%s", answer.status, answer.certificateRefused ? 1 : 0,
                answer.error.c_str(), answer.body.c_str());
    return answer.status ? 0 : 1;
}
