// The store tells the truth, end to end: korvaned with encoder-sim and a real
// Client.mdb, each fault caused for real. A stop that could save records nowhere
// (a full file system under the data folder) fails the run where systemd sees it;
// a Client.mdb copied over in place while Korvane runs is noticed and healed
// without losing a record.

#include "tests/support/KorvaneProcess.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>

using namespace testsupport;

namespace {

using TRows = std::vector<std::vector<std::string>>;

// A stay far ahead, whatever today is; a new card's check-in is the request's moment.
std::string Issue(const std::string& registerId, const std::string& room) {
    return "<Request type=\"IssueCard\"><RequestID>1</RequestID><RegisterId>" + registerId +
           "</RegisterId><Building>00</Building><Floor>01</Floor><Room>" + room +
           "</Room><GuestName>张三</GuestName><InDate>2030-01-01</InDate><InTime>14:00:00</InTime>"
           "<OutDate>2030-01-03</OutDate><OutTime>12:00:00</OutTime><IsCopy>0</IsCopy></Request>";
}

std::string ResultCode(const std::string& answer) {
    const auto start = answer.find("<ResultCode>");
    const auto end = answer.find("</ResultCode>");
    return start == std::string::npos || end == std::string::npos
               ? std::string()
               : answer.substr(start + 12, end - start - 12);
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
// the journal's stream (JOURNAL_STREAM names the file), as systemd runs it.
class TKorvaned {
public:
    TKorvaned(const std::string& data, const std::string& logFolder, const std::string& portFolder)
        : FOut(logFolder + "korvane.err") {
        WriteFileText(FOut, "");
        struct stat info {};
        if (::stat(FOut.c_str(), &info) != 0) {
            throw std::runtime_error("cannot examine " + FOut);
        }
        const std::string asan = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
        FProcess.Start(
            BinDir() + "/korvaned", {},
            TChildSetup{{{"KORVANE_HOME", data},
                         {"KORVANE_LOG_DIR", logFolder},
                         {"ICREADER_PORT_DIR", portFolder},
                         {"JOURNAL_STREAM", std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino)},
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

    explicit TDesk(const std::string& data) : Data(data) {
        std::filesystem::create_directory(Logs);
        WriteFileText(Data + "Option.ini", "[SysOption]\r\nDoorlockPortNo=" + std::to_string(Port) + "\r\n" +
                                               EncoderIni + BothSwitchesIni);
        CreateClientDb(Data + "Client.mdb");
        Sim = std::make_unique<TEncoderSim>(Folder.Path(), "COM1");
    }
    std::string Db() const { return Data + "Client.mdb"; }
    std::string Request(const std::string& registerId, const std::string& room) const {
        const auto answer = Exchange(Port, Nul(Issue(registerId, room)), 30000ms);
        return answer ? ResultCode(*answer) : std::string();
    }
};

// Records that can be saved nowhere at the stop: a non-zero exit, an error line at the
// journal's error priority and one in the daily log (kept in a folder that still takes it).
TEST(StoreTruth, AStopThatCannotSaveRecordsFails) {
    TSmallFileSystem disk(4 * 1024 * 1024);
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
