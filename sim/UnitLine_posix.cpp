/*
 * Carries the unit's serial line over the master side of a pseudo-terminal. Bytes pass straight
 * through its descriptor without a buffer here, and an eventfd beside it lets another thread end a
 * wait early.
 */
#include "sim/UnitLine.h"

#include "sim/PseudoTerminal.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace sim {

// When eventfd fails, the constructor throws and the already built terminal is destroyed, while
// ~Impl does not run on the invalid descriptor.
struct UnitLine::Impl {
    PseudoTerminal terminal;
    int wake = -1;

    Impl() {
        wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wake < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    ~Impl() { ::close(wake); }
};

UnitLine::UnitLine() : impl(std::make_unique<Impl>()) {}

UnitLine::~UnitLine() = default;

const std::string& UnitLine::DevicePath() const { return impl->terminal.SlavePath(); }

bool UnitLine::RegisterCom(int n, const std::filesystem::path& portsDir) {
    std::error_code ec;
    std::filesystem::create_directories(portsDir, ec);
    if (ec) return false;
    return ReplaceLink(portsDir / ("com" + std::to_string(n)), impl->terminal.SlavePath());
}

bool UnitLine::WithdrawCom(int n, const std::filesystem::path& portsDir) {
    return RemoveLink(portsDir / ("com" + std::to_string(n)), impl->terminal.SlavePath());
}

void UnitLine::Wait(std::chrono::steady_clock::time_point until) {
    // A deadline already past becomes a zero timeout, since ppoll rejects a negative one.
    // Nanoseconds keep waits shorter than a millisecond exact.
    const auto wait = std::max(until - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
    const timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    std::array<pollfd, 2> fds{{{impl->terminal.Master(), POLLIN, 0}, {impl->wake, POLLIN, 0}}};
    ::ppoll(fds.data(), fds.size(), &ts, nullptr);
    // Reading sets the counter back to 0; otherwise every later wait would return at once. Several
    // wake-ups before this point count as one, and one sent before the wait began still ends it.
    if (fds[1].revents & POLLIN) {
        uint64_t v = 0;
        [[maybe_unused]] ssize_t n = ::read(impl->wake, &v, sizeof v);
    }
}

void UnitLine::Wake() {
    // An eventfd takes writes of 8 bytes, hence the 64-bit value.
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(impl->wake, &one, sizeof one);
}

size_t UnitLine::Read(uint8_t* bytes, size_t size) {
    const ssize_t n = ::read(impl->terminal.Master(), bytes, size);
    // An error or a hang-up counts as no bytes, like an empty line.
    return n > 0 ? static_cast<size_t>(n) : 0;
}

void UnitLine::Write(const uint8_t* bytes, size_t count) {
    [[maybe_unused]] ssize_t n = ::write(impl->terminal.Master(), bytes, count);
}

uint64_t UnitLine::TrimBacklog(int limit) { return impl->terminal.TrimBacklog(limit); }

} // namespace sim
