// KorvanePolice: the interface server in the police kind. The guest it answers
// with is the file Guest.ini in the data folder.

#include "base/ProgramOptionsUnit.h"
#include "police/IniPoliceUnit.h"
#include "shell/StartupUnit.h"

#include <optional>
#include <string>

int main(int argc, char** argv) {
    const TProgramInfo program{"KorvanePolice", "",
                               "The police interface server: answers a PMS over TCP (PolicePortNo in\n"
                               "Option.ini, default 8885) with the guest in Guest.ini.\n" +
                                   std::string(InterfaceServerHelp),
                               "", true};
    if (const std::optional<int> exitCode = ParseProgramOptions(program, argc, argv)) {
        return *exitCode;
    }
    TStartupOptions options;
    options.OpenRecordStore = false;
    return KorvaneMain(argc, argv, options, [] {
        TIniPolice device(DefaultGuestFileName());
        RunPoliceInterface(&device);
    });
}
