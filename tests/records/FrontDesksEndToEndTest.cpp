// SPDX-License-Identifier: Apache-2.0
// Several front desks: real Korvane processes, each with its own encoder-sim, data
// folder and port, issuing cards for the same rooms, on one PostgreSQL database (or,
// to show the difference, each on its own Client.mdb). The cards are checked as the
// encoders wrote them and the records as the database keeps them. A card shows its
// check-in time T through its number (T's date) and its check-out date (the encoder's
// today plus the days of stay from T to the check-out time), so the desks' clocks are
// set to different days.

#include "encoder/CardLayoutUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "records/RoomLockUnit.h"
#include "tests/support/KorvaneProcess.h"
#include "tests/support/PgTestServer.h"

#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace testsupport;

namespace {

using TRows = std::vector<std::vector<std::string>>;

const char* const RecordsQuery = "select RegisterId, RoomNo, LastCheckInTime, IsCopy::int, CardNo "
                                 "from T_IssueCardRecord order by Id";
// The requests' check-out, moved DelayMinutes2 (60) later.
const char* const CheckOut = "2008-07-17 13:00:00";

std::string Issue(const std::string& registerId, const std::string& room, bool isCopy) {
    return "<Request type=\"IssueCard\"><RequestID>1</RequestID><RegisterId>" + registerId +
           "</RegisterId><Building>00</Building><Floor>01</Floor><Room>" + room +
           "</Room><GuestName>张三</GuestName><InDate>2008-07-15</InDate><InTime>14:00:00</InTime>"
           "<OutDate>2008-07-17</OutDate><OutTime>12:00:00</OutTime><IsCopy>" +
           (isCopy ? "1" : "0") + "</IsCopy></Request>";
}

std::string Answer(const std::string& code, const std::string& message, const std::string& cardNo) {
    return "<DoorResponse><RequestID></RequestID><ResultCode>" + code + "</ResultCode><ResultMessage>" +
           message + "</ResultMessage><CardNo>" + cardNo + "</CardNo></DoorResponse>";
}

// A desk on the shared database (or on its own Client.mdb when dbConnection is empty).
TServerOptions Desk(const std::string& dbConnection, const std::string& fakeTime,
                    const std::string& extra = {}) {
    TServerOptions options;
    options.Ini += extra;
    if (!dbConnection.empty()) {
        options.Ini += "DbConnection=" + dbConnection + "\r\n";
    }
    options.CreateDb = dbConnection.empty();
    options.FakeTime = fakeTime;
    return options;
}

// What the encoder wrote: the room key and the check-out date.
struct TCard {
    std::string RoomNo;
    std::string CheckOutDate;
};
std::vector<TCard> Cards(const TEncoderSim& sim) {
    std::vector<TCard> cards;
    for (const std::string& write : Writes(sim)) {
        const std::string hex = write.substr(6);
        const TCardTime out = CardCheckOut(hex);
        cards.push_back({TwoDigits(CardBuilding(hex)) + TwoDigits(CardFloor(hex)) + TwoDigits(CardRoom(hex)),
                         "20" + TwoDigits(out.Year) + "-" + TwoDigits(out.Month) + "-" + TwoDigits(out.Day)});
    }
    return cards;
}

// The check-out date a card written on the given day carries for check-in time T.
std::string CheckOutDate(const std::string& day, const std::string& checkIn) {
    const int days = static_cast<int>(DbTextToDateTime(CheckOut) - DbTextToDateTime(checkIn)) + 1;
    return DateTimeToDbText(DbTextToDateTime(day + " 00:00:00") + days).substr(0, 10);
}

// The card number of room 00 01 nn for check-in time T, as the answer and the record give it.
std::string CardNo(const std::string& roomNo, const std::string& checkIn) {
    return std::to_string(
        std::stoll(roomNo + checkIn.substr(2, 2) + checkIn.substr(5, 2) + checkIn.substr(8, 2)));
}

// Desk A issues a new card; the next day by its own clock, desk B a copy for the same
// room. On one database the copy carries A's check-in time; each desk on its own
// Client.mdb, B finds no time and carries its own.
TEST(FrontDesksEndToEnd, CopyAtAnotherDeskCarriesTheCheckInTimeOfTheNewCard) {
    struct TCase {
        const char* Name;
        bool Shared;
        const char* CopyCheckIn;
    };
    const TCase cases[] = {
        {"one PostgreSQL", true, "2008-07-15 09:30:00"},
        {"a Client.mdb per desk", false, "2008-07-16 09:35:00"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::optional<TPgTestDatabase> db;
        if (c.Shared) {
            db.emplace();
        }
        const std::string connection = c.Shared ? db->Uri() : "";
        TKorvaneServer deskA(Desk(connection, "2008-07-15 10:00:00"));
        TKorvaneServer deskB(Desk(connection, "2008-07-16 10:05:00"));

        const std::string newCheckIn = "2008-07-15 09:30:00";
        EXPECT_EQ(deskA.Serve(Issue("A-1", "01", false)),
                  Answer("200", "发卡成功", CardNo("000101", newCheckIn)));
        EXPECT_EQ(deskB.Serve(Issue("B-1", "01", true)),
                  Answer("200", "发卡成功", CardNo("000101", c.CopyCheckIn)));

        ASSERT_EQ(Cards(deskA.Sim()).size(), 1u);
        EXPECT_EQ(Cards(deskA.Sim())[0].CheckOutDate, CheckOutDate("2008-07-15", newCheckIn));
        ASSERT_EQ(Cards(deskB.Sim()).size(), 1u);
        EXPECT_EQ(Cards(deskB.Sim())[0].CheckOutDate, CheckOutDate("2008-07-16", c.CopyCheckIn));
        const std::vector<std::string> recordA{"A-1", "000101", newCheckIn, "0",
                                               CardNo("000101", newCheckIn)};
        const std::vector<std::string> recordB{"B-1", "000101", c.CopyCheckIn, "1",
                                               CardNo("000101", c.CopyCheckIn)};
        if (c.Shared) {
            EXPECT_EQ(db->Query(RecordsQuery), (TRows{recordA, recordB}));
            EXPECT_EQ(db->Query("select RoomNo, LastCheckInTime from T_Room"),
                      (TRows{{"000101", newCheckIn}}));
        } else {
            const char* query = "select RegisterId, RoomNo, LastCheckInTime, IsCopy, CardNo "
                                "from T_IssueCardRecord order by Id";
            EXPECT_EQ(QueryDb(deskA.Db(), query), TRows{recordA});
            EXPECT_EQ(QueryDb(deskB.Db(), query), TRows{recordB});
            EXPECT_NE(deskB.Log().find("新建房间000101"), std::string::npos);
        }
    }
}

// Both desks issue new cards and copies for three shared rooms at once, three PMS
// connections each. Every answer is a success with its record; on every encoder each
// card follows the check-in time of its record; per room, in the order the records were
// stored, every copy carries the time of the room's latest new card. The desks' days
// differ, and each clock steps one second at every reading, so every new card has a time
// of its own (the connect limit, which libpq times by the same clock, is set out of its way).
TEST(FrontDesksEndToEnd, DesksIssuingForSharedRoomsAtOnceStayConsistent) {
    TPgTestDatabase db;
    const std::map<std::string, std::string> days{{"A", "2008-07-15"}, {"B", "2008-07-16"}};
    TKorvaneServer deskA(Desk(db.Uri(), "@" + days.at("A") + " 10:00:00 i1.0", "DbConnectTimeout=86400\r\n"));
    TKorvaneServer deskB(Desk(db.Uri(), "@" + days.at("B") + " 10:00:00 i1.0", "DbConnectTimeout=86400\r\n"));
    const std::vector<std::string> rooms{"01", "02", "03"};
    constexpr int Clients = 3;
    constexpr int Requests = 8;

    std::mutex answersLock;
    std::map<std::string, std::string> answers; // register id -> answer
    std::vector<std::thread> clients;
    for (TKorvaneServer* desk : {&deskA, &deskB}) {
        const std::string name = desk == &deskA ? "A" : "B";
        for (int client = 0; client < Clients; ++client) {
            clients.emplace_back([&, desk, name, client] {
                for (int i = 0; i < Requests; ++i) {
                    const std::string id = name + "-" + std::to_string(client) + "-" + std::to_string(i);
                    const bool isCopy = (i + client + (name == "B" ? 1 : 0)) % 2 == 1;
                    std::optional<std::string> answer;
                    try {
                        answer = desk->Send(Nul(Issue(id, rooms[(client + i) % rooms.size()], isCopy)));
                    } catch (const std::exception& error) {
                        answer = error.what();
                    }
                    const std::lock_guard lock(answersLock);
                    answers[id] = answer.value_or("(no answer)");
                }
            });
        }
    }
    for (std::thread& client : clients) {
        client.join();
    }

    ASSERT_EQ(answers.size(), 2u * Clients * Requests);
    for (const auto& [id, answer] : answers) {
        EXPECT_NE(answer.find("<ResultCode>200</ResultCode>"), std::string::npos) << id << ": " << answer;
    }

    const TRows records = db.Query(RecordsQuery);
    ASSERT_EQ(records.size(), answers.size());
    for (TKorvaneServer* desk : {&deskA, &deskB}) {
        const std::string name = desk == &deskA ? "A" : "B";
        TRows deskRecords;
        for (const auto& record : records) {
            if (record[0].rfind(name + "-", 0) == 0) {
                deskRecords.push_back(record);
            }
        }
        // The desk writes its cards one at a time, each before storing its record.
        const std::vector<TCard> cards = Cards(desk->Sim());
        ASSERT_EQ(cards.size(), deskRecords.size()) << name;
        for (std::size_t i = 0; i < cards.size(); ++i) {
            const std::vector<std::string>& record = deskRecords[i];
            EXPECT_EQ(cards[i].RoomNo, record[1]) << record[0];
            EXPECT_EQ(cards[i].CheckOutDate, CheckOutDate(days.at(name), record[2])) << record[0];
            EXPECT_EQ(record[4], CardNo(record[1], record[2])) << record[0];
        }
    }

    std::map<std::string, std::string> latestNewCard;
    for (const auto& record : records) {
        const std::string& room = record[1];
        const bool isCopy = record[3] == "1";
        if (isCopy && latestNewCard.count(room) != 0) {
            EXPECT_EQ(record[2], latestNewCard[room]) << "copy " << record[0];
        }
        // A new card, or the room's first card being a copy, sets the time.
        if (!isCopy || latestNewCard.count(room) == 0) {
            latestNewCard[room] = record[2];
        }
    }
    TRows expectedRooms;
    for (const auto& [room, time] : latestNewCard) {
        expectedRooms.push_back({room, time});
    }
    EXPECT_EQ(db.Query("select RoomNo, LastCheckInTime from T_Room order by RoomNo"), expectedRooms);
}

// The server stops while a desk serves: the requests meanwhile get the answer of the
// store-error path (the same answer as a desk whose Client.mdb is missing), their records
// wait in the spool, and once the server is back the same Korvane stores them and the
// later ones, in order.
TEST(FrontDesksEndToEnd, ServerStoppedMidStreamAndStartedAgain) {
    TPgTestServer server;
    TPgTestDatabase db(server.AdminUri());
    TKorvaneServer desk(Desk(db.Uri(), FrozenNow));
    TServerOptions noStore;
    noStore.CreateDb = false;
    TKorvaneServer withoutDb(noStore);
    const int pid = desk.Process().Pid();

    EXPECT_EQ(desk.Serve(Issue("R-1", "01", false)), Answer("200", "发卡成功", "101080715"));
    server.Halt();
    for (const bool isCopy : {true, false}) {
        const std::string request = Issue("R-2", "01", isCopy);
        const std::optional<std::string> answer = desk.Serve(request);
        EXPECT_EQ(answer, withoutDb.Serve(request));
        EXPECT_EQ(answer, Answer("200", "发卡成功", "101080715"));
    }
    EXPECT_EQ(Writes(desk.Sim()).size(), 3u);
    EXPECT_NE(desk.Log().find("lost its connection"), std::string::npos) << desk.Log();

    server.Start();
    EXPECT_EQ(desk.Serve(Issue("R-3", "02", false)), Answer("200", "发卡成功", "102080715"));
    EXPECT_EQ(desk.Serve(Issue("R-4", "02", true)), Answer("200", "发卡成功", "102080715"));
    EXPECT_EQ(desk.Process().Pid(), pid);
    EXPECT_TRUE(desk.Process().Running());
    EXPECT_EQ(
        db.Query("select RegisterId, RoomNo from T_IssueCardRecord order by Id"),
        (TRows{
            {"R-1", "000101"}, {"R-2", "000101"}, {"R-2", "000101"}, {"R-3", "000102"}, {"R-4", "000102"}}));
    EXPECT_EQ(CountOf(desk.Log(), "Room record store connected: "), 2);
    EXPECT_EQ(desk.Log().find(db.Password()), std::string::npos);
}

// Another desk holds a room past this desk's wait: the issue fails, nothing is written
// or stored, another room is served meanwhile, and the room is served again once free.
TEST(FrontDesksEndToEnd, RoomHeldPastItsLimitFailsTheIssue) {
    TPgTestDatabase db;
    TKorvaneServer desk(Desk(db.Uri(), FrozenNow, "RoomLockTimeout=1\r\n"));
    TPgSession otherDesk(db.Uri());
    otherDesk.Query("select pg_advisory_lock(" + std::to_string(RoomLockKey("000101")) + ")");

    EXPECT_EQ(desk.Serve(Issue("R-1", "01", false)), Answer("500", "发卡失败", "0"));
    EXPECT_EQ(desk.Serve(Issue("R-2", "02", false)), Answer("200", "发卡成功", "102080715"));
    EXPECT_EQ(Cards(desk.Sim()).size(), 1u);
    EXPECT_EQ(db.Query("select RegisterId from T_IssueCardRecord"), (TRows{{"R-2"}}));
    const std::string log = desk.Log();
    EXPECT_NE(log.find("Room 000101 was held by another desk for more than 1 s; no card written\r\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("房间(01)发卡失败"), std::string::npos) << log;

    otherDesk.Query("select pg_advisory_unlock_all()");
    EXPECT_EQ(desk.Serve(Issue("R-3", "01", true)), Answer("200", "发卡成功", "101080715"));
    EXPECT_EQ(db.Query("select RegisterId, RoomNo from T_IssueCardRecord order by Id"),
              (TRows{{"R-2", "000102"}, {"R-3", "000101"}}));
}

} // namespace
