// SPDX-License-Identifier: Apache-2.0
#pragma once
// TKorvane: the door lock device on the card encoder, through the icreader
// driver. No state of its own: the door lock settings are read afresh at each
// operation, the callers hold the card operation lock. A device made for a
// further encoder names its own port; the door lock kind's own device uses the
// setting PortName.

#include "devices/BaseDoorlockUnit.h"
#include "encoder/CardLayoutUnit.h"
#include "settings/OptionUnit.h"

class TKorvane : public TBaseDoorlock {
public:
    // settings: the door lock settings, read at every operation (none: the defaults);
    // not owned. portName: a further encoder's port; empty: the setting PortName.
    explicit TKorvane(const TOption* settings, std::string portName = {})
        : FSettings(settings), FPortName(std::move(portName)) {}

    void ShowOptions() override;
    bool OpenPort() override { return true; }
    void Beep() override;
    bool ClosePort() override { return true; }
    bool WriteCard(const std::string& RegisterId, const std::string& BuildingCode,
                   const std::string& FloorCode, const std::string& RoomCode, const std::string& GuestName,
                   TDateTime CheckInTime, TDateTime CheckInTime2, TDateTime CheckOutTime,
                   TDateTime CheckOutTime2, bool IsCopy, std::int64_t& CardNo) override;
    bool ReadCard(std::int64_t& CardNo) override;
    bool ReadCardContents(TDoorCardContents& Contents) override;
    bool EraseCard() override { return true; }
    bool WriteBlankCard() override;
    std::int64_t CardNoOf(const std::string& BuildingCode, const std::string& FloorCode,
                          const std::string& RoomCode, TDateTime CheckInTime) const override;
    TFailureReason LastFailure() const override { return FLastFailure; }

private:
    std::string PortName() const;
    // Read at every operation, so a change in the settings dialog applies to the next card.
    TOptionValues Settings() const;
    bool BeepAnswered(); // the beep, and whether the encoder answered it
    // Beeps and reads the card text; logs "读卡失败" and gives false when there is none.
    bool ReadCardText(std::string& cardText);

    const TOption* FSettings;
    std::string FPortName;       // empty: the setting PortName
    TFailureReason FLastFailure; // written and read under the encoder's card operation lock
};

// Days of stay written on a card: whole days between check-in and check-out, plus one.
int DaysOfStay(TDateTime checkIn, TDateTime checkOut);
