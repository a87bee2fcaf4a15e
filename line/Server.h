#pragma once
// `veloxa-line serve`: batches from the stations into the line record.

#include "line/Request.h"

#include <string>

namespace line {

struct ServeOptions {
    std::string db;        // libpq conninfo; empty: libpq's environment
    std::string listen;    // HOST:PORT, [V6]:PORT; port 0 picks a free one
    std::string cert, key; // TLS certificate chain and private key (PEM)
    bool insecureHttp = false;
    Limits limits;
    int statementTimeoutMs = 5000;
    int workers = 8;
    std::string web; // the page's files
    int silentAfterSeconds = 900;
    std::string shifts = "06:00,14:00,22:00"; // when shifts start, the plant's local time
};

// Splits HOST:PORT; false for anything else.
bool SplitListen(const std::string& listen, std::string& host, int& port);
// 127.0.0.0/8, ::1 and "localhost".
bool IsLoopback(const std::string& host);

// Runs until SIGTERM or SIGINT; the exit code.
int Serve(const ServeOptions& options);

} // namespace line
