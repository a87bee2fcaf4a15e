// veloxa-pty-bridge: the pseudo-terminal of a virtual unit that runs inside a
// Windows program under Wine. Wine's COM ports are Linux terminals, which a
// Windows program cannot make; the unit starts this program with a socket as
// its standard input and relays the line through it (sim/BridgeProtocol.h).
// COM n of the Wine prefix ($WINEPREFIX, default ~/.wine) becomes a link to
// the terminal on request. When the unit closes the socket the links go,
// and the terminal hangs up, before this program's end closes the socket.

#include "sim/BridgeProtocol.h"
#include "sim/PseudoTerminal.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace bridge = sim::bridge;

constexpr int Unit = 0;

// Wine's COM entries: the prefix's "dosdevices" folder.
fs::path DosDevices() {
    if (const char* prefix = std::getenv("WINEPREFIX"); prefix && *prefix) return fs::path(prefix) / "dosdevices";
    const char* home = std::getenv("HOME");
    return fs::path(home ? home : "") / ".wine" / "dosdevices";
}

// Whole records to the unit. The socket is Wine's, non-blocking.
bool SendAll(const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(Unit, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd p{Unit, POLLOUT, 0};
            if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
            continue;
        }
        return false;
    }
    return true;
}

class Bridge {
public:
    explicit Bridge(sim::PseudoTerminal& terminal) : terminal(terminal) {}
    ~Bridge() {
        // Only entries that still name this terminal: a newer unit may have taken the number.
        for (const auto& entry : links) sim::RemoveLink(entry, terminal.SlavePath());
    }

    bool Run() {
        const std::string& path = terminal.SlavePath();
        std::vector<uint8_t> hello{bridge::Path, static_cast<uint8_t>(path.size())};
        hello.insert(hello.end(), path.begin(), path.end());
        if (path.size() > 255 || !SendAll(hello)) return false;
        std::array<pollfd, 2> fds{{{Unit, POLLIN, 0}, {terminal.Master(), POLLIN, 0}}};
        for (;;) {
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (fds[1].revents & POLLIN && !FromTool()) return false;
            if (fds[0].revents & (POLLIN | POLLHUP | POLLERR) && !FromUnit()) return true;
        }
    }

private:
    // What the tool wrote, byte by byte as it came.
    bool FromTool() {
        std::array<uint8_t, 512> buf{};
        const ssize_t n = ::read(terminal.Master(), buf.data(), buf.size());
        if (n <= 0) return true;
        std::vector<uint8_t> out;
        out.reserve(2 * static_cast<size_t>(n));
        for (ssize_t k = 0; k < n; ++k) {
            out.push_back(bridge::Data);
            out.push_back(buf[static_cast<size_t>(k)]);
        }
        return SendAll(out);
    }

    // False once the unit has closed its end.
    bool FromUnit() {
        std::array<uint8_t, 512> buf{};
        const ssize_t n = ::recv(Unit, buf.data(), buf.size(), 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
        if (n <= 0) return false;
        for (ssize_t k = 0; k < n; ++k) {
            record.push_back(buf[static_cast<size_t>(k)]);
            if (record.size() < RecordSize(record[0])) continue;
            if (!Carry(record)) return false;
            record.clear();
        }
        return true;
    }

    static size_t RecordSize(uint8_t tag) {
        switch (tag) {
        case bridge::Data: return 2;
        case bridge::Link: return 3;
        case bridge::Unlink: return 3;
        case bridge::Trim: return 2;
        default: return 1;
        }
    }

    bool Carry(const std::vector<uint8_t>& r) {
        switch (r[0]) {
        case bridge::Data:
            // A full queue means nobody listens: the byte is lost, as on a line.
            if (::write(terminal.Master(), &r[1], 1) < 0 && errno != EAGAIN) return false;
            return true;
        case bridge::Link: {
            const int com = r[1] | r[2] << 8;
            const fs::path entry = DosDevices() / ("com" + std::to_string(com));
            const bool ok = com >= 1 && sim::ReplaceLink(entry, terminal.SlavePath());
            if (ok) links.push_back(entry);
            else std::fprintf(stderr, "veloxa-pty-bridge: cannot make %s\n", entry.c_str());
            return SendAll({bridge::Linked, static_cast<uint8_t>(ok)});
        }
        case bridge::Unlink: {
            const fs::path entry = DosDevices() / ("com" + std::to_string(r[1] | r[2] << 8));
            return SendAll({bridge::Linked, static_cast<uint8_t>(sim::RemoveLink(entry, terminal.SlavePath()))});
        }
        case bridge::Trim: {
            const uint64_t count = terminal.TrimBacklog(r[1]);
            if (count == 0) return true;
            const uint32_t c = count > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(count);
            return SendAll({bridge::Trimmed, static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8),
                            static_cast<uint8_t>(c >> 16), static_cast<uint8_t>(c >> 24)});
        }
        default: std::fprintf(stderr, "veloxa-pty-bridge: unknown record 0x%02x\n", r[0]); return false;
        }
    }

    sim::PseudoTerminal& terminal;
    std::vector<uint8_t> record;
    std::vector<fs::path> links;
};

} // namespace

int main(int argc, char**) {
    struct stat st {};
    if (argc != 1 || ::fstat(Unit, &st) != 0 || !S_ISSOCK(st.st_mode)) {
        std::fprintf(stderr, "veloxa-pty-bridge: started by a virtual unit under Wine, with a socket as input\n");
        return 2;
    }
    try {
        sim::PseudoTerminal terminal;
        // The links go and the terminal hangs up before the socket closes at exit.
        return Bridge(terminal).Run() ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "veloxa-pty-bridge: %s\n", e.what());
        return 1;
    }
}
