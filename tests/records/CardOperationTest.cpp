// SPDX-License-Identifier: Apache-2.0
// The card operations every request protocol and the test dialog share, with a
// fake door lock device and a real Client.mdb.

#include "devices/BaseDoorlockUnit.h"
#include "log/LogFileUnit.h"
#include "records/CardOperationLockUnit.h"
#include "records/CardOperationUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "settings/SysOptionUnit.h"
#include "tests/support/TestSupport.h"

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace testsupport;

using TRows = std::vector<std::vector<std::string>>;

// Whether another thread finds a card operation lock taken right now.
bool CardOperationLockTaken(TCardOperationMutex& lock) {
    // try_lock runs on another thread through std::async, so a lock held by the calling thread
    // reads as taken. When the try succeeds, the lock is released at once, leaving it as it was.
    return std::async(std::launch::async,
                      [&lock] {
                          if (!lock.try_lock()) {
                              return true;
                          }
                          lock.unlock();
                          return false;
                      })
        .get();
}

// Records each call, whether the lock was held during it, and answers as told.
class TFakeDoorlock : public TBaseDoorlock {
public:
    // Records every argument joined by '|', with times to the second, so tests can check the
    // shifted times and new-or-copy in one string.
    bool WriteCard(const std::string& RegisterId, const std::string& BuildingCode,
                   const std::string& FloorCode, const std::string& RoomCode, const std::string& GuestName,
                   TDateTime CheckInTime, TDateTime CheckInTime2, TDateTime CheckOutTime,
                   TDateTime CheckOutTime2, bool IsCopy, std::int64_t& CardNo) override {
        Calls.push_back(RegisterId + "|" + BuildingCode + "|" + FloorCode + "|" + RoomCode + "|" + GuestName +
                        "|" + FormatDateTime("yyyy-mm-dd hh:nn:ss", CheckInTime) + "|" +
                        FormatDateTime("yyyy-mm-dd hh:nn:ss", CheckInTime2) + "|" +
                        FormatDateTime("yyyy-mm-dd hh:nn:ss", CheckOutTime) + "|" +
                        FormatDateTime("yyyy-mm-dd hh:nn:ss", CheckOutTime2) + "|" +
                        (IsCopy ? "copy" : "new"));
        return Outcome(CardNo);
    }
    bool ReadCard(std::int64_t& CardNo) override {
        Calls.emplace_back("read");
        return Outcome(CardNo);
    }
    bool ReadCardContents(TDoorCardContents& Contents) override {
        Calls.emplace_back("read contents");
        std::int64_t cardNo = 0;
        const bool read = Outcome(cardNo);
        // The fixed contents take the card number from Outcome. The later ReadContents test reads
        // Floor 1 and CheckOutDay 16 from these values.
        Contents = {cardNo, 0, 1, 1, 8, 7, 15, 8, 7, 16};
        return read;
    }
    bool EraseCard() override {
        Calls.emplace_back("erase");
        std::int64_t unused = 0;
        return Outcome(unused);
    }

    std::vector<std::string> Calls;
    // One entry per device call, in the same order as Calls.
    std::vector<bool> LockHeld;
    bool Succeed = true;
    bool Raise = false;
    int FailAtCall = 0; // from this call on (counted from 1) the device fails; 0: as Succeed says
    TCardOperationMutex* Lock = &OperationLock(); // the lock its callers should hold

private:
    bool Outcome(std::int64_t& cardNo) {
        // The lock is tested at the moment of the device call, so an entry reads true only when
        // the caller held it during the call.
        LockHeld.push_back(CardOperationLockTaken(*Lock));
        if (Raise) {
            throw std::runtime_error("device failure");
        }
        // Calls already includes the current call. With FailAtCall 2, the first call (size 1)
        // succeeds and the second (size 2) and later calls fail.
        const bool succeed = Succeed && (FailAtCall == 0 || static_cast<int>(Calls.size()) < FailAtCall);
        // A failing device that still scribbles on the number must not leak it.
        cardNo = succeed ? 101080715 : 999;
        return succeed;
    }
};

// A device whose first write waits inside the device until the test opens the gate.
class TGatedDoorlock : public TFakeDoorlock {
public:
    bool WriteCard(const std::string& RegisterId, const std::string& BuildingCode,
                   const std::string& FloorCode, const std::string& RoomCode, const std::string& GuestName,
                   TDateTime CheckInTime, TDateTime CheckInTime2, TDateTime CheckOutTime,
                   TDateTime CheckOutTime2, bool IsCopy, std::int64_t& CardNo) override {
        // Signalled before blocking, so the test knows the write is inside the device while its
        // caller holds the lock. The promise can be set once, so the device takes one gated write.
        Entered.set_value();
        Gate.wait();
        return TFakeDoorlock::WriteCard(RegisterId, BuildingCode, FloorCode, RoomCode, GuestName, CheckInTime,
                                        CheckInTime2, CheckOutTime, CheckOutTime2, IsCopy, CardNo);
    }
    std::promise<void> Entered;
    std::shared_future<void> Gate;
};

class CardOperationTest : public ::testing::Test {
protected:
    // The clock is fixed at 2008-07-15 09:05:07 so stored times can be spelled out. Client.mdb is
    // created before the record manager starts on the folder, and the operations use both settings
    // and store.
    void SetUp() override {
        SetClockForTesting([] { return EncodeDateTime(2008, 7, 15, 9, 5, 7); });
        LogFile = &FLog;
        FSettings.Load();
        CreateClientDb(FFolder.File("Client.mdb"));
        FStore = StartDoorlockRecordManager(FFolder.Path());
        FOperations = std::make_unique<TCardOperations>(&FSettings, FStore.get());
    }
    // Torn down in reverse: the operations go before the store they point to, and the clock is
    // reset for later tests.
    void TearDown() override {
        FOperations.reset();
        FStore.reset();
        LogFile = nullptr;
        SetClockForTesting({});
    }

    // Turns on saving door lock records and sets the native-table choice and the two delays in
    // minutes, keeping the other values.
    void UseSettings(bool useNativeDb, int delayMinutes, int delayMinutes2) {
        TSysOptionValues values = FSettings.Values();
        values.UseNativeDoorlockDb = useNativeDb;
        values.SaveDoorlockRecord = true;
        values.DelayMinutes = delayMinutes;
        values.DelayMinutes2 = delayMinutes2;
        FSettings.SetValues(values);
    }

    // Building 00, floor 01 and room 02 are stored as RoomNo "000102".
    static TIssueCardRequest Request(bool applyDelays) {
        TIssueCardRequest request;
        request.RegisterId = "R100";
        request.BuildingCode = "00";
        request.FloorCode = "01";
        request.RoomCode = "02";
        request.GuestName = "张三";
        request.CheckInTime = EncodeDateTime(2008, 7, 15, 14, 0, 0);
        request.CheckOutTime = EncodeDateTime(2008, 7, 16, 12, 0, 0);
        request.IsCopy = false;
        request.ApplyDelays = applyDelays;
        return request;
    }

    // RegisterId, CardNo, RoomNo, LastCheckInTime, CheckInTime, CheckOutTime, GuestName.
    TRows Records() const {
        return QueryDb(FFolder.File("Client.mdb"),
                       "select RegisterId, CardNo, RoomNo, LastCheckInTime, CheckInTime, CheckOutTime, "
                       "GuestName from T_IssueCardRecord order by Id");
    }

    // FLog and FSettings take their paths from FFolder, and FEncoder takes FDevice, so both must
    // be declared after those members.
    TTempDataFolder FFolder;
    TLogFile FLog{FFolder.File("test.LOG")};
    TSysOption FSettings{FFolder.File("Option.ini")};
    TFakeDoorlock FDevice;
    TCardEncoder FEncoder = EncoderOf(&FDevice); // the door lock kind's encoder
    std::unique_ptr<TDoorlockRecordManager> FStore;
    std::unique_ptr<TCardOperations> FOperations;
};

TEST_F(CardOperationTest, IssueWritesUnderTheLockWithOrWithoutTheDelays) {
    struct TCase {
        const char* Name;
        bool ApplyDelays;
        const char* CheckIn;
        const char* CheckOut;
    };
    // With delays 30 and 60, check-in 14:00 minus 30 minutes is 13:30 and check-out 12:00 plus 60
    // minutes is 13:00. Each time goes to the device twice, as the first and second time.
    const TCase cases[] = {
        {"a PMS request's times move", true, "2008-07-15 13:30:00", "2008-07-16 13:00:00"},
        {"typed times are written as typed", false, "2008-07-15 14:00:00", "2008-07-16 12:00:00"},
    };
    UseSettings(false, 30, 60);
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        FDevice.Calls.clear();
        FDevice.LockHeld.clear();
        const TCardOperationResult result = FOperations->Issue(Request(c.ApplyDelays), FEncoder);
        EXPECT_TRUE(result.Succeeded);
        EXPECT_EQ(result.CardNo, 101080715);
        const std::string in = c.CheckIn, out = c.CheckOut;
        EXPECT_EQ(FDevice.Calls, std::vector<std::string>{"R100|00|01|02|张三|" + in + "|" + in + "|" + out +
                                                          "|" + out + "|new"});
        // One device call, made with the lock held, and the lock is released again by the time
        // Issue returns.
        EXPECT_EQ(FDevice.LockHeld, std::vector<bool>{true});
        EXPECT_FALSE(CardOperationLockTaken(FDevice.OperationLock()));
        ASSERT_FALSE(Records().empty());
        // The stored row carries the device's card number and the same times that were written to
        // the card.
        EXPECT_EQ(Records().back(),
                  (std::vector<std::string>{"R100", "101080715", "000102", in, in, out, "张三"}));
    }
}

TEST_F(CardOperationTest, WithTheRoomTableTheCardCarriesNowLessTheDelayAndTheRecordTheShiftedRequest) {
    // With the native table and a 45-minute delay, LastCheckInTime is the clock minus 45 minutes:
    // 09:05:07 gives 08:20:07. CheckInTime is 14:00 minus 45 minutes, 13:15. Check-out stays 12:00
    // because DelayMinutes2 is 0.
    UseSettings(true, 45, 0);
    const TCardOperationResult result = FOperations->Issue(Request(true), FEncoder);
    ASSERT_TRUE(result.Succeeded);
    // T is now minus DelayMinutes; the stored fallback is the request's time minus the same.
    EXPECT_EQ(Records(), (TRows{{"R100", "101080715", "000102", "2008-07-15 08:20:07", "2008-07-15 13:15:00",
                                 "2008-07-16 12:00:00", "张三"}}));
}

TEST_F(CardOperationTest, WithoutADeviceTheWriteFailsAndTheRecordIsStillStored) {
    UseSettings(false, 0, 0);
    // An encoder with no device fails every operation. Issue still stores its record, with card 0
    // and the unshifted times.
    FEncoder = EncoderOf(nullptr);
    const TCardOperationResult result = FOperations->Issue(Request(true), FEncoder);
    EXPECT_FALSE(result.Succeeded);
    EXPECT_EQ(result.CardNo, 0);
    EXPECT_EQ(Records(), (TRows{{"R100", "0", "000102", "2008-07-15 14:00:00", "2008-07-15 14:00:00",
                                 "2008-07-16 12:00:00", "张三"}}));
    EXPECT_FALSE(FOperations->Read(FEncoder).Succeeded);
    EXPECT_FALSE(FOperations->Erase(FEncoder).Succeeded);
}

TEST_F(CardOperationTest, AFailedWriteGivesCardZeroAndADeviceErrorLeavesWithTheLockReleased) {
    UseSettings(false, 0, 0);
    // A failed write returns card 0, not the 999 the fake wrote, and its record is still stored.
    FDevice.Succeed = false;
    const TCardOperationResult failed = FOperations->Issue(Request(true), FEncoder);
    EXPECT_FALSE(failed.Succeeded);
    EXPECT_EQ(failed.CardNo, 0);
    EXPECT_EQ(Records().size(), 1u);

    // A throwing device passes its exception out of all three operations, leaves the lock free,
    // and stops Issue before any record is stored.
    FDevice.Raise = true;
    EXPECT_THROW(FOperations->Issue(Request(true), FEncoder), std::runtime_error);
    EXPECT_THROW(FOperations->Read(FEncoder), std::runtime_error);
    EXPECT_THROW(FOperations->Erase(FEncoder), std::runtime_error);
    EXPECT_FALSE(CardOperationLockTaken(FDevice.OperationLock()));
    EXPECT_EQ(Records().size(), 1u) << "the store steps after a raising write do not run";
}

// A device call that outlives CardOperationTimeout: the caller gets its failure (the
// write's outcome unknown) while the call keeps the encoder; once it returns, its card
// has its record and the encoder is free. A client gone by its turn gets nothing done.
TEST_F(CardOperationTest, AnOperationPastItsLimitKeepsTheEncoderAndAGoneClientGetsNothing) {
    UseSettings(false, 0, 0);
    TSysOptionValues values = FSettings.Values();
    // A limit of 1 second, which the gated write outlives until the test opens the gate.
    values.CardOperationTimeout = 1;
    FSettings.SetValues(values);
    TGatedDoorlock gated;
    // LockHeld must test the lock that this device's encoder uses.
    gated.Lock = &gated.OperationLock();
    std::promise<void> open;
    gated.Gate = open.get_future().share();

    // Issue gives up after the limit while the write is still blocked inside the device, and
    // reports a time-limit failure.
    const TCardOperationResult late = FOperations->Issue(Request(true), EncoderOf(&gated));
    EXPECT_TRUE(late.TimedOut);
    EXPECT_FALSE(late.Succeeded);
    EXPECT_EQ(late.Reason.Kind, TFailureKind::TimeLimit);
    EXPECT_EQ(late.Reason.Detail, "1 s, 写卡结果未知");
    EXPECT_TRUE(CardOperationLockTaken(gated.OperationLock())) << "the device call still has its encoder";
    open.set_value();
    // Waits for the late call to finish. Only then is the lock free and the late card's record
    // stored.
    FOperations->WaitForOverruns();
    EXPECT_FALSE(CardOperationLockTaken(gated.OperationLock()));
    EXPECT_EQ(gated.Calls.size(), 1u);
    EXPECT_EQ(Records().size(), 1u) << "the card written late has its record";

    // A client that reads as gone before its turn makes all three operations return at once: no
    // device call, no record, and the lock untouched.
    const TClientGone gone = [] { return true; };
    const TCardOperationResult issue = FOperations->Issue(Request(true), FEncoder, std::nullopt, gone);
    const TCardOperationResult read = FOperations->Read(FEncoder, std::nullopt, gone);
    const TCardOperationResult erase = FOperations->Erase(FEncoder, std::nullopt, gone);
    for (const TCardOperationResult& result : {issue, read, erase}) {
        EXPECT_TRUE(result.ClientGone);
        EXPECT_FALSE(result.Succeeded);
        EXPECT_EQ(FailureReasonText(result.Reason), "PMS已断开，未制卡");
    }
    EXPECT_TRUE(FDevice.Calls.empty());
    EXPECT_EQ(Records().size(), 1u);
    EXPECT_FALSE(CardOperationLockTaken(FDevice.OperationLock()));
}

TEST_F(CardOperationTest, ReadAndEraseRunUnderTheLock) {
    const TCardOperationResult read = FOperations->Read(FEncoder);
    EXPECT_TRUE(read.Succeeded);
    EXPECT_EQ(read.CardNo, 101080715);
    EXPECT_TRUE(FOperations->Erase(FEncoder).Succeeded);
    FDevice.Succeed = false;
    const TCardOperationResult failed = FOperations->Read(FEncoder);
    EXPECT_FALSE(failed.Succeeded);
    EXPECT_EQ(failed.CardNo, 0);
    EXPECT_FALSE(FOperations->Erase(FEncoder).Succeeded);
    // Four calls in order, each made with the lock held, whether the device succeeded or failed.
    EXPECT_EQ(FDevice.Calls, (std::vector<std::string>{"read", "erase", "read", "erase"}));
    EXPECT_EQ(FDevice.LockHeld, std::vector<bool>(4, true));
    EXPECT_FALSE(CardOperationLockTaken(FDevice.OperationLock()));
}

TEST_F(CardOperationTest, AnotherEncoderWritesUnderItsOwnLockAndAnEncoderHeldTooLongIsBusy) {
    UseSettings(false, 0, 0);
    TFakeDoorlock other;
    TCardOperationMutex otherLock;
    other.Lock = &otherLock;
    // An encoder is a device paired with its own lock, so it is the lock that decides who waits.
    const TCardEncoder encoder{&other, &otherLock};

    {
        // The door lock kind's encoder is busy: another encoder does not wait for it.
        const std::lock_guard doorlockEncoderHeld(FDevice.OperationLock());
        const TCardOperationResult issued = FOperations->Issue(Request(true), encoder);
        EXPECT_TRUE(issued.Succeeded);
        EXPECT_FALSE(issued.Busy);
        EXPECT_TRUE(FOperations->Read(encoder).Succeeded);
        EXPECT_TRUE(FOperations->Erase(encoder).Succeeded);
    }
    EXPECT_EQ(other.Calls.size(), 3u);
    EXPECT_EQ(other.LockHeld, std::vector<bool>(3, true));
    EXPECT_TRUE(FDevice.Calls.empty());
    EXPECT_EQ(Records().size(), 1u);

    // Held by someone else past the wait: nothing runs, nothing is stored.
    other.Calls.clear();
    // Taken on another thread, so this thread does not own it. get() returns only once the lock is
    // held.
    auto holder = std::async(std::launch::async, [&] { otherLock.lock(); });
    holder.get();
    const auto wait = std::chrono::milliseconds(20);
    // With a 20 ms wait the operations report Busy instead of blocking. No device call runs and no
    // record is stored.
    const TCardOperationResult busy = FOperations->Issue(Request(true), encoder, wait);
    EXPECT_TRUE(busy.Busy);
    EXPECT_FALSE(busy.Succeeded);
    EXPECT_TRUE(FOperations->Read(encoder, wait).Busy);
    TDoorCardContents contents;
    EXPECT_TRUE(FOperations->ReadContents(contents, encoder, wait).Busy);
    EXPECT_TRUE(FOperations->Erase(encoder, wait).Busy);
    EXPECT_TRUE(other.Calls.empty());
    EXPECT_EQ(Records().size(), 1u);
    otherLock.unlock();
    // Once the lock is released, the same short wait is enough to succeed.
    EXPECT_TRUE(FOperations->Issue(Request(true), encoder, wait).Succeeded);
}

TEST_F(CardOperationTest, SeveralCardsOneAfterAnotherTheFirstNewTheRestCopiesEachWithItsRecord) {
    UseSettings(true, 0, 0);
    TIssueCardRequest request = Request(true);
    // The first of the three cards is written as new and the rest as copies, each with its own
    // record.
    request.CardCount = 3;
    const TCardOperationResult result = FOperations->Issue(request, FEncoder);
    EXPECT_TRUE(result.Succeeded);
    EXPECT_EQ(result.CardsWritten, 3);
    EXPECT_EQ(result.CardNo, 101080715);
    ASSERT_EQ(FDevice.Calls.size(), 3u);
    EXPECT_EQ(FDevice.Calls[0].substr(FDevice.Calls[0].size() - 3), "new");
    EXPECT_EQ(FDevice.Calls[1].substr(FDevice.Calls[1].size() - 4), "copy");
    EXPECT_EQ(FDevice.Calls[2].substr(FDevice.Calls[2].size() - 4), "copy");
    const char* const now = "2008-07-15 09:05:07";
    // Every record shares the clock's time as LastCheckInTime, with IsCopy 0, 1, 1.
    EXPECT_EQ(
        QueryDb(FFolder.File("Client.mdb"), "select CardNo, LastCheckInTime, IsCopy from T_IssueCardRecord"),
        (TRows{{"101080715", now, "0"}, {"101080715", now, "1"}, {"101080715", now, "1"}}));

    // The second card fails: the run stops there, its record says so, the result is a failure.
    FDevice.Calls.clear();
    // The second write fails, so the run stops after one card and the result is a failure with
    // card 0.
    FDevice.FailAtCall = 2;
    const TCardOperationResult failed = FOperations->Issue(request, FEncoder);
    EXPECT_FALSE(failed.Succeeded);
    EXPECT_EQ(failed.CardsWritten, 1);
    EXPECT_EQ(failed.CardNo, 0);
    EXPECT_EQ(FDevice.Calls.size(), 2u);
    // Three records from the first run plus the good first card and the failed second give five.
    // The last one holds card 0.
    EXPECT_EQ(Records().size(), 5u);
    EXPECT_EQ(Records().back()[1], "0");
}

TEST_F(CardOperationTest, ReadWithContentsGivesTheDecodedCard) {
    TDoorCardContents contents;
    const TCardOperationResult read = FOperations->ReadContents(contents, FEncoder);
    EXPECT_TRUE(read.Succeeded);
    EXPECT_EQ(read.CardNo, 101080715);
    EXPECT_EQ(contents.CardNo, 101080715);
    EXPECT_EQ(contents.Floor, 1);
    // Floor and CheckOutDay come from the fake's fixed contents and are passed through unchanged.
    EXPECT_EQ(contents.CheckOutDay, 16);
    EXPECT_EQ(FDevice.LockHeld, std::vector<bool>{true});

    FDevice.Succeed = false;
    TDoorCardContents untouched;
    untouched.Room = 77;
    EXPECT_FALSE(FOperations->ReadContents(untouched, FEncoder).Succeeded);
    EXPECT_EQ(untouched.Room, 77) << "written only on success";
}

// Two encoders and one room: a copy asked for while a new card of the room is being
// written on another encoder waits for it and carries its check-in time. Rooms of
// their own go ahead meanwhile.
TEST_F(CardOperationTest, TwoEncodersRunTheRuleOfOneRoomOneAfterTheOther) {
    UseSettings(true, 0, 0);
    // Every reading of the clock a second later, so that two rules never choose one time by chance.
    std::atomic<int> ticks{0};
    // Each reading adds one second (1/86400 of a day), so every rule gets a distinct time and the
    // time the copy carries can only be the new card's.
    SetClockForTesting([&ticks] { return EncodeDateTime(2008, 7, 15, 9, 0, 0) + ticks++ / 86400.0; });

    std::promise<void> open;
    TGatedDoorlock first;
    first.Gate = open.get_future().share();
    // Each encoder has its own lock, so only the one-room rule can make one issue wait for
    // another.
    TCardOperationMutex firstLock, secondLock, thirdLock;
    first.Lock = &firstLock;
    TFakeDoorlock second, third;
    second.Lock = &secondLock;
    third.Lock = &thirdLock;

    auto newCard = std::async(std::launch::async, [&] {
        return FOperations->Issue(Request(true), {&first, &firstLock});
    });
    // The new card is inside the device before the copy is asked for, so the copy meets a write in
    // progress.
    first.Entered.get_future().wait();

    TIssueCardRequest copy = Request(true);
    copy.IsCopy = true;
    auto copyCard = std::async(std::launch::async, [&] {
        return FOperations->Issue(copy, {&second, &secondLock});
    });
    TIssueCardRequest otherRoom = Request(true);
    otherRoom.RoomCode = "03";
    // The other room finishes while the new card is still blocked, which is why its record is the
    // first row.
    EXPECT_TRUE(FOperations->Issue(otherRoom, {&third, &thirdLock}).Succeeded);

    // A copy that ran now would find no stored time; give it the chance, then let the new card finish.
    EXPECT_NE(copyCard.wait_for(std::chrono::milliseconds(300)), std::future_status::ready);
    open.set_value();
    EXPECT_TRUE(newCard.get().Succeeded);
    EXPECT_TRUE(copyCard.get().Succeeded);

    const TRows rows = QueryDb(FFolder.File("Client.mdb"),
                               "select RoomNo, LastCheckInTime, IsCopy from T_IssueCardRecord order by Id");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0][0], "000103");
    EXPECT_EQ(rows[1][0], "000102");
    EXPECT_EQ(rows[1][2], "0");
    // The copy's LastCheckInTime equals the new card's, which is only possible if it waited for
    // that card's record.
    EXPECT_EQ(rows[2], (std::vector<std::string>{"000102", rows[1][1], "1"}))
        << "the copy carries the new card's time";
    // The room table holds the new card's time, the same time the copy carries.
    EXPECT_EQ(
        QueryDb(FFolder.File("Client.mdb"), "select LastCheckInTime from T_Room where RoomNo = '000102'"),
        (TRows{{rows[1][1]}}));
}

} // namespace
