// SPDX-License-Identifier: Apache-2.0
// The main window's log view shows the operator alarms: those reported before the
// window existed (start-up) and those reported from any thread afterwards, each
// once, and not again on standard output (standard error has them already).

#include "base/OperatorAlarmUnit.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WindowTestSupport.h"

#include <gtest/gtest.h>
#include <string>
#include <thread>

using namespace testsupport;

namespace {

TEST(MainFormAlarms, TheLogViewShowsEveryAlarmOnce) {
    TTempDataFolder folder;
    WriteFileText(folder.File("Option.ini"),
                  "[SysOption]\r\nDoorlockPortNo=" + std::to_string(FreeTcpPort()) + "\r\n");
    CreateClientDb(folder.File("Client.mdb"));
    ResetOperatorAlarmsForTesting();
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();

    std::string memoText;
    {
        TWindowedServer server(DoorlockKind, folder.Path());
        // Start-up: after the core's parts, before the window.
        RaiseOperatorAlarm("store", "房间记录库无法写入 (at start-up)");
        ASSERT_EQ(server.Start(), "");
        std::thread worker([] {
            RaiseOperatorAlarm("store", "房间记录库无法写入 (again)"); // already raised: nothing
            ClearOperatorAlarm("store", "房间记录库恢复写入");
        });
        worker.join();
        ASSERT_TRUE(WaitFor([&] {
            memoText = server.LogView();
            return memoText.find("房间记录库恢复写入") != std::string::npos;
        }));
    }
    RaiseOperatorAlarm("log", "after the window"); // no window any more: no harm
    const std::string out = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();

    EXPECT_NE(memoText.find("门锁接口监听服务器已经启动..."), std::string::npos);
    EXPECT_NE(memoText.find(" 房间记录库无法写入 (at start-up)\n"), std::string::npos) << memoText;
    EXPECT_EQ(memoText.find("(again)"), std::string::npos);
    EXPECT_NE(memoText.find(" 房间记录库恢复写入"), std::string::npos);
    EXPECT_EQ(out.find("房间记录库"), std::string::npos) << out;
}

} // namespace
