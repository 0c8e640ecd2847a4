// SPDX-License-Identifier: Apache-2.0
// The JSON API's parts below the handler: tokens, the idempotency store, the
// metrics text, the encoder a port shares between protocols and the HTTP server's
// handler pool. The write faults run the writer as UnprivilegedUser, whom file modes
// stop (the tests run as root).

#include "api/ApiIdempotencyUnit.h"
#include "api/ApiMetricsUnit.h"
#include "api/ApiTokenUnit.h"
#include "api/HttpServerUnit.h"
#include "base/OperatorAlarmUnit.h"
#include "log/LogFileUnit.h"
#include "records/PortEncoderUnit.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/socket.h>
#include <unistd.h>

using namespace testsupport;

namespace {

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
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST(ApiTokens, AddedTokensAreFoundByTheirHashAndRemovedOnesAreNot) {
    TTempDataFolder folder;
    const std::string file = ApiTokenFileName(folder.Path());
    TApiTokenFile tokens(file);
    EXPECT_FALSE(tokens.Find("kvn_anything"));

    const std::string pms = AddApiToken(file, "pms", {"keys:write", "keys:read", "keys:write"});
    const std::string monitor = AddApiToken(file, "monitor", {"status:read"});
    EXPECT_NE(pms, monitor);
    EXPECT_EQ(ReadFileText(file).find(pms), std::string::npos);
    const auto found = tokens.Find(pms);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->Name, "pms");
    EXPECT_EQ(found->Scopes, (std::vector<std::string>{"keys:write", "keys:read"}));
    EXPECT_TRUE(found->Has("keys:read"));
    EXPECT_FALSE(found->Has("status:read"));
    EXPECT_FALSE(tokens.Find(pms + "x"));
    EXPECT_FALSE(tokens.Find(""));

    EXPECT_THROW(AddApiToken(file, "pms", {"keys:read"}), std::invalid_argument);
    EXPECT_THROW(AddApiToken(file, "x y", {"keys:read"}), std::invalid_argument);
    EXPECT_THROW(AddApiToken(file, "z", {"keys:all"}), std::invalid_argument);
    EXPECT_THROW(AddApiToken(file, "z", {}), std::invalid_argument);

    EXPECT_TRUE(RemoveApiToken(file, "pms"));
    EXPECT_FALSE(RemoveApiToken(file, "pms"));
    EXPECT_FALSE(tokens.Find(pms));
    EXPECT_TRUE(tokens.Find(monitor));
    // A line written by hand that cannot be read is left out, the others stand.
    WriteFileText(file, ReadFileText(file) + "broken line\nx\tsha256:12\tkeys:read\t\n");
    EXPECT_EQ(ReadApiTokens(file).size(), 1u);
    EXPECT_TRUE(tokens.Find(monitor));
}

TEST(ApiTokens, KorvaneTokenFailsWithTheReasonWhenTheFileCannotBeReplaced) {
    TTempDataFolder folder;
    const std::string file = ApiTokenFileName(folder.Path());
    const std::string tool = BinDir() + "/korvane-token";
    TChildProcess setup;
    setup.Start(tool, {"add", "pms", "keys:write"});
    ASSERT_EQ(setup.Wait(), 0);
    const std::string before = ReadFileText(file);
    const std::vector<std::string> entries = FolderEntries(folder.Path());
    // No lock file is left beside the tokens.
    EXPECT_EQ(entries, std::vector<std::string>{"ApiTokens.txt"});
    // The file is the user's; the folder takes no new file from it.
    GiveToUnprivileged(file);
    std::filesystem::permissions(folder.Path(), std::filesystem::perms(0755));
    const std::string output = "/tmp/korvane-token-" + std::to_string(::getpid()) + ".out";
    for (const std::vector<std::string>& args : {std::vector<std::string>{"add", "monitor", "status:read"},
                                                 std::vector<std::string>{"remove", "pms"}}) {
        const std::vector<std::string> command = CommandAsUnprivileged(tool, args);
        TChildProcess run;
        run.Start(command.front(), std::vector<std::string>(command.begin() + 1, command.end()), {}, output);
        EXPECT_EQ(run.Wait(), 1) << args.front();
        EXPECT_NE(ReadFileText(output).find(file + " cannot be written: Permission denied"),
                  std::string::npos)
            << ReadFileText(output);
    }
    std::filesystem::remove(output);
    std::filesystem::permissions(folder.Path(), std::filesystem::perms(0700));
    EXPECT_EQ(ReadFileText(file), before);
    EXPECT_EQ(FolderEntries(folder.Path()), entries);
}

TEST(ApiIdempotency, ARepeatGetsTheFirstAnswerAlsoAfterAReload) {
    TTempDataFolder folder;
    const std::string file = folder.File("ApiIdempotency.txt");
    {
        TApiIdempotency store(file);
        ASSERT_EQ(store.Claim("k1", "POST a").Claim, TApiIdempotency::TClaim::Run);
        store.Finish("k1", Answer(201, R"({"cardNo":"1"})"));
        const auto again = store.Claim("k1", "POST a");
        EXPECT_EQ(again.Claim, TApiIdempotency::TClaim::Replay);
        EXPECT_EQ(again.Answer.Body, R"({"cardNo":"1"})");
        EXPECT_EQ(store.Claim("k1", "POST b").Claim, TApiIdempotency::TClaim::Mismatch);
        // Nothing or not all was done: a retry runs again.
        for (const int status : {409, 502, 504}) {
            const std::string key = "k" + std::to_string(status);
            ASSERT_EQ(store.Claim(key, "POST a").Claim, TApiIdempotency::TClaim::Run);
            store.Finish(key, Answer(status, "{}"));
            EXPECT_EQ(store.Claim(key, "POST a").Claim, TApiIdempotency::TClaim::Run) << status;
            store.Abandon(key);
        }
    }
    TApiIdempotency reloaded(file);
    const auto replay = reloaded.Claim("k1", "POST a");
    ASSERT_EQ(replay.Claim, TApiIdempotency::TClaim::Replay);
    EXPECT_EQ(replay.Answer.Status, 201);
    EXPECT_EQ(replay.Answer.Headers,
              (std::vector<std::pair<std::string, std::string>>{{"Retry-After", "1"}}));
    EXPECT_EQ(reloaded.Claim("k502", "POST a").Claim, TApiIdempotency::TClaim::Run);
}

TEST(ApiIdempotency, ASecondRequestWithTheKeyWaitsForTheFirstAndRunsNothing) {
    TTempDataFolder folder;
    TApiIdempotency store(folder.File("ApiIdempotency.txt"));
    ASSERT_EQ(store.Claim("k", "POST a").Claim, TApiIdempotency::TClaim::Run);
    std::atomic<bool> claimed{false};
    auto second = std::async(std::launch::async, [&] {
        auto result = store.Claim("k", "POST a");
        claimed = true;
        return result;
    });
    EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
    EXPECT_FALSE(claimed);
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
    const std::string logFile = folder.File("test.LOG");
    WriteFileText(logFile, "");
    for (const std::string& path : {folder.Path(), file, logFile}) {
        GiveToUnprivileged(path);
    }
    // Neither the load's rewrite nor an append can write until the user allows it again.
    std::filesystem::permissions(file, std::filesystem::perms(0444));
    std::filesystem::permissions(folder.Path(), std::filesystem::perms(0555));
    TChildProcess child;
    child.Fork([&] {
        DropToNobody();
        TLogFile log(logFile);
        LogFile = &log;
        std::vector<std::string> notices;
        SubscribeOperatorNotices([&notices](const std::string& line) { notices.push_back(line); });
        TApiIdempotency store(file);
        if (!OperatorAlarmRaised(TApiIdempotency::WriteAlarm)) {
            return 2;
        }
        if (store.Claim("k1", "POST a").Claim != TApiIdempotency::TClaim::Replay ||
            store.Claim("k2", "POST b").Claim != TApiIdempotency::TClaim::Run) {
            return 3;
        }
        store.Finish("k2", Answer(201, "second"));
        const auto replay = store.Claim("k2", "POST b");
        if (replay.Claim != TApiIdempotency::TClaim::Replay || replay.Answer.Body != "second") {
            return 4;
        }
        std::filesystem::permissions(file, std::filesystem::perms(0644));
        if (store.Claim("k3", "POST c").Claim != TApiIdempotency::TClaim::Run) {
            return 5;
        }
        store.Finish("k3", Answer(201, "third"));
        if (OperatorAlarmRaised(TApiIdempotency::WriteAlarm)) {
            return 6;
        }
        LogFile = nullptr;
        // One report when the writes start failing, one when they work again.
        const std::vector<std::string> expected = {"API幂等记录无法写入: " + file + ": Permission denied",
                                                   "API幂等记录恢复写入: " + file};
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
    EXPECT_EQ(LogTexts(ReadFileText(logFile)), (std::vector<std::string>{failed, failed}));
    std::filesystem::permissions(folder.Path(), std::filesystem::perms(0700));
    TApiIdempotency reloaded(file);
    for (const auto& [key, fingerprint] : {std::pair{"k1", "POST a"}, std::pair{"k3", "POST c"}}) {
        EXPECT_EQ(reloaded.Claim(key, fingerprint).Claim, TApiIdempotency::TClaim::Replay) << key;
    }
    EXPECT_EQ(FolderEntries(folder.Path()), (std::vector<std::string>{"ApiIdempotency.txt", "test.LOG"}));
}

TEST(ApiMetrics, RowsOfEveryProtocolAreCountedAndTheTextEscapesLabels) {
    TApiMetrics metrics;
    const std::vector<std::pair<std::string, bool>> rows = {
        {"IssueCard", true}, {"FIAS KR", false}, {"API keys", true}, {"测试写卡", true}};
    for (const auto& [type, succeeded] : rows) {
        TActivityRow row("p", type);
        row.Record.Succeeded = succeeded;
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
        EXPECT_NE(body.find(line), std::string::npos) << line << body;
    }
}

TEST(PortEncoder, OnePortIsOneEncoderForEveryProtocolWhileHeld) {
    int made = 0;
    TEncoderRegistry encoders(nullptr, [&made](const std::string&) {
        ++made;
        return std::make_unique<TBaseDoorlock>();
    });
    auto fias = encoders.Port("/dev/ttyUSB7");
    auto api = encoders.Port("/dev/ttyUSB7");
    auto other = encoders.Port("/dev/ttyUSB8");
    EXPECT_EQ(fias, api);
    EXPECT_EQ(fias->Target().Lock, api->Target().Lock);
    EXPECT_NE(fias, other);
    EXPECT_EQ(made, 2);
    fias.reset();
    api.reset();
    EXPECT_NE(encoders.Port("/dev/ttyUSB7"), nullptr);
    EXPECT_EQ(made, 3);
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
            std::unique_lock guard(lock);
            mostRunning = std::max(mostRunning, ++running);
            changed.wait_for(guard, std::chrono::seconds(20), [&] { return release; });
            --running;
            return Answer(200, request.Target);
        },
        options);
    server.Start();
    // The test's threads, the I/O thread and the pool.
    const std::size_t baseline = ThreadCount();

    std::vector<int> clients;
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
    ASSERT_TRUE(WaitFor([&] { return runningNow() == PoolThreads; }));
    // Every request is in flight, the ones beyond the pool wait: no handler call and no thread more.
    EXPECT_FALSE(WaitFor([&] { return runningNow() > PoolThreads; }, std::chrono::milliseconds(500)));
    EXPECT_EQ(ThreadCount(), baseline);
    {
        const std::lock_guard guard(lock);
        release = true;
    }
    changed.notify_all();
    for (std::size_t i = 0; i < Requests; ++i) {
        const std::string answer = ReceiveUntilClosed(clients[i]);
        ::close(clients[i]);
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
        EXPECT_TRUE(answer.ends_with("\r\n\r\n/" + std::to_string(i))) << answer;
    }
    EXPECT_EQ(mostRunning, PoolThreads);
    EXPECT_EQ(ThreadCount(), baseline);
}
