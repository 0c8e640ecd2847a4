// SPDX-License-Identifier: Apache-2.0
#pragma once
// A police device whose guest is the INI file Guest.ini in the data folder,
// section "Guest", one key per text of the record. Whoever registers a guest
// (a reader program, a script, a person) writes that file; no file, no guest.

#include "devices/BasePoliceUnit.h"

#include <memory>
#include <mutex>
#include <string>

class TIniPolice : public TBasePolice {
public:
    // The file is read afresh at every GetGuest.
    explicit TIniPolice(std::string fileName);

    // A message box naming the file the guest comes from.
    void ShowOptions() override;
    std::shared_ptr<const GuestRecord> GetGuest() override;

    const std::string& FileName() const { return FFileName; }

private:
    std::string FFileName;
    std::mutex FLock;
    // The latest record handed out; callers share it, so a newer read never
    // frees a record another thread is still turning into text.
    std::shared_ptr<const GuestRecord> FGuest;
};

// DataFolder() + "Guest.ini".
std::string DefaultGuestFileName();
