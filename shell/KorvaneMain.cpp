// Korvane: the interface server of the door lock kind, on the card encoder.

#include "encoder/KorvaneUnit.h"
#include "shell/StartupUnit.h"

#include <memory>

int main(int argc, char** argv) {
    return KorvaneMain(argc, argv, TStartupOptions{}, [] {
        // Owned here, so the device is freed on every path, also when the window's run fails.
        const auto device = std::make_unique<TKorvane>();
        device->OpenPort();
        RunDoorlockInterface(device.get());
        device->ClosePort();
    });
}
