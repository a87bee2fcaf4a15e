#pragma once
// Names that are no regular files, for the paths that must refuse them
// without ever waiting on them, and a watch on a call that might wait.

#include "tests/support/WaitUntil.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

namespace testsupport {

// A FIFO at `path`; false where the system has none (Windows).
bool MakeFifo(const std::filesystem::path& path);
// A character device under the name `path` (a link to /dev/null); false
// where the C++ library makes no links (Windows).
bool MakeDeviceName(const std::filesystem::path& path);
// Opens and closes the writing end of the FIFO once, without waiting: a
// reader blocked in opening it goes on and reads its end.
void ReleaseFifo(const std::filesystem::path& path);

// Runs `call` on a thread of its own: true when it returned within `ms`.
// One that did not is freed by `release`, applied until it returns, so that
// the test fails instead of hanging. The limit only ends a test that hangs.
inline bool ReturnsWithin(const std::function<void()>& call, const std::function<void()>& release, int ms = 10000) {
    std::atomic<bool> done{false};
    std::thread runner([&] {
        call();
        done.store(true);
    });
    const bool returned = WaitUntil([&] { return done.load(); }, ms);
    while (!done.load())
        WaitUntil([&] {
            release();
            return done.load();
        });
    runner.join();
    return returned;
}

} // namespace testsupport
