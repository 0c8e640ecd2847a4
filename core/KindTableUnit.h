// SPDX-License-Identifier: Apache-2.0
#pragma once
// The kinds of interface server and all that is particular to each: the one place
// a kind is named. The service core, its headless programs and the window's
// programs are built and started from an entry of this table. No Qt.

#include "settings/SysOptionUnit.h"

#include <cstdint>
#include <memory>

class TInfoView;
class TMessageHandler;
class TServiceCore;

// What a process serves: 1 door lock, 2 police, 3 member card.
enum : std::int32_t { DoorlockKind = 1, PoliceKind = 2, MemberKind = 3 };

struct TServiceKind {
    std::int32_t Kind;
    const char* WindowProgram;   // the program with the operator's window
    const char* HeadlessProgram; // the program without one
    const char* Description;     // what the program does, for --help (whole lines)
    const char* Title;           // the window's caption and the application's title
    std::int32_t TSysOptionValues::*PortNo;
    const char* StartLine;
    const char* OpenAccessRisk; // what any host can do while AllowedPeers is empty
    bool CardRecords;           // keeps card records in the store (the 发卡记录 dialog, cards today)
    bool EncoderPort;           // its device is the encoder on PortName, shown in the status bar
    bool AboutCaption;          // the About box's caption names the kind (else the dialog's own)
    // Gives the core its device (and encoders and side services); throws what ends the start.
    void (*MakeParts)(TServiceCore& core);
    // A handler of one request, on the connection's thread.
    std::unique_ptr<TMessageHandler> (*CreateHandler)(TServiceCore& core, TInfoView* view);
};

// The entry of a kind; throws std::out_of_range for an unknown one.
const TServiceKind& ServiceKind(std::int32_t kind);
