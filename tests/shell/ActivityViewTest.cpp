// SPDX-License-Identifier: Apache-2.0
// The activity view and the status bar of the main window, offscreen, attached to a
// running service core with TKorvane on encoder-sim and the daily log: each request's row
// (door lock, police and member kinds, the door lock test dialog), the reason
// of a failure in the row and in one extra log line after the unchanged
// existing one, the row limit under a burst, and the cards issued today as the
// store (Client.mdb or PostgreSQL) counts them; today's rows the core keeps in its
// data folder come back in the next window.

#include "base/DateTimeUnit.h"
#include "base/MessageDlgUnit.h"
#include "devices/BaseDoorlockUnit.h"
#include "devices/BaseMemberUnit.h"
#include "devices/BasePoliceUnit.h"
#include "encoder/KorvaneUnit.h"
#include "log/LogFileUnit.h"
#include "member/IniMemberUnit.h"
#include "police/IniPoliceUnit.h"
#include "settings/OptionUnit.h"
#include "shell/ActivityViewUnit.h"
#include "shell/MainFormUnit.h"
#include "tests/support/GuiTestSupport.h"
#include "tests/support/PgTestServer.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WindowTestSupport.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QStatusBar>
#include <QTableView>
#include <QThreadPool>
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
           // Tomorrow by the clock in force: a stay that is over gets no card.
           "<OutDate>" +
           FormatDateTime("yyyy-mm-dd", IncDay(Now(), 1)) +
           "</OutDate><OutTime>12:00:00</OutTime><IsCopy>0</IsCopy></Request>" + std::string(1, '\0');
}

const std::string ReadRequest = std::string("<Request type=\"ReadCard\"/>") + '\0';

class ActivityViewTest : public ::testing::Test {
protected:
    ActivityViewTest() {
        FPort = FreeTcpPort();
        WriteSettings("SaveDoorlockRecord=1\r\n");
        // The store's file is a folder: every store step fails for real.
        std::filesystem::create_directory(FFolder.File("Client.mdb"));
    }
    ~ActivityViewTest() override {
        FServer.reset();
        SetClockForTesting({});
    }

    // A server of the kind on the data folder, with its window, in place of the one
    // before (which stops and goes first). Its device: TKorvane on the door lock
    // settings, Guest.ini or MemberCard.ini of the data folder.
    TMainForm& Open(std::int32_t kind = DoorlockKind) {
        FServer.reset();
        FServer = std::make_unique<TWindowedServer>(kind, FFolder.Path());
        TServiceCore& core = FServer->Core();
        if (kind == DoorlockKind) {
            core.UseDoorlock(std::make_unique<TKorvane>(&core.DoorlockSettings()));
        } else if (kind == PoliceKind) {
            core.UsePolice(std::make_unique<TIniPolice>(FFolder.File("Guest.ini")));
        } else {
            core.UseMember(std::make_unique<TIniMember>(FFolder.File("MemberCard.ini")));
        }
        const std::string error = FServer->Start();
        EXPECT_EQ(error, "");
        return FServer->Form();
    }
    TServiceCore& Core() const { return FServer->Core(); }

    // Every kind listens on FPort (one kind runs at a time); no encoder port until a
    // test sets one (UsePort); doorlockOptions: further lines of [DoorlockOption].
    void WriteSettings(const std::string& doorlockOptions) const {
        const std::string port = std::to_string(FPort);
        WriteFileText(FFolder.File("Option.ini"),
                      "[SysOption]\r\nDoorlockPortNo=" + port + "\r\nPolicePortNo=" + port +
                          "\r\nMemberPortNo=" + port + "\r\n[DoorlockOption]\r\nPortName=\r\n" +
                          doorlockOptions);
    }

    // The encoder of the open server's door lock settings.
    void UsePort(const std::string& port, const std::string& password) const {
        TOptionValues values;
        values.PortName = port;
        values.AgentNum = "11";
        values.HotelNum = "12";
        values.Password = password;
        Core().DoorlockSettings().SetValues(values);
    }

    // The lines of the daily log the open server's core writes.
    static std::vector<std::string> LogTexts() {
        return testsupport::LogTexts(ReadFileText(LogFile->FileName()));
    }

    static std::string Label(const TMainForm& form, int index) {
        static const char* const Names[] = {"PortLabel", "LastOperationLabel", "IssuedTodayLabel",
                                            "ListenerLabel"};
        return Control<QLabel>(form, Names[index])->text().toStdString();
    }

    TTempDataFolder FFolder;
    int FPort = 0;
    std::unique_ptr<TWindowedServer> FServer;
};

TEST_F(ActivityViewTest, EachRequestShowsItsRowReasonLogLineAndStatus) {
    const TMainForm& form = Open();
    ASSERT_TRUE(Core().ListenerActive());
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
            EXPECT_EQ(row.Room, "00-01-" + c.Request.substr(c.Request.find("<Room>") + 6, 2));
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
        EXPECT_EQ(Label(form, 0), "编码器端口: " + std::string(Core().DoorlockSettings().Values().PortName));
        EXPECT_EQ(Label(form, 1).rfind(std::string("最近操作: ") + c.Type + " " + c.Result, 0), 0u)
            << Label(form, 1);
        EXPECT_EQ(Label(form, 2), "今日发卡: 1");
        // The encoder's one state: a failed write marks it failing, no card to read does not.
        const bool failing = !c.Succeeded && std::string(c.Type) == "IssueCard";
        EXPECT_EQ(Control<QLabel>(form, "EncoderStateLabel")->text().toStdString(),
                  failing ? "编码器 1: 故障" : "编码器 1: 空闲");
    }
}

TEST_F(ActivityViewTest, ViewKeepsItsLimitUnderABurst) {
    const TMainForm& form = Open();
    TActivityModel* model = form.ActivityModel();
    ASSERT_EQ(model->Limit(), 1000);
    // A burst from several threads at once, as connection threads post.
    constexpr int Threads = 4;
    constexpr int PerThread = 700;
    std::vector<std::thread> threads;
    threads.reserve(Threads);
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < PerThread; ++i) {
                TActivityRecord record;
                record.RequestType = "ReadCard";
                record.CardNo = std::to_string(t * PerThread + i + 1);
                record.Succeeded = true;
                Core().Output().AddActivity(record);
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
    Core().Output().AddActivity(last);
    ASSERT_TRUE(
        ProcessEventsUntil([&] { return model->rowCount() > 0 && model->Record(0).CardNo == "last"; }));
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

// Rows that trickle in while the window runs its loop reach the view in a few
// batches, not one per request; a window nobody can see is not painted.
TEST_F(ActivityViewTest, RowsAreFlushedInBatchesAndAnUnseenWindowIsNotPainted) {
    SetHeadlessDisplayForTesting(false);
    TMainForm& form = Open();
    form.show();
    TActivityModel* model = form.ActivityModel();
    int batches = 0;
    QObject::connect(model, &QAbstractItemModel::rowsInserted, model, [&batches] { ++batches; });
    constexpr int Rows = 100;
    const auto start = std::chrono::steady_clock::now();
    std::thread poster([&output = Core().Output()] {
        for (int i = 0; i < Rows; ++i) {
            TActivityRecord record;
            record.RequestType = "ReadCard";
            record.Succeeded = true;
            output.AddActivity(record);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    const bool all = ProcessEventsUntil([&] { return model->rowCount() == Rows; });
    poster.join();
    ASSERT_TRUE(all);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LE(batches, elapsed.count() / TActivityModel::FlushIntervalMs + 2) << elapsed.count() << " ms";
    EXPECT_TRUE(form.updatesEnabled());

    form.showMinimized();
    ASSERT_TRUE(ProcessEventsUntil([&] { return form.isMinimized(); }));
    EXPECT_FALSE(form.updatesEnabled()) << "minimised";
    form.showNormal();
    ASSERT_TRUE(ProcessEventsUntil([&] { return !form.isMinimized(); }));
    EXPECT_TRUE(form.updatesEnabled());

    SetHeadlessDisplayForTesting(true);
    const TMainForm& headless = Open();
    EXPECT_FALSE(headless.updatesEnabled()) << "headless";
    SetHeadlessDisplayForTesting(std::nullopt);
}

// The police and member kinds: each request through the listener adds its row
// (the police row names the room only, never the guest's personal data).
TEST_F(ActivityViewTest, PoliceAndMemberRequestsAddTheirRows) {
    const std::string guest =
        "[Guest]\r\nRoomNo=0808\r\nName=张三\r\nIdCardNo=110101198001010011\r\nGenderID=";
    const std::string write = "<Request type=\"WriteMemberCard\"><a>1</a><CardNo>M100</CardNo><b>pw</b>"
                              "<c>2009-12-31</c><d>王五</d></Request>";
    const struct {
        const char* Name;
        std::int32_t Kind;
        std::string Guest, Card; // Guest.ini and MemberCard.ini; empty: no file
        std::string Request;
        bool Answered;
        const char* Type;
        bool Succeeded;
        const char* Result;
        const char* Room;
        const char* CardNo;
        const char* Reason; // the row's reason starts so
    } cases[] = {
        {"guest", PoliceKind, guest + "1\r\n", "", "<Request type=\"Guest\"/>", true, "Guest", true,
         "已返回客人记录", "0808", "", ""},
        {"no guest, not XML", PoliceKind, "", "", "not xml", true, "公安查询", true, "无客人记录", "", "",
         ""},
        {"unusable guest", PoliceKind, guest + "x\r\n", "", "<Request type=\"Guest\"/>", false, "Guest",
         false, "无应答", "", "", "'x' is not a valid integer value"},
        {"member written", MemberKind, "", "[MemberCard]\r\nCardNo=1\r\n", write, true, "WriteMemberCard",
         true, "200 写卡成功", "", "M100", ""},
        {"member card missing", MemberKind, "", "", "<Request type=\"ReadMemberCard\"><a/><b>1</b></Request>",
         true, "ReadMemberCard", false, "500 读卡失败", "", "", ""},
        {"member type unknown", MemberKind, "", "", "<Request type=\"Nope\"/>", false, "Nope", false,
         "无应答", "", "", "未知的请求类型"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        for (const auto& [file, text] :
             {std::pair{"Guest.ini", c.Guest}, std::pair{"MemberCard.ini", c.Card}}) {
            std::filesystem::remove(FFolder.File(file));
            if (!text.empty()) {
                WriteFileText(FFolder.File(file), text);
            }
        }
        FServer.reset();
        std::filesystem::remove(FFolder.File(TActivityFeed::FileName)); // the earlier cases' rows
        const TMainForm& form = Open(c.Kind);
        ASSERT_TRUE(Core().ListenerActive());
        EXPECT_EQ(Exchange(FPort, c.Request + '\0').has_value(), c.Answered);
        TActivityModel* model = form.ActivityModel();
        ASSERT_TRUE(ProcessEventsUntil([&] { return model->rowCount() == 1; }));
        const TActivityRecord& row = model->Record(0);
        EXPECT_EQ(row.Peer.rfind("127.0.0.1:", 0), 0u) << row.Peer;
        EXPECT_EQ(row.RequestType, c.Type);
        EXPECT_EQ(row.Succeeded, c.Succeeded);
        EXPECT_EQ(row.Result, c.Result);
        EXPECT_EQ(row.Room, c.Room);
        EXPECT_EQ(row.CardNo, c.CardNo);
        EXPECT_EQ(row.Reason.rfind(c.Reason, 0), 0u) << row.Reason;
        EXPECT_EQ(row.Reason.empty(), std::string(c.Reason).empty()) << row.Reason;
        EXPECT_EQ(row.CardsIssued, 0);
        EXPECT_EQ(model->data(model->index(0, 0), Qt::BackgroundRole).isValid(), !c.Succeeded);
        EXPECT_EQ(Label(form, 1).rfind(std::string("最近操作: ") + c.Type + " " + c.Result, 0), 0u)
            << Label(form, 1);
        EXPECT_TRUE(Control<QLabel>(form, "IssuedTodayLabel")->isHidden()) << "no cards in this kind";
    }
}

// Cards issued today: at start the store's issue records of the day (a failed
// write, stored with card number 0, and other days do not count), then each card
// issued; without saved records, or without a store to read, this run's own.
TEST_F(ActivityViewTest, CardsIssuedTodayComeFromTheStore) {
    const TDateTime now = EncodeDateTime(2026, 3, 10, 10, 0, 0);
    SetClockForTesting([now] { return now; });
    std::filesystem::remove_all(FFolder.File("Client.mdb"));
    // Both databases read this: IsCopy as TRUE or FALSE, the times as text.
    const char* const rows =
        "INSERT INTO T_IssueCardRecord (RegisterId, CardNo, RoomNo, IsCopy, OpratingTime) VALUES"
        " ('A', '101', '000101', FALSE, '2026-03-10 08:00:00'),"
        " ('A', '101', '000101', TRUE, '2026-03-10 09:59:59'),"
        " ('B', '0', '000102', FALSE, '2026-03-10 09:00:00'),"
        " ('C', '103', '000103', FALSE, '2026-03-09 23:59:59')";
    TPgTestDatabase server;
    server.Exec(rows);
    enum TStore { Sqlite, Postgres, NotSaved, Missing };
    const struct {
        const char* Name;
        TStore Store;
        int AtStart; // then one more card
    } cases[] = {{"Client.mdb", Sqlite, 2},
                 {"PostgreSQL", Postgres, 2},
                 {"records not saved", NotSaved, 0},
                 {"Client.mdb missing", Missing, 0}};
    TEncoderSim sim(FFolder.Path() + "sim");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::filesystem::remove(FFolder.File("Client.mdb"));
        if (c.Store == Sqlite || c.Store == NotSaved) {
            CreateClientDb(FFolder.File("Client.mdb"));
            ExecDb(FFolder.File("Client.mdb"), rows);
        }
        WriteSettings(std::string("SaveDoorlockRecord=") + (c.Store == NotSaved ? "0" : "1") + "\r\n" +
                      (c.Store == Postgres ? "DbConnection=" + server.Uri() + "\r\n" : ""));
        {
            const TMainForm& form = Open();
            UsePort(sim.PortPath(), "80617");
            const std::string atStart = "今日发卡: " + std::to_string(c.AtStart);
            EXPECT_TRUE(ProcessEventsUntil([&] { return Label(form, 2) == atStart; })) << Label(form, 2);
            const std::optional<std::string> answer =
                Exchange(FPort, IssueRequest("0" + std::to_string(c.Store)));
            ASSERT_TRUE(answer.has_value());
            EXPECT_NE(answer->find("<ResultCode>200</ResultCode>"), std::string::npos) << *answer;
            const std::string after = "今日发卡: " + std::to_string(c.AtStart + 1);
            EXPECT_TRUE(ProcessEventsUntil([&] { return Label(form, 2) == after; })) << Label(form, 2);
            // The count the card asked for agrees; none is left running when the case ends.
            ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(10000));
            QCoreApplication::processEvents();
            EXPECT_EQ(Label(form, 2), after);
        }
        ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(10000));
        FServer.reset();
    }
    EXPECT_EQ(server.Query("select count(*) from T_IssueCardRecord where CardNo <> '0'"), (TPgRows{{"4"}}))
        << "the card issued on the shared store is stored there";
}

// The door lock test dialog's write, read and erase reach the activity view and
// the status bar, with an empty peer.
TEST_F(ActivityViewTest, TheTestDialogsOperationsUpdateTheStatusBar) {
    TEncoderSim sim(FFolder.Path() + "sim");
    const TMainForm& form = Open();
    UsePort(sim.PortPath(), "80617");
    TModalDriver driver({[](QWidget& modal) {
        for (const char* button : {"WriteCardBtn", "ReadCardBtn", "EraseCardBtn"}) {
            auto* pressed = Control<QPushButton>(modal, button);
            pressed->click();
            // Each runs on the dialog's worker, its buttons disabled until it ends.
            EXPECT_TRUE(ProcessEventsUntil([&] { return pressed->isEnabled(); })) << button;
        }
        Reject(modal);
    }});
    Control<QAction>(form, "TestAction")->trigger();
    EXPECT_TRUE(driver.Done());
    TActivityModel* model = form.ActivityModel();
    ASSERT_TRUE(ProcessEventsUntil([&] { return model->rowCount() == 3; }));
    const struct {
        const char* Type;
        const char* Result;
        bool CardNo;
    } expected[] = {
        {"测试注销卡", "注销卡成功", false}, {"测试读卡", "读卡成功", true}, {"测试写卡", "发卡成功", true}};
    for (int row = 0; row < 3; ++row) {
        const TActivityRecord& record = model->Record(row);
        SCOPED_TRACE(record.RequestType);
        EXPECT_EQ(record.RequestType, expected[row].Type);
        EXPECT_EQ(record.Result, expected[row].Result);
        EXPECT_TRUE(record.Succeeded);
        EXPECT_TRUE(record.Peer.empty());
        EXPECT_EQ(!record.CardNo.empty(), expected[row].CardNo) << record.CardNo;
    }
    EXPECT_EQ(model->Record(2).Room, "00-01-01");
    EXPECT_EQ(Label(form, 1).rfind("最近操作: 测试注销卡 注销卡成功", 0), 0u) << Label(form, 1);
    EXPECT_EQ(Label(form, 2), "今日发卡: 1") << "the store is broken here: this run's card";
}

// What the view shows of a request: the room as building-floor-room, every reason in
// Chinese (the record and the daily log keep the handler's own text), the reason
// column inside the window at its default size, elided, with the whole text in its tip.
TEST_F(ActivityViewTest, ViewShowsTheWholeRoomAndChineseReasonsInsideTheWindow) {
    TEncoderSim sim(FFolder.Path() + "sim");
    TMainForm& form = Open();
    UsePort(sim.PortPath(), "80617");
    form.show();
    TActivityModel* model = form.ActivityModel();
    const std::string issue = IssueRequest("08");
    const std::string building = "<Building>00</Building><Floor>01</Floor>";
    std::string floor12 = issue;
    floor12.replace(floor12.find(building), building.size(), "<Building>00</Building><Floor>12</Floor>");
    std::string badDate = issue;
    badDate.replace(badDate.find("2026-01-05"), 10, "2026-13-05");
    const struct {
        const char* Name;
        std::string Request;
        const char* Room;
        const char* Reason; // as the view shows it
        const char* Record; // as the record keeps it (the handler's text), when it differs
    } cases[] = {
        {"issued", floor12, "00-12-08", "数据库操作失败 (", nullptr},
        {"not XML", "not xml", "", "请求不是XML: 没有文档元素",
         "request is not XML: No document element found"},
        {"bad date", badDate, "00-01-08", "无法识别的入住时间: 2026-13-05 14:00:00",
         "unreadable check-in time: 2026-13-05 14:00:00"},
        {"missing child", "<Request type=\"IssueCard\"><RequestID>7</RequestID></Request>", "",
         "请求缺少子元素 4", "request lacks child 4"},
    };
    int rows = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string request = c.Request;
        if (request.back() != '\0') {
            request += '\0';
        }
        Exchange(FPort, request);
        ASSERT_TRUE(ProcessEventsUntil([&] { return model->rowCount() == rows + 1; }));
        ++rows;
        auto shown = [&](int column, int role) {
            return model->data(model->index(0, column), role).toString().toStdString();
        };
        EXPECT_EQ(shown(TActivityModel::RoomColumn, Qt::DisplayRole), c.Room);
        EXPECT_EQ(shown(TActivityModel::ReasonColumn, Qt::DisplayRole).rfind(c.Reason, 0), 0u)
            << shown(TActivityModel::ReasonColumn, Qt::DisplayRole);
        EXPECT_EQ(shown(TActivityModel::ReasonColumn, Qt::ToolTipRole),
                  shown(TActivityModel::ReasonColumn, Qt::DisplayRole));
        if (c.Record != nullptr) {
            EXPECT_EQ(model->Record(0).Reason, c.Record);
            EXPECT_NE(Label(form, 1).find(c.Reason), std::string::npos) << Label(form, 1);
        }
    }
    const struct {
        const char* Reason;
        const char* Shown;
    } texts[] = {
        {"'x' is not a valid integer value", "“x”不是有效的整数"},
        {"'2026-02-30 10:00:00' is not a valid date and time", "“2026-02-30 10:00:00”不是有效的日期时间"},
        {"request is not XML: Start-end tags mismatch", "请求不是XML: 开始标签与结束标签不一致"},
        {"request has no root element", "请求没有根元素"},
        {"Broken pipe", "处理失败 (Broken pipe)"},
        {"编码器没有应答 (/dev/ttyS2)", "编码器没有应答 (/dev/ttyS2)"},
        {"", ""},
    };
    for (const auto& t : texts) {
        EXPECT_EQ(ActivityReasonText(t.Reason).toStdString(), t.Shown);
    }

    // The reason column starts inside the table and keeps a useful width.
    const auto* view = Control<QTableView>(form, "ActivityView");
    const int left = view->columnViewportPosition(TActivityModel::ReasonColumn);
    EXPECT_GT(left, 0);
    EXPECT_GE(view->viewport()->width() - left,
              view->fontMetrics().horizontalAdvance(QStringLiteral("编码器没有应答")))
        << left << " of " << view->viewport()->width();
    EXPECT_EQ(view->textElideMode(), Qt::ElideRight);
}

// Today's rows come back after a restart, from the data folder the core keeps them
// in; yesterday's do not, the file stays bounded, and a damaged or unreadable file
// never stops the start.
TEST_F(ActivityViewTest, TodaysRowsComeBackAfterARestart) {
    const TDateTime now = EncodeDateTime(2026, 3, 10, 10, 0, 0);
    SetClockForTesting([now] { return now; });
    const std::string file = FFolder.File(TActivityFeed::FileName);
    auto record = [](TDateTime time, const std::string& cardNo, const std::string& reason) {
        TActivityRecord r;
        r.Time = time;
        r.Peer = "127.0.0.1:4000";
        r.RequestType = "ReadCard";
        r.Room = "00-12-08";
        r.Succeeded = reason.empty();
        r.Result = reason.empty() ? "200 读卡成功" : "500 读卡失败";
        r.CardNo = cardNo;
        r.DurationMs = 12;
        r.Reason = reason;
        return r;
    };
    const std::string escaped = "a\ttab\nline\r\\";
    {
        const TActivityModel& model = *Open().ActivityModel();
        EXPECT_EQ(model.rowCount(), 0);
        Core().Output().AddActivity(record(now - 1, "1", ""));        // yesterday
        Core().Output().AddActivity(record(now - 0.1, "2", escaped)); // every escaped character
        Core().Output().AddActivity(record(now, "3", ""));
        ASSERT_TRUE(ProcessEventsUntil([&] { return model.rowCount() == 3; }));
        FServer.reset();
    }
    ASSERT_TRUE(FileExists(file));
    const std::string kept = ReadFileText(file);
    auto cardNos = [](const TActivityModel& model) {
        std::vector<std::string> numbers;
        for (int row = 0; row < model.rowCount(); ++row) {
            numbers.push_back(model.Record(row).CardNo);
        }
        return numbers;
    };
    {
        const TActivityModel& model = *Open().ActivityModel();
        EXPECT_EQ(cardNos(model), (std::vector<std::string>{"3", "2"})) << "today's, newest first";
        ASSERT_EQ(model.rowCount(), 2);
        const TActivityRecord& back = model.Record(1);
        const TActivityRecord sent = record(now - 0.1, "2", escaped);
        EXPECT_EQ(back.Time, sent.Time);
        EXPECT_EQ(back.Peer, sent.Peer);
        EXPECT_EQ(back.RequestType, sent.RequestType);
        EXPECT_EQ(back.Room, sent.Room);
        EXPECT_EQ(back.Succeeded, sent.Succeeded);
        EXPECT_EQ(back.Result, sent.Result);
        EXPECT_EQ(back.DurationMs, sent.DurationMs);
        EXPECT_EQ(back.Reason, sent.Reason);
        FServer.reset();
    }

    // Damaged lines among good ones (a line cut short, garbage, a bad escape): the good ones come back.
    const std::string damagedLines[] = {kept.substr(0, kept.find('\t', 30)), "garbage", "1\t2\t3",
                                        std::string("\x00\xff\t", 3), "1\t\t\t\t1\t\\q\t\t1\t\t0"};
    std::string damaged;
    for (const std::string& line : damagedLines) {
        damaged += line + "\n";
    }
    WriteFileText(file, damaged + kept);
    EXPECT_EQ(cardNos(*Open().ActivityModel()), (std::vector<std::string>{"3", "2"}));
    FServer.reset();

    // A folder where the file should be: the window opens, with no rows.
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);
    EXPECT_EQ(Open().ActivityModel()->rowCount(), 0);
    EXPECT_TRUE(Core().ListenerActive());
    FServer.reset();
    std::filesystem::remove(file);

    // Bounded: the file keeps no more rows than the view.
    {
        const TActivityModel& model = *Open().ActivityModel();
        for (int i = 0; i < 1005; ++i) {
            Core().Output().AddActivity(record(now, std::to_string(i), ""));
        }
        ASSERT_TRUE(
            ProcessEventsUntil([&] { return model.rowCount() > 0 && model.Record(0).CardNo == "1004"; }));
        FServer.reset();
    }
    EXPECT_EQ(Lines(ReadFileText(file)).size(), 1000u);
    const TActivityModel& model = *Open().ActivityModel();
    EXPECT_EQ(model.rowCount(), 1000);
    EXPECT_EQ(model.Record(0).CardNo, "1004");
}

// A window attached to a core that already serves shows the rows of the requests
// the core served before it came, then each one the core serves while it is attached.
TEST_F(ActivityViewTest, AWindowAttachedToARunningCoreShowsTheRowsOfRequestsTheCoreServed) {
    WriteFileText(FFolder.File("Guest.ini"), "[Guest]\r\nRoomNo=0808\r\nName=张三\r\nGenderID=1\r\n");
    TServiceCore core(ServiceKind(PoliceKind), FFolder.Path(), FFolder.Path());
    core.UsePolice(std::make_unique<TIniPolice>(FFolder.File("Guest.ini")));
    ASSERT_EQ(core.Start(), "");
    const std::string request = std::string("<Request type=\"Guest\"/>") + '\0';
    ASSERT_TRUE(Exchange(core.ListenerPort(), request).has_value());
    ASSERT_TRUE(WaitFor([&] { return core.Activity().Rows().size() == 1; }));
    {
        TMainForm form(core);
        const TActivityModel& model = *form.ActivityModel();
        ASSERT_EQ(model.rowCount(), 1) << "served before the window came";
        EXPECT_EQ(model.Record(0).Peer, core.Activity().Rows().front().Peer);

        const std::optional<std::string> answer = Exchange(core.ListenerPort(), request);
        ASSERT_TRUE(answer.has_value());
        EXPECT_NE(answer->find("<RoomNo>0808</RoomNo>"), std::string::npos) << *answer;
        ASSERT_TRUE(ProcessEventsUntil([&] { return model.rowCount() == 2; }));
        const TActivityRecord& row = model.Record(0);
        EXPECT_EQ(row.RequestType, "Guest");
        EXPECT_TRUE(row.Succeeded);
        EXPECT_EQ(row.Room, "0808");
        EXPECT_EQ(row.Peer.rfind("127.0.0.1:", 0), 0u) << row.Peer;
        ASSERT_EQ(core.Activity().Rows().size(), 2u);
        EXPECT_EQ(row.Peer, core.Activity().Rows().front().Peer) << "the row the core served";
        EXPECT_EQ(Label(form, 3), "监听: 0.0.0.0:" + std::to_string(core.ListenerPort()));
        core.Stop();
    }
}

} // namespace
