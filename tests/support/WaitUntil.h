#pragma once
// Waiting for an event of the system under test, never for a stretch of time.

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

// Polls `done` until it holds; false when `ms` passed first. The limit only
// ends a test that hangs: a passing test never waits it out.
inline bool WaitUntil(const std::function<bool()>& done, int ms = 20000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

// Runs `tick` as a view's 50 ms timer runs the station, one tick every
// `paceMs`, until `done` holds; false after `ms`. The pace is the clock the
// station counts its hold times and time-outs in, not a wait for luck.
inline bool TickUntil(const std::function<void()>& tick, const std::function<bool()>& done, int ms = 4000,
                      int paceMs = 20) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        tick();
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(paceMs));
    }
    return done();
}

} // namespace testsupport
