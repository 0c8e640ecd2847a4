// SPDX-License-Identifier: Apache-2.0
#include "police/IniPoliceUnit.h"

#include "base/DataFolderUnit.h"
#include "base/OperatorDialogUnit.h"
#include "log/LogFileUnit.h"
#include "settings/IniFileUnit.h"

#include <filesystem>
#include <system_error>

namespace {
constexpr const char* GuestSection = "Guest";
}

std::string DefaultGuestFileName() {
    return DataFolder() + "Guest.ini";
}

TIniPolice::TIniPolice(std::string fileName) : FFileName(std::move(fileName)) {}

void TIniPolice::ShowOptions() {
    ShowOperatorMessage("公安设备: 客人资料取自文件\n" + FFileName + "\n(节 [Guest], 每项资料一个键)");
}

// Reading uses the error_code overload, so a missing or inaccessible path counts as "no guest"
// instead of throwing.
std::shared_ptr<const GuestRecord> TIniPolice::GetGuest() {
    std::error_code error;
    if (!std::filesystem::is_regular_file(FFileName, error)) {
        const std::lock_guard lock(FLock);
        // Without a file, the cached guest is cleared as well, so FGuest never outlives the file
        // it came from.
        FGuest.reset();
        return nullptr;
    }
    const TIniFile ini(FFileName);
    // Without these the guest text cannot be built and the request goes unanswered: say why.
    if (!ini.SectionExists(GuestSection)) {
        // This only logs: a record is still built below from whatever keys the file holds.
        WriteLog(FFileName + ": no readable [Guest] section");
    } else if (!ini.ValueExists(GuestSection, "GenderID")) {
        WriteLog(FFileName + ": [Guest] has no GenderID");
    }
    auto guest = std::make_shared<GuestRecord>();
    const auto read = [&](const char* key) { return ReadDeviceString(ini, GuestSection, key); };
    guest->RoomNo = read("RoomNo");
    guest->EnterTime = read("EnterTime");
    guest->LeaveTime = read("LeaveTime");
    guest->IdCardNo = read("IdCardNo");
    guest->Name = read("Name");
    guest->Nationality = read("Nationality");
    guest->GenderID = read("GenderID");
    guest->Nation = read("Nation");
    guest->CountryCode = read("CountryCode");
    guest->ProvinceCode = read("ProvinceCode");
    guest->Address = read("Address");
    guest->Birthday = read("Birthday");

    // The record is built without the lock, and only the swap is guarded. A caller that already
    // holds the previous shared_ptr keeps its own record unchanged.
    const std::lock_guard lock(FLock);
    FGuest = std::move(guest);
    return FGuest;
}
