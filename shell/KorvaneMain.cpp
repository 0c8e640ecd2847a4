// Korvane: the interface server of the door lock kind, on the card encoder.

#include "encoder/KorvaneUnit.h"
#include "shell/ProgramOptionsUnit.h"
#include "shell/StartupUnit.h"

#include <memory>
#include <optional>
#include <string>

int main(int argc, char** argv) {
    const TProgramInfo program{"Korvane", "",
                               "The door lock interface server: answers a PMS's card requests over TCP\n"
                               "(DoorlockPortNo in Option.ini, default 8886) and writes the cards on the\n"
                               "encoder through libicreader.\n" +
                                   std::string(InterfaceServerHelp),
                               "", true};
    if (const std::optional<int> exitCode = ParseProgramOptions(program, argc, argv))
        return *exitCode;
    return KorvaneMain(argc, argv, TStartupOptions{}, [] {
        // Owned here, so the device is freed on every path, also when the window's run fails.
        const auto device = std::make_unique<TKorvane>();
        device->OpenPort();
        RunDoorlockInterface(device.get());
        device->ClosePort();
    });
}
