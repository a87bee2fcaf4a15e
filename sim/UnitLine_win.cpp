// The unit's line in a Windows program under Wine: the pseudo-terminal is
// held by veloxa-pty-bridge, a Linux program that Wine starts like any other,
// with one end of a loopback connection as its standard input. Wine makes a
// Windows socket a Linux one, which a pipe is not. The unit's thread waits on
// the socket itself: every hand-over between threads costs a round trip
// through Wine's server, and a frame's answer waits for each of them.
#include "sim/UnitLine.h"

#include "sim/BridgeProtocol.h"

#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace sim {

namespace {

constexpr auto StartLimit = std::chrono::seconds(10);
constexpr auto AnswerLimit = std::chrono::seconds(5);
constexpr wchar_t SerialComm[] = L"HARDWARE\\DEVICEMAP\\SERIALCOMM";

std::string Narrow(const std::wstring& wide) {
    const int n =
        ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(std::max(n, 0)), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
    return out;
}

[[noreturn]] void Fail(const std::string& what, int code) {
    throw std::system_error(code, std::system_category(), "virtual unit: " + what);
}

std::wstring Environment(const wchar_t* name) {
    const DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return {};
    std::wstring value(n, L'\0');
    const DWORD got = ::GetEnvironmentVariableW(name, value.data(), n);
    value.resize(got < n ? got : 0);
    return value;
}

// A Linux path as Wine's drive Z: shows it.
std::wstring WindowsPath(std::wstring path) {
    if (path.empty() || path[0] != L'/') return path;
    std::replace(path.begin(), path.end(), L'/', L'\\');
    return L"Z:" + path;
}

// Both ends of one loopback connection. The listener takes one connection
// and checks that it is its own, so no other program gets on the line.
void SocketPair(SOCKET& ours, SOCKET& theirs) {
    const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener == INVALID_SOCKET) Fail("socket", ::WSAGetLastError());
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof at;
    theirs = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
    sockaddr_in from{}, peer{};
    int fromSize = sizeof from, peerSize = sizeof peer;
    const bool ok = theirs != INVALID_SOCKET && ::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
                    ::listen(listener, 1) == 0 &&
                    ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size) == 0 &&
                    ::connect(theirs, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
                    ::getsockname(theirs, reinterpret_cast<sockaddr*>(&from), &fromSize) == 0 &&
                    (ours = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerSize)) != INVALID_SOCKET;
    const int error = ::WSAGetLastError();
    ::closesocket(listener);
    if (ok && peer.sin_port == from.sin_port && peer.sin_addr.s_addr == from.sin_addr.s_addr) {
        // Each byte leaves at once, never held back to fill a packet.
        const BOOL on = TRUE;
        ::setsockopt(ours, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
        ::setsockopt(theirs, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
        return;
    }
    if (theirs != INVALID_SOCKET) ::closesocket(theirs);
    if (ok) ::closesocket(ours);
    ours = theirs = INVALID_SOCKET;
    Fail("no loopback connection for the terminal bridge", ok ? WSAEACCES : error);
}

void NonBlocking(SOCKET s) {
    u_long on = 1;
    ::ioctlsocket(s, FIONBIO, &on);
}

// Waits until one of the sockets can be read (or, `write`, written), at
// most `wait`; the set of those that can.
fd_set WaitFor(std::initializer_list<SOCKET> sockets, std::chrono::steady_clock::duration wait, bool write = false) {
    fd_set set;
    FD_ZERO(&set);
    for (SOCKET s : sockets) FD_SET(s, &set);
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::max(wait, std::chrono::steady_clock::duration::zero()))
                        .count();
    timeval t{static_cast<long>(us / 1'000'000), static_cast<long>(us % 1'000'000)};
    if (::select(0, write ? nullptr : &set, write ? &set : nullptr, nullptr, &t) <= 0) FD_ZERO(&set);
    return set;
}

// How a driver names its port in SERIALCOMM.
std::wstring SerialCommName(int n) { return L"\\Device\\VeloxaSim" + std::to_wstring(n); }

} // namespace

struct UnitLine::Impl {
    bool wsa = false;
    SOCKET sock = INVALID_SOCKET;
    // Wake() writes a byte here; Wait() watches for it beside the bridge.
    SOCKET wakeIn = INVALID_SOCKET, wakeOut = INVALID_SOCKET;
    std::mutex sendMu, registerMu;
    std::vector<int> registered; // guarded by registerMu

    // The last wait saw bytes from the bridge: the next Read takes them.
    // Each call into a socket is a round trip through Wine's server.
    std::atomic<bool> readable{false};
    // One thread at a time takes what the bridge sent.
    std::mutex receiveMu;
    std::vector<uint8_t> record; // guarded by receiveMu
    // What it was, guarded by mu.
    std::mutex mu;
    std::string path;
    bool hasPath = false, closed = false;
    std::deque<uint8_t> input;
    int linked = -1;
    uint64_t trimmed = 0;

    void Start() {
        WSADATA data;
        if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) Fail("WSAStartup", ::WSAGetLastError());
        wsa = true;
        const std::wstring program = Environment(L"VELOXA_PTY_BRIDGE");
        if (program.empty())
            Fail("VELOXA_PTY_BRIDGE names no veloxa-pty-bridge (the unit runs in Windows programs under Wine "
                 "only)",
                 ERROR_FILE_NOT_FOUND);
        if (program.find(L'"') != std::wstring::npos) Fail("a quote in VELOXA_PTY_BRIDGE", ERROR_INVALID_NAME);

        SocketPair(wakeIn, wakeOut);
        NonBlocking(wakeIn);
        SOCKET theirs = INVALID_SOCKET;
        SocketPair(sock, theirs);
        const HANDLE child = reinterpret_cast<HANDLE>(theirs);
        ::SetHandleInformation(child, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = child;
        si.hStdOutput = child;
        si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
        PROCESS_INFORMATION pi{};
        std::wstring command = L"\"" + WindowsPath(program) + L"\"";
        const BOOL started =
            ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
        const DWORD error = ::GetLastError();
        ::closesocket(theirs);
        if (!started) Fail("cannot start " + Narrow(program), static_cast<int>(error));
        // pi is left alone: for a Linux program Wine fills it with values
        // that are no handles of it, and closing them closes others.
        NonBlocking(sock);

        if (!Await(StartLimit, [&] { return hasPath || closed; }) || !hasPath)
            Fail(Narrow(program) + " gave no terminal", ERROR_BROKEN_PIPE);
    }

    ~Impl() {
        // The port leaves the list as an adapter leaves the bus.
        HKEY key;
        if (!registered.empty() &&
            ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, SerialComm, 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
            for (int n : registered) ::RegDeleteValueW(key, SerialCommName(n).c_str());
            ::RegCloseKey(key);
        }
        if (sock != INVALID_SOCKET) {
            // The bridge removes the COM entries and hangs up, then closes its end.
            ::shutdown(sock, SD_SEND);
            Await(AnswerLimit, [&] { return closed; });
            ::closesocket(sock);
        }
        for (SOCKET s : {wakeIn, wakeOut})
            if (s != INVALID_SOCKET) ::closesocket(s);
        if (wsa) ::WSACleanup();
    }

    // Takes what the bridge has sent so far; true when bytes for the unit came.
    bool Receive() {
        std::lock_guard receiving(receiveMu);
        bool data = false;
        std::array<char, 4096> buf{};
        for (;;) {
            const int n = ::recv(sock, buf.data(), static_cast<int>(buf.size()), 0);
            if (n < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK) return data;
            std::lock_guard lock(mu);
            if (n <= 0) {
                closed = true;
                return data;
            }
            for (int k = 0; k < n; ++k) {
                record.push_back(static_cast<uint8_t>(buf[static_cast<size_t>(k)]));
                if (record.size() < RecordSize(record)) continue;
                data |= Take(record);
                record.clear();
            }
            // Less than a buffer full: all that had come.
            if (static_cast<size_t>(n) < buf.size()) return data;
        }
    }

    // Receives until `done` holds (checked under mu), at most `limit`.
    template <typename Done>
    bool Await(std::chrono::steady_clock::duration limit, Done done) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // Bytes for the unit taken here would wait for its next wake-up.
            if (Receive()) Wake();
            {
                std::lock_guard lock(mu);
                if (done()) return true;
                if (closed) return false;
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= until) return false;
            WaitFor({sock}, std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(50)));
        }
    }

    void Wake() {
        const char one = 1;
        ::send(wakeOut, &one, 1, 0);
    }

    static size_t RecordSize(const std::vector<uint8_t>& r) {
        switch (r[0]) {
        case bridge::Path: return r.size() < 2 ? 2 : 2 + size_t{r[1]};
        case bridge::Data: return 2;
        case bridge::Linked: return 2;
        case bridge::Trimmed: return 5;
        default: return 1;
        }
    }

    // True for a byte to the unit.
    bool Take(const std::vector<uint8_t>& r) {
        switch (r[0]) {
        case bridge::Path:
            path.assign(r.begin() + 2, r.end());
            hasPath = true;
            return false;
        case bridge::Data: input.push_back(r[1]); return true;
        case bridge::Linked: linked = r[1]; return false;
        case bridge::Trimmed:
            trimmed += uint64_t{r[1]} | uint64_t{r[2]} << 8 | uint64_t{r[3]} << 16 | uint64_t{r[4]} << 24;
            return false;
        default: return false;
        }
    }

    // A Link or Unlink of COM n, and the bridge's answer.
    bool AskBridge(uint8_t what, int n) {
        {
            std::lock_guard lock(mu);
            linked = -1;
        }
        if (!Send({what, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)})) return false;
        return Await(AnswerLimit, [&] { return linked >= 0; }) && linked == 1;
    }

    bool Send(std::initializer_list<uint8_t> record) { return Send(std::vector<uint8_t>(record)); }

    bool Send(const std::vector<uint8_t>& bytes) {
        std::lock_guard lock(sendMu);
        for (size_t done = 0; done < bytes.size();) {
            const int n = ::send(sock, reinterpret_cast<const char*>(bytes.data() + done),
                                 static_cast<int>(bytes.size() - done), 0);
            if (n > 0) {
                done += static_cast<size_t>(n);
            } else if (n < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK) {
                WaitFor({sock}, AnswerLimit, true);
            } else {
                return false;
            }
        }
        return true;
    }
};

UnitLine::UnitLine() : impl(std::make_unique<Impl>()) { impl->Start(); }

UnitLine::~UnitLine() = default;

const std::string& UnitLine::DevicePath() const { return impl->path; }

bool UnitLine::RegisterCom(int n, const std::filesystem::path&) {
    if (n < 1 || n > 0xFFFF) return false;
    std::lock_guard registering(impl->registerMu);
    if (!impl->AskBridge(bridge::Link, n)) return false;
    HKEY key;
    if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, SerialComm, 0, nullptr, REG_OPTION_VOLATILE, KEY_SET_VALUE, nullptr, &key,
                          nullptr) != ERROR_SUCCESS)
        return false;
    const std::wstring port = L"COM" + std::to_wstring(n);
    const LONG set = ::RegSetValueExW(key, SerialCommName(n).c_str(), 0, REG_SZ,
                                      reinterpret_cast<const BYTE*>(port.c_str()),
                                      static_cast<DWORD>((port.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(key);
    if (set != ERROR_SUCCESS) return false;
    if (std::find(impl->registered.begin(), impl->registered.end(), n) == impl->registered.end())
        impl->registered.push_back(n);
    return true;
}

bool UnitLine::WithdrawCom(int n, const std::filesystem::path&) {
    std::lock_guard registering(impl->registerMu);
    auto& registered = impl->registered;
    const auto it = std::find(registered.begin(), registered.end(), n);
    if (it == registered.end()) return false;
    registered.erase(it);
    HKEY key;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, SerialComm, 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
        ::RegDeleteValueW(key, SerialCommName(n).c_str());
        ::RegCloseKey(key);
    }
    return impl->AskBridge(bridge::Unlink, n);
}

void UnitLine::Wait(std::chrono::steady_clock::time_point until) {
    bool closed = false;
    {
        std::lock_guard lock(impl->mu);
        if (!impl->input.empty()) return;
        closed = impl->closed;
    }
    // A closed socket reads at once, for ever: then only a wake-up counts.
    const auto wait = until - std::chrono::steady_clock::now();
    fd_set ready = closed ? WaitFor({impl->wakeIn}, wait) : WaitFor({impl->sock, impl->wakeIn}, wait);
    if (FD_ISSET(impl->sock, &ready)) impl->readable = true;
    if (FD_ISSET(impl->wakeIn, &ready)) {
        std::array<char, 64> drain{};
        ::recv(impl->wakeIn, drain.data(), static_cast<int>(drain.size()), 0);
    }
}

void UnitLine::Wake() { impl->Wake(); }

size_t UnitLine::Read(uint8_t* bytes, size_t size) {
    if (impl->readable.exchange(false)) impl->Receive();
    std::lock_guard lock(impl->mu);
    const size_t n = std::min(size, impl->input.size());
    std::copy_n(impl->input.begin(), n, bytes);
    impl->input.erase(impl->input.begin(), impl->input.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
}

void UnitLine::Write(const uint8_t* bytes, size_t count) {
    std::vector<uint8_t> records;
    records.reserve(2 * count);
    for (size_t i = 0; i < count; ++i) {
        records.push_back(bridge::Data);
        records.push_back(bytes[i]);
    }
    impl->Send(records);
}

uint64_t UnitLine::TrimBacklog(int limit) {
    impl->Send({bridge::Trim, static_cast<uint8_t>(std::clamp(limit, 0, 255))});
    std::lock_guard lock(impl->mu);
    return std::exchange(impl->trimmed, 0);
}

} // namespace sim
