// KorvanePolice: the interface server in the police kind. The guest it answers
// with is the file Guest.ini in the data folder.

#include "police/IniPoliceUnit.h"
#include "shell/StartupUnit.h"

int main(int argc, char** argv) {
    TStartupOptions options;
    options.OpenRecordStore = false;
    return KorvaneMain(argc, argv, options, [] {
        TIniPolice device(DefaultGuestFileName());
        RunPoliceInterface(&device);
    });
}
