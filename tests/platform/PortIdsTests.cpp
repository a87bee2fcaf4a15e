// Windows device ids as real drivers make them, taken apart where every
// system can test it.
#include "platform/PortIds.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::AdapterOf;
using platform::ParseDeviceId;

// Runs two tables of Windows device ids through the platform code as plain strings, so no adapter
// and no Windows is needed. ParseDeviceId takes one id apart into bus, vendor, product, serial and
// an interface flag; AdapterOf takes a chain of such ids, the port's own first and its parents
// after it, and tells which USB adapter the port belongs to. In both, a part that cannot be told
// comes back as an empty string, and a failing row is named by its trace.
TEST(PortIdsTest, OneIdSaysBusIdsSerialAndWhetherItIsAnInterface) {
    struct Case {
        const char* id;
        const char* bus;
        const char* vid;
        const char* pid;
        const char* serial;
        bool usbInterface;
    };
    const Case cases[] = {
        // FTDI's bus driver: its port names the serial with the channel letter.
        {"FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000", "FTDIBUS", "0403", "6001", "A50285BI", false},
        {"FTDIBUS\\VID_0403+PID_6010+FT1ZA1MYB\\0000", "FTDIBUS", "0403", "6010", "FT1ZA1MY", false},
        {"FTDIBUS\\VID_0403+PID_6011+FT4XQ2KLD\\0000", "FTDIBUS", "0403", "6011", "FT4XQ2KL", false},
        // Its hardware id, and the USB device under it.
        {"FTDIBUS\\COMPORT&VID_0403&PID_6001", "FTDIBUS", "0403", "6001", "", false},
        {"USB\\VID_0403&PID_6001\\AB0KBUG6", "USB", "0403", "6001", "AB0KBUG6", false},
        {"USB\\VID_0403&PID_6001&REV_0600", "USB", "0403", "6001", "", false},
        // CP210x and the CDC class driver: the port is the USB device itself.
        {"USB\\VID_10C4&PID_EA60\\0001", "USB", "10c4", "ea60", "0001", false},
        {"USB\\VID_2341&PID_0043\\75735353038351F0E1C1", "USB", "2341", "0043", "75735353038351F0E1C1", false},
        // No serial in the device: Windows makes up an instance with '&'.
        {"USB\\VID_1A86&PID_7523\\5&2A3B4C5D&0&2", "USB", "1a86", "7523", "", false},
        // One function of a composite device; its serial is its parent's.
        {"USB\\VID_2E8A&PID_000A&MI_00\\6&2D1B0E5&0&0000", "USB", "2e8a", "000a", "", true},
        {"usb\\vid_0403&pid_6015\\dn05jx7q", "USB", "0403", "6015", "dn05jx7q", false},
        // Ports that are no USB adapter.
        {"ACPI\\PNP0501\\1", "ACPI", "", "", "", false},
        {"BTHENUM\\{00001101-0000-1000-8000-00805F9B34FB}_LOCALMFG&0002\\7&1A2B3C4D&0&000000000000_00000000", "BTHENUM",
         "", "", "", false},
        {"COM0COM\\PORT\\CNCA0", "COM0COM", "", "", "", false},
        // Damaged ids name nothing rather than something wrong.
        {"USB\\VID_04&PID_6001\\A1", "USB", "", "6001", "", false},
        {"USB\\VID_04031&PID_6001\\A1", "USB", "", "6001", "", false},
        {"USB\\VID_04G3&PID_6001\\A1", "USB", "", "6001", "", false},
        {"USB\\VID_0403&PID_6001\\", "USB", "0403", "6001", "", false},
        {"FTDIBUS\\VID_0403+PID_6001+A\\0000", "FTDIBUS", "0403", "6001", "", false},
        {"FTDIBUS\\VID_0403+PID_6001+A50285BIX\\0000", "FTDIBUS", "0403", "6001", "", false},
        {"USB", "", "", "", "", false},
        {"", "", "", "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const platform::DeviceId d = ParseDeviceId(c.id);
        // The bus is compared only where the row gives one. The id "USB" without a backslash and
        // the empty id leave it open, yet both must still yield no vendor, product or serial.
        if (*c.bus) {
            EXPECT_EQ(d.bus, c.bus);
        }
        // Vendor and product come out in lower case whatever the id uses: VID_10C4 gives "10c4".
        // They are judged apart from each other, so VID_04 with PID_6001 loses the vendor and
        // keeps the product.
        EXPECT_EQ(d.vendorId, c.vid);
        EXPECT_EQ(d.productId, c.pid);
        // Unlike the vendor and product, the serial keeps its case, as "dn05jx7q" shows. On
        // FTDIBUS a closing A, B or D is cut off, so A50285BIA gives A50285BI; a closing X, or a
        // lone A with nothing before it, gives no serial at all.
        EXPECT_EQ(d.serial, c.serial);
        EXPECT_EQ(d.usbInterface, c.usbInterface);
    }
}

TEST(PortIdsTest, TheAdapterIsTheUsbDeviceAboveThePortAndNothingHigher) {
    struct Case {
        const char* what;
        std::vector<std::string> chain; // the port's instance id, then its parents'
        bool usb;
        const char* vid;
        const char* pid;
        const char* serial;
    };
    // This id is on the USB bus but carries neither VID nor PID. It stands above the adapter in
    // the chains that use it, and nothing of it may show in the result.
    const std::string rootHub = "USB\\ROOT_HUB30\\4&1B2C3D4E&0&0";
    // A hub that reports a serial of its own.
    const std::string hub = "USB\\VID_2109&PID_2817\\000000000";
    // The rows fix where the climb stops. The CH340 port is itself the USB device, so its serial
    // stays empty although the hub above reports 000000000. The composite port is only an
    // interface, so the next id, with the same VID and PID, supplies E6614C311B4F7C29.
    const Case cases[] = {
        {"FTDI: the USB device's serial, without the channel letter",
         {"FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000", "USB\\VID_0403&PID_6001\\A50285BI", hub, rootHub},
         true,
         "0403",
         "6001",
         "A50285BI"},
        {"FTDI where the parent cannot be read (Wine)",
         {"FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000"},
         true,
         "0403",
         "6001",
         "A50285BI"},
        {"FTDI dual: the second channel belongs to the same adapter",
         {"FTDIBUS\\VID_0403+PID_6010+FT1ZA1MYB\\0000", "USB\\VID_0403&PID_6010\\FT1ZA1MY", rootHub},
         true,
         "0403",
         "6010",
         "FT1ZA1MY"},
        {"CP210x", {"USB\\VID_10C4&PID_EA60\\0001", hub, rootHub}, true, "10c4", "ea60", "0001"},
        {"CH340 without a serial behind a hub with one",
         {"USB\\VID_1A86&PID_7523\\5&2A3B4C5D&0&2", hub, rootHub},
         true,
         "1a86",
         "7523",
         ""},
        {"CDC function of a composite device",
         {"USB\\VID_2E8A&PID_000A&MI_00\\6&2D1B0E5&0&0000", "USB\\VID_2E8A&PID_000A\\E6614C311B4F7C29", hub},
         true,
         "2e8a",
         "000a",
         "E6614C311B4F7C29"},
        {"composite device without a serial",
         {"USB\\VID_2341&PID_8036&MI_00\\6&3A5C1B2&0&0000", "USB\\VID_2341&PID_8036\\5&1F2E3D&0&4", hub},
         true,
         "2341",
         "8036",
         ""},
        {"motherboard port", {"ACPI\\PNP0501\\1", "ACPI\\PNP0A03\\0", "ROOT\\ACPI_HAL\\0000"}, false, "", "", ""},
        {"Bluetooth port under a USB radio",
         {"BTHENUM\\{00001101-0000-1000-8000-00805F9B34FB}_LOCALMFG&0002\\7&1A2B3C4D&0&000000000000_00000000",
          "BTH\\MS_BTHBRB\\6&2C3D4E5F&0&1", "USB\\VID_8087&PID_0026\\5&586B51A&0&10"},
         false,
         "",
         "",
         ""},
        {"virtual pair", {"COM0COM\\PORT\\CNCA0", "ROOT\\COM0COM\\0000"}, false, "", "", ""},
        {"nothing known", {}, false, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const platform::AdapterIds a = AdapterOf(c.chain);
        // A USB id somewhere in the chain is not enough: the Bluetooth port has a USB radio two
        // steps up and must still count as no USB adapter. The empty chain must give the same
        // answer.
        EXPECT_EQ(a.usb, c.usb);
        EXPECT_EQ(a.vendorId, c.vid);
        EXPECT_EQ(a.productId, c.pid);
        EXPECT_EQ(a.serial, c.serial);
    }
}

} // namespace
