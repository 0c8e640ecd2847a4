// SPDX-License-Identifier: Apache-2.0
#include "encoder/CardLayoutUnit.h"
#include "encoder/DoorlockTestFormUnit.h"
#include "encoder/KorvaneUnit.h"
#include "log/LogFileUnit.h"
#include "protocol/MessageHandlerUnit.h"
#include "records/CardOperationLockUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "records/PortEncoderUnit.h"
#include "settings/OptionFormUnit.h"
#include "settings/OptionUnit.h"
#include "settings/SerialPortListUnit.h"
#include "settings/SysOptionUnit.h"
#include "tests/support/GuiTestSupport.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace {

using namespace testsupport;

// A card of building 8, floor 12, room 1, checked in 2008-02-05 14:30:00, 20 bytes.
const char* const SampleCard = "30220601208AE780208C"
                               "00000000000000000001";

// Parses a date-time text; one that does not parse fails the running test and yields 0 so the test
// still goes on.
TDateTime At(const char* text) {
    const auto value = ParseDateTime(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value.value_or(0);
}

// The dialog on its own: layout and initial texts need no device, settings or store.
class DoorlockTestFormLayoutTest : public ::testing::Test {
protected:
    // Clears the clock override, so a fixed time set by one test does not carry into the next.
    void TearDown() override { SetClockForTesting({}); }

    // No system settings and no record store: layout and initial texts need neither.
    const TCardOperations FOperations{nullptr, nullptr};
};

TEST_F(DoorlockTestFormLayoutTest, EveryControlAtItsPlaceWithItsCaption) {
    TDoorlockTestForm form(FOperations, EncoderOf(nullptr));
    form.show();
    EXPECT_EQ(form.windowTitle().toStdString(), "测试");
    // The window is fixed at 599 by 394.
    EXPECT_EQ(form.size(), QSize(599, 394));
    EXPECT_EQ(form.maximumSize(), QSize(599, 394)); // its design size, smaller only on a small screen

    struct TPlace {
        const char* Name;
        const char* Kind;
        QRect Geometry;
        const char* Text; // nullptr: set at creation
    };
    const TPlace places[] = {
        {"OpenPortBtn", "QPushButton", {144, 24, 75, 25}, "打开串口"},
        {"ClosePortBtn", "QPushButton", {424, 24, 75, 25}, "关闭串口"},
        {"Label1", "QLabel", {104, 312, 24, 13}, "卡号"},
        {"CardNoTxt", "QLineEdit", {160, 304, 121, 21}, ""},
        {"Label4", "QLabel", {392, 152, 27, 13}, "房号:"},
        {"RoomNoTxt", "QLineEdit", {424, 152, 71, 21}, "01"},
        {"RoomFloorCodeTxt", "QLineEdit", {280, 152, 71, 21}, "01"},
        {"Label3", "QLabel", {248, 152, 27, 13}, "楼层:"},
        {"RoomBuildingCodeTxt", "QLineEdit", {160, 152, 71, 21}, "00"},
        {"Label2", "QLabel", {104, 152, 27, 13}, "楼号:"},
        {"Label8", "QLabel", {304, 200, 12, 13}, "到"},
        {"Label7", "QLabel", {96, 200, 60, 13}, "起始时间："},
        {"ReadCardBtn", "QPushButton", {320, 304, 75, 25}, "读卡"},
        {"WriteCardBtn", "QPushButton", {424, 248, 75, 25}, "写卡"},
        {"EraseCardBtn", "QPushButton", {424, 304, 75, 25}, "销卡"},
        {"CheckInDateTimeTxt", "QLineEdit", {160, 200, 121, 21}, nullptr},
        {"CheckOutDateTimeTxt", "QLineEdit", {336, 200, 121, 21}, nullptr},
        {"beepBtn", "QPushButton", {280, 24, 75, 25}, "Beep"},
        {"IsCopyCheckBox", "QCheckBox", {320, 256, 57, 17}, "复制"},
        {"StatusLbl", "QLabel", {96, 344, 320, 33}, ""},
        {"BusyBar", "QProgressBar", {424, 352, 75, 17}, nullptr},
    };
    for (const TPlace& place : places) {
        // Each control is found by object name, then its class name, geometry and caption are
        // checked.
        QWidget* widget = Control<QWidget>(form, place.Name);
        ASSERT_NE(widget, nullptr);
        EXPECT_STREQ(widget->metaObject()->className(), place.Kind) << place.Name;
        EXPECT_EQ(widget->geometry(), place.Geometry) << place.Name;
        // Controls without a fixed caption, the clock-derived times and the progress bar, are
        // checked for kind and place only.
        if (place.Text == nullptr) {
            continue;
        }
        // Only labels, buttons and line edits have their text read; any other kind would compare
        // as empty.
        QString text;
        if (auto* label = qobject_cast<QLabel*>(widget)) {
            text = label->text();
        } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
            text = button->text();
        } else if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
            text = edit->text();
        }
        EXPECT_EQ(text.toStdString(), place.Text) << place.Name;
    }
    EXPECT_FALSE(Control<QCheckBox>(form, "IsCopyCheckBox")->isChecked());
    EXPECT_EQ(form.findChildren<QLabel*>().size(), 7); // Label1 to Label4, Label7, Label8, StatusLbl
    // The progress bar stays hidden until an operation runs.
    EXPECT_FALSE(Control<QWidget>(form, "BusyBar")->isVisible());
}

struct TInitialTimesCase {
    const char* Now;
    const char* CheckIn;
    const char* CheckOut;
};

class DoorlockTestFormTimesTest : public DoorlockTestFormLayoutTest,
                                  public ::testing::WithParamInterface<TInitialTimesCase> {};

TEST_P(DoorlockTestFormTimesTest, InitialTimesAreAnHourAgoAndTwoDaysOn) {
    // Check-in is one hour before the fixed clock and check-out two days after: from 2008-06-15
    // 13:45:09 they are 2008-06-15 12:45:09 and 2008-06-17 13:45:09.
    const TDateTime now = At(GetParam().Now);
    // The override is installed before the dialog is built, since the dialog reads the time when
    // it is created.
    SetClockForTesting([now] { return now; });
    TDoorlockTestForm form(FOperations, EncoderOf(nullptr));
    EXPECT_EQ(Control<QLineEdit>(form, "CheckInDateTimeTxt")->text().toStdString(), GetParam().CheckIn);
    EXPECT_EQ(Control<QLineEdit>(form, "CheckOutDateTimeTxt")->text().toStdString(), GetParam().CheckOut);
}

// The cases cross midnight backwards, the year end and the end of February in 2008, a leap year:
// 2008-02-28 plus two days is 2008-03-01.
INSTANTIATE_TEST_SUITE_P(
    Clocks, DoorlockTestFormTimesTest,
    ::testing::Values(TInitialTimesCase{"2008-06-15 13:45:09", "2008-06-15 12:45:09", "2008-06-17 13:45:09"},
                      TInitialTimesCase{"2008-06-15 00:30:00", "2008-06-14 23:30:00", "2008-06-17 00:30:00"},
                      TInitialTimesCase{"2009-01-01 00:05:07", "2008-12-31 23:05:07", "2009-01-03 00:05:07"},
                      TInitialTimesCase{"2008-02-28 09:00:00", "2008-02-28 08:00:00",
                                        "2008-03-01 09:00:00"}));

// The dialog against the real device on encoder-sim, a real Client.mdb and settings.
class DoorlockTestFormTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The clock returns FNow through the captured this, so the time stays fixed at 2008-06-15
        // 13:45:09 in every fixture test.
        SetClockForTesting([this] { return FNow; });
        // The database file is created before the store opens it.
        CreateClientDb(DbPath());
        FStore.Open(DbPath());
        // LogFile is the global log the code under test writes to; pointing it at FLog lets checks
        // read the lines back from test.LOG.
        LogFile = &FLog;
        FSystem.Load();
    }

    void TearDown() override {
        // The global pointer is cleared before FLog is destroyed, so nothing is left pointing at a
        // freed log.
        LogFile = nullptr;
        SetClockForTesting({});
    }

    void StartEncoder(TEncoderSimOptions options = {}) {
        // The simulated encoder lives in the temporary folder; its port path replaces the saved
        // port name so the device opens the simulator.
        FSim = std::make_unique<TEncoderSim>(FFolder.Path(), "COM1", options);
        // FOption reloads Option.ini, the same file FSystem reads, before its values change.
        FOption.Load();
        TOptionValues values = FOption.Values();
        values.PortName = FSim->PortPath();
        values.AgentNum = "12"; // the driver composes only decimal agent and hotel numbers
        values.HotelNum = "34";
        FOption.SetValues(values);
    }

    // Sets the four system options the write path reads; every other setting keeps what FSystem
    // loaded.
    void UseSystemSettings(bool useNativeDb, bool saveRecord, int delayMinutes, int delayMinutes2) {
        TSysOptionValues values = FSystem.Values();
        values.UseNativeDoorlockDb = useNativeDb;
        values.SaveDoorlockRecord = saveRecord;
        values.DelayMinutes = delayMinutes;
        values.DelayMinutes2 = delayMinutes2;
        FSystem.SetValues(values);
    }

    std::unique_ptr<TDoorlockTestForm> ShowForm() {
        auto form = std::make_unique<TDoorlockTestForm>(FOperations, FEncoder);
        form->show();
        return form;
    }

    // Clicks the button and lets the event loop run until the operation it started has ended.
    static void Press(TDoorlockTestForm& form, const char* button) {
        QTest::mouseClick(Control<QPushButton>(form, button), Qt::LeftButton);
        // A false from ProcessEventsUntil means the dialog was still busy when the wait gave up;
        // the button name goes into the failure.
        EXPECT_TRUE(ProcessEventsUntil([&] { return !form.Busy(); })) << button << " still running";
    }
    static std::string Status(const TDoorlockTestForm& form) {
        return Control<QLabel>(form, "StatusLbl")->text().toStdString();
    }

    std::string DbPath() const { return FFolder.File("Client.mdb"); }
    // Rows of T_IssueCardRecord in insertion order, each column as text, in the order the write
    // cases list them.
    std::vector<std::vector<std::string>> IssueRecords() const {
        return QueryDb(DbPath(),
                       "select RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime, "
                       "CheckOutTime, IsCopy, GuestName, OpratingTime from T_IssueCardRecord order by Id");
    }
    std::vector<std::vector<std::string>> Rooms() const {
        return QueryDb(DbPath(), "select RoomNo, LastCheckInTime from T_Room order by RoomNo");
    }
    // Keeps only the simulator events that begin with "write "; rfind at position 0 is a prefix
    // test.
    std::vector<std::string> Writes() const {
        std::vector<std::string> writes;
        for (const std::string& event : FSim->Events()) {
            if (event.rfind("write ", 0) == 0) {
                writes.push_back(event);
            }
        }
        return writes;
    }

    TDateTime FNow = At("2008-06-15 13:45:09");
    // FFolder comes before every member that takes a path from it, because members are built in
    // declaration order; the same order has FOperations, FDevice, FEncoders and FEncoder find
    // their arguments built, and they are destroyed in reverse.
    TTempDataFolder FFolder;
    TLogFile FLog{FFolder.File("test.LOG")};
    TOption FOption{FFolder.File("Option.ini")};
    // FOption and FSystem share one Option.ini.
    TSysOption FSystem{FFolder.File("Option.ini")};
    TDoorlockRecordManager FStore;
    const TCardOperations FOperations{&FSystem, &FStore};
    TKorvane FDevice{&FOption};
    TEncoderRegistry FEncoders{&FDevice, {}};
    const TCardEncoder FEncoder = FEncoders.Doorlock(); // the door lock kind's encoder
    // Empty until StartEncoder.
    std::unique_ptr<TEncoderSim> FSim;
    // Collects the message boxes raised during a test; checks read their icon and text from
    // Boxes().
    TMessageBoxRecorder FBoxes;
};

// One write scenario: settings, the stored room row, whether the encoder refuses, the typed
// check-in and the expected stored outcome.
struct TWriteCase {
    const char* Name;
    bool UseNativeDoorlockDb;
    bool IsCopy;
    const char* StoredTime; // T_Room row for 000101 before the write; nullptr: none
    bool FailWrite;
    const char* TypedCheckIn;
    // Expected outcome
    const char* CardCheckIn; // T: LastCheckInTime of the issue record
    const char* CardNo;
    const char* RoomTimeAfter; // T_Room row for 000101 after the write; nullptr: none
};

class DoorlockTestFormWriteTest : public DoorlockTestFormTest,
                                  public ::testing::WithParamInterface<TWriteCase> {};

// Every case saves the issue record (it shows the time the card carries) and has
// both delays set: the dialog shifts neither typed time.
TEST_P(DoorlockTestFormWriteTest, WritesUnderTheCheckInTimeRule) {
    const TWriteCase& c = GetParam();
    // LatencyMs 0 has the simulator answer at once; FailWrites makes it refuse the write.
    StartEncoder({.LatencyMs = 0, .FailWrites = c.FailWrite});
    // Delays of 30 and 45 minutes; only DelayMinutes shows in the expected times: 13:45:09 minus
    // 30 minutes is 13:15:09.
    UseSystemSettings(c.UseNativeDoorlockDb, true, 30, 45);
    if (c.StoredTime != nullptr) {
        // The room row is stored before the dialog is shown, so the write finds it.
        ExecDb(DbPath(), std::string("insert into T_Room(RoomNo, LastCheckInTime) values('000101', '") +
                             c.StoredTime + "')");
    }

    const auto form = ShowForm();
    Control<QLineEdit>(*form, "CheckInDateTimeTxt")->setText(QString::fromUtf8(c.TypedCheckIn));
    Control<QLineEdit>(*form, "CheckOutDateTimeTxt")->setText(QStringLiteral("2008-06-18 12:00:00"));
    Control<QLineEdit>(*form, "CardNoTxt")->setText(QStringLiteral("777"));
    Control<QCheckBox>(*form, "IsCopyCheckBox")->setChecked(c.IsCopy);
    Press(*form, "WriteCardBtn");

    EXPECT_TRUE(FBoxes.Boxes().empty());
    // The outcome is shown in the status line; the card number field is the read's.
    EXPECT_EQ(Control<QLineEdit>(*form, "CardNoTxt")->text().toStdString(), "777");
    const std::string expectedStatus = c.FailWrite ? std::string("写卡失败: 编码器拒绝了写卡或读卡")
                                                   : std::string("写卡成功，卡号: ") + c.CardNo;
    // Only the prefix is compared, so whatever the dialog shows after the card number is not
    // checked.
    EXPECT_EQ(Status(*form).substr(0, expectedStatus.size()), expectedStatus);
    // A refused write still reaches the encoder once.
    EXPECT_EQ(Writes().size(), 1u);
    // Columns: empty RegisterId, card number, room 000101 from building "00", floor "01" and room
    // "01", card type 1, the time on the card, the typed check-in, the check-out, the copy flag,
    // guest name "Test" and the operating time, the fixed clock.
    const std::vector<std::vector<std::string>> expectedRecord = {
        {"", c.CardNo, "000101", "1", c.CardCheckIn, c.TypedCheckIn, "2008-06-18 12:00:00",
         c.IsCopy ? "1" : "0", "Test", "2008-06-15 13:45:09"}};
    EXPECT_EQ(IssueRecords(), expectedRecord);
    std::vector<std::vector<std::string>> expectedRooms;
    if (c.RoomTimeAfter != nullptr) {
        expectedRooms.push_back({"000101", c.RoomTimeAfter});
    }
    EXPECT_EQ(Rooms(), expectedRooms);
    const std::string log = ReadFileText(FLog.FileName());
    EXPECT_NE(log.find(c.FailWrite ? std::string("写卡失败") : std::string("写卡成功,卡号为:") + c.CardNo),
              std::string::npos)
        << log;
}

// Card numbers follow the issue-side rule: "00"+"01"+"01"+"080615" is 101080615 for a card
// carrying 2008-06-15, and 101080520 for the stored 2008-05-20.
INSTANTIATE_TEST_SUITE_P(
    Rule, DoorlockTestFormWriteTest,
    ::testing::Values(
        // The typed time, unshifted, even at 00:10 with DelayMinutes 30 (a shift would change the day).
        TWriteCase{"NativeDbOffUsesTheTypedTime", false, false, nullptr, false, "2008-06-15 00:10:00",
                   "2008-06-15 00:10:00", "101080615", nullptr},
        TWriteCase{"NativeDbOffCopyUsesTheTypedTime", false, true, "2008-05-20 10:11:12", false,
                   "2008-06-15 00:10:00", "2008-06-15 00:10:00", "101080615", "2008-05-20 10:11:12"},
        // Now minus DelayMinutes on the card; the typed time only in the record.
        TWriteCase{"NewCardCarriesNowMinusDelay", true, false, nullptr, false, "2008-07-01 08:00:00",
                   "2008-06-15 13:15:09", "101080615", "2008-06-15 13:15:09"},
        TWriteCase{"NewCardUpdatesTheStoredTime", true, false, "2008-05-20 10:11:12", false,
                   "2008-07-01 08:00:00", "2008-06-15 13:15:09", "101080615", "2008-06-15 13:15:09"},
        TWriteCase{"CopyCarriesTheStoredTime", true, true, "2008-05-20 10:11:12", false,
                   "2008-07-01 08:00:00", "2008-05-20 10:11:12", "101080520", "2008-05-20 10:11:12"},
        TWriteCase{"FirstCopyStoresNowMinusDelay", true, true, nullptr, false, "2008-07-01 08:00:00",
                   "2008-06-15 13:15:09", "101080615", "2008-06-15 13:15:09"},
        TWriteCase{"FailedWriteStillRecordsCardZero", true, false, nullptr, true, "2008-07-01 08:00:00",
                   "2008-06-15 13:15:09", "0", nullptr},
        TWriteCase{"FailedCopyKeepsTheStoredTime", true, true, "2008-05-20 10:11:12", true,
                   "2008-07-01 08:00:00", "2008-05-20 10:11:12", "0", "2008-05-20 10:11:12"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(DoorlockTestFormTest, TheInitialTextsWriteRoomKey000101) {
    StartEncoder();
    // Both delays are zero, so the room's stored time is the clock itself.
    UseSystemSettings(true, true, 0, 0);
    const auto form = ShowForm();
    Press(*form, "WriteCardBtn");

    EXPECT_TRUE(FBoxes.Boxes().empty());
    // No room row existed, so a new row 000101 is made with the current time.
    EXPECT_EQ(Rooms(), (std::vector<std::vector<std::string>>{{"000101", "2008-06-15 13:45:09"}}));
    const auto records = IssueRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0][2], "000101");
    EXPECT_EQ(records[0][5], "2008-06-15 12:45:09"); // the initial check-in text
    EXPECT_EQ(records[0][6], "2008-06-17 13:45:09"); // the initial check-out text
    EXPECT_NE(ReadFileText(FLog.FileName()).find("新建房间000101"), std::string::npos);
}

TEST_F(DoorlockTestFormTest, ADeviceErrorIsShownSkipsTheStoreStepsAndReleasesTheLock) {
    StartEncoder();
    UseSystemSettings(true, true, 0, 0);
    const auto form = ShowForm();
    // Floor 1 for the encoder, but with its leading zeros the digits exceed a 64-bit card
    // number: the card is written, then forming its number fails.
    Control<QLineEdit>(*form, "RoomBuildingCodeTxt")->setText(QStringLiteral("1"));
    Control<QLineEdit>(*form, "RoomFloorCodeTxt")->setText(QStringLiteral("00000000000000000001"));
    Press(*form, "WriteCardBtn");

    ASSERT_EQ(FBoxes.Boxes().size(), 1u);
    EXPECT_EQ(FBoxes.Boxes()[0].Icon, TMsgIcon::Error);
    EXPECT_EQ(Status(*form), "操作失败: " + FBoxes.Boxes()[0].Text); // the box's text in the dialog too
    EXPECT_TRUE(form->isVisible());
    // The card write reached the encoder once before the failure; neither an issue record nor a
    // room row is stored after it.
    EXPECT_EQ(Writes().size(), 1u);
    EXPECT_TRUE(IssueRecords().empty());
    EXPECT_TRUE(Rooms().empty());
    // try_lock succeeding shows the operation lock was released after the error; unlocking leaves
    // it free again.
    EXPECT_TRUE(FDevice.OperationLock().try_lock());
    FDevice.OperationLock().unlock();
}

// A check-out time already past: refused with a message; nothing is written or stored.
// A write that fails is logged with its reason, as a PMS request's is.
TEST_F(DoorlockTestFormTest, AStayThatIsOverIsRefusedAndAFailedWriteNamesItsReason) {
    // FailWrites is set so that the second press, once accepted, fails at the encoder.
    StartEncoder({.LatencyMs = 0, .FailWrites = true});
    // DelayMinutes2 is 60, yet a check-out one second before now is still refused.
    UseSystemSettings(true, true, 0, 60);
    const auto form = ShowForm();
    Control<QLineEdit>(*form, "CheckOutDateTimeTxt")->setText(QStringLiteral("2008-06-15 13:45:08"));
    Press(*form, "WriteCardBtn");

    ASSERT_EQ(FBoxes.Boxes().size(), 1u);
    EXPECT_EQ(FBoxes.Boxes()[0].Icon, TMsgIcon::Error);
    EXPECT_EQ(FBoxes.Boxes()[0].Text, "退房时间已过，未写卡: 2008-06-15 13:45:08");
    EXPECT_TRUE(Writes().empty());
    EXPECT_TRUE(IssueRecords().empty());
    EXPECT_TRUE(Rooms().empty());
    EXPECT_NE(ReadFileText(FLog.FileName()).find("退房时间已过，不制卡 (2008-06-15 13:45:08)"),
              std::string::npos);
    // The refusal is logged in its own wording, not as a failure reason.
    EXPECT_EQ(ReadFileText(FLog.FileName()).find("失败原因: 退房"), std::string::npos);
    // state() reads the registry's status for the encoder found under "1" each time it is called.
    const auto state = [this] { return TEncoderRegistry::Status(*FEncoders.Find("1")); };
    EXPECT_EQ(state().Condition, TEncoderCondition::Idle) << "nothing was asked of the encoder";

    // A check-out equal to now is not past, so this press reaches the encoder.
    Control<QLineEdit>(*form, "CheckOutDateTimeTxt")->setText(QStringLiteral("2008-06-15 13:45:09"));
    Press(*form, "WriteCardBtn");
    // The refused write adds no second box; its result goes to the status line and the log.
    EXPECT_EQ(FBoxes.Boxes().size(), 1u);
    EXPECT_EQ(Writes().size(), 1u);
    // The log line ends in CR LF.
    EXPECT_NE(ReadFileText(FLog.FileName()).find("写卡失败\r\n"), std::string::npos);
    EXPECT_NE(ReadFileText(FLog.FileName()).find("失败原因: 编码器拒绝了写卡或读卡"), std::string::npos)
        << ReadFileText(FLog.FileName());
    // The encoder's one state, as every door sees it.
    EXPECT_EQ(state().Condition, TEncoderCondition::Failing);
    EXPECT_EQ(state().LastFailure, "编码器拒绝了写卡或读卡");
}

// A check-out beyond what a card can hold is refused by the check every door runs:
// a message, a failed row with its reason, and nothing sent to the encoder or stored.
TEST_F(DoorlockTestFormTest, ADepartureBeyondWhatACardHoldsIsRefusedBeforeTheEncoder) {
    StartEncoder();
    UseSystemSettings(true, true, 0, 0);
    const auto form = ShowForm();
    Control<QLineEdit>(*form, "CheckOutDateTimeTxt")->setText(QStringLiteral("2064-01-01 12:00:00"));
    Press(*form, "WriteCardBtn");

    ASSERT_EQ(FBoxes.Boxes().size(), 1u);
    EXPECT_EQ(FBoxes.Boxes()[0].Icon, TMsgIcon::Error);
    EXPECT_EQ(FBoxes.Boxes()[0].Text, "未写卡: 制卡数据不被接受 (退房日期超出卡能保存的范围)");
    // Not even a beep reached the simulator: the check runs before any encoder call.
    EXPECT_TRUE(FSim->Events().empty());
    EXPECT_TRUE(IssueRecords().empty());
    EXPECT_TRUE(Rooms().empty());
    EXPECT_NE(ReadFileText(FLog.FileName()).find("失败原因: 制卡数据不被接受 (退房日期超出卡能保存的范围)"),
              std::string::npos);
}

struct TBadTimeCase {
    const char* Name;
    const char* CheckIn;
    const char* CheckOut;
};

class DoorlockTestFormBadTimeTest : public DoorlockTestFormTest,
                                    public ::testing::WithParamInterface<TBadTimeCase> {};

TEST_P(DoorlockTestFormBadTimeTest, ATimeThatDoesNotConvertShowsAnErrorAndWritesNothing) {
    StartEncoder();
    UseSystemSettings(true, true, 0, 0);
    const auto form = ShowForm();
    Control<QLineEdit>(*form, "CheckInDateTimeTxt")->setText(QString::fromUtf8(GetParam().CheckIn));
    Control<QLineEdit>(*form, "CheckOutDateTimeTxt")->setText(QString::fromUtf8(GetParam().CheckOut));
    Control<QCheckBox>(*form, "IsCopyCheckBox")->setChecked(true); // a copy would even add a room first
    Press(*form, "WriteCardBtn");

    ASSERT_EQ(FBoxes.Boxes().size(), 1u);
    EXPECT_EQ(FBoxes.Boxes()[0].Icon, TMsgIcon::Error);
    // The conversion error text is found within the box message.
    EXPECT_NE(FBoxes.Boxes()[0].Text.find("is not a valid date and time"), std::string::npos);
    EXPECT_TRUE(form->isVisible());
    EXPECT_TRUE(FSim->Events().empty()); // the encoder was not even beeped
    EXPECT_TRUE(IssueRecords().empty());
    EXPECT_TRUE(Rooms().empty());
    // The lock was not left taken.
    EXPECT_TRUE(FDevice.OperationLock().try_lock());
    FDevice.OperationLock().unlock();
}

INSTANTIATE_TEST_SUITE_P(
    Texts, DoorlockTestFormBadTimeTest,
    ::testing::Values(TBadTimeCase{"CheckOutNotADate", "2008-06-15 12:00:00", "tomorrow"},
                      TBadTimeCase{"CheckOutEmpty", "2008-06-15 12:00:00", ""},
                      TBadTimeCase{"CheckInMonth13", "2008-13-15 12:00:00", "2008-06-17 12:00:00"},
                      TBadTimeCase{"CheckInHour25", "2008-06-15 25:00:00", "2008-06-17 12:00:00"}),
    [](const auto& info) { return std::string(info.param.Name); });

struct TReadCase {
    const char* Name;
    const char* Card; // nullptr: no card on the encoder
    const char* Shown;
};

class DoorlockTestFormReadTest : public DoorlockTestFormTest,
                                 public ::testing::WithParamInterface<TReadCase> {};

TEST_P(DoorlockTestFormReadTest, ShowsTheCardNumberOrZero) {
    StartEncoder();
    if (GetParam().Card != nullptr) {
        FSim->LayCard(GetParam().Card);
    }
    const auto form = ShowForm();
    // The field is filled first, so the read is seen replacing it, with "0" when no card lies on
    // the encoder.
    Control<QLineEdit>(*form, "CardNoTxt")->setText(QStringLiteral("12345"));
    Press(*form, "ReadCardBtn");

    EXPECT_EQ(Control<QLineEdit>(*form, "CardNoTxt")->text().toStdString(), GetParam().Shown);
    EXPECT_TRUE(FBoxes.Boxes().empty());
}

INSTANTIATE_TEST_SUITE_P(Cards, DoorlockTestFormReadTest,
                         ::testing::Values(TReadCase{"NoCard", nullptr, "0"},
                                           TReadCase{"RoomCard", SampleCard, "8121080205"}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(DoorlockTestFormTest, ACardWrittenByHandReadsBack) {
    StartEncoder();
    const auto form = ShowForm();
    for (const char* button :
         {"OpenPortBtn", "beepBtn", "WriteCardBtn", "ReadCardBtn", "EraseCardBtn", "ClosePortBtn"}) {
        Press(*form, button);
    }

    EXPECT_TRUE(FBoxes.Boxes().empty());
    // The written card stays on the simulator after the erase press.
    ASSERT_FALSE(FSim->Card().empty());
    EXPECT_EQ(Control<QLineEdit>(*form, "CardNoTxt")->text().toStdString(),
              std::to_string(ReadCardNo(FSim->Card())));
    EXPECT_EQ(CardRoom(FSim->Card()), 1);
    // Beep button, then the write's and the read's own beeps.
    std::vector<std::string> kinds;
    for (const std::string& event : FSim->Events()) {
        // Each event's first word is its kind.
        kinds.push_back(event.substr(0, event.find(' ')));
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"beep", "beep", "write", "beep", "read"}));
}

// A recording activity view: rows come from the worker thread.
class TRecordedActivity : public TInfoView {
public:
    // Text lines are ignored; only activity rows are kept.
    void AddLine(const std::string& /*line*/) override {}
    // Called from the worker thread, so the row list is guarded by FLock.
    void AddActivity(const TActivityRecord& record) override {
        std::lock_guard lock(FLock);
        FRows.push_back(record);
    }
    // Returns a copy taken under the lock, so callers read it without holding FLock.
    std::vector<TActivityRecord> Rows() {
        std::lock_guard lock(FLock);
        return FRows;
    }

private:
    std::mutex FLock;
    std::vector<TActivityRecord> FRows;
};

struct TLockCase {
    const char* Button;
    const char* Event;   // what the encoder sees once the lock is free; nullptr: nothing
    const char* RowType; // the activity row it posts; nullptr: none
};

class DoorlockTestFormLockTest : public DoorlockTestFormTest,
                                 public ::testing::WithParamInterface<TLockCase> {};

// The card operation lock held elsewhere (a PMS request mid-operation): the button's
// work waits on the worker while the window's event loop goes on, then runs.
TEST_P(DoorlockTestFormLockTest, AButtonWaitsForTheLockWithTheWindowResponsive) {
    StartEncoder();
    const auto form = ShowForm();
    // Held on the test thread, the lock makes the button's worker wait.
    std::unique_lock held(FDevice.OperationLock());
    QTest::mouseClick(Control<QPushButton>(*form, GetParam().Button), Qt::LeftButton);

    // Five ticks of a 10 ms timer can only arrive if the event loop runs while the worker waits.
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, &timer, [&] { ++ticks; });
    timer.start(10);
    EXPECT_TRUE(ProcessEventsUntil([&] { return ticks >= 5; }));
    EXPECT_TRUE(form->Busy());
    EXPECT_TRUE(FSim->Events().empty());
    // The write button is disabled while any operation waits, not only the pressed one.
    EXPECT_FALSE(Control<QPushButton>(*form, "WriteCardBtn")->isEnabled());
    EXPECT_FALSE(Control<QPushButton>(*form, GetParam().Button)->isEnabled());
    EXPECT_TRUE(Control<QWidget>(*form, "BusyBar")->isVisible());

    // Releasing the lock lets the worker run to its end.
    held.unlock();
    EXPECT_TRUE(ProcessEventsUntil([&] { return !form->Busy(); }));
    EXPECT_TRUE(Control<QPushButton>(*form, GetParam().Button)->isEnabled());
    EXPECT_FALSE(Control<QWidget>(*form, "BusyBar")->isVisible());
    EXPECT_TRUE(FBoxes.Boxes().empty());
    // Open and close send nothing; for the others the first simulator event must begin with the
    // expected kind.
    if (GetParam().Event != nullptr) {
        ASSERT_FALSE(FSim->Events().empty());
        EXPECT_EQ(FSim->Events().front().rfind(GetParam().Event, 0), 0u) << FSim->Events().front();
    }
}

// The lock never comes free within the dialog's wait: nothing is done and the
// dialog says the encoder is busy; a card operation posts its failed row.
TEST_P(DoorlockTestFormLockTest, ABoundedWaitForTheLockEndsWithTheBusyMessage) {
    StartEncoder();
    TRecordedActivity activity;
    // Built directly to pass the recording activity view; the third argument stays null.
    auto form = std::make_unique<TDoorlockTestForm>(FOperations, FEncoder, nullptr, &activity);
    form->show();
    // A 150 ms wait lets the bounded wait end quickly while the lock stays held.
    form->SetLockWait(std::chrono::milliseconds(150));
    std::unique_lock held(FDevice.OperationLock());
    Press(*form, GetParam().Button);

    EXPECT_EQ(Status(*form), "编码器正忙: 等待其他发卡操作超过 1 秒，请稍后再试");
    EXPECT_TRUE(FSim->Events().empty());
    EXPECT_TRUE(FBoxes.Boxes().empty());
    // The test still holds the lock after the dialog gave up.
    EXPECT_TRUE(held.owns_lock());
    // Waiting() counts the threads queued on the lock; zero shows the worker left the queue when
    // its wait ended.
    EXPECT_EQ(FDevice.OperationLock().Waiting(), 0u); // the worker left the queue
    const auto rows = activity.Rows();
    if (GetParam().RowType == nullptr) {
        EXPECT_TRUE(rows.empty());
    } else {
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].RequestType, GetParam().RowType);
        EXPECT_FALSE(rows[0].Succeeded);
        // The row's reason is the same text as the status line.
        EXPECT_EQ(rows[0].Reason, Status(*form));
    }
    EXPECT_EQ(ReadFileText(FLog.FileName()), ""); // no log line: nothing reached the encoder
}

// Write and read begin with a beep, erase, open and close send nothing first, and only the three
// card operations post an activity row.
INSTANTIATE_TEST_SUITE_P(Buttons, DoorlockTestFormLockTest,
                         ::testing::Values(TLockCase{"OpenPortBtn", nullptr, nullptr},
                                           TLockCase{"ClosePortBtn", nullptr, nullptr},
                                           TLockCase{"beepBtn", "beep", nullptr},
                                           TLockCase{"WriteCardBtn", "beep", "测试写卡"},
                                           TLockCase{"ReadCardBtn", "beep", "测试读卡"},
                                           TLockCase{"EraseCardBtn", nullptr, "测试注销卡"}),
                         [](const auto& info) { return std::string(info.param.Button); });

// A write on a slow encoder: the event loop runs all along (a timer fires), the
// dialog refuses to close under it and closes once it is done, with the result shown.
TEST_F(DoorlockTestFormTest, ASlowWriteKeepsTheWindowResponsiveAndClosingWaitsForIt) {
    // 300 ms latency keeps the write running through the timer and the close attempts below.
    StartEncoder({.LatencyMs = 300, .FailWrites = false});
    UseSystemSettings(true, true, 0, 0);
    const auto form = ShowForm();
    QTest::mouseClick(Control<QPushButton>(*form, "WriteCardBtn"), Qt::LeftButton);
    // The status is set at the click, before the worker ends.
    EXPECT_EQ(Status(*form), "正在写卡…");

    bool firedWhileBusy = false;
    // The single-shot timer fires only if the event loop runs during the write; it records whether
    // the dialog was still busy then.
    QTimer::singleShot(20, form.get(), [&] { firedWhileBusy = form->Busy(); });
    EXPECT_TRUE(ProcessEventsUntil([&] { return firedWhileBusy; }));
    // Escape and close both come while the write runs; both must be refused.
    QTest::keyClick(form.get(), Qt::Key_Escape);
    form->close();
    EXPECT_TRUE(form->isVisible()); // refused while the write runs
    EXPECT_EQ(Status(*form), "正在写卡… 完成后关闭");

    // The dialog hides itself once the write ends, because a close was asked for.
    EXPECT_TRUE(ProcessEventsUntil([&] { return !form->isVisible(); }));
    EXPECT_FALSE(form->Busy());
    EXPECT_EQ(Writes().size(), 1u);
    const auto records = IssueRecords();
    ASSERT_EQ(records.size(), 1u);
    // The status line still shows the result after the window is hidden.
    EXPECT_EQ(Status(*form), "写卡成功，卡号: " + records[0][1]);
    EXPECT_TRUE(FBoxes.Boxes().empty());
}

// Freed while an operation runs (its owner going away): the destructor waits for the worker.
TEST_F(DoorlockTestFormTest, FreeingTheDialogWaitsForItsWorker) {
    // 100 ms latency keeps the read running when the dialog is freed.
    StartEncoder({.LatencyMs = 100, .FailWrites = false});
    auto form = ShowForm();
    QTest::mouseClick(Control<QPushButton>(*form, "ReadCardBtn"), Qt::LeftButton);
    ASSERT_TRUE(form->Busy());
    form.reset();
    // The lock being free right after reset shows the worker had ended by the time the destructor
    // returned.
    EXPECT_TRUE(FDevice.OperationLock().try_lock());
    FDevice.OperationLock().unlock();
    QApplication::processEvents(); // the worker's finished call is dropped with the dialog
}

// The encoder under a stable name (a by-id link to its device): picked from the
// settings dialog's list or typed there, saved as a path and opened as it is.
TEST_F(DoorlockTestFormTest, APortPickedOrTypedInTheSettingsDialogServesTheNextOperation) {
    StartEncoder();
    // A separate device root holds dev/serial/by-id with a link to the simulator's port; the
    // settings dialog offers the ports found under that root.
    TTempDataFolder deviceRoot;
    const std::filesystem::path byId = std::filesystem::path(deviceRoot.Path()) / "dev/serial/by-id";
    std::filesystem::create_directories(byId);
    const std::string stableName = (byId / "usb-Korvane_Encoder_K100-if00-port0").string();
    std::filesystem::create_symlink(FSim->PortPath(), stableName);
    SetSerialDeviceRootForTesting(deviceRoot.Path());

    for (const bool typed : {false, true}) {
        SCOPED_TRACE(typed ? "typed" : "picked");
        TOptionValues values = FOption.Values();
        // The port is reset to COM7 each round, so the value checked after OK can only come from
        // the dialog.
        values.PortName = "COM7";
        FOption.SetValues(values);
        const std::size_t eventsBefore = FSim->Events().size();

        TOptionForm options(FOption, {});
        options.show();
        auto* portName = Control<QComboBox>(options, "PortNameCmb");
        if (typed) {
            // Clearing first makes the typed path the whole entry.
            portName->lineEdit()->clear();
            QTest::keyClicks(portName->lineEdit(), QString::fromStdString(FSim->PortPath()));
        } else {
            portName->setCurrentIndex(portName->findText(QString::fromStdString(stableName)));
        }
        QTest::mouseClick(Control<QPushButton>(options, "OKBtn"), Qt::LeftButton);
        const std::string saved = typed ? FSim->PortPath() : stableName;
        EXPECT_EQ(FOption.Values().PortName, saved);
        // Option.ini stores the line ending in CR LF.
        EXPECT_NE(ReadFileText(FOption.FileName()).find("PortName=" + saved + "\r\n"), std::string::npos);

        const auto form = ShowForm();
        Press(*form, "beepBtn");
        const std::vector<std::string> events = FSim->Events();
        // The new dialog's beep adds exactly one event.
        ASSERT_EQ(events.size(), eventsBefore + 1);
        EXPECT_EQ(events.back(), "beep");
        EXPECT_EQ(Status(*form), "蜂鸣完成");
    }
    // Restores the default device root.
    SetSerialDeviceRootForTesting({});
}

TEST_F(DoorlockTestFormTest, ShowDoorlockTestFormRunsAnOwnerlessModalDialogAndFreesIt) {
    QPointer<QWidget> shown;
    bool ownerless = false;
    {
        // The callback gets the modal dialog once it is shown; closing it ends the modal run so
        // the call below returns.
        TModalDriver driver({[&](QWidget& modal) {
            shown = &modal;
            ownerless =
                modal.parentWidget() == nullptr && qobject_cast<TDoorlockTestForm*>(&modal) != nullptr;
            modal.close();
        }});
        ShowDoorlockTestForm(FOperations, FEncoder);
    }
    // The block ends the driver before the checks; QPointer turns null when its widget is deleted,
    // so a null shown means the dialog was freed.
    EXPECT_TRUE(ownerless);
    EXPECT_TRUE(shown.isNull());
}

} // namespace
