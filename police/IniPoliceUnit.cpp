#include "police/IniPoliceUnit.h"

#include "settings/IniFileUnit.h"
#include "shell/DataFolderUnit.h"
#include "shell/MessageDlgUnit.h"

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
    const QString text = QStringLiteral("公安设备: 客人资料取自文件\n%1\n(节 [Guest], 每项资料一个键)")
                             .arg(QString::fromStdString(FFileName));
    ShowMessageDlg(nullptr, text, TMsgIcon::Information);
}

std::shared_ptr<const GuestRecord> TIniPolice::GetGuest() {
    std::error_code error;
    if (!std::filesystem::is_regular_file(FFileName, error)) {
        const std::lock_guard lock(FLock);
        FGuest.reset();
        return nullptr;
    }
    const TIniFile ini(FFileName);
    auto guest = std::make_shared<GuestRecord>();
    guest->RoomNo = ini.ReadString(GuestSection, "RoomNo", "");
    guest->EnterTime = ini.ReadString(GuestSection, "EnterTime", "");
    guest->LeaveTime = ini.ReadString(GuestSection, "LeaveTime", "");
    guest->IdCardNo = ini.ReadString(GuestSection, "IdCardNo", "");
    guest->Name = ini.ReadString(GuestSection, "Name", "");
    guest->Nationality = ini.ReadString(GuestSection, "Nationality", "");
    guest->GenderID = ini.ReadString(GuestSection, "GenderID", "");
    guest->Nation = ini.ReadString(GuestSection, "Nation", "");
    guest->CountryCode = ini.ReadString(GuestSection, "CountryCode", "");
    guest->ProvinceCode = ini.ReadString(GuestSection, "ProvinceCode", "");
    guest->Address = ini.ReadString(GuestSection, "Address", "");
    guest->Birthday = ini.ReadString(GuestSection, "Birthday", "");

    const std::lock_guard lock(FLock);
    FGuest = std::move(guest);
    return FGuest;
}
