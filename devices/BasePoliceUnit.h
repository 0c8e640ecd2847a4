// SPDX-License-Identifier: Apache-2.0
#pragma once
// The police device: the guest record it holds now, if any.

#include <memory>
#include <string>

// Twelve texts in record order; the third and eighth are not read by Korvane.
struct GuestRecord {
    std::string RoomNo;
    std::string EnterTime;
    std::string LeaveTime;
    std::string IdCardNo;
    std::string Name;
    std::string Nationality;
    std::string GenderID;
    std::string Nation;
    std::string CountryCode;
    std::string ProvinceCode;
    std::string Address;
    std::string Birthday;
};

class TBasePolice {
public:
    TBasePolice() = default;
    TBasePolice(const TBasePolice&) = delete;
    TBasePolice& operator=(const TBasePolice&) = delete;
    virtual ~TBasePolice() = default;

    virtual void ShowOptions() {}
    // The record stays owned by the device; the shared pointer keeps it valid
    // while a caller builds its text, even if another thread asks meanwhile.
    virtual std::shared_ptr<const GuestRecord> GetGuest() { return nullptr; }
};
