// SPDX-License-Identifier: Apache-2.0
#include "core/KindTableUnit.h"

#include "api/ApiInterfaceUnit.h"
#include "base/DataFolderUnit.h"
#include "core/ServiceCoreUnit.h"
#include "doorlock/DoorlockMessageHandlerUnit.h"
#include "encoder/KorvaneUnit.h"
#include "fias/FiasInterfaceUnit.h"
#include "member/IniMemberUnit.h"
#include "member/MemberMessageHandlerUnit.h"
#include "police/IniPoliceUnit.h"
#include "police/PoliceMessageHandlerUnit.h"
#include "records/CardRecordReaderUnit.h"
#include "settings/FiasOptionUnit.h"

#include <stdexcept>
#include <string>

namespace {

// The door lock kind: the encoder on PortName, each further FIAS or API encoder an
// encoder device on a port of its own, the FIAS key interface and the JSON API when
// their settings switch them on (the API's settings and port are checked here: one
// that cannot be used ends the start).
void MakeDoorlockParts(TServiceCore& core) {
    // A pointer to the core's door lock settings. The factory lambda captures it, so each further
    // encoder reads the same settings object as the first.
    const TOption* settings = &core.DoorlockSettings();
    auto device = std::make_unique<TKorvane>(settings);
    device->OpenPort();
    // The factory makes an encoder on a port name of its own, for each further FIAS or API
    // encoder.
    core.UseDoorlock(std::move(device), [settings](const std::string& portName) {
        return std::make_unique<TKorvane>(settings, portName);
    });
    // The FIAS and the API settings are both read from this same file.
    const std::string iniFileName = core.DoorlockSettings().FileName();
    std::unique_ptr<TFiasInterface> fias =
        CreateFiasInterface(iniFileName, core.CardOperations(), core.Encoders());
    TApiEnvironment environment;
    environment.DataFolder = core.DataFolder();
    environment.Fias = LoadFiasOption(iniFileName);
    environment.Operations = &core.CardOperations();
    environment.Encoders = &core.Encoders();
    // The lambda reads the system settings each time it is called, so values set by a later Reload
    // are used.
    environment.RecordSource = [&core] {
        return CardRecordSourceOf(core.SystemSettings().Values(), core.Store());
    };
    if (fias != nullptr) {
        // The raw pointer stays valid after fias is moved into the core's services, because moving
        // the unique_ptr does not move the object it owns.
        environment.FiasLinkUp = [link = fias.get()] { return link->LinkStarted(); };
    }
    // If this throws, neither service has been added yet, and the FIAS interface is destroyed with
    // this frame.
    std::unique_ptr<TApiInterface> api =
        CreateApiInterface(iniFileName, core.SystemSettings().Values(), std::move(environment));
    // A null pointer means that interface was not made. Only the services that were made join the
    // core, which starts them in Start.
    if (fias != nullptr) {
        core.AddService(std::move(fias));
    }
    if (api != nullptr) {
        core.AddService(std::move(api));
    }
}

void MakePoliceParts(TServiceCore& core) {
    core.UsePolice(std::make_unique<TIniPolice>(DefaultGuestFileName()));
}

// The port is opened here. TServiceCore's destructor closes it before the device is released.
void MakeMemberParts(TServiceCore& core) {
    auto device = std::make_unique<TIniMember>(DefaultMemberCardFileName());
    device->OpenPort();
    core.UseMember(std::move(device));
}

// Called once for each request's handler. Every handler shares the core's card operations and its
// door lock encoder.
std::unique_ptr<TMessageHandler> CreateDoorlockHandler(TServiceCore& core, TInfoView* view) {
    return std::make_unique<TDoorlockMessageHandler>(view, core.CardOperations(), core.Encoders().Doorlock());
}

std::unique_ptr<TMessageHandler> CreatePoliceHandler(TServiceCore& core, TInfoView* view) {
    return std::make_unique<TPoliceMessageHandler>(view, core.Police());
}

std::unique_ptr<TMessageHandler> CreateMemberHandler(TServiceCore& core, TInfoView* view) {
    return std::make_unique<TMemberMessageHandler>(view, core.Member());
}

// The entries' fields are in TServiceKind's order. The three flags are CardRecords, EncoderPort
// and AboutCaption: all three are true for the door lock, only AboutCaption is true for police,
// and none is true for the member card.
const TServiceKind KindTable[] = {
    {DoorlockKind, "Korvane", "korvaned",
     "The door lock interface server: answers a PMS's card requests over TCP\n"
     "(DoorlockPortNo in Option.ini, default 8886) and writes the cards on the\n"
     "encoder through libicreader. With [FiasOption] Enabled=1 it also serves the\n"
     "FIAS key interface, with [ApiOption] Enabled=1 the HTTPS JSON API.\n",
     "星桥Vumo门锁接口", &TSysOptionValues::DoorlockPortNo, "门锁接口监听服务器已经启动...",
     "issue room cards and erase cards", true, true, true, &MakeDoorlockParts, &CreateDoorlockHandler},
    {PoliceKind, "KorvanePolice", "korvane-policed",
     "The police interface server: answers a PMS over TCP (PolicePortNo in\n"
     "Option.ini, default 8885) with the guest in Guest.ini.\n",
     "星桥Vumo公安接口", &TSysOptionValues::PolicePortNo, "公安接口监听服务器已经启动...",
     "read the current guest's identity, ID number included", false, false, true, &MakePoliceParts,
     &CreatePoliceHandler},
    {MemberKind, "KorvaneMember", "korvane-memberd",
     "The member card interface server: writes and reads member cards for a\n"
     "PMS over TCP (MemberPortNo in Option.ini, default 8883); the card is\n"
     "kept in MemberCard.ini.\n",
     "星桥Vumo会员卡接口", &TSysOptionValues::MemberPortNo, "会员卡接口监听服务器已经启动...",
     "write and read member cards", false, false, false, &MakeMemberParts, &CreateMemberHandler},
};

} // namespace

// A linear search of the table. A kind not in it, such as 4, throws, so a program built with such
// a KORVANE_KIND ends at its start.
const TServiceKind& ServiceKind(std::int32_t kind) {
    for (const TServiceKind& entry : KindTable) {
        if (entry.Kind == kind) {
            return entry;
        }
    }
    throw std::out_of_range("Unknown interface kind " + std::to_string(kind));
}
