// SPDX-License-Identifier: Apache-2.0
#include "devices/BaseDoorlockUnit.h"
#include "doorlock/DoorlockMessageHandlerUnit.h"
#include "log/LogFileUnit.h"
#include "protocol/MessageXmlUnit.h"
#include "records/CardOperationUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "settings/SysOptionUnit.h"
#include "tests/support/TestSupport.h"

#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using namespace testsupport;

// The arguments of one WriteCard call, recorded so that tests can compare each field the handler
// passed to the device.
struct TWriteCardCall {
    std::string RegisterId, BuildingCode, FloorCode, RoomCode, GuestName;
    TDateTime CheckInTime = 0, CheckInTime2 = 0, CheckOutTime = 0, CheckOutTime2 = 0;
    bool IsCopy = false;
};

class TFakeDoorlock : public TBaseDoorlock {
public:
    // Records the call under FCallsLock, because handler threads may call at the same time, then
    // returns Outcome; the TOperation guard counts the call as in flight for its whole length.
    bool WriteCard(const std::string& RegisterId, const std::string& BuildingCode,
                   const std::string& FloorCode, const std::string& RoomCode, const std::string& GuestName,
                   TDateTime CheckInTime, TDateTime CheckInTime2, TDateTime CheckOutTime,
                   TDateTime CheckOutTime2, bool IsCopy, std::int64_t& CardNo) override {
        const TOperation operation(*this);
        {
            std::lock_guard lock(FCallsLock);
            WriteCalls.push_back({RegisterId, BuildingCode, FloorCode, RoomCode, GuestName, CheckInTime,
                                  CheckInTime2, CheckOutTime, CheckOutTime2, IsCopy});
        }
        return Outcome(CardNo);
    }
    // Counts the read and answers through Outcome, the same as the other operations.
    bool ReadCard(std::int64_t& CardNo) override {
        const TOperation operation(*this);
        ++ReadCalls;
        return Outcome(CardNo);
    }
    // EraseCard has no card number to give back, so Outcome writes into a local that is thrown
    // away.
    bool EraseCard() override {
        const TOperation operation(*this);
        ++EraseCalls;
        std::int64_t unused = 0;
        return Outcome(unused);
    }

    std::vector<TWriteCardCall> WriteCalls;
    std::atomic<int> ReadCalls{0}, EraseCalls{0};
    // Succeed chooses between true with CardNoToGive and false with the number left untouched;
    // Raise makes every operation throw instead, and Outcome checks it first.
    bool Succeed = true;
    bool Raise = false;
    // The number that successful answers and result lines are expected to carry.
    std::int64_t CardNoToGive = 101080715;
    bool HoldBriefly = false;        // makes overlapping operations visible
    std::atomic<int> MaxInFlight{0}; // the most operations ever in progress at once

private:
    // Raise takes precedence over Succeed; on failure cardNo keeps whatever the caller set.
    bool Outcome(std::int64_t& cardNo) const {
        if (Raise) {
            throw std::runtime_error("device failure");
        }
        if (Succeed) {
            cardNo = CardNoToGive;
        }
        return Succeed;
    }

    // A scope counter: the constructor increments FInFlight and raises MaxInFlight to the new
    // count, and the destructor decrements it, even when the operation throws.
    struct TOperation {
        explicit TOperation(TFakeDoorlock& device) : Device(device) {
            const int now = ++Device.FInFlight;
            int seen = Device.MaxInFlight.load();
            // On failure compare_exchange_weak reloads seen, so the loop ends once MaxInFlight
            // already holds at least now or the swap succeeds. For example, with now 2 and seen 1
            // it swaps in 2; with now 1 and seen 2 it never loops.
            while (now > seen && !Device.MaxInFlight.compare_exchange_weak(seen, now)) {
            }
            // The 2 ms sleep happens while the call is counted, so two unserialized calls would
            // overlap and push MaxInFlight to 2.
            if (Device.HoldBriefly) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        ~TOperation() { --Device.FInFlight; }
        TFakeDoorlock& Device;
    };

    // Guards WriteCalls only; the counters are atomic.
    std::mutex FCallsLock;
    std::atomic<int> FInFlight{0};
};

// Eleven values in the order IssueXml names them; the last one, "0", is the copy flag.
const std::vector<std::string> DefaultIssueValues = {
    "REQ-1", "R100", "00", "01", "01", "张三", "2008-07-15", "14:00:00", "2008-07-16", "12:00:00", "0"};

// An issue request as a PMS sends it: declaration, line breaks, indentation.
std::string IssueXml(const std::vector<std::string>& values, const std::string& type = "IssueCard") {
    // Names for the eleven positions; i % 11 keeps the index in range when more values are passed.
    // The handler reads children by position, so these names only make the request look like a
    // PMS's.
    static const char* const names[] = {"RequestID",    "RegisterId",   "BuildingCode", "FloorCode",
                                        "RoomCode",     "GuestName",    "CheckInDate",  "CheckInTime",
                                        "CheckOutDate", "CheckOutTime", "IsCopy"};
    // The type defaults to IssueCard, but other types can be passed to reuse the same eleven-child
    // layout.
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"GB2312\"?>\r\n<DoorRequest type=\"" + type + "\">\r\n";
    for (std::size_t i = 0; i < values.size(); ++i) {
        xml += std::string("  <") + names[i % 11] + ">" + values[i] + "</" + names[i % 11] + ">\r\n";
    }
    return xml + "</DoorRequest>";
}

// The expected bytes of one answer: the fields joined without whitespace, an empty RequestID even
// though the request carries REQ-1, and a trailing NUL byte that ends the answer.
std::string Answer(const std::string& code, const std::string& message, const std::string& cardNo) {
    return "<DoorResponse><RequestID></RequestID><ResultCode>" + code + "</ResultCode><ResultMessage>" +
           message + "</ResultMessage><CardNo>" + cardNo + "</CardNo></DoorResponse>" + std::string(1, '\0');
}

class DoorlockHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Fixes the clock at 2008-07-15 09:05:07, so log stamps and stored times are exact;
        // LogEntries relies on this stamp.
        SetClockForTesting([] { return EncodeDateTime(2008, 7, 15, 9, 5, 7); });
        // Points the global LogFile at this test's log; TearDown clears it again.
        FLog = std::make_unique<TLogFile>(FFolder.File("handler.LOG"));
        LogFile = FLog.get();
        FSettings = std::make_unique<TSysOption>(FFolder.File("Option.ini"));
        FSettings->Load();
        // The operations start without a store (nullptr); UseStore replaces them with ones that
        // have a store.
        FOperations = std::make_unique<TCardOperations>(FSettings.get(), nullptr);
    }
    void TearDown() override {
        // The operations are reset before the store because they were given the store's raw
        // pointer.
        FOperations.reset();
        FStore.reset();
        LogFile = nullptr;
        // An empty function gives the real clock back.
        SetClockForTesting({});
    }

    // Replaces Option.ini with a single [DoorlockOption] section and reloads it into the settings
    // object the operations already hold.
    void UseSettingsFile(const std::string& doorlockSection) {
        WriteFileText(FFolder.File("Option.ini"), "[DoorlockOption]\r\n" + doorlockSection);
        FSettings->Load();
    }
    // Creates the database first, starts a store on the folder, then rebuilds the operations on
    // that store; the previous operations object is dropped.
    void UseStore() {
        CreateClientDb(DbPath());
        FStore = StartDoorlockRecordManager(FFolder.Path());
        FOperations = std::make_unique<TCardOperations>(FSettings.get(), FStore.get());
    }
    std::string DbPath() const { return FFolder.File("Client.mdb"); }

    // Serves one request; true when HandleMessage raised.
    bool Handle(const std::string& request) {
        // A new handler for each request, built on the shared operations and encoder.
        TDoorlockMessageHandler handler(nullptr, *FOperations, FEncoder);
        try {
            // An exception becomes a true result instead of a test failure, so cases can assert
            // whether handling raised.
            handler.HandleMessage(FConnection, request);
        } catch (const std::exception&) {
            return true;
        }
        return false;
    }

    // The log's entries without their time stamps (an entry may span lines).
    std::vector<std::string> LogEntries() const {
        // Each entry must begin with the fixed stamp. Entries are split only at a CR LF that is
        // followed by the stamp, so the CR LF after the received-message label stays inside its
        // entry. For example, "S A\r\nS B\r\n" gives {"A", "B"}.
        const std::string text = ReadFileText(FLog->FileName());
        const std::string stamp = "2008-07-15 09:05:07 ";
        std::vector<std::string> entries;
        std::size_t start = 0;
        while (start < text.size()) {
            EXPECT_EQ(text.compare(start, stamp.size(), stamp), 0) << text;
            std::size_t end = text.find("\r\n" + stamp, start);
            if (end == std::string::npos) {
                // The last entry drops its final two characters, which assumes the log ends in CR
                // LF.
                end = text.size() - 2;
            }
            entries.push_back(text.substr(start + stamp.size(), end - start - stamp.size()));
            start = end + 2;
        }
        return entries;
    }

    TTempDataFolder FFolder;
    std::unique_ptr<TLogFile> FLog;
    std::unique_ptr<TSysOption> FSettings;
    TFakeDoorlock FDevice;
    // Tests reassign it through EncoderOf; a null device stands for an unconfigured encoder.
    TCardEncoder FEncoder = EncoderOf(&FDevice);    // the door lock kind's encoder
    std::unique_ptr<TDoorlockRecordManager> FStore; // none until UseStore
    // Declared after FStore, so it is destroyed first even without TearDown, as it holds FStore's
    // raw pointer.
    std::unique_ptr<TCardOperations> FOperations;   // on FSettings and FStore
    // Records each write; Bytes() joins them, and PeerGone makes sending fail.
    TRecordingConnection FConnection;
};

// A default response has empty texts and CardNo 0. Only markup is escaped: & becomes &amp; while
// the Chinese text passes unchanged, and CardNo prints down to the int64 minimum.
TEST(ResponseToXmlTest, ConcatenatesTheFieldsWithoutBlanksEscapingOnlyMarkup) {
    TResponse response;
    EXPECT_EQ(ResponseToXml(response), "<DoorResponse><RequestID></RequestID><ResultCode></ResultCode>"
                                       "<ResultMessage></ResultMessage><CardNo>0</CardNo></DoorResponse>");
    response.RequestID = "a&b";
    response.ResultCode = "200";
    response.ResultMessage = "读卡成功";
    // Written as minus the maximum minus one, because 9223372036854775808 is not a valid int64
    // literal.
    response.CardNo = -9223372036854775807LL - 1;
    EXPECT_EQ(ResponseToXml(response),
              "<DoorResponse><RequestID>a&amp;b</RequestID><ResultCode>200</ResultCode>"
              "<ResultMessage>读卡成功</ResultMessage><CardNo>-9223372036854775808"
              "</CardNo></DoorResponse>");
}

struct TServedCase {
    const char* Name;
    std::string Request;
    bool DeviceSet, Succeed;
    std::string ExpectedAnswer;
    std::string ResultLine;
    std::string ReasonLine = {}; // the extra line after a failure whose reason is known
};

// In every case there is exactly one write, and the log runs: received message, operation line,
// result, a reason line only when no device is set, then the completion entry. The device is
// called once only when an encoder has one. The erase messages keep a trailing space in the
// answer.
TEST_F(DoorlockHandlerTest, AnswersAndLogLinesOfEveryOperationAndOutcome) {
    const std::string read = "<Request type=\"ReadCard\"/>";
    const std::string erase = "<Request type=\"EraseCard\"><Id>77</Id></Request>";
    const std::string issue = IssueXml(DefaultIssueValues);
    const TServedCase cases[] = {
        {"read", read, true, true, Answer("200", "读卡成功", "101080715"), "读卡成功，卡号为：101080715"},
        {"read fails", read, true, false, Answer("500", "读卡失败", "0"), "读卡失败"},
        {"read without device", read, false, true, Answer("500", "读卡失败", "0"), "读卡失败",
         "失败原因: 未配置发卡设备"},
        {"erase", erase, true, true, Answer("200", "注销卡成功 ", "0"), "注销卡成功"},
        {"erase fails", erase, true, false, Answer("500", "注销卡失败 ", "0"), "注销卡失败"},
        {"erase without device", erase, false, true, Answer("500", "注销卡失败 ", "0"), "注销卡失败",
         "失败原因: 未配置发卡设备"},
        {"issue", issue, true, true, Answer("200", "发卡成功", "101080715"), "房间(01)发卡成功"},
        {"issue fails", issue, true, false, Answer("500", "发卡失败", "0"), "房间(01)发卡失败"},
        {"issue without device", issue, false, true, Answer("500", "发卡失败", "0"), "房间(01)发卡失败",
         "失败原因: 未配置发卡设备"},
    };
    for (const TServedCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Deleting the log lets LogEntries see only this case.
        std::remove(FLog->FileName().c_str());
        FConnection = TRecordingConnection();
        FDevice.Succeed = c.Succeed;
        // With a null device the answer is a failure and the reason line appears even when Succeed
        // is true, and the device is never called.
        FEncoder = EncoderOf(c.DeviceSet ? &FDevice : nullptr);
        const int callsBefore =
            FDevice.ReadCalls + FDevice.EraseCalls + static_cast<int>(FDevice.WriteCalls.size());

        EXPECT_FALSE(Handle(c.Request));
        EXPECT_EQ(FConnection.Bytes(), c.ExpectedAnswer);
        EXPECT_EQ(FConnection.Writes.size(), 1u);
        std::vector<std::string> expectedLog = {"收到消息: \r\n" + c.Request, "执行操作->", c.ResultLine};
        if (!c.ReasonLine.empty()) {
            expectedLog.push_back(c.ReasonLine);
        }
        expectedLog.push_back("完成一次操作");
        EXPECT_EQ(LogEntries(), expectedLog);
        const int calls =
            FDevice.ReadCalls + FDevice.EraseCalls + static_cast<int>(FDevice.WriteCalls.size());
        EXPECT_EQ(calls - callsBefore, c.DeviceSet ? 1 : 0);
    }
}

// Check-in 14:00 moves 30 minutes earlier to 13:30; check-out 12:00 moves 60 minutes later to
// 13:00. The second time of each pair equals the first.
TEST_F(DoorlockHandlerTest, IssueWritesTheRequestValuesWithTheDelaysApplied) {
    UseSettingsFile("DelayMinutes=30\r\nDelayMinutes2=60\r\n");
    EXPECT_FALSE(Handle(IssueXml(DefaultIssueValues)));
    ASSERT_EQ(FDevice.WriteCalls.size(), 1u);
    const TWriteCardCall& call = FDevice.WriteCalls[0];
    EXPECT_EQ(call.RegisterId, "R100");
    EXPECT_EQ(call.BuildingCode, "00");
    EXPECT_EQ(call.FloorCode, "01");
    EXPECT_EQ(call.RoomCode, "01");
    EXPECT_EQ(call.GuestName, "张三");
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", call.CheckInTime), "2008-07-15 13:30:00");
    EXPECT_EQ(call.CheckInTime2, call.CheckInTime);
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", call.CheckOutTime), "2008-07-16 13:00:00");
    EXPECT_EQ(call.CheckOutTime2, call.CheckOutTime);
    EXPECT_FALSE(call.IsCopy);
}

// Dates without leading zeros and H:MM times are accepted. A negative delay moves check-in later:
// 14:00 minus -15 gives 14:15, and 23:50 plus 20 minutes crosses into the next year. A date child
// that holds the whole date-time works with an empty time child.
TEST_F(DoorlockHandlerTest, DateFormsAndNegativeDelays) {
    struct {
        const char *Date, *Time, *Delay, *Expected;
    } const cases[] = {
        {"2008-7-5", "9:30", "0", "2008-07-05 09:30:00"},
        {"2008-07-15", "14:00:00", "-15", "2008-07-15 14:15:00"},
        {"2008-12-31", "23:50:00", "-20", "2009-01-01 00:10:00"},
        {"2008-07-15 14:00:00", "", "0", "2008-07-15 14:00:00"}, // the whole date-time in the date child
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Date);
        UseSettingsFile(std::string("DelayMinutes=") + c.Delay + "\r\n");
        std::vector<std::string> values = DefaultIssueValues;
        values[6] = c.Date;
        values[7] = c.Time;
        FDevice.WriteCalls.clear();
        EXPECT_FALSE(Handle(IssueXml(values)));
        ASSERT_EQ(FDevice.WriteCalls.size(), 1u);
        EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", FDevice.WriteCalls[0].CheckInTime), c.Expected);
    }
}

TEST_F(DoorlockHandlerTest, CopyFlagTexts) {
    // Read as true are any nonzero number, surrounding spaces allowed, and "true" in any case;
    // read as false are 0, "false", empty text, other words, "T" and "1x".
    const std::pair<const char*, bool> cases[] = {
        {"1", true}, {"TRUE", true}, {"true", true}, {"tRuE", true},   {"-1", true},
        {"2", true}, {" 1 ", true},  {"0", false},   {"false", false}, {"FALSE", false},
        {"", false}, {"yes", false}, {"N", false},   {"T", false},     {"1x", false},
    };
    for (const auto& [text, isCopy] : cases) {
        SCOPED_TRACE(text);
        std::vector<std::string> values = DefaultIssueValues;
        values[10] = text;
        FDevice.WriteCalls.clear();
        EXPECT_FALSE(Handle(IssueXml(values)));
        ASSERT_EQ(FDevice.WriteCalls.size(), 1u);
        EXPECT_EQ(FDevice.WriteCalls[0].IsCopy, isCopy);
    }
}

// Children are counted by position among all child nodes: comments, text, CDATA and processing
// instructions count, but whitespace-only text does not. A node's own text is kept as is (the
// comment keeps " R2 "), entities are decoded, a nested element's text is ignored, and a twelfth
// child is ignored.
TEST_F(DoorlockHandlerTest, ChildrenCountByPositionWhateverTheirNamesAndKinds) {
    struct {
        const char* Name;
        std::string Request;
        TWriteCardCall Expected;
    } const cases[] = {
        {"one repeated name",
         "<x type='IssueCard'><v>id</v><v>R1</v><v>00</v><v>02</v><v>03</v><v>王五</v><v>2008-07-15</v>"
         "<v>14:00</v><v>2008-07-16</v><v>12:00</v><v>true</v></x>",
         {"R1", "00", "02", "03", "王五", 0, 0, 0, 0, true}},
        {"a comment is position 1, text and CDATA count too",
         "<x type='IssueCard'><a/><!-- R2 --><b>00</b>R<![CDATA[03]]><d>04</d><e>2008-07-15</e><f>14:00</f>"
         "<g>2008-07-16</g><h>12:00</h><i>0</i></x>",
         {" R2 ", "00", "R", "03", "04", 0, 0, 0, 0, false}},
        {"a processing instruction counts, whitespace between children does not",
         "<x type='IssueCard'>\n\t<a/>\n\t<?pi R3?>\n\t<b>01</b>\n<c>02</c> <d>03</d> <e>A&amp;B &lt;x&gt; "
         "&#x4E2D;"
         "</e>\r\n<f>2008-07-15</f><g>14:00</g><h>2008-07-16</h><i>12:00</i><j>1</j>\n</x>",
         {"R3", "01", "02", "03", "A&B <x> 中", 0, 0, 0, 0, true}},
        {"only an element's own text counts",
         "<x type='IssueCard'><a/><b>R4<inner>no</inner></b><c/><d>01</d><e>02</e><f></f><g>2008-07-15</g>"
         "<h>14:00</h><i>2008-07-16</i><j>12:00</j><k>0</k><l>extra</l></x>",
         {"R4", "", "01", "02", "", 0, 0, 0, 0, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        FDevice.WriteCalls.clear();
        FConnection = TRecordingConnection();
        EXPECT_FALSE(Handle(c.Request));
        ASSERT_EQ(FDevice.WriteCalls.size(), 1u);
        const TWriteCardCall& call = FDevice.WriteCalls[0];
        EXPECT_EQ(call.RegisterId, c.Expected.RegisterId);
        EXPECT_EQ(call.BuildingCode, c.Expected.BuildingCode);
        EXPECT_EQ(call.FloorCode, c.Expected.FloorCode);
        EXPECT_EQ(call.RoomCode, c.Expected.RoomCode);
        EXPECT_EQ(call.GuestName, c.Expected.GuestName);
        EXPECT_EQ(call.IsCopy, c.Expected.IsCopy);
        EXPECT_EQ(FConnection.Bytes(), Answer("200", "发卡成功", "101080715"));
    }
}

// The type is compared after character references are decoded and surrounding whitespace is
// trimmed, including tab and CR written as &#9; and &#13;; the comparison is case-sensitive. A
// case counts as served when anything was written.
TEST_F(DoorlockHandlerTest, TypeIsTrimmedAndComparedExactly) {
    const std::pair<const char*, bool> cases[] = {
        {" ReadCard ", true}, {"\tReadCard\n", true}, {"&#9;ReadCard&#13;", true},
        {"readcard", false},  {"READCARD", false},    {"Read Card", false},
        {"", false},
    };
    for (const auto& [type, served] : cases) {
        SCOPED_TRACE(type);
        FConnection = TRecordingConnection();
        EXPECT_FALSE(Handle(std::string("<Request type=\"") + type + "\"/>"));
        EXPECT_EQ(FConnection.Bytes().empty(), !served);
    }
}

// The store and both options are on, yet none of these cases calls the device or adds a row. Parse
// errors raise before the operation line; a missing, unknown or lower-case type logs that line,
// then completes with no answer. Ten children, month 13, slashes, hour 24, 31 June, a two-digit
// year, or an empty or swapped check-out raise after it.
TEST_F(DoorlockHandlerTest, RequestsThatGetNoAnswerChangeNothing) {
    UseStore();
    UseSettingsFile("UseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\n");
    std::vector<std::string> tenChildren = DefaultIssueValues;
    // Drops the copy flag, so only ten children remain.
    tenChildren.pop_back();
    // Builds the default issue with one value replaced.
    auto with = [](int position, const std::string& value) {
        std::vector<std::string> values = DefaultIssueValues;
        values[position] = value;
        return IssueXml(values);
    };
    struct {
        const char* Name;
        std::string Request;
        bool Raises;      // ended by an error (no "完成一次操作")
        bool TypeWasRead; // "执行操作->" logged
    } const cases[] = {
        {"empty request", "", true, false},
        {"not XML", "IssueCard please", true, false},
        {"unclosed root", "<Request type=\"ReadCard\">", true, false},
        {"only a comment", "<!-- <Request type=\"ReadCard\"/> -->", true, false},
        {"no type attribute", "<Request><a/></Request>", false, true},
        {"unknown type", "<Request type=\"FormatCard\"/>", false, true},
        {"lower-case type", IssueXml(DefaultIssueValues, "issuecard"), false, true},
        {"ten children", IssueXml(tenChildren), true, true},
        {"month 13", with(6, "2008-13-01"), true, true},
        {"slashes", with(6, "2008/07/15"), true, true},
        {"hour 24", with(7, "24:00:00"), true, true},
        {"empty check-out date", with(8, ""), true, true},
        {"date and time swapped", with(9, "2008-07-16"), true, true},
        {"31 June", with(8, "2008-06-31"), true, true},
        {"two-digit year", with(6, "08-07-15"), true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::remove(FLog->FileName().c_str());
        FConnection = TRecordingConnection();
        EXPECT_EQ(Handle(c.Request), c.Raises);
        EXPECT_TRUE(FConnection.Writes.empty());
        std::vector<std::string> expectedLog = {"收到消息: \r\n" + c.Request};
        if (c.TypeWasRead) {
            expectedLog.push_back("执行操作->");
        }
        if (!c.Raises) {
            expectedLog.push_back("完成一次操作");
        }
        EXPECT_EQ(LogEntries(), expectedLog);
    }
    // These totals cover all the cases together.
    EXPECT_TRUE(FDevice.WriteCalls.empty());
    EXPECT_EQ(FDevice.ReadCalls + FDevice.EraseCalls, 0);
    EXPECT_TRUE(QueryDb(DbPath(), "select * from T_Room").empty());
    EXPECT_TRUE(QueryDb(DbPath(), "select * from T_IssueCardRecord").empty());
}

// Room 000101 joins building, floor and room. With the clock at 09:05:07 and DelayMinutes=30, the
// new card's stored LastCheckInTime is 08:35:07; "new room" is logged before the result.
TEST_F(DoorlockHandlerTest, IssueRequestsApplyTheCheckInTimeRuleOnTheStore) {
    UseStore();
    UseSettingsFile(
        "DelayMinutes=30\r\nDelayMinutes2=60\r\nUseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\n");
    std::vector<std::string> copy = DefaultIssueValues;
    copy[1] = "R101";
    copy[10] = "1";

    // A new card: the time of now minus 30 minutes, stored for the room.
    EXPECT_FALSE(Handle(IssueXml(DefaultIssueValues)));
    EXPECT_EQ(FConnection.Bytes(), Answer("200", "发卡成功", "101080715"));
    const std::vector<std::string> expectedLog = {"收到消息: \r\n" + IssueXml(DefaultIssueValues),
                                                  "执行操作->", "新建房间000101", "房间(01)发卡成功",
                                                  "完成一次操作"};
    EXPECT_EQ(LogEntries(), expectedLog);

    // A failed copy: the stored time, a record with card number 0, the room unchanged.
    SetClockForTesting([] { return EncodeDateTime(2008, 7, 15, 11, 0, 0); });
    FDevice.Succeed = false;
    FConnection = TRecordingConnection();
    EXPECT_FALSE(Handle(IssueXml(copy)));
    EXPECT_EQ(FConnection.Bytes(), Answer("500", "发卡失败", "0"));
    ASSERT_EQ(FDevice.WriteCalls.size(), 2u);
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", FDevice.WriteCalls[1].CheckInTime),
              "2008-07-15 08:35:07");
    EXPECT_TRUE(FDevice.WriteCalls[1].IsCopy);

    const std::vector<std::vector<std::string>> rooms = {{"000101", "2008-07-15 08:35:07"}};
    EXPECT_EQ(QueryDb(DbPath(), "select RoomNo, LastCheckInTime from T_Room"), rooms);
    const std::vector<std::vector<std::string>> records = {
        {"R100", "101080715", "000101", "1", "2008-07-15 08:35:07", "2008-07-15 13:30:00",
         "2008-07-16 13:00:00", "0", "张三", "2008-07-15 09:05:07"},
        {"R101", "0", "000101", "1", "2008-07-15 08:35:07", "2008-07-15 13:30:00", "2008-07-16 13:00:00", "1",
         "张三", "2008-07-15 11:00:00"},
    };
    EXPECT_EQ(QueryDb(DbPath(),
                      "select RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime, "
                      "CheckOutTime, IsCopy, GuestName, OpratingTime from T_IssueCardRecord order by Id"),
              records);
}

// A check-out time that, shifted by DelayMinutes2, is already past gets the answer of a
// failed write: no card is written and no store is touched; the log names the reason where a
// device's failure line would stand, before the room's line.
TEST_F(DoorlockHandlerTest, AStayThatIsOverGetsNoCardAndTouchesNoStore) {
    UseStore();
    UseSettingsFile("DelayMinutes2=60\r\nUseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\n");
    struct {
        const char* Name;
        const char* CheckOut; // on the day of the clock, 09:05:07
        bool Written;
    } const cases[] = {
        {"shifted, still before now", "08:05:00", false},
        {"shifted past now", "08:06:00", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::remove(FLog->FileName().c_str());
        FConnection = TRecordingConnection();
        FDevice.WriteCalls.clear();
        std::vector<std::string> values = DefaultIssueValues;
        // Check-in falls a day earlier, so only the check-out decides. At 09:05:07, 08:05 plus 60
        // minutes is 09:05:00, which is past, so the write is refused; 08:06 gives 09:06, still
        // ahead, so it is written.
        values[6] = "2008-07-14";
        values[8] = "2008-07-15";
        values[9] = c.CheckOut;
        const std::string request = IssueXml(values);
        EXPECT_FALSE(Handle(request));
        const auto rows = QueryDb(DbPath(), "select RoomNo from T_IssueCardRecord");
        if (c.Written) {
            EXPECT_EQ(FConnection.Bytes(), Answer("200", "发卡成功", "101080715"));
            EXPECT_EQ(FDevice.WriteCalls.size(), 1u);
            EXPECT_EQ(rows.size(), 1u);
            continue;
        }
        EXPECT_EQ(FConnection.Bytes(), Answer("500", "发卡失败", "0"));
        EXPECT_TRUE(FDevice.WriteCalls.empty());
        EXPECT_TRUE(rows.empty());
        EXPECT_TRUE(QueryDb(DbPath(), "select RoomNo from T_Room").empty());
        EXPECT_EQ(LogEntries(), (std::vector<std::string>{"收到消息: \r\n" + request, "执行操作->",
                                                          "退房时间已过，不制卡 (2008-07-15 09:05:00)",
                                                          "房间(01)发卡失败", "完成一次操作"}));
    }
}

// Even without a device the copy stores the room; with no DelayMinutes set, the stored time equals
// the clock, 09:05:07.
TEST_F(DoorlockHandlerTest, CopyWithoutDeviceStillStoresTheRoom) {
    UseStore();
    UseSettingsFile("UseNativeDoorlockDb=1\r\n");
    FEncoder = EncoderOf(nullptr);
    std::vector<std::string> copy = DefaultIssueValues;
    copy[10] = "1";
    EXPECT_FALSE(Handle(IssueXml(copy)));
    EXPECT_EQ(FConnection.Bytes(), Answer("500", "发卡失败", "0"));
    const std::vector<std::vector<std::string>> rooms = {{"000101", "2008-07-15 09:05:07"}};
    EXPECT_EQ(QueryDb(DbPath(), "select RoomNo, LastCheckInTime from T_Room"), rooms);
}

// When the device throws, HandleMessage raises, nothing is answered, and the log stops after the
// operation line. The read that follows succeeds, so the card operation lock was not left held.
// The issue layout is reused for all three types.
TEST_F(DoorlockHandlerTest, DeviceErrorGivesNoAnswerAndReleasesTheLock) {
    FDevice.Raise = true;
    for (const char* type : {"IssueCard", "ReadCard", "EraseCard"}) {
        SCOPED_TRACE(type);
        std::remove(FLog->FileName().c_str());
        const std::string request = IssueXml(DefaultIssueValues, type);
        EXPECT_TRUE(Handle(request));
        EXPECT_TRUE(FConnection.Writes.empty());
        const std::vector<std::string> expectedLog = {"收到消息: \r\n" + request, "执行操作->"};
        EXPECT_EQ(LogEntries(), expectedLog);
    }
    // The card operation lock was released on the error path.
    FDevice.Raise = false;
    EXPECT_FALSE(Handle("<Request type=\"ReadCard\"/>"));
    EXPECT_EQ(FConnection.Bytes(), Answer("200", "读卡成功", "101080715"));
}

TEST_F(DoorlockHandlerTest, SendErrorIsIgnored) {
    // The one send is attempted; its failure neither raises nor keeps the completion entry from
    // being logged.
    FConnection.PeerGone = true;
    EXPECT_FALSE(Handle("<Request type=\"EraseCard\"/>"));
    EXPECT_EQ(FConnection.Writes.size(), 1u);
    EXPECT_EQ(FDevice.EraseCalls, 1);
    EXPECT_EQ(LogEntries().back(), "完成一次操作");
}

TEST_F(DoorlockHandlerTest, DtdEntitiesAreNeverExpanded) {
    // A guest name made of a declared entity stays the literal reference; the
    // exponential "laughs" are never built.
    std::string request = "<?xml version=\"1.0\"?>\n<!DOCTYPE r [\n<!ENTITY lol0 \"lol\">\n";
    // Nine levels of ten references each; fully expanded, lol9 would be 10^9 copies of "lol",
    // about 3 GB.
    for (int i = 1; i <= 9; ++i) {
        request += "<!ENTITY lol" + std::to_string(i) + " \"";
        for (int k = 0; k < 10; ++k) {
            request += "&lol" + std::to_string(i - 1) + ";";
        }
        request += "\">\n";
    }
    // An external entity that is used below as the register id; the expected literal shows it is
    // never resolved.
    request += "<!ENTITY ext SYSTEM \"file:///etc/passwd\">\n]>\n";
    std::vector<std::string> values = DefaultIssueValues;
    values[1] = "&ext;";
    values[5] = "&lol9;";
    // The DOCTYPE has to come before the root, so IssueXml's own declaration is cut off by taking
    // the text from "<DoorRequest".
    request += IssueXml(values).substr(IssueXml(values).find("<DoorRequest"));

    EXPECT_FALSE(Handle(request));
    EXPECT_EQ(FConnection.Bytes(), Answer("200", "发卡成功", "101080715"));
    ASSERT_EQ(FDevice.WriteCalls.size(), 1u);
    EXPECT_EQ(FDevice.WriteCalls[0].RegisterId, "&ext;");
    EXPECT_EQ(FDevice.WriteCalls[0].GuestName, "&lol9;");
}

// Four threads each send five requests, 20 in all: even threads issue cards and odd threads read
// them, each through a new handler on the shared operations and encoder. Every request must be
// answered, and MaxInFlight 1 shows the device calls never overlapped; HoldBriefly widens the
// window in which an overlap would show.
TEST_F(DoorlockHandlerTest, ConcurrentRequestsNeverOverlapAtTheDevice) {
    FDevice.HoldBriefly = true;
    constexpr int Threads = 4;
    std::vector<std::thread> threads;
    threads.reserve(Threads);
    std::atomic<int> answered{0};
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                TRecordingConnection connection;
                TDoorlockMessageHandler handler(nullptr, *FOperations, FEncoder);
                handler.HandleMessage(connection, t % 2 == 0 ? IssueXml(DefaultIssueValues)
                                                             : std::string("<Request type=\"ReadCard\"/>"));
                // A request counts as answered when exactly one write was made to its connection.
                if (connection.Writes.size() == 1) {
                    ++answered;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(answered, 20);
    EXPECT_EQ(FDevice.MaxInFlight, 1);
}

} // namespace
