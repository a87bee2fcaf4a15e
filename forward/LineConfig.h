#pragma once
// Where a station sends its rows, and the token that lets it: from the
// settings file's Line, LineTokenFile, LineCa and LinePin, the command line's
// options, or VELOXA_LINE_TOKEN.

#include "forward/LineTransport.h"

#include <string>

struct LineConfig {
    std::string url;       // empty: no line; nothing is sent and the record is not changed
    std::string tokenFile; // the station's token, in a file only its user may read
    std::string caFile;    // the plant's CA (PEM); empty: the system's store
    std::string pin;       // SHA-256 of the server's certificate, 64 hex digits
    bool Set() const { return !url.empty(); }
    LineEndpoint Endpoint() const { return {url, caFile, pin}; }
    // The supervisors' page: the root of the line server's address.
    std::string PageAddress() const;
};

// What is wrong with the address, the CA file or the pin; empty when nothing.
std::string LineConfigProblem(const LineConfig& c);

// The station's token: VELOXA_LINE_TOKEN when set and no token file was
// named, else the first line of the token file, which group and others must
// not be able to read. False with `problem` set (never holding the token).
bool LoadLineToken(const LineConfig& c, bool fileNamedOnCommandLine, std::string& token, std::string& problem);
