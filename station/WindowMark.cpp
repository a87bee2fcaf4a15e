#include "station/WindowMark.h"

// The same bytes as the builder's WindowProgramMark(), which assembles them
// at run time so that the programs holding the builder do not carry them.
// Volatile: kept whole, never folded away.
extern const volatile char kWindowMark[];
const volatile char kWindowMark[] = "\x7fveloxa-operator-window:5c1e9a27d04b\x7f";

void KeepWindowMark() {
    // A volatile read is never left out, and keeps the whole array.
    const char first = kWindowMark[0];
    static_cast<void>(first);
}
