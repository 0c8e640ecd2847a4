#include "devices/BaseMemberUnit.h"
#include "devices/BasePoliceUnit.h"
#include "devices/InterfaceKindUnit.h"

std::int32_t InterfaceKind = 0;
TBasePolice* PoliceDevice = nullptr;
TBaseMember* MemberDevice = nullptr;

bool TBaseMember::WriteCard(const char*, const char*, const char*, const char*, std::int32_t) {
    return false;
}

bool TBaseMember::ReadCard(bool, const char*&, const char*&, const char*&, const char*&, const char*&,
                           std::int32_t) {
    return false;
}
