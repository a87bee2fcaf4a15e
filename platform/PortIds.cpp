#include "platform/PortIds.h"

#include <cctype>

namespace platform {

namespace {

char Upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (Upper(text[i]) != Upper(prefix[i])) return false;
    return true;
}

// "VID_0403" -> "0403" for the key "VID_"; empty unless exactly four hex digits follow.
std::string HexId(std::string_view token, std::string_view key) {
    if (!StartsWithNoCase(token, key) || token.size() != key.size() + 4) return {};
    std::string out;
    for (char c : token.substr(key.size())) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

std::vector<std::string_view> Split(std::string_view text, std::string_view separators) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || separators.find(text[i]) != std::string_view::npos) {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

} // namespace

DeviceId ParseDeviceId(std::string_view id) {
    DeviceId d;
    const std::vector<std::string_view> parts = Split(id, "\\");
    if (parts.size() < 2) return d;
    for (char c : parts[0]) d.bus += Upper(c);
    const std::string_view device = parts[1];
    const std::string_view instance = parts.size() > 2 ? parts[2] : std::string_view();
    for (std::string_view token : Split(device, "&+")) {
        if (const std::string v = HexId(token, "VID_"); !v.empty()) d.vendorId = v;
        if (const std::string p = HexId(token, "PID_"); !p.empty()) d.productId = p;
        if (StartsWithNoCase(token, "MI_")) d.usbInterface = true;
    }
    if (d.vendorId.empty() || d.productId.empty()) return d;
    if (d.bus == "USB") {
        // The instance part is the device's own serial number, unless Windows
        // had to make one up ("5&2a3b4c5d&0&2") because it reports none.
        if (!d.usbInterface && !instance.empty() && instance.find('&') == std::string_view::npos) d.serial = instance;
    } else if (d.bus == "FTDIBUS") {
        // VID_0403+PID_6001+A50285BIA: FTDI's driver appends the channel
        // letter (A-D, one per UART of the chip) to the adapter's serial.
        const std::vector<std::string_view> fields = Split(device, "+");
        if (fields.size() == 3 && fields[2].size() >= 2 && fields[2].find('&') == std::string_view::npos) {
            const char channel = Upper(fields[2].back());
            if (channel >= 'A' && channel <= 'D') d.serial = fields[2].substr(0, fields[2].size() - 1);
        }
    }
    return d;
}

AdapterIds AdapterOf(const std::vector<std::string>& instanceIds) {
    AdapterIds a;
    std::string busSerial; // from a vendor's bus driver, when the USB device names none
    for (const std::string& id : instanceIds) {
        const DeviceId d = ParseDeviceId(id);
        // Only devices of the adapter itself count: above it sit hubs, and a
        // port of another kind (Bluetooth) may hang below a USB radio.
        if (d.vendorId.empty()) break;
        if (!a.usb) {
            a.usb = true;
            a.vendorId = d.vendorId;
            a.productId = d.productId;
        } else if (d.vendorId != a.vendorId || d.productId != a.productId) {
            break;
        }
        if (d.bus != "USB") {
            if (busSerial.empty()) busSerial = d.serial;
            continue;
        }
        if (d.usbInterface) continue;
        a.serial = d.serial; // the USB device: what it reports, or nothing
        break;
    }
    if (a.serial.empty()) a.serial = busSerial;
    return a;
}

} // namespace platform
