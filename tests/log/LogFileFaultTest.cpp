// SPDX-License-Identifier: Apache-2.0
// The daily log when its file cannot take lines: a line is written whole or not
// at all, and the operator hears once that lines are lost and once that they are
// written again. The disk is a real, small, full tmpfs.

#include "base/OperatorAlarmUnit.h"
#include "log/LogFileUnit.h"
#include "tests/support/TestSupport.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <vector>

using namespace testsupport;

namespace {

class TAlarmTexts {
public:
    TAlarmTexts() {
        ResetOperatorAlarmsForTesting();
        testing::internal::CaptureStderr();
        FId = SubscribeOperatorNotices([this](const std::string& line) { Lines.push_back(line.substr(20)); });
    }
    ~TAlarmTexts() {
        UnsubscribeOperatorNotices(FId);
        testing::internal::GetCapturedStderr();
    }
    std::vector<std::string> Lines;

private:
    int FId = 0;
};

// Every line of the file complete: a time stamp, the text, CR LF.
void ExpectWholeLines(const std::string& text) {
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    const std::regex line(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} line \d+ x+)");
    std::size_t start = 0;
    for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
        EXPECT_TRUE(std::regex_match(text.substr(start, end - start), line)) << text.substr(start, 80);
    }
    EXPECT_EQ(start, text.size());
}

TEST(DailyLogFault, OnAFullDiskALineIsWrittenWholeOrNotAtAll) {
    TSmallFileSystem disk(std::size_t{256} * 1024);
    const std::string file = disk.Path() + "20080715.LOG";
    TLogFile log(file);
    TAlarmTexts alarms;
    const std::string padding(700, 'x'); // lines that do not fit a page's rest evenly
    log.WriteLog("line 0 " + padding);
    disk.Fill();
    // The file's last page still has room for a few lines; then one fits only in part.
    int written = 1;
    for (int i = 1; i <= 20; ++i) {
        log.WriteLog("line " + std::to_string(i) + " " + padding);
        if (alarms.Lines.empty()) {
            written = i + 1;
        }
    }
    const std::string full = ReadFileText(file);
    ExpectWholeLines(full);
    EXPECT_EQ(full.size() % 729, 0u) << "only whole lines"; // 20 + "line n " + 700 + 2 for n < 10
    EXPECT_LT(written, 21);
    ASSERT_EQ(alarms.Lines.size(), 1u);
    EXPECT_NE(alarms.Lines[0].find("日志文件无法写入"), std::string::npos);
    EXPECT_NE(alarms.Lines[0].find(file), std::string::npos);
    EXPECT_NE(alarms.Lines[0].find("No space left on device"), std::string::npos);

    disk.Free();
    log.WriteLog("line 99 " + padding);
    ExpectWholeLines(ReadFileText(file));
    EXPECT_EQ(ReadFileText(file).substr(full.size(), 28).substr(20), "line 99 ");
    ASSERT_EQ(alarms.Lines.size(), 2u);
    EXPECT_EQ(alarms.Lines[1], "日志文件恢复写入: " + file);
}

TEST(DailyLogFault, ADirectoryWhereTheLogShouldBeIsReportedOnce) {
    TTempDataFolder folder;
    const std::string file = folder.File("20080715.LOG");
    std::filesystem::create_directory(file);
    TLogFile log(file);
    TAlarmTexts alarms;
    for (int i = 0; i < 5; ++i) {
        log.WriteLog("line " + std::to_string(i) + " x");
    }
    ASSERT_EQ(alarms.Lines.size(), 1u);
    EXPECT_NE(alarms.Lines[0].find("Is a directory"), std::string::npos);
    std::filesystem::remove(file);
    log.WriteLog("line 5 x");
    log.WriteLog("line 6 x");
    ExpectWholeLines(ReadFileText(file));
    EXPECT_EQ(alarms.Lines.size(), 2u);
}

} // namespace
