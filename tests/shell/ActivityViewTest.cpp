// The activity view and the status bar of the main window, offscreen, with the
// real listener, TKorvane on encoder-sim and the daily log: each request's row,
// the reason of a failure in the row and in one extra log line after the
// unchanged existing one, and the row limit under a burst.

#include "encoder/KorvaneUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "settings/OptionUnit.h"
#include "settings/SysOptionUnit.h"
#include "shell/ActivityViewUnit.h"
#include "shell/BaseDoorlockUnit.h"
#include "shell/InterfaceKindUnit.h"
#include "shell/LogFileUnit.h"
#include "shell/MainFormUnit.h"
#include "shell/MessageDlgUnit.h"
#include "tests/support/GuiTestSupport.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QLabel>
#include <QStatusBar>
#include <QTableView>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace testsupport;

std::string IssueRequest(const std::string& room) {
    return "<Request type=\"IssueCard\"><RequestID>7</RequestID><RegisterId>R1</RegisterId>"
           "<Building>00</Building><Floor>01</Floor><Room>" +
           room +
           "</Room><GuestName>张三</GuestName><InDate>2026-01-05</InDate><InTime>14:00:00</InTime>"
           "<OutDate>2026-01-06</OutDate><OutTime>12:00:00</OutTime><IsCopy>0</IsCopy></Request>" +
           std::string(1, '\0');
}

const std::string ReadRequest = std::string("<Request type=\"ReadCard\"/>") + '\0';

class ActivityViewTest : public ::testing::Test {
protected:
    ActivityViewTest() {
        FLog = std::make_unique<TLogFile>(FFolder.File("test.LOG"));
        LogFile = FLog.get();
        FPort = FreeTcpPort();
        WriteFileText(FFolder.File("Option.ini"), "[SysOption]\r\nDoorlockPortNo=" + std::to_string(FPort) +
                                                      "\r\n[DoorlockOption]\r\nSaveDoorlockRecord=1\r\n");
        FSysSettings = std::make_unique<TSysOption>(FFolder.File("Option.ini"));
        FSysSettings->Load();
        SystemSettings = FSysSettings.get();
        FSettings = std::make_unique<TOption>(FFolder.File("Option.ini"));
        DoorlockSettings = FSettings.get();
        DoorlockDevice = &FDevice;
        InterfaceKind = DoorlockKind;
        // The store's file is a folder: every store step fails for real.
        std::filesystem::create_directory(FFolder.File("Client.mdb"));
        StartDoorlockRecordManager(FFolder.Path());
    }
    ~ActivityViewTest() override {
        StopDoorlockRecordManager();
        DoorlockDevice = nullptr;
        DoorlockSettings = nullptr;
        SystemSettings = nullptr;
        LogFile = nullptr;
        InterfaceKind = 0;
    }

    void UsePort(const std::string& port, const std::string& password) {
        TOptionValues values;
        values.PortName = port;
        values.AgentNum = "11";
        values.HotelNum = "12";
        values.Password = password;
        FSettings->SetValues(values);
    }

    std::vector<std::string> LogTexts() const {
        std::vector<std::string> texts;
        const std::string log = ReadFileText(FFolder.File("test.LOG"));
        for (std::size_t start = 0; start < log.size();) {
            const std::size_t end = log.find("\r\n", start);
            texts.push_back(log.substr(start + 20, end - start - 20));
            start = end + 2;
        }
        return texts;
    }

    static std::string Label(const TMainForm& form, int index) {
        static const char* const Names[] = {"PortLabel", "LastOperationLabel", "IssuedTodayLabel",
                                            "ListenerLabel"};
        return Control<QLabel>(form, Names[index])->text().toStdString();
    }

    TTempDataFolder FFolder;
    std::unique_ptr<TLogFile> FLog;
    int FPort = 0;
    std::unique_ptr<TSysOption> FSysSettings;
    std::unique_ptr<TOption> FSettings;
    TKorvane FDevice;
};

TEST_F(ActivityViewTest, EachRequestShowsItsRowReasonLogLineAndStatus) {
    TMainForm form;
    ASSERT_TRUE(form.ListenerActive());
    TActivityModel* model = form.ActivityModel();
    EXPECT_EQ(Control<QTableView>(form, "ActivityView")->model(), model);
    EXPECT_EQ(Label(form, 3), "监听: 0.0.0.0:" + std::to_string(FPort));

    const std::string failWrites = "编码器拒绝了写卡或读卡";
    const struct {
        const char* Name;
        bool FailWrites;
        bool StopSim;
        const char* Password;
        std::string Request;
        const char* Type;
        bool Succeeded;
        const char* Result;
        std::string Reason;    // in the row; the log line is "失败原因: " + Reason on failures
        const char* LogBefore; // the existing line the reason line follows
    } cases[] = {
        {"issued", false, false, "80617", IssueRequest("01"), "IssueCard", true, "200 发卡成功", "", nullptr},
        {"write refused", true, false, "80617", IssueRequest("02"), "IssueCard", false, "500 发卡失败",
         failWrites, "房间(02)发卡失败"},
        {"bad lock password", false, false, "80a17", IssueRequest("03"), "IssueCard", false, "500 发卡失败",
         "制卡数据不被接受 (锁系统密码不是数字)", "房间(03)发卡失败"},
        {"no card", false, false, "80617", ReadRequest, "ReadCard", false, "500 读卡失败",
         "编码器上没有卡或卡无法读取", "读卡失败"},
        {"encoder stopped", false, true, "80617", IssueRequest("04"), "IssueCard", false, "500 发卡失败",
         "编码器端口不存在 (", "房间(04)发卡失败"},
    };
    int rows = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Only the read finds the encoder without a card.
        const bool blankCard = std::string(c.Type) != "ReadCard";
        auto sim = std::make_unique<TEncoderSim>(
            FFolder.Path() + c.Name, "COM1",
            TEncoderSimOptions{.FailWrites = c.FailWrites, .BlankCard = blankCard});
        UsePort(sim->PortPath(), c.Password);
        if (c.StopSim) {
            sim.reset(); // the link goes with it
        }
        const std::optional<std::string> answer = Exchange(FPort, c.Request);
        ASSERT_TRUE(answer.has_value());
        ASSERT_TRUE(ProcessEventsUntil([&] { return model->rowCount() == rows + 1; }));
        ++rows;

        const TActivityRecord& row = model->Record(0); // newest first
        EXPECT_EQ(row.RequestType, c.Type);
        EXPECT_EQ(row.Succeeded, c.Succeeded);
        EXPECT_EQ(row.Result, c.Result);
        EXPECT_EQ(row.Peer.rfind("127.0.0.1:", 0), 0u) << row.Peer;
        EXPECT_GE(row.DurationMs, 0);
        if (std::string(c.Type) == "IssueCard") {
            EXPECT_EQ(row.Room, c.Request.substr(c.Request.find("<Room>") + 6, 2));
        }
        EXPECT_EQ(!row.CardNo.empty(), c.Succeeded);
        if (c.Succeeded) {
            // Written, then the broken store failed: the card stands, the row says why the record is missing.
            EXPECT_EQ(row.Reason.rfind("数据库操作失败 (", 0), 0u) << row.Reason;
        } else {
            EXPECT_EQ(row.Reason.rfind(c.Reason, 0), 0u) << row.Reason;
        }
        // Failures stand out.
        const QVariant background = model->data(model->index(0, 0), Qt::BackgroundRole);
        EXPECT_EQ(background.isValid(), !c.Succeeded);

        const std::vector<std::string> log = LogTexts();
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(log.back(), "完成一次操作");
        if (c.LogBefore != nullptr) {
            ASSERT_GE(log.size(), 3u);
            EXPECT_EQ(log[log.size() - 3], c.LogBefore);
            EXPECT_EQ(log[log.size() - 2], "失败原因: " + row.Reason);
        } else {
            EXPECT_EQ(log[log.size() - 2], std::string("房间(01)发卡成功"));
        }

        // The status bar follows: port, last operation with result and time, cards issued today.
        EXPECT_EQ(Label(form, 0), "编码器端口: " + std::string(FSettings->Values().PortName));
        EXPECT_EQ(Label(form, 1).rfind(std::string("最近操作: ") + c.Type + " " + c.Result, 0), 0u)
            << Label(form, 1);
        EXPECT_EQ(Label(form, 2), "今日发卡: 1");
    }
}

TEST_F(ActivityViewTest, ViewKeepsItsLimitUnderABurst) {
    TMainForm form;
    TActivityModel* model = form.ActivityModel();
    ASSERT_EQ(model->Limit(), 1000);
    // A burst from several threads at once, as connection threads post.
    constexpr int Threads = 4;
    constexpr int PerThread = 700;
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < PerThread; ++i) {
                TActivityRecord record;
                record.RequestType = "ReadCard";
                record.CardNo = std::to_string(t * PerThread + i + 1);
                record.Succeeded = true;
                form.InfoView()->AddActivity(record);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // One more after the burst: once it is on top, every record went through.
    TActivityRecord last;
    last.RequestType = "ReadCard";
    last.CardNo = "last";
    form.InfoView()->AddActivity(last);
    ASSERT_TRUE(ProcessEventsUntil([&] { return model->rowCount() > 0 && model->Record(0).CardNo == "last"; }));
    EXPECT_EQ(model->rowCount(), 1000);
    EXPECT_EQ(Label(form, 1).rfind("最近操作: ReadCard", 0), 0u) << Label(form, 1);

    // A real burst through the listener adds one row per request and no more than the limit.
    for (int i = 0; i < 30; ++i) {
        ASSERT_TRUE(Exchange(FPort, ReadRequest).has_value());
    }
    auto fromListener = [&] {
        int count = 0;
        for (int row = 0; row < model->rowCount(); ++row) {
            count += model->Record(row).Peer.empty() ? 0 : 1;
        }
        return count;
    };
    ASSERT_TRUE(ProcessEventsUntil([&] { return fromListener() == 30; }));
    EXPECT_EQ(model->rowCount(), 1000);
    EXPECT_FALSE(model->Record(0).Peer.empty()) << "newest first";
}

} // namespace
