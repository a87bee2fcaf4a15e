/*
 * Makes the special names with POSIX calls, a failure coming back as false.
 */
#include "tests/support/SpecialFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testsupport {

bool MakeFifo(const std::filesystem::path& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

bool MakeDeviceName(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::create_symlink("/dev/null", path, ec);
    return !ec;
}

void ReleaseFifo(const std::filesystem::path& path) {
    // Without a reader, O_NONBLOCK makes this open fail at once instead of blocking, hence the
    // check.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
}

} // namespace testsupport
