// SPDX-License-Identifier: Apache-2.0
// The JSON API's parts below the handler: tokens, the idempotency store, the
// metrics text, the encoder a port shares between protocols, the end of a card
// request (the same as every door's) and the HTTP server's handler pool. The write faults run the writer as
// UnprivilegedUser, whom file modes stop (the tests run as root).

#include "api/ApiCardRequestUnit.h"
#include "api/ApiIdempotencyUnit.h"
#include "api/ApiKeysUnit.h"
#include "api/ApiMetricsUnit.h"
#include "api/ApiTokenUnit.h"
#include "api/HttpServerUnit.h"
#include "base/DateTimeUnit.h"
#include "base/OperatorAlarmUnit.h"
#include "log/LogFileUnit.h"
#include "records/PortEncoderUnit.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

using namespace testsupport;

namespace {

// The Retry-After header lets the idempotency tests check that headers survive a reload, not only
// status and body.
THttpAnswer Answer(int status, const std::string& body) {
    THttpAnswer answer;
    answer.Status = status;
    answer.Body = body;
    answer.Headers = {{"Retry-After", "1"}};
    return answer;
}

// Everything the server sends until it closes; throws when the receive time limit passes.
std::string ReceiveUntilClosed(int fd) {
    std::string received;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0) {
            throw std::runtime_error("no close within the time limit");
        }
        // A zero-byte receive is the server's orderly close; only then is the answer complete.
        if (n == 0) {
            return received;
        }
        received.append(buffer, static_cast<std::size_t>(n));
    }
}

std::vector<std::string> FolderEntries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // Sorted, so comparisons with expected lists do not depend on the directory's own order.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST(ApiTokens, AddedTokensAreFoundByTheirHashAndRemovedOnesAreNot) {
    TTempDataFolder folder;
    const std::string file = ApiTokenFileName(folder.Path());
    TApiTokenFile tokens(file);
    EXPECT_FALSE(tokens.Find("kvn_anything"));

    // keys:write is given twice; the scopes read back hold it once, in first-seen order.
    const std::string pms = AddApiToken(file, "pms", {"keys:write", "keys:read", "keys:write"});
    const std::string monitor = AddApiToken(file, "monitor", {"status:read"});
    EXPECT_NE(pms, monitor);
    // The token text never appears in the file; lookups go by the hash the test's name speaks of.
    EXPECT_EQ(ReadFileText(file).find(pms), std::string::npos);
    const auto found = tokens.Find(pms);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->Name, "pms");
    EXPECT_EQ(found->Scopes, (std::vector<std::string>{"keys:write", "keys:read"}));
    EXPECT_TRUE(found->Has("keys:read"));
    EXPECT_FALSE(found->Has("status:read"));
    // A token with one extra character, and the empty token, both find nothing.
    EXPECT_FALSE(tokens.Find(pms + "x"));
    EXPECT_FALSE(tokens.Find(""));

    // A duplicate name, a name with a blank, an unknown scope and an empty scope list are each
    // rejected with invalid_argument.
    EXPECT_THROW(AddApiToken(file, "pms", {"keys:read"}), std::invalid_argument);
    EXPECT_THROW(AddApiToken(file, "x y", {"keys:read"}), std::invalid_argument);
    EXPECT_THROW(AddApiToken(file, "z", {"keys:all"}), std::invalid_argument);
    EXPECT_THROW(AddApiToken(file, "z", {}), std::invalid_argument);

    EXPECT_TRUE(RemoveApiToken(file, "pms"));
    // A second removal of the same name reports that nothing was removed.
    EXPECT_FALSE(RemoveApiToken(file, "pms"));
    EXPECT_FALSE(tokens.Find(pms));
    EXPECT_TRUE(tokens.Find(monitor));
    // A line written by hand that cannot be read is left out, the others stand.
    WriteFileText(file, ReadFileText(file) + "broken line\nx\tsha256:12\tkeys:read\t\n");
    // Only monitor's line counts: pms was removed, and neither appended line is taken.
    EXPECT_EQ(ReadApiTokens(file).size(), 1u);
    // The TApiTokenFile made before all these changes still finds monitor in the hand-edited file.
    EXPECT_TRUE(tokens.Find(monitor));
}

TEST(ApiTokens, KorvaneTokenFailsWithTheReasonWhenTheFileCannotBeReplaced) {
    TTempDataFolder folder;
    const std::string file = ApiTokenFileName(folder.Path());
    const std::string tool = BinDir() + "/korvane-token";
    TChildProcess setup;
    // The setup runs as root, so the add succeeds and creates the file.
    setup.Start(tool, {"add", "pms", "keys:write"});
    ASSERT_EQ(setup.Wait(), 0);
    const std::string before = ReadFileText(file);
    const std::vector<std::string> entries = FolderEntries(folder.Path());
    // No lock file is left beside the tokens.
    EXPECT_EQ(entries, std::vector<std::string>{"ApiTokens.txt"});
    // The file is the user's; the folder takes no new file from it.
    GiveToUnprivileged(file);
    // The folder stays root's and is closed to writing by others, so the unprivileged tool can
    // create no replacement or other file beside the tokens.
    std::filesystem::permissions(folder.Path(), std::filesystem::perms(0755));
    // The process id keeps the output file's name apart from other runs.
    const std::string output = "/tmp/korvane-token-" + std::to_string(::getpid()) + ".out";
    for (const std::vector<std::string>& args : {std::vector<std::string>{"add", "monitor", "status:read"},
                                                 std::vector<std::string>{"remove", "pms"}}) {
        const std::vector<std::string> command = CommandAsUnprivileged(tool, args);
        TChildProcess run;
        run.Start(command.front(), std::vector<std::string>(command.begin() + 1, command.end()), {}, output);
        // Both an add and a remove must fail with exit code 1 and name the file and the system's
        // reason.
        EXPECT_EQ(run.Wait(), 1) << args.front();
        EXPECT_NE(ReadFileText(output).find(file + " cannot be written: Permission denied"),
                  std::string::npos)
            << ReadFileText(output);
    }
    std::filesystem::remove(output);
    std::filesystem::permissions(folder.Path(), std::filesystem::perms(0700));
    // Neither failed run changed the tokens or left anything in the folder.
    EXPECT_EQ(ReadFileText(file), before);
    EXPECT_EQ(FolderEntries(folder.Path()), entries);
}

TEST(ApiIdempotency, ARepeatGetsTheFirstAnswerAlsoAfterAReload) {
    TTempDataFolder folder;
    const std::string file = folder.File("ApiIdempotency.txt");
    {
        TApiIdempotency store(file);
        // The first claim of a key tells the caller to run the request.
        ASSERT_EQ(store.Claim("k1", "POST a").Claim, TApiIdempotency::TClaim::Run);
        store.Finish("k1", Answer(201, R"({"cardNo":"1"})"));
        const auto again = store.Claim("k1", "POST a");
        EXPECT_EQ(again.Claim, TApiIdempotency::TClaim::Replay);
        EXPECT_EQ(again.Answer.Body, R"({"cardNo":"1"})");
        // The same key with another fingerprint is refused as a mismatch, not replayed.
        EXPECT_EQ(store.Claim("k1", "POST b").Claim, TApiIdempotency::TClaim::Mismatch);
        // Nothing or not all was done: a retry runs again.
        for (const int status : {409, 502, 504}) {
            const std::string key = "k" + std::to_string(status);
            ASSERT_EQ(store.Claim(key, "POST a").Claim, TApiIdempotency::TClaim::Run);
            store.Finish(key, Answer(status, "{}"));
            // These answers are not kept as final, so a repeat of the key runs again.
            EXPECT_EQ(store.Claim(key, "POST a").Claim, TApiIdempotency::TClaim::Run) << status;
            // The repeat's claim is released, so the key is free again.
            store.Abandon(key);
        }
    }
    // A fresh object made after the first is destroyed reads the answers back from the file alone.
    TApiIdempotency reloaded(file);
    const auto replay = reloaded.Claim("k1", "POST a");
    ASSERT_EQ(replay.Claim, TApiIdempotency::TClaim::Replay);
    EXPECT_EQ(replay.Answer.Status, 201);
    EXPECT_EQ(replay.Answer.Headers,
              (std::vector<std::pair<std::string, std::string>>{{"Retry-After", "1"}}));
    // A 502 answer was not kept across the reload either.
    EXPECT_EQ(reloaded.Claim("k502", "POST a").Claim, TApiIdempotency::TClaim::Run);
}

TEST(ApiIdempotency, ASecondRequestWithTheKeyWaitsForTheFirstAndRunsNothing) {
    TTempDataFolder folder;
    TApiIdempotency store(folder.File("ApiIdempotency.txt"));
    ASSERT_EQ(store.Claim("k", "POST a").Claim, TApiIdempotency::TClaim::Run);
    std::atomic<bool> claimed{false};
    // The second claim of the same key runs on its own thread, because it blocks while the first
    // claim is open.
    auto second = std::async(std::launch::async, [&] {
        auto result = store.Claim("k", "POST a");
        claimed = true;
        return result;
    });
    // Still blocked after 200 ms: no second run has begun.
    EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
    EXPECT_FALSE(claimed);
    // Finishing the first claim wakes the waiter, which gets the first answer as a replay, so the
    // request ran only once.
    store.Finish("k", Answer(201, "first"));
    ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
    const auto result = second.get();
    EXPECT_EQ(result.Claim, TApiIdempotency::TClaim::Replay);
    EXPECT_EQ(result.Answer.Body, "first");
}

TEST(ApiIdempotency, AFileThatTakesNoWriteIsReportedOnceAndTheAnswersStayTrue) {
    TTempDataFolder folder;
    const std::string file = folder.File("ApiIdempotency.txt");
    {
        TApiIdempotency store(file);
        ASSERT_EQ(store.Claim("k1", "POST a").Claim, TApiIdempotency::TClaim::Run);
        store.Finish("k1", Answer(201, "first"));
    }
    // The log file exists before ownership moves, so the child can write to it.
    const std::string logFile = folder.File("test.LOG");
    WriteFileText(logFile, "");
    // The tests run as root, whom file modes do not stop; these paths go to the unprivileged user
    // so that the modes below take effect in the child.
    for (const std::string& path : {folder.Path(), file, logFile}) {
        GiveToUnprivileged(path);
    }
    // Neither the load's rewrite nor an append can write until the user allows it again.
    std::filesystem::permissions(file, std::filesystem::perms(0444));
    std::filesystem::permissions(folder.Path(), std::filesystem::perms(0555));
    TChildProcess child;
    // Each nonzero return names the check that failed in the child; the parent expects 0.
    child.Fork([&] {
        DropToNobody();
        TLogFile log(logFile);
        LogFile = &log;
        std::vector<std::string> notices;
        SubscribeOperatorNotices([&notices](const std::string& line) { notices.push_back(line); });
        TApiIdempotency store(file);
        // Loading the store already tried a write, which failed and raised the alarm.
        if (!OperatorAlarmRaised(TApiIdempotency::WriteAlarm)) {
            return 2;
        }
        // The answers stay right in memory: k1 replays and k2 runs although nothing can be
        // written.
        if (store.Claim("k1", "POST a").Claim != TApiIdempotency::TClaim::Replay ||
            store.Claim("k2", "POST b").Claim != TApiIdempotency::TClaim::Run) {
            return 3;
        }
        store.Finish("k2", Answer(201, "second"));
        // k2's answer is replayed from memory even though its write failed.
        const auto replay = store.Claim("k2", "POST b");
        if (replay.Claim != TApiIdempotency::TClaim::Replay || replay.Answer.Body != "second") {
            return 4;
        }
        // The file becomes writable again while the folder stays closed; the next write goes
        // through and must clear the alarm.
        std::filesystem::permissions(file, std::filesystem::perms(0644));
        if (store.Claim("k3", "POST c").Claim != TApiIdempotency::TClaim::Run) {
            return 5;
        }
        store.Finish("k3", Answer(201, "third"));
        if (OperatorAlarmRaised(TApiIdempotency::WriteAlarm)) {
            return 6;
        }
        // The global is cleared before the child's local log object ends, so nothing can write
        // through a pointer to a destroyed log.
        LogFile = nullptr;
        // One report when the writes start failing, one when they work again.
        const std::vector<std::string> expected = {"API幂等记录无法写入: " + file + ": Permission denied",
                                                   "API幂等记录恢复写入: " + file};
        // Exactly two notices: the failure is reported once however many writes fail, and the
        // recovery once.
        if (notices.size() != expected.size()) {
            return 7;
        }
        for (std::size_t i = 0; i < expected.size(); ++i) {
            if (notices[i].find(expected[i]) == std::string::npos) {
                return 8;
            }
        }
        return 0;
    });
    EXPECT_EQ(child.Wait(), 0);
    // The daily log has a line for each failed write.
    const std::string failed = "API幂等记录无法写入: " + file + ": Permission denied";
    // Two identical lines: the log keeps every failed write, while the operator notices, checked
    // in the child, came only once.
    EXPECT_EQ(LogTexts(ReadFileText(logFile)), (std::vector<std::string>{failed, failed}));
    // Reopening the folder lets the reload below run as usual.
    std::filesystem::permissions(folder.Path(), std::filesystem::perms(0700));
    TApiIdempotency reloaded(file);
    // Keys finished while writes worked are replayed after a reload; k2, finished while the file
    // took no write, is not among the keys checked.
    for (const auto& [key, fingerprint] : {std::pair{"k1", "POST a"}, std::pair{"k3", "POST c"}}) {
        EXPECT_EQ(reloaded.Claim(key, fingerprint).Claim, TApiIdempotency::TClaim::Replay) << key;
    }
    // No temporary or replacement file is left beside the store and the log.
    EXPECT_EQ(FolderEntries(folder.Path()), (std::vector<std::string>{"ApiIdempotency.txt", "test.LOG"}));
}

TEST(ApiMetrics, RowsOfEveryProtocolAreCountedAndTheTextEscapesLabels) {
    TApiMetrics metrics;
    const std::vector<std::pair<std::string, bool>> rows = {
        {"IssueCard", true}, {"FIAS KR", false}, {"API keys", true}, {"测试写卡", true}};
    // The type of each row decides its protocol label: IssueCard counts as xml, FIAS KR as fias,
    // API keys as api and the last as test, as the expected lines show.
    for (const auto& [type, succeeded] : rows) {
        TActivityRow row("p", type);
        row.Record.Succeeded = succeeded;
        // Rows are finished without being handed to the metrics object; the counts in the text
        // show they reach it anyway.
        row.Finish();
    }
    metrics.CountHttp("GET", "/v1/x", 200);
    TPrometheusText text;
    metrics.Write(text);
    text.Sample("odd", {{"label", "a\"b\\c\nd"}}, 1);
    const std::string body = text.Text();
    for (const char* line :
         {"korvane_requests_total{protocol=\"xml\",result=\"success\"} 1\n",
          "korvane_requests_total{protocol=\"fias\",result=\"failure\"} 1\n",
          "korvane_requests_total{protocol=\"api\",result=\"success\"} 1\n",
          "korvane_requests_total{protocol=\"test\",result=\"success\"} 1\n",
          "korvane_card_operation_duration_seconds_bucket{protocol=\"api\",le=\"+Inf\"} 1\n",
          "korvane_card_operation_duration_seconds_bucket{protocol=\"api\",le=\"0.05\"} 1\n",
          "korvane_api_http_requests_total{method=\"GET\",route=\"/v1/x\",code=\"200\"} 1\n",
          "# TYPE korvane_card_operation_duration_seconds histogram\n",
          "odd{label=\"a\\\"b\\\\c\\nd\"} 1\n"}) {
        // The api row, finished at once, lands in the 0.05 bucket as well as +Inf.
        EXPECT_NE(body.find(line), std::string::npos) << line << body;
    }
}

TEST(PortEncoder, OnePortIsOneEncoderForEveryProtocolWhileHeld) {
    int made = 0;
    // The factory counts the encoders made, so sharing shows in the count.
    TEncoderRegistry encoders(nullptr, [&made](const std::string&) {
        ++made;
        return std::make_unique<TBaseDoorlock>();
    });
    auto fias = encoders.Port("/dev/ttyUSB7");
    auto api = encoders.Port("/dev/ttyUSB7");
    auto other = encoders.Port("/dev/ttyUSB8");
    // Both handles for ttyUSB7 are the same object with the same lock, so two protocols cannot
    // drive one port at once.
    EXPECT_EQ(fias, api);
    EXPECT_EQ(fias->Target().Lock, api->Target().Lock);
    EXPECT_NE(fias, other);
    // Three handles and two ports give two encoders.
    EXPECT_EQ(made, 2);
    fias.reset();
    api.reset();
    // Once every holder of ttyUSB7 has let go, asking again makes a new encoder, so the count
    // rises to 3.
    EXPECT_NE(encoders.Port("/dev/ttyUSB7"), nullptr);
    EXPECT_EQ(made, 3);
}

// An encoder with room 105's card on it (00 01 05, checked in 2008-07-15), or none;
// its writes fail with the reason set.
class TScriptedEncoder : public TBaseDoorlock {
public:
    bool WriteCard(const std::string&, const std::string&, const std::string&, const std::string&,
                   const std::string&, TDateTime, TDateTime, TDateTime, TDateTime, bool,
                   std::int64_t& CardNo) override {
        // The number is set even when the write then fails.
        CardNo = 105080715;
        // With Failure of kind None the write succeeds, as the first case shows.
        return !Failure;
    }
    bool ReadCardContents(TDoorCardContents& Contents) override {
        if (!Card) {
            return false;
        }
        // The read case still expects 105080715, the number the write gave, not this value.
        Contents.CardNo = 15080715; // the card's own read form
        Contents.Floor = 1;
        Contents.Room = 5;
        Contents.CheckInYear = 8, Contents.CheckInMonth = 7, Contents.CheckInDay = 15;
        Contents.CheckOutYear = 8, Contents.CheckOutMonth = 7, Contents.CheckOutDay = 16;
        return true;
    }
    TFailureReason LastFailure() const override {
        // Without a card the reason is NoCard whatever Failure holds.
        return Card ? Failure : TFailureReason{TFailureKind::NoCard, {}};
    }

    // Both fields are set again by each case before its request.
    TFailureReason Failure;
    bool Card = true;
};

TEST(ApiCardEnd, EachCardRequestEndsAsEveryDoorsCardOperationDoes) {
    // The fixed clock puts the request on the check-in day of the key.
    SetClockForTesting([] { return EncodeDateTime(2008, 7, 15, 10, 0, 0); });
    TTempDataFolder folder;
    TLogFile log(folder.File("api.LOG"));
    LogFile = &log;
    TScriptedEncoder device;
    TEncoderRegistry encoders(&device, {});
    const TCardOperations operations(nullptr, nullptr);
    std::vector<std::string> problems;
    const TFiasRoomMap rooms({}, "00", problems);
    std::vector<TActivityRecord> rows;
    // The runner collects each activity row, so every case can check that exactly one was written.
    const TApiCardRunner runner(encoders, [&rows](const TActivityRecord& row) { rows.push_back(row); });
    const TApiKeysResource keys(operations, encoders, runner, rooms);
    const std::string key = R"({"encoder":"1","room":"105","type":"new","arrival":"2008-07-15T14:00",)"
                            R"("departure":"2008-07-16T12:00"})";
    const std::string unknown = "card write outcome unknown on encoder 1: no answer after the write was "
                                "sent, a card may have been written";

    struct TCase {
        const char* Name;
        TFailureKind Failure; // of the device's writes, with Detail
        const char* Detail;
        bool Card;
        bool Read; // GET the card, else POST the key
        int Status;
        std::string Type;              // the problem's
        // The lines that depend on the outcome; four more surround them in every case.
        std::vector<std::string> Ends; // the log's lines between "执行操作->" and "API发送: "
        std::string RowResult, RowReason, RowCardNo;
    };
    const TCase cases[] = {
        {"a key written",
         TFailureKind::None,
         "",
         true,
         false,
         201,
         "",
         {"房间(105)发卡成功"},
         "201",
         "",
         "105080715"},
        {"a refused write",
         TFailureKind::Refused,
         "",
         true,
         false,
         502,
         "about:blank",
         {"房间(105)发卡失败", "失败原因: 编码器拒绝了写卡或读卡"},
         "502 card write failed on encoder 1: 编码器拒绝了写卡或读卡",
         "编码器拒绝了写卡或读卡",
         ""},
        {"a write whose outcome is unknown",
         TFailureKind::WriteUnanswered,
         "COM1",
         true,
         false,
         504,
         UnknownWriteProblemType,
         {"房间(105)发卡失败", "失败原因: 编码器没有应答 (COM1)"},
         "504 " + unknown,
         "编码器没有应答 (COM1)",
         ""},
        {"the card read with the number its key was given",
         TFailureKind::None,
         "",
         true,
         true,
         200,
         "",
         {"读卡成功，卡号为：105080715"},
         "200",
         "",
         "105080715"},
        {"no card to read",
         TFailureKind::None,
         "",
         false,
         true,
         404,
         "about:blank",
         {"读卡失败", "失败原因: 编码器上没有卡或卡无法读取"},
         "404 no card on encoder 1",
         "编码器上没有卡或卡无法读取",
         ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        device.Failure = {c.Failure, c.Detail};
        device.Card = c.Card;
        rows.clear();
        // The log's lines before this request are counted, so only this request's lines are
        // compared.
        const std::size_t before = LogTexts(ReadFileText(folder.File("api.LOG"))).size();
        THttpRequest request;
        request.Peer = "127.0.0.1:5000";
        request.Method = c.Read ? "GET" : "POST";
        request.Target = c.Read ? "/v1/encoders/1/card" : "/v1/keys";
        request.Body = c.Read ? "" : key;
        const THttpAnswer answer = c.Read ? keys.ReadCard(request, "1") : keys.IssueKeys(request);
        EXPECT_EQ(answer.Status, c.Status) << answer.Body;
        const nlohmann::json body = nlohmann::json::parse(answer.Body);
        if (!c.Type.empty()) {
            EXPECT_EQ(body["type"], c.Type);
        } else {
            EXPECT_EQ(body["cardNo"], c.RowCardNo);
        }
        std::vector<std::string> texts = LogTexts(ReadFileText(folder.File("api.LOG")));
        texts.erase(texts.begin(), texts.begin() + static_cast<std::ptrdiff_t>(before));
        // Four fixed lines: the request received, the start of the operation, the answer sent and
        // the end of the operation.
        ASSERT_EQ(texts.size(), c.Ends.size() + 4) << testing::PrintToString(texts);
        // rfind at position 0 returning 0 means the line starts with the expected text; the rest
        // of the line is left unchecked.
        EXPECT_EQ(texts[0].rfind("API收到: 127.0.0.1:5000 " + request.Method + " " + request.Target, 0), 0U);
        EXPECT_EQ(texts[1], "执行操作->");
        EXPECT_EQ(std::vector<std::string>(texts.begin() + 2, texts.end() - 2), c.Ends);
        EXPECT_EQ(texts[texts.size() - 2], "API发送: " + std::to_string(c.Status) + " " + answer.Body);
        EXPECT_EQ(texts.back(), "完成一次操作");
        ASSERT_EQ(rows.size(), 1U);
        EXPECT_EQ(rows[0].Result, c.RowResult);
        EXPECT_EQ(rows[0].Reason, c.RowReason);
        EXPECT_EQ(rows[0].CardNo, c.RowCardNo);
        // A row counts as succeeded exactly when the status is below 300.
        EXPECT_EQ(rows[0].Succeeded, c.Status < 300);
    }
    LogFile = nullptr;
    SetClockForTesting({});
}

TEST(HttpServer, ServesMoreRequestsAtATimeThanItsPoolHasThreadsWithoutAThreadEach) {
    constexpr std::size_t PoolThreads = 2;
    constexpr std::size_t Requests = 8;
    std::mutex lock;
    std::condition_variable changed;
    std::size_t running = 0;
    std::size_t mostRunning = 0;
    bool release = false;
    THttpServerOptions options;
    options.HandlerThreads = PoolThreads;
    THttpServer server(
        [&](const THttpRequest& request) {
            // Each handler call counts itself in and records the highest count seen, under the
            // same lock as release.
            std::unique_lock guard(lock);
            mostRunning = std::max(mostRunning, ++running);
            // The wait is capped at 20 seconds, so a failing test ends instead of hanging.
            changed.wait_for(guard, std::chrono::seconds(20), [&] { return release; });
            --running;
            return Answer(200, request.Target);
        },
        options);
    server.Start();
    // The test's threads, the I/O thread and the pool.
    const std::size_t baseline = ThreadCount();

    std::vector<int> clients;
    // All eight connect and send before any answer, so eight requests are in flight against two
    // pool threads.
    for (std::size_t i = 0; i < Requests; ++i) {
        const int fd = ConnectLoopback(server.Port());
        ASSERT_GE(fd, 0);
        const std::string request =
            "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: k\r\nConnection: close\r\n\r\n";
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        clients.push_back(fd);
    }
    const auto runningNow = [&] {
        const std::lock_guard guard(lock);
        return running;
    };
    // Wait until both pool threads are inside the handler.
    ASSERT_TRUE(WaitFor([&] { return runningNow() == PoolThreads; }));
    // Every request is in flight, the ones beyond the pool wait: no handler call and no thread more.
    EXPECT_FALSE(WaitFor([&] { return runningNow() > PoolThreads; }, std::chrono::milliseconds(500)));
    EXPECT_EQ(ThreadCount(), baseline);
    {
        const std::lock_guard guard(lock);
        // Set under the lock, so no handler can check release between the test and the wait and
        // miss the wake-up.
        release = true;
    }
    changed.notify_all();
    for (std::size_t i = 0; i < Requests; ++i) {
        const std::string answer = ReceiveUntilClosed(clients[i]);
        ::close(clients[i]);
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
        // Each handler echoes its target, so client i must get /i back: answers go to their own
        // connections.
        EXPECT_TRUE(answer.ends_with("\r\n\r\n/" + std::to_string(i))) << answer;
    }
    // At no time did more calls run than the pool has threads.
    EXPECT_EQ(mostRunning, PoolThreads);
    EXPECT_EQ(ThreadCount(), baseline);
}

TEST(HttpServer, AcceptedSocketsSendAtOnce) {
    THttpServer server([](const THttpRequest&) { return Answer(200, "{}"); }, THttpServerOptions{});
    server.Start();
    const int client = ConnectLoopback(server.Port());
    ASSERT_GE(client, 0);
    // No Connection: close, so the server keeps the socket open after answering.
    const std::string request = "GET / HTTP/1.1\r\nHost: k\r\n\r\n";
    ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    char buffer[4096];
    ASSERT_GT(::recv(client, buffer, sizeof buffer, 0),
              0); // answered: the server's side is open and kept alive
    sockaddr_storage clientAddress{};
    socklen_t length = sizeof clientAddress;
    ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&clientAddress), &length), 0);
    // The server's end of this connection among this process's descriptors: its peer is the client.
    int checked = 0;
    // The server runs in this process, so its end of the connection is among these descriptors. It
    // is found as the one whose peer address is the client's local address.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        // Descriptors that are not connected sockets fail getpeername and are skipped, as is the
        // client's own end.
        if (fd == client || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 ||
            peerLength != length || std::memcmp(&peer, &clientAddress, length) != 0) {
            continue;
        }
        int noDelay = 0;
        socklen_t size = sizeof noDelay;
        // TCP_NODELAY is on, so small answers leave at once instead of waiting to be joined.
        ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
        EXPECT_EQ(noDelay, 1);
        ++checked;
    }
    // Exactly one descriptor matched, so the option was checked on the server's end.
    EXPECT_EQ(checked, 1);
    ::close(client);
}
