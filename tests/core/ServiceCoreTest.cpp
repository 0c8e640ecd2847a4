// SPDX-License-Identifier: Apache-2.0
// The service core as a program without a window runs it: built from the kind
// table, started on a real port, answering a PMS, telling its observer, reloading
// and stopping; today's rows kept in Activity.txt for the next start.

#include "base/DateTimeUnit.h"
#include "core/ServiceCoreUnit.h"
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
    void Line(const std::string& line) override { Add(FLines, line); }
    void LinkState(const std::string& state) override { Add(FLinkStates, state); }
    void Activity(const TActivityRecord& record) override {
        Add(FRows, record.RequestType + " " + record.Result);
    }
    void ListenerState(const std::string& address) override { Add(FListenerStates, address); }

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

    mutable std::mutex FLock;
    std::vector<std::string> FLines, FLinkStates, FRows, FListenerStates;
};

// A door lock that writes every card with the number 4242 and reads it back.
class TFakeDoorlock : public TBaseDoorlock {
public:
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
    std::atomic<int> Written{0};
};

bool Contains(const std::vector<std::string>& list, const std::string& text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

class ServiceCore : public ::testing::Test {
protected:
    void WriteSettings(const std::string& portKey, const std::string& more = {}) {
        WriteFileText(FFolder.File("Option.ini"), "[SysOption]\r\n" + portKey + "=" + std::to_string(FPort) +
                                                      "\r\nAllowedPeers=127.0.0.1\r\n" + more);
    }
    std::string LogText() const {
        return ReadFileText(FFolder.File(FormatDateTime("yyyymmdd", Now()) + ".LOG"));
    }

    TTempDataFolder FFolder;
    const int FPort = FreeTcpPort();
};

TEST_F(ServiceCore, ServesAPmsTellsItsObserverAndStopsWithoutAWindow) {
    WriteSettings("PolicePortNo");
    WriteFileText(FFolder.File("Guest.ini"), "[Guest]\r\nRoomNo=2781\r\nName=Li Lei\r\nGenderID=1\r\n");
    TRecordingObserver observer;
    {
        TServiceCore core(ServiceKind(PoliceKind), FFolder.Path(), FFolder.Path());
        core.UsePolice(std::make_unique<TIniPolice>(FFolder.File("Guest.ini")));
        core.SetObserver(&observer);
        ASSERT_EQ(core.Start(), "");
        EXPECT_TRUE(core.ListenerActive());
        EXPECT_EQ(observer.ListenerStates().back(), "0.0.0.0:" + std::to_string(FPort));

        const std::optional<std::string> answer = Exchange(FPort, Nul("<PoliceRequest/>"));
        ASSERT_TRUE(answer.has_value());
        EXPECT_NE(answer->find("<RoomNo>2781</RoomNo>"), std::string::npos) << *answer;
        ASSERT_TRUE(WaitFor([&] { return !observer.Rows().empty(); }));
        EXPECT_EQ(core.Activity().Rows().size(), 1U);

        core.Stop();
        EXPECT_FALSE(core.ListenerActive());
        EXPECT_EQ(observer.ListenerStates().back(), "");
        core.SetObserver(nullptr);
    }
    const std::vector<std::string> lines = observer.Lines();
    EXPECT_TRUE(Contains(lines, "公安接口监听服务器已经启动...")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(Contains(lines, ListenerStopLine)) << ::testing::PrintToString(lines);
    EXPECT_NE(LogText().find("收到消息: \r\n<PoliceRequest/>"), std::string::npos) << LogText();

    // Today's row comes back at the next start of a core on the same folder.
    TServiceCore again(ServiceKind(PoliceKind), FFolder.Path(), FFolder.Path());
    ASSERT_EQ(again.Activity().Rows().size(), 1U);
    EXPECT_EQ(again.Activity().Rows().front().Peer.rfind("127.0.0.1:", 0), 0U);
}

TEST_F(ServiceCore, TheDoorLockKindWritesThroughItsOperationsAndEncodersAndReloads) {
    WriteSettings("DoorlockPortNo", "[DoorlockOption]\r\nUseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\n");
    CreateClientDb(FFolder.File("Client.mdb"));
    TServiceCore core(ServiceKind(DoorlockKind), FFolder.Path(), FFolder.Path());
    auto device = std::make_unique<TFakeDoorlock>();
    TFakeDoorlock& fake = *device;
    core.UseDoorlock(std::move(device));
    ASSERT_NE(core.Store(), nullptr);
    ASSERT_EQ(core.Start(), "");

    const auto date = [](TDateTime time) { return FormatDateTime("yyyy-mm-dd", time); };
    const std::string issue = "<Request type=\"IssueCard\"><a>77</a><a>R1</a><a>01</a><a>02</a><a>03</a>"
                              "<a>Han Meimei</a><a>" +
                              date(Now()) + "</a><a>14:00:00</a><a>" + date(Now() + 2) +
                              "</a><a>12:00:00</a><a>0</a></Request>";
    const std::optional<std::string> answer = Exchange(FPort, Nul(issue));
    ASSERT_TRUE(answer.has_value());
    EXPECT_NE(answer->find("<ResultCode>200</ResultCode>"), std::string::npos) << *answer;
    EXPECT_EQ(fake.Written, 1);
    EXPECT_EQ(QueryDb(FFolder.File("Client.mdb"), "SELECT CardNo FROM T_IssueCardRecord"),
              (std::vector<std::vector<std::string>>{{"4242"}}));

    // The door lock kind's own encoder is the device under its own lock, for every door.
    EXPECT_EQ(core.Encoders().Doorlock().Device, &fake);
    EXPECT_TRUE(core.CardOperations().Read(core.Encoders().Doorlock()).Succeeded);

    WriteSettings("DoorlockPortNo", "[SysOption]\r\nAllowedPeers=127.0.0.2\r\n");
    core.Reload();
    EXPECT_NE(LogText().find("重新读取设置: Option.ini已重新读取"), std::string::npos) << LogText();
    core.Stop();
}

TEST_F(ServiceCore, AListeningPortThatCannotBeUsedIsTheStartsAnswer) {
    WriteFileText(FFolder.File("Option.ini"), "[SysOption]\r\nMemberPortNo=0\r\n");
    TServiceCore core(ServiceKind(MemberKind), FFolder.Path(), FFolder.Path());
    EXPECT_EQ(core.Start(), "Invalid listening port 0");
    EXPECT_FALSE(core.ListenerActive());
}

} // namespace
