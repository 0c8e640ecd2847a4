// KorvaneMember: the interface server in the member card kind. The card lying
// on its device is the file MemberCard.ini in the data folder.

#include "member/IniMemberUnit.h"
#include "shell/StartupUnit.h"

int main(int argc, char** argv) {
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
