#pragma once
#include <cstdint>

// What the process serves: 1 door lock, 2 police, 3 member card. Written once by
// the start routine before the listener starts, read-only afterwards.
enum : std::int32_t { DoorlockKind = 1, PoliceKind = 2, MemberKind = 3 };
extern std::int32_t InterfaceKind;
