// SPDX-License-Identifier: Apache-2.0
#pragma once
// A simulated member card device: the card lying on it is the INI file
// MemberCard.ini in the data folder, section "MemberCard", keys CardNo,
// Password, ExpireDate, GuestName, Score and Channel. No file, no card: reads
// and writes fail. It has no serial port and no buzzer: OpenPort, ClosePort
// and Beep succeed without doing anything, and ShowOptions says so.

#include "devices/BaseMemberUnit.h"

#include <mutex>
#include <string>

class TIniMember : public TBaseMember {
public:
    explicit TIniMember(std::string fileName);

    // A message box naming the card file.
    void ShowOptions() override;
    bool OpenPort() override;
    bool ClosePort() override;
    void Beep() override;
    // Stores CardNo, Password (Text2), ExpireDate (Text3), GuestName (Text4) and Channel;
    // Score is the card's own and stays as it is. False without a card, for a text holding a line
    // break (it would add lines to the file) or when the file cannot be written.
    bool WriteCard(const char* CardNo, const char* Text2, const char* Text3, const char* Text4,
                   std::int32_t Channel) override;
    // The card's texts, whatever the flag and channel. The out texts stay valid until the
    // calling thread's next ReadCard, so concurrent readers never see each other's buffers.
    bool ReadCard(bool Flag, const char*& CardNo, const char*& Password, const char*& ExpireDate,
                  const char*& GuestName, const char*& Score, std::int32_t Channel) override;

    const std::string& FileName() const { return FFileName; }

private:
    bool CardPresent() const;

    std::string FFileName;
    std::mutex FLock; // one card operation at a time, as on a real device
};

// DataFolder() + "MemberCard.ini".
std::string DefaultMemberCardFileName();
