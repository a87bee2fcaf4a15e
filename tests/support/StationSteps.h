#pragma once
// The station's steps by name in a failed expectation, not as raw bytes.

#include "station/Station.h"

#include <ostream>

inline void PrintTo(AutoMode m, std::ostream* os) {
    static const char* const names[] = {"Off", "On", "OnDisconnected"};
    *os << "AutoMode::" << names[static_cast<int>(m)];
}

inline void PrintTo(UploadStep s, std::ostream* os) {
    static const char* const names[] = {"None", "Requested", "Posted", "Confirming"};
    *os << "UploadStep::" << names[static_cast<int>(s)];
}

inline void PrintTo(RequestStep s, std::ostream* os) {
    static const char* const names[] = {"None", "Requested", "Posted"};
    *os << "RequestStep::" << names[static_cast<int>(s)];
}
