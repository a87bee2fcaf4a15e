#include "tests/support/SpecialFiles.h"

namespace testsupport {

// Windows has neither FIFOs in its file system nor links the tests can make.
bool MakeFifo(const std::filesystem::path&) { return false; }
bool MakeDeviceName(const std::filesystem::path&) { return false; }
void ReleaseFifo(const std::filesystem::path&) {}

} // namespace testsupport
