#pragma once
// A pseudo-terminal in raw mode (Linux): the unit's end of the line is its
// master side, the tool opens the slave. Shared by the virtual unit and by
// veloxa-pty-bridge, which holds one for a unit inside a Windows program.

#include <cstdint>
#include <filesystem>
#include <string>

namespace sim {

class PseudoTerminal {
public:
    // Throws std::system_error when no terminal opens.
    PseudoTerminal();
    ~PseudoTerminal(); // hangs up
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    // Non-blocking.
    int Master() const { return master; }
    const std::string& SlavePath() const { return path; }
    // Throws away what waits unread on the slave's side when that is more
    // than `limit` bytes; the number thrown away.
    uint64_t TrimBacklog(int limit);

private:
    int master = -1, slave = -1;
    std::string path;
};

// Points `entry` at `target` with a new link beside it and one rename: a
// reader never finds the entry missing.
bool ReplaceLink(const std::filesystem::path& entry, const std::string& target);
// Removes `entry` when it is a link to `target`.
bool RemoveLink(const std::filesystem::path& entry, const std::string& target);

} // namespace sim
