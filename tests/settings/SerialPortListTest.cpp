// SPDX-License-Identifier: Apache-2.0
#include "settings/SerialPortListUnit.h"
#include "tests/support/TestSupport.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using namespace testsupport;
namespace fs = std::filesystem;

// A device folder laid out as the kernel's, the devices pseudo-terminals.
TEST(SerialPortListTest, ListsTheSerialDevicesThatExistInOrder) {
    // The scan is given a temporary root, so it sees only the entries made below, not the
    // machine's own devices.
    TTempDataFolder root;
    const fs::path dev = fs::path(root.Path()) / "dev";
    const fs::path byId = dev / "serial" / "by-id";
    fs::create_directories(byId);
    // Each pseudo-terminal is a real character device for the links in dev to point at.
    TPseudoTerminal ttyS0, ttyS1, usb2, usb10, acm0;
    fs::create_symlink(ttyS0.Path(), dev / "ttyS0");
    fs::create_symlink(ttyS1.Path(), dev / "ttyS1"); // a 16550 slot without a UART
    fs::create_symlink(usb10.Path(), dev / "ttyUSB10");
    fs::create_symlink(usb2.Path(), dev / "ttyUSB2");
    fs::create_symlink(acm0.Path(), dev / "ttyACM0");
    WriteFileText((dev / "ttyUSB3").string(), "");          // not a device
    fs::create_symlink(usb2.Path(), dev / "ttyUSBx");       // not a port number
    fs::create_symlink(usb2.Path(), dev / "tty0");          // not a serial family
    fs::create_symlink(root.File("gone"), dev / "ttyUSB4"); // a device that went away
    for (const char* slot : {"ttyS0", "ttyS1"}) {
        // Each ttyS slot gets a type file under sys/class/tty; per the expected list, ttyS1's
        // value of 0 keeps it off while ttyS0 stays.
        fs::create_directories(fs::path(root.Path()) / "sys/class/tty" / slot);
    }
    WriteFileText(root.File("sys/class/tty/ttyS0/type"), "4\n");
    WriteFileText(root.File("sys/class/tty/ttyS1/type"), "0\n");
    fs::create_symlink(usb2.Path(), byId / "usb-FTDI_FT232R_A1B2C3-if00-port0");
    // A relative link, resolved from the by-id folder to dev/ttyACM0 and from there to the
    // pseudo-terminal, as the expected target shows.
    fs::create_symlink("../../ttyACM0", byId / "usb-Encoder_CDC_0001-if00");
    fs::create_symlink(root.File("gone"), byId / "usb-Unplugged-if00-port0");

    const std::vector<TSerialPort> ports = ExistingSerialPorts(root.Path());
    std::vector<std::string> paths, targets;
    for (const TSerialPort& port : ports) {
        paths.push_back(port.Path);
        targets.push_back(port.Target);
    }
    const std::string d = (dev / "").string();
    // Expected order: ttyS, then ttyUSB by port number so 2 comes before 10, then ttyACM, then
    // by-id links sorted by name; the plain file, the non-numbered name, tty0 and both dangling
    // links are absent.
    EXPECT_EQ(paths, (std::vector<std::string>{d + "ttyS0", d + "ttyUSB2", d + "ttyUSB10", d + "ttyACM0",
                                               d + "serial/by-id/usb-Encoder_CDC_0001-if00",
                                               d + "serial/by-id/usb-FTDI_FT232R_A1B2C3-if00-port0"}));
    // Only by-id entries carry a target, the fully resolved device path; direct entries leave it
    // empty.
    EXPECT_EQ(targets, (std::vector<std::string>{"", "", "", "", acm0.Path(), usb2.Path()}));
}

TEST(SerialPortListTest, AFolderWithoutDevicesListsNothing) {
    TTempDataFolder root;
    // An empty root and a missing one both give an empty list rather than an error.
    EXPECT_TRUE(ExistingSerialPorts(root.Path()).empty());
    EXPECT_TRUE(ExistingSerialPorts(root.File("missing")).empty());
}

} // namespace
