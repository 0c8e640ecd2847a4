// SPDX-License-Identifier: Apache-2.0
// The store tells the truth, end to end: korvaned with encoder-sim and a real
// Client.mdb (or PostgreSQL), each fault caused for real. Korvane killed at each step
// of a card operation leaves every card the encoder wrote with exactly one record; a
// stop that could save records nowhere (a full file system under the data folder)
// fails the run where systemd sees it; a Client.mdb copied over in place while
// Korvane runs is noticed and healed without losing a record.

#include "encoder/CardLayoutUnit.h"
#include "tests/support/KorvaneProcess.h"
#include "tests/support/PgTestServer.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace testsupport;

namespace {

using TRows = std::vector<std::vector<std::string>>;

// A stay from the frozen clock's today (the encoder's date is the card's, and the
// card's number Korvane's check-in date: one day for both).
std::string Issue(const std::string& registerId, const std::string& room) {
    return "<Request type=\"IssueCard\"><RequestID>1</RequestID><RegisterId>" + registerId +
           "</RegisterId><Building>00</Building><Floor>01</Floor><Room>" + room +
           "</Room><GuestName>张三</GuestName><InDate>2008-07-15</InDate><InTime>14:00:00</InTime>"
           "<OutDate>2008-07-17</OutDate><OutTime>12:00:00</OutTime><IsCopy>0</IsCopy></Request>";
}

std::string ResultCode(const std::string& answer) {
    const auto start = answer.find("<ResultCode>");
    const auto end = answer.find("</ResultCode>");
    return start == std::string::npos || end == std::string::npos
               ? std::string()
               : answer.substr(start + 12, end - start - 12);
}

// The number Korvane gives the card written: building, floor and room as two-digit
// codes, then the check-in date.
std::string IssuedNumberOf(const std::string& cardText) {
    const auto code = [](int value) {
        char text[16];
        std::snprintf(text, sizeof text, "%02d", value);
        return std::string(text);
    };
    const TCardTime in = CardCheckInDate(cardText);
    return std::to_string(IssuedCardNo(code(CardBuilding(cardText)), code(CardFloor(cardText)),
                                       code(CardRoom(cardText)), in.Year, in.Month, in.Day));
}

std::string LogIn(const std::string& folder) {
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() == ".LOG") {
            text += ReadFileText(entry.path().string());
        }
    }
    return text;
}

// korvaned on a data folder, its daily log in a folder of its own, standard error as
// the journal's stream (JOURNAL_STREAM names the file), as systemd runs it; its clock
// frozen at FrozenNow.
class TKorvaned {
public:
    TKorvaned(const std::string& data, const std::string& logFolder, const std::string& portFolder,
              const std::string& killAt = {})
        : FOut(logFolder + "korvane.err") {
        // Each run's output after the one before.
        if (!FileExists(FOut)) {
            WriteFileText(FOut, "");
        }
        struct stat info {};
        if (::stat(FOut.c_str(), &info) != 0) {
            throw std::runtime_error("cannot examine " + FOut);
        }
        std::string asan = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
        asan += asan.empty() ? "" : ":";
        asan += "verify_asan_link_order=0"; // libfaketime is preloaded ahead of the sanitizer
        FProcess.Start(
            BinDir() + "/korvaned", {},
            TChildSetup{{{"KORVANE_HOME", data},
                         {"KORVANE_LOG_DIR", logFolder},
                         {"ICREADER_PORT_DIR", portFolder},
                         {"JOURNAL_STREAM", std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino)},
                         {"KORVANE_FAULT_KILL_AT", killAt},
                         {"LD_PRELOAD", FakeTimeLibrary},
                         {"FAKETIME", FrozenNow},
                         {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
                         {"ASAN_OPTIONS", asan}},
                        logFolder + "korvane.out",
                        FOut});
        if (!WaitFor([&] { return Output().find(StartLine) != std::string::npos || !FProcess.Running(); },
                     20000ms) ||
            !FProcess.Running()) {
            throw std::runtime_error("korvaned did not start: " + Output() + ReadFileText(FOut));
        }
    }
    std::string Output() const {
        return ReadFileText(std::filesystem::path(FOut).replace_filename("korvane.out"));
    }
    std::string Errors() const { return ReadFileText(FOut); }
    TChildProcess& Process() { return FProcess; }

private:
    std::string FOut;
    TChildProcess FProcess;
};

struct TDesk {
    TTempDataFolder Folder;
    int Port = FreeTcpPort();
    std::string Data;
    std::string Logs = Folder.Path() + "logs/";
    std::unique_ptr<TEncoderSim> Sim;

    explicit TDesk(const std::string& data, const std::string& dbConnection = {}) : Data(data) {
        std::filesystem::create_directory(Logs);
        WriteFileText(Data + "Option.ini",
                      "[SysOption]\r\nDoorlockPortNo=" + std::to_string(Port) + "\r\n" + EncoderIni +
                          BothSwitchesIni +
                          (dbConnection.empty() ? "" : "DbConnection=" + dbConnection + "\r\n"));
        if (dbConnection.empty()) {
            CreateClientDb(Data + "Client.mdb");
        }
        Sim = std::make_unique<TEncoderSim>(Folder.Path(), "COM1");
    }
    std::string Db() const { return Data + "Client.mdb"; }
    // The start line stands just before the listener opens: a request waits for it.
    std::string Request(const std::string& registerId, const std::string& room) const {
        WaitFor(
            [&] {
                const int fd = ConnectLoopback(Port, 1000ms);
                if (fd >= 0) {
                    ::close(fd);
                }
                return fd >= 0;
            },
            20000ms);
        const auto answer = Exchange(Port, Nul(Issue(registerId, room)), 30000ms);
        return answer ? ResultCode(*answer) : std::string();
    }
};

// Korvane killed at each step of a card operation, on either store, then started
// again: every card the encoder wrote has exactly one record, complete or of unknown
// outcome (told by an alarm, a daily-log line and a row), and nothing is stored twice.
TEST(StoreTruth, AKillAtEachStepOfACardLeavesEveryCardWithOneRecord) {
    struct TStep {
        const char* Name;
        bool Written;       // the card is on the encoder
        bool UnknownRecord; // its record is one of unknown outcome
    };
    const TStep steps[] = {
        {"before-intent", false, false},
        {"after-intent", false, true},
        {"after-write", true, true},
        {"after-record", true, false},
    };
    const std::string unknownLine = "写卡结果未知: 程序在写卡时中止";
    for (const bool server : {false, true}) {
        for (const TStep& step : steps) {
            SCOPED_TRACE(std::string(server ? "PostgreSQL " : "Client.mdb ") + step.Name);
            std::unique_ptr<TPgTestDatabase> database;
            if (server) {
                database = std::make_unique<TPgTestDatabase>();
            }
            TTempDataFolder data;
            TDesk desk(data.Path(), server ? database->Uri() : std::string());
            const auto records = [&](const std::string& where) {
                const std::string sql =
                    "select CardNo from T_IssueCardRecord where " + where + " order by Id";
                return server ? database->Query(sql) : QueryDb(desk.Db(), sql);
            };
            {
                TKorvaned killed(desk.Data, desk.Logs, desk.Sim->PortFolder(), step.Name);
                EXPECT_EQ(desk.Request("K1", "01"), "") << "killed before its answer";
                EXPECT_EQ(killed.Process().Wait(20000ms), 128 + SIGKILL) << killed.Output();
            }
            TKorvaned again(desk.Data, desk.Logs, desk.Sim->PortFolder());
            EXPECT_EQ(desk.Request("K2", "02"), "200") << again.Output();
            EXPECT_EQ(again.Process().Stop(SIGTERM, 30000ms), 0) << again.Errors();

            const std::vector<std::string> writes = Writes(*desk.Sim);
            ASSERT_EQ(writes.size(), step.Written ? 2u : 1u);
            for (const std::string& write : writes) {
                const std::string cardNo = IssuedNumberOf(write.substr(6));
                EXPECT_EQ(records("CardNo = '" + cardNo + "'").size(), 1u) << cardNo;
            }
            const TRows killedRecord = records("RegisterId = 'K1'");
            EXPECT_EQ(killedRecord.size(), step.Written || step.UnknownRecord ? 1u : 0u);
            EXPECT_EQ(records("RegisterId = 'K2'").size(), 1u);
            // An unknown outcome names the card it meant to write: room 000101, the number's first digits.
            if (step.UnknownRecord && !killedRecord.empty()) {
                EXPECT_EQ(killedRecord[0][0].substr(0, 3), "101");
            }
            const int told = step.UnknownRecord ? 1 : 0;
            EXPECT_EQ(CountOf(LogIn(desk.Logs), unknownLine), told) << LogIn(desk.Logs);
            EXPECT_EQ(CountOf(again.Errors(), unknownLine), told) << again.Errors();
            EXPECT_EQ(CountOf(ReadFileText(desk.Data + "Activity.txt"), "结果未知"), told);
            EXPECT_FALSE(FileExists(desk.Data + "CardIntents.txt"));
        }
    }
}

// Records that can be saved nowhere at the stop: a non-zero exit, an error line at the
// journal's error priority and one in the daily log (kept in a folder that still takes it).
TEST(StoreTruth, AStopThatCannotSaveRecordsFails) {
    TSmallFileSystem disk(std::size_t{4} * 1024 * 1024);
    TDesk desk(disk.Path());
    TKorvaned korvane(desk.Data, desk.Logs, desk.Sim->PortFolder());
    ASSERT_EQ(desk.Request("F1", "01"), "200") << korvane.Output();

    disk.Fill();
    // The cards are still written; once the store's own files are full too, their
    // records wait in memory only.
    const auto inMemoryOnly = [&] { return korvane.Errors().find("暂存文件无法写入") != std::string::npos; };
    for (int i = 2; i <= 8 && !inMemoryOnly(); ++i) {
        std::string registerId = "F";
        registerId += std::to_string(i); // not "F" + ...: a GCC 12 -Wrestrict false positive
        ASSERT_EQ(desk.Request(registerId, "02"), "200") << korvane.Output();
    }
    ASSERT_TRUE(inMemoryOnly()) << korvane.Errors();

    EXPECT_EQ(korvane.Process().Stop(SIGTERM, 30000ms), 1) << korvane.Errors();
    const std::string lost = "条房间记录丢失";
    bool errorLine = false;
    for (const std::string& line : Lines(korvane.Errors())) {
        if (line.find(lost) != std::string::npos) {
            errorLine = true;
            EXPECT_EQ(line.rfind("<3>", 0), 0u) << line;
        }
    }
    EXPECT_TRUE(errorLine) << korvane.Errors();
    EXPECT_EQ(CountOf(LogIn(desk.Logs), lost), 1) << LogIn(desk.Logs);
    // What was saved before stays.
    disk.Free();
    EXPECT_EQ(QueryDb(desk.Db(), "select count(*) from T_IssueCardRecord where RegisterId = 'F1'"),
              (TRows{{"1"}}));
}

// Another database copied over the live Client.mdb in place (the same file, other
// bytes, past SQLite's locks), small or large: the next request notices, the store
// alarm rises, the records go to the spool, the file is opened again and checked,
// the spool replayed; every record after the copy is in it once, and it is whole.
TEST(StoreTruth, AStoreCopiedOverInPlaceIsNoticedAndNothingIsLost) {
    for (const int copyRows : {1, 20000}) {
        SCOPED_TRACE(copyRows);
        TTempDataFolder data;
        TDesk desk(data.Path());
        TKorvaned korvane(desk.Data, desk.Logs, desk.Sim->PortFolder());
        ASSERT_EQ(desk.Request("A1", "01"), "200") << korvane.Output();

        const std::string other = desk.Folder.File("other.mdb");
        CreateClientDb(other);
        ExecDb(other, "with recursive n(i) as (select 1 union all select i + 1 from n where i < " +
                          std::to_string(copyRows) +
                          ") insert into T_IssueCardRecord (RegisterId, CardNo, RoomNo, GuestName) "
                          "select 'COPY', i, '000199', hex(randomblob(64)) from n");
        struct stat before {};
        struct stat after {};
        ASSERT_EQ(::stat(desk.Db().c_str(), &before), 0);
        TChildProcess cp;
        cp.Start("/bin/cp", {other, desk.Db()});
        ASSERT_EQ(cp.Wait(), 0);
        ASSERT_EQ(::stat(desk.Db().c_str(), &after), 0);
        ASSERT_EQ(after.st_ino, before.st_ino) << "copied in place";

        for (const char* registerId : {"B1", "B2", "B3"}) {
            EXPECT_EQ(desk.Request(registerId, "02"), "200") << korvane.Output();
        }
        ASSERT_TRUE(WaitFor(
            [&] {
                return !FileExists(desk.Data + "StoreSpool.txt") &&
                       CountOf(korvane.Errors(), "房间记录库恢复写入") == 1;
            },
            15000ms))
            << korvane.Errors();
        EXPECT_EQ(CountOf(korvane.Errors(), "房间记录库无法写入"), 1) << korvane.Errors();
        EXPECT_EQ(CountOf(korvane.Errors(), "written by another program"), 1) << korvane.Errors();
        EXPECT_EQ(korvane.Process().Stop(SIGTERM, 30000ms), 0) << korvane.Errors();

        EXPECT_EQ(QueryDb(desk.Db(), "pragma integrity_check"), (TRows{{"ok"}}));
        EXPECT_EQ(QueryDb(desk.Db(), "select count(*) from T_IssueCardRecord where RegisterId = 'COPY'"),
                  (TRows{{std::to_string(copyRows)}}));
        EXPECT_EQ(QueryDb(desk.Db(), "select RegisterId, count(*) from T_IssueCardRecord where RegisterId "
                                     "like 'B%' group by RegisterId order by RegisterId"),
                  (TRows{{"B1", "1"}, {"B2", "1"}, {"B3", "1"}}));
    }
}

} // namespace
