// SPDX-License-Identifier: Apache-2.0
#pragma once
// The serial ports that exist on this machine, offered by the door lock settings
// dialog beside the COMn names the settings file keeps: the 16550 ports that have
// a UART behind them (/dev/ttyS*), USB serial adapters (/dev/ttyUSB*,
// /dev/ttyACM*) and their stable names (/dev/serial/by-id/*). Read from the
// device folders, so a test can lay out a folder of its own as the root.

#include <string>
#include <vector>

struct TSerialPort {
    std::string Path;   // what the settings keep and the driver opens
    std::string Target; // a stable name: the device it names; empty otherwise
};

// In order: ttyS, ttyUSB, ttyACM (each by number), then the stable names by name.
// root: the folder holding dev/ and sys/; empty: the machine's own ("/").
std::vector<TSerialPort> ExistingSerialPorts(const std::string& root = {});

// The root the settings dialog lists under (empty: the machine's own).
const std::string& SerialDeviceRoot();
void SetSerialDeviceRootForTesting(std::string root);
