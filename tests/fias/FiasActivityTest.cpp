// The FIAS key interface in the main window, offscreen: the real link to
// fias-pms, TKorvane on encoder-sim and Client.mdb. Each key request handled
// adds its row to the activity view (failures marked, with their reason), its
// cards count toward today's, and the status bar follows the link up and down.

#include "encoder/KorvaneUnit.h"
#include "fias/FiasCodecUnit.h"
#include "fias/FiasInterfaceUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "settings/OptionUnit.h"
#include "settings/SysOptionUnit.h"
#include "shell/ActivityViewUnit.h"
#include "shell/BaseDoorlockUnit.h"
#include "shell/InterfaceKindUnit.h"
#include "shell/LogFileUnit.h"
#include "shell/MainFormUnit.h"
#include "tests/support/GuiTestSupport.h"
#include "tests/support/TestSupport.h"

#include <QLabel>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace {

using namespace testsupport;

TEST(FiasActivity, KeyRequestsAddRowsAndTheStatusBarFollowsTheLink) {
    TTempDataFolder folder;
    TLogFile log(folder.File("test.LOG"));
    LogFile = &log;
    const int fiasPort = FreeTcpPort();
    const std::string server = "127.0.0.1:" + std::to_string(fiasPort);
    WriteFileText(folder.File("Option.ini"),
                  "[SysOption]\r\nDoorlockPortNo=" + std::to_string(FreeTcpPort()) +
                      "\r\n[DoorlockOption]\r\nSaveDoorlockRecord=1\r\n"
                      "[FiasOption]\r\nEnabled=1\r\nPort=" +
                      std::to_string(fiasPort) + "\r\n");
    TSysOption systemSettings(folder.File("Option.ini"));
    systemSettings.Load();
    SystemSettings = &systemSettings;
    TOption settings(folder.File("Option.ini"));
    // No card on the encoder at first: the first read fails.
    TEncoderSim sim(folder.Path() + "sim", "COM1", TEncoderSimOptions{.BlankCard = false});
    TOptionValues values;
    values.PortName = sim.PortPath();
    values.AgentNum = "1";
    values.HotelNum = "1";
    values.Password = "80617";
    settings.SetValues(values);
    DoorlockSettings = &settings;
    TKorvane device;
    DoorlockDevice = &device;
    InterfaceKind = DoorlockKind;
    CreateClientDb(folder.File("Client.mdb"));
    StartDoorlockRecordManager(folder.Path());

    // The card is laid while fias-pms waits after the first answer.
    const std::string stay = "|KTN|GA" + FiasDateText(Now()) + "|GD" + FiasDateText(Now() + 1) + "|";
    WriteFileText(folder.File("script.txt"), "KZ|KC1|WS1|\nanswers\nwait 1.5\n"
                                             "KR|KC1|WS2|RN2781|G#11122|K#2" +
                                                 stay +
                                                 "\nanswers\nKZ|KC1|WS3|\nanswers\n"
                                                 "KR|KC1|WS4|RN99" +
                                                 stay + "\nanswers\n");
    TChildProcess pms;
    pms.Start(BinDir() + "/fias-pms",
              {"--port", std::to_string(fiasPort), "--script", folder.File("script.txt"), "--timeout", "30"},
              {}, folder.File("pms.out"));
    ASSERT_TRUE(WaitFor([&] {
        return ReadFileText(folder.File("pms.out")).find("listening") != std::string::npos;
    })) << ReadFileText(folder.File("pms.out"));

    {
        const std::unique_ptr<TSideService> fias =
            CreateFiasInterface(folder.File("Option.ini"), sim.PortPath(), {});
        ASSERT_NE(fias, nullptr);
        TMainForm form(nullptr, {fias.get()});
        const QLabel* link = Control<QLabel>(form, "LinkLabel");
        TActivityModel* model = form.ActivityModel();
        EXPECT_TRUE(ProcessEventsUntil([&] {
            return link->text().toStdString() == "FIAS: 已连接 " + server;
        })) << link->text().toStdString();
        EXPECT_FALSE(link->isHidden());
        ASSERT_TRUE(ProcessEventsUntil([&] { return model->rowCount() == 1; }));
        sim.LayBlankCard();
        ASSERT_TRUE(ProcessEventsUntil([&] { return model->rowCount() == 4; }, std::chrono::seconds(20)))
            << ReadFileText(folder.File("pms.out"));

        const struct {
            const char* Type;
            const char* Room;
            bool Succeeded;
            const char* Result; // the row's result starts so
            bool CardNo;
            int CardsIssued;
            const char* Reason;
        } expected[] = {
            // Newest first.
            {"FIAS KR", "99", false, "UR RN: unknown room 99", false, 0, ""},
            {"FIAS KZ", "2781", true, "OK card no ", true, 0, ""},
            {"FIAS KR", "2781", true, "OK 2 keys written, card no ", true, 2, ""},
            {"FIAS KZ", "", false, "NG no card read on encoder 1", false, 0, "编码器上没有卡或卡无法读取"},
        };
        for (int row = 0; row < 4; ++row) {
            const TActivityRecord& record = model->Record(row);
            const auto& e = expected[row];
            SCOPED_TRACE(record.RequestType + " " + record.Result);
            EXPECT_EQ(record.RequestType, e.Type);
            EXPECT_EQ(record.Peer, server);
            EXPECT_EQ(record.Room, e.Room);
            EXPECT_EQ(record.Succeeded, e.Succeeded);
            EXPECT_EQ(record.Result.rfind(e.Result, 0), 0u);
            EXPECT_EQ(!record.CardNo.empty(), e.CardNo) << record.CardNo;
            EXPECT_EQ(record.CardsIssued, e.CardsIssued);
            EXPECT_EQ(record.Reason, e.Reason);
            EXPECT_GE(record.DurationMs, 0);
            EXPECT_EQ(model->data(model->index(row, 0), Qt::BackgroundRole).isValid(), !e.Succeeded);
        }
        EXPECT_EQ(model->Record(2).Result, "OK 2 keys written, card no " + model->Record(2).CardNo);
        EXPECT_TRUE(ProcessEventsUntil([&] {
            return Control<QLabel>(form, "IssuedTodayLabel")->text().toStdString() == "今日发卡: 2";
        })) << Control<QLabel>(form, "IssuedTodayLabel")->text().toStdString();
        EXPECT_EQ(Control<QLabel>(form, "LastOperationLabel")
                      ->text()
                      .toStdString()
                      .rfind("最近操作: FIAS KR UR ", 0),
                  0u);

        // The script done, fias-pms closes the link: the status bar says so.
        EXPECT_EQ(pms.Wait(20000ms), 0) << ReadFileText(folder.File("pms.out"));
        EXPECT_TRUE(ProcessEventsUntil([&] {
            return link->text().toStdString() == "FIAS: 未连接 " + server;
        })) << link->text().toStdString();
    }
    StopDoorlockRecordManager();
    DoorlockDevice = nullptr;
    DoorlockSettings = nullptr;
    SystemSettings = nullptr;
    LogFile = nullptr;
    InterfaceKind = 0;
}

} // namespace
