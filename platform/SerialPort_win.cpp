#include "platform/SerialPort.h"

#include "platform/Platform.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <string>

namespace platform {

static_assert(sizeof(DCB) + sizeof(COMMTIMEOUTS) <= sizeof(LineSettings::storage));

namespace {

HANDLE H(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// A read that takes only what has arrived, and returns at once.
constexpr int kNoWait = -1;
// A stalled line gives up a write after this long.
constexpr DWORD kWriteTimeoutMs = 1000;

std::string SystemText(DWORD error) {
    wchar_t* text = nullptr;
    ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, error, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    std::wstring wide = text ? text : L"";
    if (text) ::LocalFree(text);
    while (!wide.empty() && (wide.back() == L'\r' || wide.back() == L'\n' || wide.back() == L'.'))
        wide.pop_back();
    std::string out = Utf8Name(std::filesystem::path(wide));
    return out.empty() ? "error " + std::to_string(error) : out;
}

} // namespace

SerialPort::~SerialPort() { Close(); }

void SerialPort::Fail(const char* what, int err) {
    error = std::string(what) + ": " + SystemText(static_cast<DWORD>(err));
}

bool SerialPort::Open(const std::string& devicePath) {
    Close();
    error.clear();
    // Share mode 0: the port is ours alone while it is open.
    const HANDLE h = ::CreateFileW(FilePath(devicePath).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        Fail("open", static_cast<int>(::GetLastError()));
        return false;
    }
    // Protocol bytes must never go into a file or a pipe.
    DCB probe{};
    probe.DCBlength = sizeof probe;
    if (::GetFileType(h) != FILE_TYPE_CHAR || !::GetCommState(h, &probe)) {
        error = "open: " + devicePath + " is not a serial device";
        ::CloseHandle(h);
        return false;
    }
    handle = reinterpret_cast<intptr_t>(h);
    path = devicePath;
    inPos = inLen = 0;
    appliedReadTimeout = -2;
    // Bytes that arrived before anyone listened are stale.
    ::PurgeComm(h, PURGE_RXCLEAR);
    return true;
}

void SerialPort::Close() {
    if (!IsOpen()) return;
    ::CloseHandle(H(handle));
    handle = -1;
    inPos = inLen = 0;
}

bool SerialPort::GetLineSettings(LineSettings& out) const {
    if (!IsOpen()) return false;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    COMMTIMEOUTS t{};
    if (!::GetCommState(H(handle), &dcb) || !::GetCommTimeouts(H(handle), &t)) return false;
    std::memcpy(out.storage.data(), &dcb, sizeof dcb);
    std::memcpy(out.storage.data() + sizeof dcb, &t, sizeof t);
    out.valid = true;
    return true;
}

bool SerialPort::SetLineSettings(const LineSettings& in) {
    if (!IsOpen() || !in.valid) return false;
    DCB dcb{};
    COMMTIMEOUTS t{};
    std::memcpy(&dcb, in.storage.data(), sizeof dcb);
    std::memcpy(&t, in.storage.data() + sizeof dcb, sizeof t);
    appliedReadTimeout = -2;
    return ::SetCommState(H(handle), &dcb) && ::SetCommTimeouts(H(handle), &t);
}

bool SerialPort::ApplyLine(int baud) {
    if (!IsOpen()) return false;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!::GetCommState(H(handle), &dcb)) return false;
    dcb.BaudRate = static_cast<DWORD>(baud);
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fNull = FALSE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fAbortOnError = FALSE;
    return ::SetCommState(H(handle), &dcb) != 0;
}

bool SerialPort::SetQueueSizes(int receive, int transmit) {
    return IsOpen() && ::SetupComm(H(handle), static_cast<DWORD>(receive), static_cast<DWORD>(transmit));
}

// The port keeps its time-outs: they change only when a read needs others.
static bool UseReadTimeout(HANDLE h, int ms, int& applied) {
    if (applied == ms) return true;
    COMMTIMEOUTS t{};
    if (ms == kNoWait) {
        // MAXDWORD/0/0 returns at once with what has arrived.
        t.ReadIntervalTimeout = MAXDWORD;
    } else {
        // Wait up to ms for one byte. Not MAXDWORD/MAXDWORD/ms: Wine waits the
        // whole constant there even when bytes are queued.
        t.ReadTotalTimeoutConstant = static_cast<DWORD>(ms);
    }
    t.WriteTotalTimeoutConstant = kWriteTimeoutMs;
    if (!::SetCommTimeouts(h, &t)) return false;
    applied = ms;
    return true;
}

ReadResult SerialPort::ReadByte(uint8_t& out) {
    if (!IsOpen()) return ReadResult::Gone;
    if (inPos < inLen) {
        out = inBuf[inPos++];
        return ReadResult::Byte;
    }
    const HANDLE h = H(handle);
    auto read = [&](int ms, DWORD size, DWORD& got) {
        got = 0;
        if (!UseReadTimeout(h, ms, appliedReadTimeout) || !::ReadFile(h, inBuf.data(), size, &got, nullptr)) {
            Fail("read", static_cast<int>(::GetLastError()));
            return false;
        }
        return true;
    };
    DWORD got = 0;
    // What has arrived first; then wait for one byte; then, the time being
    // up, what came meanwhile still counts.
    if (!read(kNoWait, static_cast<DWORD>(inBuf.size()), got)) return ReadResult::Gone;
    if (got == 0 && readTimeoutMs > 0) {
        if (!read(readTimeoutMs, 1, got)) return ReadResult::Gone;
        if (got == 0 && !read(kNoWait, static_cast<DWORD>(inBuf.size()), got)) return ReadResult::Gone;
    }
    if (got == 0) return ReadResult::Timeout;
    inPos = 1;
    inLen = got;
    out = inBuf[0];
    return ReadResult::Byte;
}

WriteResult SerialPort::Write(const uint8_t* bytes, size_t count) {
    if (!IsOpen()) return WriteResult::Gone;
    const HANDLE h = H(handle);
    // The write time-out travels with the read time-outs.
    if (appliedReadTimeout == -2 && !UseReadTimeout(h, kNoWait, appliedReadTimeout)) {
        Fail("write", static_cast<int>(::GetLastError()));
        return WriteResult::Gone;
    }
    while (count > 0) {
        DWORD written = 0;
        if (!::WriteFile(h, bytes, static_cast<DWORD>(count), &written, nullptr)) {
            Fail("write", static_cast<int>(::GetLastError()));
            return WriteResult::Gone;
        }
        if (written == 0) return WriteResult::Stalled;
        bytes += written;
        count -= written;
    }
    return WriteResult::Done;
}

size_t SerialPort::DiscardPending(std::vector<uint8_t>* dropped) {
    size_t count = inLen - inPos;
    if (dropped) dropped->insert(dropped->end(), inBuf.begin() + inPos, inBuf.begin() + inLen);
    inPos = inLen = 0;
    if (!IsOpen()) return count;
    const HANDLE h = H(handle);
    for (;;) {
        DWORD got = 0;
        if (!UseReadTimeout(h, kNoWait, appliedReadTimeout) ||
            !::ReadFile(h, inBuf.data(), static_cast<DWORD>(inBuf.size()), &got, nullptr) || got == 0)
            break; // empty, or a failure that the next read reports
        count += got;
        if (dropped) dropped->insert(dropped->end(), inBuf.begin(), inBuf.begin() + got);
    }
    return count;
}

void SerialPort::AbortReads() {
    inPos = inLen = 0;
    if (IsOpen()) ::PurgeComm(H(handle), PURGE_RXABORT | PURGE_RXCLEAR);
}

std::string ComDevicePath(int n) { return "\\\\.\\COM" + std::to_string(n); }

std::vector<int> PresentPorts(int highest) {
    std::vector<int> present;
    HKEY key;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return present;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        wchar_t data[64];
        DWORD nameLength = 256, dataSize = sizeof data, type = 0;
        const LONG r = ::RegEnumValueW(key, i, name, &nameLength, nullptr, &type, reinterpret_cast<BYTE*>(data),
                                       &dataSize);
        if (r == ERROR_NO_MORE_ITEMS) break;
        if (r != ERROR_SUCCESS || type != REG_SZ) continue;
        data[std::min<size_t>(dataSize / sizeof(wchar_t), 63)] = L'\0';
        if (std::wcsncmp(data, L"COM", 3) != 0) continue;
        const int n = static_cast<int>(std::wcstol(data + 3, nullptr, 10));
        if (n >= 1 && n <= highest) present.push_back(n);
    }
    ::RegCloseKey(key);
    std::sort(present.begin(), present.end());
    present.erase(std::unique(present.begin(), present.end()), present.end());
    return present;
}

// The Windows program names ports by COM number only.
PortDescription DescribePort(const std::string&, const std::filesystem::path&, const std::filesystem::path&) {
    return {};
}

} // namespace platform
