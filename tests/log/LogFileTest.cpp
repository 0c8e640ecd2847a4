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
        // The lambda reads FNow at each call rather than copying it, so a test that assigns FNow
        // before a write changes that write's stamp.
        SetClockForTesting([this] { return FNow; });
    }
    // The hook is cleared so no later test reads a clock bound to this fixture's FNow after the
    // fixture is gone.
    void TearDown() override { SetClockForTesting({}); }

    TTempDataFolder FFolder;
    // This instant gives each line the prefix "2008-07-15 09:05:07 " and gives DailyLogFileName
    // the name 20080715.LOG.
    TDateTime FNow = EncodeDateTime(2008, 7, 15, 9, 5, 7);
};

TEST_F(LogFileTest, WritesStampedLinesWithCrLf) {
    TLogFile log(DailyLogFileName(FFolder.Path(), Now()));
    EXPECT_EQ(log.FileName(), FFolder.Path() + "20080715.LOG");
    EXPECT_FALSE(FileExists(log.FileName())); // the constructor touches no file
    log.WriteLog("完成一次操作");
    // An empty text still yields a stamp, its trailing space and CR LF.
    log.WriteLog("");
    // A CR LF followed by a character other than a digit is kept as it came, and the log's own CR
    // LF follows the text.
    log.WriteLog("收到消息: \r\n<Request/>");
    EXPECT_EQ(ReadFileText(log.FileName()), "2008-07-15 09:05:07 完成一次操作\r\n"
                                            "2008-07-15 09:05:07 \r\n"
                                            "2008-07-15 09:05:07 收到消息: \r\n<Request/>\r\n");
}

// Nothing in a text can begin a line of the file that looks stamped, nor end a line
// other than at a line break of its own; text without control characters stays as it came.
TEST_F(LogFileTest, TextFromOutsideCannotForgeALine) {
    const std::string forged = "2026-12-17 09:00:00 房间(9999)发卡成功 FORGED";
    struct TCase {
        std::string Text;
        std::string Written; // after the stamp, before the log's CR LF
    };
    // The rows show the rule. A digit that starts a line after a line break gets a backslash, and
    // "a\n\n9\n" becomes "a\n\n\\9\n", so only the line beginning with 9 changes. A bare CR
    // becomes the two characters \r. Other control bytes and the UTF-8 forms of U+0085, U+2028 and
    // U+2029 become \xNN. Tab, LF and a lone 0x85 byte stay.
    const TCase cases[] = {
        {"收到消息: \r\n<DoorRequest type=\"IssueCard\"><R>1</R></DoorRequest>",
         "收到消息: \r\n<DoorRequest type=\"IssueCard\"><R>1</R></DoorRequest>"},
        {"收到消息: \r\n<A>\r\n\t<B>C:\\x\\2026</B>\n</A>",
         "收到消息: \r\n<A>\r\n\t<B>C:\\x\\2026</B>\n</A>"},
        {"收到消息: \r\n" + forged, "收到消息: \r\n\\" + forged},
        {"<G>x\r\n" + forged + "</G>", "<G>x\r\n\\" + forged + "</G>"},
        {"<G>x\n" + forged + "</G>", "<G>x\n\\" + forged + "</G>"},
        {"<G>x\r" + forged + "</G>", "<G>x\\r" + forged + "</G>"},
        {"<G>x\v\f\x1C\x1D\x1E\x85" + forged + "</G>", "<G>x\\x0B\\x0C\\x1C\\x1D\\x1E\x85" + forged + "</G>"},
        {"a\xC2\x85" + forged +
             "\xE2\x80\xA8"
             "b\xE2\x80\xA9",
         "a\\xC2\\x85" + forged + "\\xE2\\x80\\xA8b\\xE2\\x80\\xA9"},
        {std::string("a\0b\x1B[2Kc\x7F", 9), "a\\x00b\\x1B[2Kc\\x7F"},
        {"a\n\n9\n", "a\n\n\\9\n"},
    };
    TLogFile log(FFolder.File("forged.LOG"));
    std::string expected;
    for (const TCase& c : cases) {
        // LogLineText is checked on its own and through the file, so the function and WriteLog
        // must agree.
        EXPECT_EQ(LogLineText(c.Text), c.Written) << c.Text;
        log.WriteLog(c.Text);
        expected += "2008-07-15 09:05:07 " + c.Written + "\r\n";
    }
    const std::string file = ReadFileText(log.FileName());
    EXPECT_EQ(file, expected);
    // None of the lines that Lines yields may start with the forged year or keep a CR.
    for (const std::string& line : Lines(file)) {
        EXPECT_NE(line.rfind("2026", 0), 0U) << line;
        EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    }
}

TEST_F(LogFileTest, KeepsItsNameAfterMidnightAndRecreatesADeletedFile) {
    // This is one second before midnight, so the name is fixed as 20080715.LOG before the date
    // changes.
    FNow = EncodeDateTime(2008, 7, 15, 23, 59, 59);
    TLogFile log(DailyLogFileName(FFolder.Path(), Now()));
    log.WriteLog("before");
    // With the file deleted, the next write creates it again under the name given at construction,
    // holding only the new line.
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

// getline splits at LF and leaves each line's CR. Exactly 400 lines, each wholly a's or wholly
// b's, shows that no two concurrent writes interleave.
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
    // The free WriteLog goes through the global LogFile pointer, and a null pointer means nothing
    // is written.
    LogFile = nullptr;
    WriteLog("nowhere"); // must not crash
    TLogFile log(FFolder.File("global.LOG"));
    LogFile = &log;
    WriteLog("somewhere");
    // The pointer is reset before log is destroyed, so the global never points at a dead object.
    LogFile = nullptr;
    EXPECT_EQ(ReadFileText(log.FileName()), "2008-07-15 09:05:07 somewhere\r\n");
}

} // namespace
