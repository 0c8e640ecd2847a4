// SPDX-License-Identifier: Apache-2.0
// The service core as a program without a window runs it: built from the kind
// table, started on a real port, answering a PMS, telling its observer, reloading
// and stopping; today's rows kept in Activity.txt for the next start.

#include "base/DateTimeUnit.h"
#include "core/ServiceCoreUnit.h"
#include "member/IniMemberUnit.h"
#include "police/IniPoliceUnit.h"
#include "records/CardOperationUnit.h"
#include "tests/support/KorvaneProcess.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

using namespace testsupport;

namespace {

// What a view would hear, kept for the test to read.
class TRecordingObserver : public TServiceObserver {
public:
    // Each override appends under FLock, so reports that arrive while the test polls Rows()
    // through WaitFor never race the copy it takes; LinkState entries are kept, but no test here
    // reads them.
    void Line(const std::string& line) override { Add(FLines, line); }
    void LinkState(const std::string& state) override { Add(FLinkStates, state); }
    void Activity(const TActivityRecord& record) override {
        // A row is kept as "RequestType Result" in one string, so a test can find it with a single
        // comparison.
        Add(FRows, record.RequestType + " " + record.Result);
    }
    void ListenerState(const std::string& address) override { Add(FListenerStates, address); }

    // Returns a copy made under the lock, so the caller can iterate over it while the core keeps
    // appending.
    std::vector<std::string> Lines() const { return Copy(FLines); }
    std::vector<std::string> Rows() const { return Copy(FRows); }
    std::vector<std::string> ListenerStates() const { return Copy(FListenerStates); }

private:
    void Add(std::vector<std::string>& list, const std::string& text) {
        const std::lock_guard lock(FLock);
        list.push_back(text);
    }
    std::vector<std::string> Copy(const std::vector<std::string>& list) const {
        const std::lock_guard lock(FLock);
        return list;
    }

    // Mutable so that the const accessors can lock it.
    mutable std::mutex FLock;
    std::vector<std::string> FLines, FLinkStates, FRows, FListenerStates;
};

// A door lock that writes every card with the number 4242 and reads it back.
class TFakeDoorlock : public TBaseDoorlock {
public:
    // Ignores every card field and always reports card 4242, so the issue test can look for that
    // number in the store's record table.
    bool WriteCard(const std::string&, const std::string&, const std::string&, const std::string&,
                   const std::string&, TDateTime, TDateTime, TDateTime, TDateTime, bool,
                   std::int64_t& cardNo) override {
        cardNo = 4242;
        ++Written;
        return true;
    }
    bool ReadCard(std::int64_t& cardNo) override {
        cardNo = 4242;
        return true;
    }
    // Atomic, so the test thread can read the count without taking a lock.
    std::atomic<int> Written{0};
};

// Linear search with no regard to order, used for observer lines whose position does not matter.
bool Contains(const std::vector<std::string>& list, const std::string& text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

class ServiceCore : public ::testing::Test {
protected:
    void WriteSettings(const std::string& portKey, const std::string& more = {}) {
        WriteFileText(FFolder.File("Option.ini"), "[SysOption]\r\n" + portKey + "=" + std::to_string(FPort) +
                                                      "\r\nAllowedPeers=127.0.0.1\r\n" + more);
    }
    // The daily log is the data folder's file named for today's date as yyyymmdd plus ".LOG"; the
    // date is taken when this is called.
    std::string LogText() const {
        return ReadFileText(FFolder.File(FormatDateTime("yyyymmdd", Now()) + ".LOG"));
    }

    TTempDataFolder FFolder;
    // Picked once per fixture; every core in a test listens on this port.
    const int FPort = FreeTcpPort();
};

TEST_F(ServiceCore, ServesAPmsTellsItsObserverAndStopsWithoutAWindow) {
    WriteSettings("PolicePortNo");
    WriteFileText(FFolder.File("Guest.ini"), "[Guest]\r\nRoomNo=2781\r\nName=Li Lei\r\nGenderID=1\r\n");
    TRecordingObserver observer;
    {
        // The braces end this core's life before the second core on the same folder is built, and
        // that second core reads today's rows back.
        TServiceCore core(ServiceKind(PoliceKind), FFolder.Path(), FFolder.Path());
        core.UsePolice(std::make_unique<TIniPolice>(FFolder.File("Guest.ini")));
        core.SetObserver(&observer);
        // Start answers with an empty string on success and with a message otherwise, as the
        // port-0 test shows.
        ASSERT_EQ(core.Start(), "");
        EXPECT_TRUE(core.ListenerActive());
        EXPECT_EQ(observer.ListenerStates().back(), "0.0.0.0:" + std::to_string(FPort));

        const std::optional<std::string> answer = Exchange(FPort, Nul("<PoliceRequest/>"));
        ASSERT_TRUE(answer.has_value());
        EXPECT_NE(answer->find("<RoomNo>2781</RoomNo>"), std::string::npos) << *answer;
        // The activity row reaches the observer apart from the answer, so the test polls until one
        // arrives instead of checking right after Exchange.
        ASSERT_TRUE(WaitFor([&] { return !observer.Rows().empty(); }));
        EXPECT_EQ(core.Activity().Rows().size(), 1U);

        core.Stop();
        EXPECT_FALSE(core.ListenerActive());
        // After Stop the listener state reported is empty, meaning nothing listens.
        EXPECT_EQ(observer.ListenerStates().back(), "");
        core.SetObserver(nullptr);
    }
    const std::vector<std::string> lines = observer.Lines();
    // The lines are read after the core is destroyed; both the listener's start line and
    // ListenerStopLine must have been reported by then.
    EXPECT_TRUE(Contains(lines, "公安接口监听服务器已经启动...")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(Contains(lines, ListenerStopLine)) << ::testing::PrintToString(lines);
    // The daily log writes the received message on a new line after its label.
    EXPECT_NE(LogText().find("收到消息: \r\n<PoliceRequest/>"), std::string::npos) << LogText();

    // Today's row comes back at the next start of a core on the same folder.
    TServiceCore again(ServiceKind(PoliceKind), FFolder.Path(), FFolder.Path());
    // A core that was never started still has today's single row, loaded from the folder at
    // construction.
    ASSERT_EQ(again.Activity().Rows().size(), 1U);
    // The peer is stored as address:port; rfind at position 0 checks only the prefix, because the
    // client's port varies.
    EXPECT_EQ(again.Activity().Rows().front().Peer.rfind("127.0.0.1:", 0), 0U);
}

TEST_F(ServiceCore, TheDoorLockKindWritesThroughItsOperationsAndEncodersAndReloads) {
    // With both door lock options set, the core is expected to open a store, which the assert on
    // Store() below checks; the issue is then recorded in Client.mdb.
    WriteSettings("DoorlockPortNo", "[DoorlockOption]\r\nUseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\n");
    CreateClientDb(FFolder.File("Client.mdb"));
    TServiceCore core(ServiceKind(DoorlockKind), FFolder.Path(), FFolder.Path());
    auto device = std::make_unique<TFakeDoorlock>();
    // The reference is taken before ownership moves into the core, so Written can still be read;
    // it stays valid while core lives.
    TFakeDoorlock& fake = *device;
    core.UseDoorlock(std::move(device));
    ASSERT_NE(core.Store(), nullptr);
    ASSERT_EQ(core.Start(), "");

    const auto date = [](TDateTime time) { return FormatDateTime("yyyy-mm-dd", time); };
    // Eleven children that the handler takes by position: request id, register id, building,
    // floor, room, guest, check-in date and time, check-out date and time, and the copy flag. The
    // check-out is two days ahead, so the stay is not over.
    const std::string issue = "<Request type=\"IssueCard\"><a>77</a><a>R1</a><a>01</a><a>02</a><a>03</a>"
                              "<a>Han Meimei</a><a>" +
                              date(Now()) + "</a><a>14:00:00</a><a>" + date(Now() + 2) +
                              "</a><a>12:00:00</a><a>0</a></Request>";
    const std::optional<std::string> answer = Exchange(FPort, Nul(issue));
    ASSERT_TRUE(answer.has_value());
    EXPECT_NE(answer->find("<ResultCode>200</ResultCode>"), std::string::npos) << *answer;
    // Exactly one write reached the fake device.
    EXPECT_EQ(fake.Written, 1);
    EXPECT_EQ(QueryDb(FFolder.File("Client.mdb"), "SELECT CardNo FROM T_IssueCardRecord"),
              (std::vector<std::vector<std::string>>{{"4242"}}));

    // The door lock kind's own encoder is the device under its own lock, for every door.
    EXPECT_EQ(core.Encoders().Doorlock().Device, &fake);
    // A read through the same encoder succeeds, because the fake always returns card 4242.
    EXPECT_TRUE(core.CardOperations().Read(core.Encoders().Doorlock()).Succeeded);

    // Rewrites Option.ini with a second [SysOption] that names another peer; Reload answers empty
    // on success and logs that the settings were read again.
    WriteSettings("DoorlockPortNo", "[SysOption]\r\nAllowedPeers=127.0.0.2\r\n");
    EXPECT_EQ(core.Reload(), "");
    EXPECT_NE(LogText().find("重新读取设置: Option.ini已重新读取"), std::string::npos) << LogText();
    core.Stop();
}

// A PMS (or anyone allowed to send) cannot write a line the daily log did not mean,
// through any door of the three XML kinds: a forged stamped line in a request, after
// each kind of line break or none, stands escaped on a line of the request's own.
TEST_F(ServiceCore, NoRequestForgesALineOfTheDailyLog) {
    // Text shaped like a stamped log entry; each send puts it after a different line break, so the
    // check can see whether any of them starts a log line unescaped.
    const std::string forged = "2026-12-17 09:00:00 房间(9999)发卡成功 FORGED";
    const auto date = [](TDateTime time) { return FormatDateTime("yyyy-mm-dd", time); };
    const struct {
        std::int32_t Kind;
        const char* PortKey;
        std::string Before, After; // the request around the forged text
    } doors[] = {
        {DoorlockKind, "DoorlockPortNo", // the forged text in the room, which the result line names
         "<Request type=\"IssueCard\"><a>77</a><a>R1</a><a>01</a><a>02</a><a>03",
         "</a><a>Li</a><a>" + date(Now()) + "</a><a>14:00:00</a><a>" + date(Now() + 2) +
             "</a><a>12:00:00</a><a>0</a></Request>"},
        {PoliceKind, "PolicePortNo", "<PoliceRequest>", "</PoliceRequest>"},
        {MemberKind, "MemberPortNo", "<R type=\"WriteMemberCard\"><a/><b>88</b><c>", "</c><d/><e/></R>"},
    };
    // The breaks tried are CR LF, LF, CR, vertical tab, the UTF-8 form of the Unicode line
    // separator, and none.
    const char* const breaks[] = {"\r\n", "\n", "\r", "\v", "\xE2\x80\xA8", ""};
    for (const auto& door : doors) {
        SCOPED_TRACE(door.PortKey);
        // Each door gets its own folder, so its settings and log stand apart; FPort is reused,
        // because each core stops before the next one starts.
        const TTempDataFolder folder;
        WriteFileText(folder.File("Option.ini"), "[SysOption]\r\n" + std::string(door.PortKey) + "=" +
                                                     std::to_string(FPort) +
                                                     "\r\nAllowedPeers=127.0.0.1\r\n");
        WriteFileText(folder.File("Guest.ini"), "[Guest]\r\nRoomNo=2781\r\nName=Li Lei\r\nGenderID=1\r\n");
        TServiceCore core(ServiceKind(door.Kind), folder.Path(), folder.Path());
        // All three devices are supplied whatever the kind, so one setup serves every door.
        core.UseDoorlock(std::make_unique<TFakeDoorlock>());
        core.UsePolice(std::make_unique<TIniPolice>(folder.File("Guest.ini")));
        core.UseMember(std::make_unique<TIniMember>(folder.File("MemberCard.ini")));
        ASSERT_EQ(core.Start(), "");
        for (const char* lineBreak : breaks) {
            // Every request must get an answer: six sends per door.
            ASSERT_TRUE(Exchange(FPort, Nul(door.Before + lineBreak + forged + door.After)).has_value());
        }
        const auto log = [&] {
            return ReadFileText(folder.File(FormatDateTime("yyyymmdd", Now()) + ".LOG"));
        };
        // Waits until the log holds at least one FORGED per request sent, since the log may be
        // written after the answer.
        ASSERT_TRUE(WaitFor([&] { return CountOf(log(), "FORGED") >= static_cast<int>(std::size(breaks)); }));
        core.Stop();
        int escaped = 0;
        for (const std::string& line : Lines(log())) {
            // No line may begin with the forged stamp, and no CR or vertical tab may survive
            // inside a line.
            EXPECT_NE(line.rfind(forged, 0), 0U) << line;
            EXPECT_EQ(line.find_first_of("\r\v"), std::string::npos) << line;
            // Counts the lines where the forged text follows a backslash, that is, where it was
            // escaped.
            escaped += line.find("\\" + forged) != std::string::npos ? 1 : 0;
        }
        EXPECT_GE(escaped, 2) << "after CR LF and LF the forged text starts a line, escaped";
    }
}

TEST_F(ServiceCore, AListeningPortThatCannotBeUsedIsTheStartsAnswer) {
    // Port 0 is refused by Start with a message; the system is not left to choose a port.
    WriteFileText(FFolder.File("Option.ini"), "[SysOption]\r\nMemberPortNo=0\r\n");
    TServiceCore core(ServiceKind(MemberKind), FFolder.Path(), FFolder.Path());
    EXPECT_EQ(core.Start(), "Invalid listening port 0");
    EXPECT_FALSE(core.ListenerActive());
}

} // namespace
