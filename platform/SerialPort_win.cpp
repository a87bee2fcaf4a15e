#include "platform/SerialPort.h"

#include "platform/Platform.h"
#include "platform/PortIds.h"

#include <windows.h>
// The device class, interface and property keys below are defined here.
#include <initguid.h>
#include <cfgmgr32.h>
#include <devguid.h>
#include <devpkey.h>
#include <setupapi.h>
#include <winioctl.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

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
    while (!wide.empty() && (wide.back() == L'\r' || wide.back() == L'\n' || wide.back() == L'.')) wide.pop_back();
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
        const LONG r =
            ::RegEnumValueW(key, i, name, &nameLength, nullptr, &type, reinterpret_cast<BYTE*>(data), &dataSize);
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

namespace {

std::string Utf8(const std::wstring& wide) { return Utf8Name(std::filesystem::path(wide)); }

bool SameNoCase(const std::wstring& a, const std::wstring& b) { return ::_wcsicmp(a.c_str(), b.c_str()) == 0; }

// "\\.\COM9" -> "COM9"; empty for a device that is no COM port.
std::wstring PortNameOf(const std::string& device) {
    std::wstring name = FilePath(device).wstring();
    for (const wchar_t* prefix : {L"\\\\.\\", L"\\\\?\\"})
        if (name.rfind(prefix, 0) == 0) name.erase(0, std::wcslen(prefix));
    if (name.size() < 4 || !SameNoCase(name.substr(0, 3), L"COM")) return {};
    for (size_t i = 3; i < name.size(); ++i)
        if (name[i] < L'0' || name[i] > L'9') return {};
    return name;
}

// A text property of the device (the first string of a list), empty when it has none.
std::wstring DeviceText(HDEVINFO set, SP_DEVINFO_DATA& info, DWORD property) {
    std::vector<wchar_t> buffer(256);
    for (int attempt = 0; attempt < 2; ++attempt) {
        DWORD type = 0, needed = 0;
        const DWORD size = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
        if (::SetupDiGetDeviceRegistryPropertyW(set, &info, property, &type, reinterpret_cast<BYTE*>(buffer.data()),
                                                size - 2 * sizeof(wchar_t), &needed)) {
            if (type != REG_SZ && type != REG_MULTI_SZ && type != REG_EXPAND_SZ) return {};
            buffer[std::min<size_t>(needed / sizeof(wchar_t), buffer.size() - 1)] = L'\0';
            return buffer.data();
        }
        if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) return {};
        buffer.assign(needed / sizeof(wchar_t) + 4, L'\0');
    }
    return {};
}

// The product name as the USB device itself reports it (Windows 7 and later).
std::wstring BusReportedName(HDEVINFO set, SP_DEVINFO_DATA& info) {
    wchar_t buffer[256] = {};
    DEVPROPTYPE type = 0;
    if (!::SetupDiGetDevicePropertyW(set, &info, &DEVPKEY_Device_BusReportedDeviceDesc, &type,
                                     reinterpret_cast<BYTE*>(buffer), sizeof buffer - sizeof(wchar_t), nullptr, 0) ||
        type != DEVPROP_TYPE_STRING)
        return {};
    return buffer;
}

std::wstring BusReportedName(const std::wstring& instanceId) {
    const HDEVINFO set = ::SetupDiCreateDeviceInfoList(nullptr, nullptr);
    if (set == INVALID_HANDLE_VALUE) return {};
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    std::wstring name;
    if (::SetupDiOpenDeviceInfoW(set, instanceId.c_str(), nullptr, 0, &info)) name = BusReportedName(set, info);
    ::SetupDiDestroyDeviceInfoList(set);
    return name;
}

std::wstring RegistryText(HKEY key, const wchar_t* name) {
    wchar_t buffer[256] = {};
    DWORD type = 0, size = sizeof buffer - sizeof(wchar_t);
    if (::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS ||
        type != REG_SZ)
        return {};
    return buffer;
}

// Everything the system tells about the device that serves port `name`.
PortDescription Describe(HDEVINFO set, SP_DEVINFO_DATA& info, const std::wstring& name, int latencyMs) {
    PortDescription d;
    d.driver = Utf8(DeviceText(set, info, SPDRP_SERVICE));
    d.latencyMs = latencyMs;

    wchar_t id[MAX_DEVICE_ID_LEN] = {};
    if (!::SetupDiGetDeviceInstanceIdW(set, &info, id, MAX_DEVICE_ID_LEN, nullptr)) return d;
    std::vector<std::wstring> chain{id};
    // The adapter sits at most a bus driver and a composite device above the port.
    DEVINST node = info.DevInst;
    for (int up = 0; up < 3; ++up) {
        DEVINST parent = 0;
        wchar_t parentId[MAX_DEVICE_ID_LEN] = {};
        if (::CM_Get_Parent(&parent, node, 0) != CR_SUCCESS ||
            ::CM_Get_Device_IDW(parent, parentId, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS)
            break;
        chain.emplace_back(parentId);
        node = parent;
    }
    std::vector<std::string> ids;
    for (const std::wstring& i : chain) ids.push_back(Utf8(i));
    const AdapterIds adapter = AdapterOf(ids);
    if (!adapter.usb) return d;
    d.usb = true;
    d.vendorId = adapter.vendorId;
    d.productId = adapter.productId;
    d.serial = adapter.serial;

    // The maker named by the driver package, unless it is Windows' own class
    // driver ("Microsoft") or a placeholder ("(Standard port types)").
    const std::wstring maker = DeviceText(set, info, SPDRP_MFG);
    if (!maker.empty() && maker[0] != L'(' && !SameNoCase(maker, L"Microsoft")) d.manufacturer = Utf8(maker);

    std::wstring product = BusReportedName(set, info);
    for (size_t i = 1; product.empty() && i < chain.size(); ++i) {
        const DeviceId above = ParseDeviceId(ids[i]);
        if (above.vendorId != adapter.vendorId || above.productId != adapter.productId) break;
        product = BusReportedName(chain[i]);
    }
    if (product.empty()) product = DeviceText(set, info, SPDRP_DEVICEDESC);
    if (product.empty()) {
        // "USB Serial Port (COM9)": the port's number is said elsewhere.
        product = DeviceText(set, info, SPDRP_FRIENDLYNAME);
        const std::wstring suffix = L" (" + name + L")";
        if (product.size() > suffix.size() && SameNoCase(product.substr(product.size() - suffix.size()), suffix))
            product.erase(product.size() - suffix.size());
    }
    d.product = Utf8(product);
    return d;
}

} // namespace

// The device whose "PortName" is the port's COM name: among the devices
// that offer the COM port interface, then the Ports class (older drivers
// register only the one or the other).
PortDescription DescribePort(const std::string& device, const std::filesystem::path&, const std::filesystem::path&) {
    const std::wstring name = PortNameOf(device);
    if (name.empty()) return {};
    const struct {
        const GUID* guid;
        DWORD flags;
    } sets[] = {{&GUID_DEVINTERFACE_COMPORT, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE},
                {&GUID_DEVCLASS_PORTS, DIGCF_PRESENT}};
    for (const auto& which : sets) {
        const HDEVINFO set = ::SetupDiGetClassDevsW(which.guid, nullptr, nullptr, which.flags);
        if (set == INVALID_HANDLE_VALUE) continue;
        SP_DEVINFO_DATA info{};
        info.cbSize = sizeof info;
        for (DWORD i = 0; ::SetupDiEnumDeviceInfo(set, i, &info); ++i) {
            // The device's "Device Parameters" key: its port name, and FTDI's latency timer.
            const HKEY key = ::SetupDiOpenDevRegKey(set, &info, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
            if (key == INVALID_HANDLE_VALUE) continue;
            const bool ours = SameNoCase(RegistryText(key, L"PortName"), name);
            DWORD latency = 0, type = 0, size = sizeof latency;
            const bool hasLatency = ::RegQueryValueExW(key, L"LatencyTimer", nullptr, &type,
                                                       reinterpret_cast<BYTE*>(&latency), &size) == ERROR_SUCCESS &&
                                    type == REG_DWORD && latency <= 255;
            ::RegCloseKey(key);
            if (!ours) continue;
            PortDescription d = Describe(set, info, name, hasLatency ? static_cast<int>(latency) : -1);
            ::SetupDiDestroyDeviceInfoList(set);
            return d;
        }
        ::SetupDiDestroyDeviceInfoList(set);
    }
    return {};
}

} // namespace platform
