// SPDX-License-Identifier: Apache-2.0
#include "log/LogFileUnit.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <sstream>
#include <thread>

namespace {

using namespace testsupport;

class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetClockForTesting([this] { return FNow; });
    }
    void TearDown() override { SetClockForTesting({}); }

    TTempDataFolder FFolder;
    TDateTime FNow = EncodeDateTime(2008, 7, 15, 9, 5, 7);
};

TEST_F(LogFileTest, WritesStampedLinesWithCrLf) {
    TLogFile log(DailyLogFileName(FFolder.Path(), Now()));
    EXPECT_EQ(log.FileName(), FFolder.Path() + "20080715.LOG");
    EXPECT_FALSE(FileExists(log.FileName())); // the constructor touches no file
    log.WriteLog("完成一次操作");
    log.WriteLog("");
    log.WriteLog("收到消息: \r\n<Request/>");
    EXPECT_EQ(ReadFileText(log.FileName()), "2008-07-15 09:05:07 完成一次操作\r\n"
                                            "2008-07-15 09:05:07 \r\n"
                                            "2008-07-15 09:05:07 收到消息: \r\n<Request/>\r\n");
}

TEST_F(LogFileTest, KeepsItsNameAfterMidnightAndRecreatesADeletedFile) {
    FNow = EncodeDateTime(2008, 7, 15, 23, 59, 59);
    TLogFile log(DailyLogFileName(FFolder.Path(), Now()));
    log.WriteLog("before");
    std::remove(log.FileName().c_str());
    FNow = EncodeDateTime(2008, 7, 16, 0, 0, 1);
    log.WriteLog("after");
    EXPECT_EQ(ReadFileText(log.FileName()), "2008-07-16 00:00:01 after\r\n");
    EXPECT_FALSE(FileExists(FFolder.File("20080716.LOG")));
}

TEST_F(LogFileTest, UnwritableFolderLosesLinesQuietly) {
    WriteFileText(FFolder.File("not-a-folder"), "x");
    TLogFile log(DailyLogFileName(FFolder.File("not-a-folder") + "/", Now()));
    log.WriteLog("lost");
    EXPECT_FALSE(FileExists(log.FileName()));
}

TEST_F(LogFileTest, ConcurrentWritersProduceWholeLines) {
    TLogFile log(FFolder.File("concurrent.LOG"));
    const std::string a(300, 'a'), b(300, 'b');
    std::thread first([&] {
        for (int i = 0; i < 200; ++i) {
            log.WriteLog(a);
        }
    });
    std::thread second([&] {
        for (int i = 0; i < 200; ++i) {
            log.WriteLog(b);
        }
    });
    first.join();
    second.join();
    std::istringstream in(ReadFileText(log.FileName()));
    int lines = 0;
    for (std::string line; std::getline(in, line); ++lines) {
        EXPECT_TRUE(line == "2008-07-15 09:05:07 " + a + "\r" || line == "2008-07-15 09:05:07 " + b + "\r");
    }
    EXPECT_EQ(lines, 400);
}

TEST_F(LogFileTest, GlobalWriteLogIsQuietWithoutALogObject) {
    LogFile = nullptr;
    WriteLog("nowhere"); // must not crash
    TLogFile log(FFolder.File("global.LOG"));
    LogFile = &log;
    WriteLog("somewhere");
    LogFile = nullptr;
    EXPECT_EQ(ReadFileText(log.FileName()), "2008-07-15 09:05:07 somewhere\r\n");
}

} // namespace
