// KorvaneMember: the interface server in the member card kind. The card lying
// on its device is the file MemberCard.ini in the data folder.

#include "base/ProgramOptionsUnit.h"
#include "member/IniMemberUnit.h"
#include "shell/StartupUnit.h"

#include <optional>
#include <string>

int main(int argc, char** argv) {
    const TProgramInfo program{"KorvaneMember", "",
                               "The member card interface server: writes and reads member cards for a\n"
                               "PMS over TCP (MemberPortNo in Option.ini, default 8883); the card is\n"
                               "kept in MemberCard.ini.\n" +
                                   std::string(InterfaceServerHelp),
                               "", true};
    if (const std::optional<int> exitCode = ParseProgramOptions(program, argc, argv)) {
        return *exitCode;
    }
    TStartupOptions options;
    options.OpenRecordStore = false;
    return KorvaneMain(argc, argv, options, [] {
        // Opened before the window and closed after it, as the door lock kind does;
        // the device is freed on every path when the block ends.
        TIniMember device(DefaultMemberCardFileName());
        device.OpenPort();
        RunMemberInterface(&device);
        device.ClosePort();
    });
}
