#pragma once
// What Windows' device ids say about a serial port's USB adapter. Pure text
// work, so that it builds and is tested on every system.

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// One device instance id ("USB\VID_0403&PID_6001\A50285BI") or hardware id
// ("FTDIBUS\COMPORT&VID_0403&PID_6001"), taken apart.
struct DeviceId {
    std::string bus;                 // "USB", "FTDIBUS", "ACPI", ... in upper case
    std::string vendorId, productId; // four lower-case hex digits, as Linux shows them; empty when not named
    std::string serial;              // the adapter's serial number, where the id carries it
    bool usbInterface = false;       // one function of a composite USB device (MI_nn)
};
DeviceId ParseDeviceId(std::string_view id);

struct AdapterIds {
    bool usb = false;
    std::string vendorId, productId, serial;
};
// The USB adapter behind a port from the instance ids of the port's device
// and of the devices above it, the port's own first. The serial number is
// the one the adapter reports, as on Linux.
AdapterIds AdapterOf(const std::vector<std::string>& instanceIds);

} // namespace platform
