// SPDX-License-Identifier: Apache-2.0
// The server's encoders: the table read once from [FiasOption] and [FiasEncoders],
// and the one state of each encoder that every card operation on it feeds.

#include "base/DateTimeUnit.h"
#include "records/CardOperationUnit.h"
#include "records/PortEncoderUnit.h"

#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// A device whose next operations succeed, fail with a reason, or raise an error.
class TScriptedDevice : public TBaseDoorlock {
public:
    // Blocks on the gate when one is set, so the test can hold a write in progress while it
    // watches the encoder's state. It then hands back a fixed card number and the scripted
    // outcome.
    bool WriteCard(const std::string&, const std::string&, const std::string&, const std::string&,
                   const std::string&, TDateTime, TDateTime, TDateTime, TDateTime, bool,
                   std::int64_t& CardNo) override {
        if (Gate) {
            Gate->get_future().wait();
        }
        CardNo = 105261217;
        return Outcome();
    }
    // Reads go through the same Outcome as writes, so one script makes a read succeed, fail or
    // raise just as it would a write.
    bool ReadCardContents(TDoorCardContents& Contents) override {
        Contents.CardNo = 15261217;
        return Outcome();
    }
    // The registry and the card operations can only learn the failure's kind and detail through
    // this, after a call has returned false.
    TFailureReason LastFailure() const override { return Failure; }

    TFailureReason Failure; // None: the operation succeeds
    // Checked before Failure, so a raising device throws whatever Failure holds.
    bool Raise = false;
    // Shared so the device and the test each hold the promise. The test sets it only for the one
    // write it wants held, and set_value releases that write.
    std::shared_ptr<std::promise<void>> Gate; // a write waits until it is set

private:
    // Turns the script into a result: a throw when Raise is set, otherwise true exactly when
    // Failure holds no failure.
    bool Outcome() const {
        if (Raise) {
            throw std::runtime_error("driver error");
        }
        return !Failure;
    }
};

// BusySeconds 7 and check-out 11:00 are the values the first test reads back as 7 seconds and
// 11/24 of a day.
TFiasOptionValues Settings(std::vector<std::pair<std::string, std::string>> encoders) {
    TFiasOptionValues settings;
    settings.BusySeconds = 7;
    settings.CheckOutTime = "11:00";
    settings.Encoders = std::move(encoders);
    return settings;
}

// A stay for room 00/01/05 with delays off. Only the check-out varies between calls, and it
// decides whether the stay is already over.
TIssueCardRequest Stay(TDateTime checkOut) {
    TIssueCardRequest request;
    request.BuildingCode = "00";
    request.FloorCode = "01";
    request.RoomCode = "05";
    request.CheckInTime = EncodeDateTime(2026, 12, 17, 14, 0, 0);
    request.CheckOutTime = checkOut;
    request.ApplyDelays = false;
    return request;
}

class EncoderRegistryTest : public ::testing::Test {
protected:
    // The clock is fixed at 10:00 on 2026-12-17, so a check-out on the 16th is in the past and one
    // on the 18th is in the future.
    void SetUp() override {
        SetClockForTesting([] { return EncodeDateTime(2026, 12, 17, 10, 0, 0); });
    }
    // An empty function puts the real clock back, so no later test inherits the fixed time.
    void TearDown() override { SetClockForTesting({}); }

    // Passes the door lock port as " COM1 " with spaces; the registry matches it against the
    // trimmed "COM1". The factory records each port it opens, so FMade's size counts the distinct
    // further ports.
    TEncoderRegistry Registry(const TFiasOptionValues& settings) {
        return {&FDoorlock,
                [this](const std::string& port) {
                    auto device = std::make_unique<TScriptedDevice>();
                    FMade.emplace_back(port, device.get());
                    return device;
                },
                &settings, " COM1 "};
    }

    TScriptedDevice FDoorlock;
    // Every device the factory made, with the port it was made for, in order of creation.
    std::vector<std::pair<std::string, TScriptedDevice*>> FMade;
    TCardOperations FOperations{nullptr, nullptr};
};

TEST_F(EncoderRegistryTest, ReadsTheEncodersOnceForEveryDoor) {
    const TFiasOptionValues settings =
        Settings({{"1", "COM1"}, {" 2 ", "/dev/ttyUSB7"}, {"3", "/dev/ttyUSB7 "}});
    TEncoderRegistry encoders = Registry(settings);
    const std::shared_ptr<const TEncoderTable> table = encoders.Table();
    EXPECT_TRUE(table->Lines);
    EXPECT_EQ(table->BusySeconds, std::chrono::seconds(7));
    EXPECT_DOUBLE_EQ(table->CheckOutTime, 11.0 / 24);
    EXPECT_TRUE(table->Problems.empty()); // a line without a port is LoadFiasOption's error
    ASSERT_EQ(table->Encoders.size(), 3U);
    // The door lock port is the kind's own encoder; one further port is one device, lock and state.
    EXPECT_EQ(table->Encoders[0].Target.Device, &FDoorlock);
    // The line "1" on COM1 matches the trimmed door lock port, so it shares the door lock kind's
    // device and state instead of getting a new one.
    EXPECT_EQ(table->Encoders[0].Target.State, encoders.Doorlock().State);
    EXPECT_EQ(table->Encoders[1].Target.Lock, table->Encoders[2].Target.Lock);
    EXPECT_EQ(table->Encoders[1].Target.State, table->Encoders[2].Target.State);
    ASSERT_EQ(FMade.size(), 1U);
    EXPECT_EQ(FMade[0].first, "/dev/ttyUSB7");
    // Find trims the id it is given as well: " 2" finds the line written " 2 ".
    ASSERT_TRUE(encoders.Find(" 2"));
    EXPECT_EQ(encoders.Find(" 2")->Port, "/dev/ttyUSB7");
    EXPECT_FALSE(encoders.Find("5"));

    // Without lines: one encoder, "1", on the door lock port; unusable times are told and defaulted.
    TFiasOptionValues bare = Settings({});
    // -1 seconds and "noon" cannot be used; each one leaves a problem line, and 20 s and 12:00 are
    // taken instead.
    bare.BusySeconds = -1;
    bare.CheckOutTime = "noon";
    TEncoderRegistry own = Registry(bare);
    const std::shared_ptr<const TEncoderTable> ownTable = own.Table();
    EXPECT_FALSE(ownTable->Lines);
    ASSERT_EQ(ownTable->Encoders.size(), 1U);
    EXPECT_EQ(ownTable->Encoders[0].Id, "1");
    EXPECT_EQ(ownTable->Encoders[0].Port, "COM1");
    EXPECT_EQ(ownTable->BusySeconds, std::chrono::seconds(20));
    EXPECT_EQ(ownTable->Problems,
              (std::vector<std::string>{"[FiasOption] BusySeconds=-1: below 0; 20 taken",
                                        "[FiasOption] CheckOutTime=noon: not hh:mm; 12:00 taken"}));
}

// The cases run in order on one encoder, and each sees the state the one before left. For example,
// the over stay keeps the refused write's Failing condition and message, because it never reaches
// the device.
TEST_F(EncoderRegistryTest, EveryCardOperationFeedsItsEncodersState) {
    const TFiasOptionValues settings = Settings({{"1", "COM1"}, {"2", "COM2"}});
    TEncoderRegistry encoders = Registry(settings);
    // A copy of the entry taken once. Its Target still points at the shared state, so Status shows
    // what later operations do.
    const TNamedEncoder second = *encoders.Find("2");
    ASSERT_EQ(FMade.size(), 1U);
    TScriptedDevice& device = *FMade[0].second;
    // A lambda, so each check reads the state as it is now rather than a snapshot.
    const auto status = [&] { return TEncoderRegistry::Status(second); };
    const TDateTime tomorrow = EncodeDateTime(2026, 12, 18, 12, 0, 0);
    const TDateTime yesterday = EncodeDateTime(2026, 12, 16, 12, 0, 0);

    struct TCase {
        const char* Name;
        TFailureKind Failure; // of the device, with Detail
        const char* Detail;
        bool Raise;
        bool Read;          // a read instead of a write
        TDateTime CheckOut; // of a write
        TEncoderCondition Condition;
        const char* LastFailure;
    };
    const TCase cases[] = {
        {"a written card", TFailureKind::None, "", false, false, tomorrow, TEncoderCondition::Idle, ""},
        {"a refused write", TFailureKind::Refused, "", false, false, tomorrow, TEncoderCondition::Failing,
         "编码器拒绝了写卡或读卡"},
        {"a stay that is over asks nothing of it", TFailureKind::None, "", false, false, yesterday,
         TEncoderCondition::Failing, "编码器拒绝了写卡或读卡"},
        {"a read", TFailureKind::None, "", false, true, 0, TEncoderCondition::Idle, ""},
        {"a write whose outcome is unknown", TFailureKind::WriteUnanswered, "COM2", false, false, tomorrow,
         TEncoderCondition::Failing, "编码器没有应答 (COM2)"},
        {"no card to write on", TFailureKind::NoCard, "", false, false, tomorrow, TEncoderCondition::Failing,
         "编码器上没有卡或卡无法读取"},
        {"no card to read is no fault of the encoder", TFailureKind::NoCard, "", false, true, 0,
         TEncoderCondition::Idle, ""},
        {"an error the driver raised", TFailureKind::None, "", true, false, tomorrow,
         TEncoderCondition::Failing, "driver error"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        device.Failure = {c.Failure, c.Detail};
        device.Raise = c.Raise;
        try {
            if (c.Read) {
                TDoorCardContents card;
                FOperations.ReadContents(card, second.Target);
            } else {
                FOperations.Issue(Stay(c.CheckOut), second.Target);
            }
        } catch (const std::runtime_error&) {
            EXPECT_TRUE(c.Raise);
        }
        EXPECT_EQ(status().Condition, c.Condition);
        EXPECT_EQ(status().LastFailure, c.LastFailure);
    }
    // The door lock kind's own encoder keeps a state of its own.
    EXPECT_EQ(TEncoderRegistry::Status(*encoders.Find("1")).Condition, TEncoderCondition::Idle);

    // Busy while a write runs or waits, whichever door it came from; a wait that runs out changes nothing.
    device.Raise = false;
    // Starting from Failing means the Idle at the end proves the released write's success cleared
    // it.
    device.Failure = {TFailureKind::Refused, {}};
    FOperations.Issue(Stay(tomorrow), second.Target);
    device.Failure = {};
    device.Gate = std::make_shared<std::promise<void>>();
    auto running =
        std::async(std::launch::async, [&] { return FOperations.Issue(Stay(tomorrow), second.Target); });
    // Polls for up to 1000 × 10 ms, about 10 s, for the background write to reach the gate and
    // mark the encoder Busy.
    for (int i = 0; i < 1000 && status().Condition != TEncoderCondition::Busy; ++i) {
        running.wait_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(status().Condition, TEncoderCondition::Busy);
    // With a zero wait, the second issue cannot take the encoder from the held write. It reports
    // Busy and leaves the state as it was.
    EXPECT_TRUE(FOperations.Issue(Stay(tomorrow), second.Target, std::chrono::milliseconds(0)).Busy);
    EXPECT_EQ(status().Condition, TEncoderCondition::Busy);
    // Releasing the gate lets the held write succeed; the encoder must then go from Busy back to
    // Idle.
    device.Gate->set_value();
    ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(running.get().Succeeded);
    EXPECT_EQ(status().Condition, TEncoderCondition::Idle);
}

// After the reload, COM2 is still named, now by "A", so it must keep its device and its failure.
// COM1 becomes the door lock port, so "B" uses FDoorlock. FMade staying at 1 shows no port was
// opened again.
TEST_F(EncoderRegistryTest, AReloadKeepsTheStateOfPortsStillNamed) {
    const TFiasOptionValues settings = Settings({{"1", "COM2"}});
    TEncoderRegistry encoders = Registry(settings);
    const TNamedEncoder before = *encoders.Find("1");
    FMade[0].second->Failure = {TFailureKind::PortMissing, "COM2"};
    FOperations.Issue(Stay(EncodeDateTime(2026, 12, 18, 12, 0, 0)), before.Target);

    encoders.Reload(Settings({{"A", "COM2"}, {"B", "COM1"}}), "COM1");
    EXPECT_FALSE(encoders.Find("1"));
    // Ids are matched without regard to case: "a" finds the line "A".
    const TNamedEncoder after = *encoders.Find("a");
    EXPECT_EQ(after.Target.State, before.Target.State);
    EXPECT_EQ(TEncoderRegistry::Status(after).LastFailure, "编码器端口不存在 (COM2)");
    EXPECT_EQ(encoders.Find("B")->Target.Device, &FDoorlock);
    EXPECT_EQ(FMade.size(), 1U);
}

} // namespace
