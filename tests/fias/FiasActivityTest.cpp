// SPDX-License-Identifier: Apache-2.0
// The FIAS key interface in the main window, offscreen: the real link to
// fias-pms, TKorvane on encoder-sim (and on a port that does not exist) and
// Client.mdb. Each key request handled
// adds its row to the activity view (failures marked, with their reason), its
// cards count toward today's, and the status bar follows the link up and down.

#include "core/KindTableUnit.h"
#include "core/ServiceCoreUnit.h"
#include "fias/FiasCodecUnit.h"
#include "settings/OptionUnit.h"
#include "shell/ActivityViewUnit.h"
#include "shell/MainFormUnit.h"
#include "tests/support/GuiTestSupport.h"
#include "tests/support/TestSupport.h"

#include <QLabel>
#include <gtest/gtest.h>
#include <string>

namespace {

using namespace testsupport;

TEST(FiasActivity, KeyRequestsAddRowsAndTheStatusBarFollowsTheLink) {
    TTempDataFolder folder;
    const int fiasPort = FreeTcpPort();
    const std::string server = "127.0.0.1:" + std::to_string(fiasPort);
    TEncoderSim sim(folder.Path() + "sim");
    // Encoder 2 is on a port that does not exist: its requests fail, and the row says why.
    WriteFileText(folder.File("Option.ini"),
                  "[SysOption]\r\nDoorlockPortNo=" + std::to_string(FreeTcpPort()) +
                      "\r\n[DoorlockOption]\r\nSaveDoorlockRecord=1\r\n"
                      "[FiasOption]\r\nEnabled=1\r\nPort=" +
                      std::to_string(fiasPort) + "\r\n[FiasEncoders]\r\n1=" + sim.PortPath() +
                      "\r\n2=" + folder.File("missing/COM9") + "\r\n");
    CreateClientDb(folder.File("Client.mdb"));
    // The door lock kind's server as the program makes it: TKorvane on the simulator's
    // port, the further encoders, the FIAS interface from Option.ini, the store.
    TServiceCore core(ServiceKind(DoorlockKind), folder.Path(), folder.Path());
    TOptionValues values;
    values.PortName = sim.PortPath();
    values.AgentNum = "1";
    values.HotelNum = "1";
    values.Password = "80617";
    core.DoorlockSettings().SetValues(values);
    core.MakeParts();
    ASSERT_NE(core.Store(), nullptr);

    // One after the other, so that the rows come in this order.
    const std::string stay = "|KTN|GA" + FiasDateText(Now()) + "|GD" + FiasDateText(Now() + 1) + "|";
    WriteFileText(folder.File("script.txt"), "KZ|KC2|WS1|\nanswers\n"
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
        TMainForm form(core);
        struct TStop {
            TServiceCore& Core;
            ~TStop() { Core.Stop(); } // before the window goes, as the program does
        } stop{core};
        ASSERT_EQ(core.Start(), "");
        const QLabel* link = Control<QLabel>(form, "LinkLabel");
        TActivityModel* model = form.ActivityModel();
        EXPECT_TRUE(ProcessEventsUntil([&] {
            return link->text().toStdString() == "FIAS: 已连接 " + server;
        })) << link->text().toStdString();
        EXPECT_FALSE(link->isHidden());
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
            {"FIAS KZ", "", false, "NG no card read on encoder 2", false, 0, "编码器端口不存在 ("},
            {"FIAS KR", "2781", true, "OK 2 keys written, card no ", true, 2, ""},
            {"FIAS KZ", "2781", true, "OK card no ", true, 0, ""},
            {"FIAS KR", "99", false, "UR RN: unknown room 99", false, 0, ""},
        };
        // A UR is answered on the link's thread, the others on the encoder's: rows are
        // found by their result, not by their place.
        for (const auto& e : expected) {
            SCOPED_TRACE(e.Result);
            int row = 0;
            while (row < model->rowCount() && model->Record(row).Result.rfind(e.Result, 0) != 0) {
                ++row;
            }
            ASSERT_LT(row, model->rowCount());
            const TActivityRecord& record = model->Record(row);
            EXPECT_EQ(record.RequestType, e.Type);
            EXPECT_EQ(record.Peer, server);
            EXPECT_EQ(record.Room, e.Room);
            EXPECT_EQ(record.Succeeded, e.Succeeded);
            EXPECT_EQ(!record.CardNo.empty(), e.CardNo) << record.CardNo;
            EXPECT_EQ(record.CardsIssued, e.CardsIssued);
            EXPECT_EQ(record.Reason.rfind(e.Reason, 0), 0u) << record.Reason;
            EXPECT_EQ(record.Reason.empty(), std::string(e.Reason).empty()) << record.Reason;
            EXPECT_GE(record.DurationMs, 0);
            EXPECT_EQ(model->data(model->index(row, 0), Qt::BackgroundRole).isValid(), !e.Succeeded);
            if (e.CardNo) {
                EXPECT_NE(record.Result.find(record.CardNo), std::string::npos) << "the answer's card number";
            }
        }
        EXPECT_TRUE(ProcessEventsUntil([&] {
            return Control<QLabel>(form, "IssuedTodayLabel")->text().toStdString() == "今日发卡: 2";
        })) << Control<QLabel>(form, "IssuedTodayLabel")->text().toStdString();
        EXPECT_EQ(
            Control<QLabel>(form, "LastOperationLabel")->text().toStdString().rfind("最近操作: FIAS K", 0),
            0u);

        // The script done, fias-pms closes the link: the status bar says so.
        EXPECT_EQ(pms.Wait(20000ms), 0) << ReadFileText(folder.File("pms.out"));
        EXPECT_TRUE(ProcessEventsUntil([&] {
            return link->text().toStdString() == "FIAS: 未连接 " + server;
        })) << link->text().toStdString();
    }
}

} // namespace
