// The serial port layer on a pseudo-terminal: what one read can tell apart.
#include "PtyPeer.h"
#include "platform/SerialPort.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using platform::ReadResult;
using platform::SerialPort;
using platform::WriteResult;

// Drives SerialPort over a pseudo-terminal whose far end, PtyPeer, the test controls, and checks
// what reads, writes and failed opens report. The fixture opens and sets up one port for the
// reading tests; the opening tests make their own, and one of them forks processes to hold the
// port or to be refused it. DescribePort is tested apart from these, on a directory tree built in
// a temporary folder.
class SerialPortTest : public ::testing::Test {
protected:
    // A failed assertion here keeps the test body from running, so the tests can take an open port
    // for granted.
    void SetUp() override {
        ASSERT_TRUE(port.Open(peer.Path())) << port.Error();
        ASSERT_TRUE(port.ApplyLine(57600));
    }
    // The peer is declared before the port because members are destroyed in reverse order: the
    // port goes first, while the terminal it is on still exists.
    PtyPeer peer;
    SerialPort port;
};

TEST_F(SerialPortTest, AByteATimeOutOrAPortThatIsGone) {
    uint8_t b = 0;
    port.SetReadTimeout(20);
    EXPECT_EQ(port.ReadByte(b), ReadResult::Timeout);

    // The loop below waits until both bytes have reached the port's side. Without it the reads
    // with no time left could run before the bytes arrive and report a time-out.
    peer.Send({0x5A, 0xA5});
    while (peer.PendingAtTool() < 2) std::this_thread::yield();
    // No time left at all: what has arrived is still taken before giving up.
    port.SetReadTimeout(0);
    EXPECT_EQ(port.ReadByte(b), ReadResult::Byte);
    EXPECT_EQ(b, 0x5A);
    EXPECT_EQ(port.ReadByte(b), ReadResult::Byte);
    EXPECT_EQ(b, 0xA5);
    EXPECT_EQ(port.ReadByte(b), ReadResult::Timeout);

    // Waiting the time-out out would hang the test: a vanished port is told at once.
    port.SetReadTimeout(60000);
    // The far end closes only after it has received the byte written below. The write therefore
    // still succeeds, and it is the read after it that meets the vanished port.
    std::thread far([&] {
        peer.ReadN(1);
        peer.Close();
    });
    EXPECT_EQ(port.WriteByte(0x11), WriteResult::Done);
    EXPECT_EQ(port.ReadByte(b), ReadResult::Gone);
    far.join();
    EXPECT_FALSE(port.Error().empty());
    EXPECT_EQ(port.ReadByte(b), ReadResult::Gone) << "and stays gone";
    EXPECT_EQ(port.WriteByte(0x11), WriteResult::Gone) << "writes report it too";
}

TEST_F(SerialPortTest, StaleBytesAreDroppedAndNamed) {
    peer.Send({1, 2, 3});
    while (peer.PendingAtTool() < 3) std::this_thread::yield();
    uint8_t b = 0;
    port.SetReadTimeout(100);
    ASSERT_EQ(port.ReadByte(b), ReadResult::Byte); // the rest now waits in the port's own buffer
    std::vector<uint8_t> dropped;
    // The count covers only what was still unread: of the three bytes sent, the first has been
    // taken, so two are dropped and handed over in order.
    EXPECT_EQ(port.DiscardPending(&dropped), 2u);
    EXPECT_EQ(dropped, (std::vector<uint8_t>{2, 3}));
    EXPECT_EQ(port.DiscardPending(), 0u);
    port.SetReadTimeout(20);
    // A byte left behind in either the port's buffer or the system's would come back here as a
    // Byte instead of a time-out.
    EXPECT_EQ(port.ReadByte(b), ReadResult::Timeout);
}

TEST(SerialPortOpenTest, APortHeldByAnotherIsRefused) {
    PtyPeer peer;
    // Both ports live in one process, so the refusal must hold between two objects here and not
    // only between programs. After the first closes, the second can be opened although its earlier
    // attempt failed.
    SerialPort first, second;
    ASSERT_TRUE(first.Open(peer.Path()));
    EXPECT_FALSE(second.Open(peer.Path()));
    EXPECT_FALSE(second.Error().empty());
    first.Close();
    EXPECT_TRUE(second.Open(peer.Path())) << second.Error();
}

// What `ports` tells of each port, from a sysfs tree laid out as the kernel
// lays out an FTDI and a CH340 adapter, a CDC-ACM unit and a built-in port.
TEST(PortDescriptionTest, AdaptersAreNamedAsTheSystemDescribesThem) {
    namespace fs = std::filesystem;
    const testsupport::TempFolder folder("veloxa-sysfs-");
    const fs::path top = folder.path, sys = top / "sys", dev = top / "dev", byId = top / "by-id";
    // Each value is written with a line end, as the kernel's attribute files have it, while the
    // expected values below have none: the reader must strip it.
    auto write = [](const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text << "\n";
    };
    // A USB device folder with its attributes, an interface, the tty behind it and its driver.
    auto usb = [&](const std::string& bus, const std::string& tty, const std::string& driver,
                   std::vector<std::pair<std::string, std::string>> attributes, bool ttyUnderInterface) {
        // The attributes lie in the device folder, above the interface: for bus "1-2" the
        // interface is 1-2/1-2:1.0. The reader has to climb from the tty to find them.
        const fs::path device = sys / "devices/pci0000:00/0000:00:14.0/usb1" / bus;
        for (const auto& [name, value] : attributes) write(device / name, value);
        const fs::path iface = device / (bus + ":1.0");
        // The climb differs in length. ttyUSB0 has a folder of its own below the interface, two
        // levels under the attributes; ttyACM0 points at the interface itself, one level under
        // them.
        const fs::path node = ttyUnderInterface ? iface / tty : iface;
        fs::create_directories(node);
        fs::create_directories(sys / "bus/drivers" / driver);
        // The driver is known only by the name of the folder this link leads to, so "ftdi_sio"
        // must come from the link's target.
        fs::create_directory_symlink(sys / "bus/drivers" / driver, node / "driver");
        fs::create_directories(sys / "class/tty" / tty);
        fs::create_directory_symlink(node, sys / "class/tty" / tty / "device");
        write(dev / tty, "");
    };
    usb("1-2", "ttyUSB0", "ftdi_sio",
        {{"idVendor", "0403"},
         {"idProduct", "6001"},
         {"manufacturer", "FTDI"},
         {"product", "FT232R USB UART"},
         {"serial", "A50285BI"}},
        true);
    usb("1-3", "ttyUSB1", "ch341-uart", {{"idVendor", "1a86"}, {"idProduct", "7523"}, {"product", "USB Serial"}}, true);
    usb("1-4", "ttyACM0", "cdc_acm", {{"idVendor", "2341"}, {"idProduct", "0043"}, {"serial", "95530343"}}, false);
    // The built-in port has a driver link but no idVendor in any folder above it, so the driver is
    // named and the port still counts as no USB adapter.
    const fs::path builtIn = sys / "devices/platform/serial8250/serial8250:0/serial8250:0.0";
    fs::create_directories(builtIn);
    fs::create_directories(sys / "bus/drivers/serial8250");
    fs::create_directory_symlink(sys / "bus/drivers/serial8250", builtIn / "driver");
    fs::create_directories(sys / "class/tty/ttyS0");
    fs::create_directory_symlink(builtIn, sys / "class/tty/ttyS0/device");
    write(dev / "ttyS0", "");
    write(dev / "pts3", ""); // a pseudo-terminal: nothing to tell
    fs::create_directories(byId);
    fs::create_symlink(dev / "ttyUSB0", byId / "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");

    const struct {
        const char* tty;
        // The rows fill this structure by position: driver, usb, vendor, product id, manufacturer,
        // product, serial, stable name. Reordering its text fields would still compile and put
        // values in the wrong place.
        platform::PortDescription want;
    } cases[] = {
        {"ttyUSB0",
         {"ftdi_sio", true, "0403", "6001", "FTDI", "FT232R USB UART", "A50285BI",
          (byId / "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0").string()}},
        {"ttyUSB1", {"ch341-uart", true, "1a86", "7523", "", "USB Serial", "", ""}},
        {"ttyACM0", {"cdc_acm", true, "2341", "0043", "", "", "95530343", ""}},
        {"ttyS0", {"serial8250", false, "", "", "", "", "", ""}},
        {"pts3", {"", false, "", "", "", "", "", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tty);
        const platform::PortDescription d = platform::DescribePort((dev / c.tty).string(), sys, byId);
        EXPECT_EQ(d.driver, c.want.driver);
        EXPECT_EQ(d.usb, c.want.usb);
        EXPECT_EQ(d.vendorId, c.want.vendorId);
        EXPECT_EQ(d.productId, c.want.productId);
        EXPECT_EQ(d.manufacturer, c.want.manufacturer);
        EXPECT_EQ(d.product, c.want.product);
        EXPECT_EQ(d.serial, c.want.serial);
        EXPECT_EQ(d.byId, c.want.byId);
    }
    // Reached through its stable name, the adapter is the same.
    EXPECT_EQ(
        platform::DescribePort((byId / "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0").string(), sys, byId).serial,
        "A50285BI");
}

// A port that will not open says what the user can do about it.
TEST(SerialPortOpenTest, FailuresToOpenSayWhatToDo) {
    SerialPort port;
    EXPECT_FALSE(port.Open("/dev/veloxa-no-such-port"));
    // Which ports exist depends on the machine running the test, so either wording is accepted.
    EXPECT_TRUE(port.Error().find("present ports: ") != std::string::npos ||
                port.Error().find("no serial port is present") != std::string::npos)
        << port.Error();

    // Held by another program: it is named.
    PtyPeer peer;
    // Two pipes keep the processes in step: the child reports on the first once it has tried the
    // port, then holds it until the parent closes the second.
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    // The child must leave through _exit. Returning from here would let it carry on with the test
    // program as a second copy.
    if (holder == 0) {
        ::close(release[1]); // the parent's close is the signal to end
        SerialPort held;
        const char ok = held.Open(peer.Path()) ? 1 : 0;
        [[maybe_unused]] ssize_t n = ::write(ready[1], &ok, 1);
        char c;
        n = ::read(release[0], &c, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char ok = 0;
    // The parent has closed its own writing end, so a child that dies before reporting ends this
    // read with 0 bytes instead of blocking it.
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 1);
    EXPECT_FALSE(port.Open(peer.Path()));
    EXPECT_NE(port.Error().find("in use by "), std::string::npos) << port.Error();
    EXPECT_NE(port.Error().find("(pid " + std::to_string(holder) + ")"), std::string::npos) << port.Error();
    ::close(release[1]);
    int status = 0;
    ::waitpid(holder, &status, 0);
    ::close(ready[0]);

    // Not allowed: the group to join. Needs root to drop to another user.
    const ::group* dialout = ::getgrnam("dialout");
    // The checks above have already run at this point; the skip leaves out only the permission
    // part.
    if (::geteuid() != 0 || dialout == nullptr) GTEST_SKIP() << "needs root and a dialout group";
    ASSERT_EQ(::chown(peer.Path().c_str(), 0, dialout->gr_gid), 0);
    ASSERT_EQ(::chmod(peer.Path().c_str(), 0660), 0);
    int text[2];
    ASSERT_EQ(::pipe(text), 0);
    const pid_t user = ::fork();
    ASSERT_GE(user, 0);
    if (user == 0) {
        // The order matters: groups and group id go first, because after setuid the process may no
        // longer change them. Clearing the extra groups keeps an inherited dialout membership from
        // granting access. If a step fails, nothing is written and the parent's checks fail on an
        // empty text.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        SerialPort denied;
        const bool opened = denied.Open(peer.Path());
        const std::string e = opened ? "opened" : denied.Error();
        [[maybe_unused]] ssize_t n = ::write(text[1], e.data(), e.size());
        ::_exit(0);
    }
    ::close(text[1]);
    std::string said;
    char buf[512];
    // The message may arrive in pieces; the loop ends when the child has exited, since the
    // parent's writing end is closed.
    for (ssize_t n; (n = ::read(text[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
    ::close(text[0]);
    ::waitpid(user, &status, 0);
    EXPECT_NE(said.find("Permission denied"), std::string::npos) << said;
    EXPECT_NE(said.find("group 'dialout'"), std::string::npos) << said;
    EXPECT_NE(said.find("sudo usermod -aG dialout $USER"), std::string::npos) << said;
}

} // namespace
