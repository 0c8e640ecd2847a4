// SPDX-License-Identifier: Apache-2.0
// The JSON API without a socket: any bytes a client sends, read as the HTTP server
// reads them, and the request handled as the server hands it on, with a token of
// every scope (the text TOKEN in the input stands for it), a fake encoder and a
// real Client.mdb in a temporary folder. Every answer is a status a client knows;
// a JSON answer is JSON, a problem names its own status and shows no path.

#include "api/ApiAnswerUnit.h"
#include "api/ApiHandlerUnit.h"
#include "api/ApiTokenUnit.h"
#include "devices/BaseDoorlockUnit.h"
#include "fuzz/FuzzSupport.h"
#include "log/LogFileUnit.h"
#include "records/CardOperationUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "settings/SysOptionUnit.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

class TFakeEncoder : public TBaseDoorlock {
public:
    bool WriteCard(const std::string&, const std::string&, const std::string&, const std::string&,
                   const std::string&, TDateTime, TDateTime, TDateTime, TDateTime, bool,
                   std::int64_t& CardNo) override {
        CardNo = 101080715;
        return true;
    }
    bool ReadCard(std::int64_t& CardNo) override {
        CardNo = 101080715;
        return true;
    }
    bool EraseCard() override { return true; }
};

std::unique_ptr<TDoorlockRecordManager> StartStore(const testsupport::TTempDataFolder& folder) {
    testsupport::CreateClientDb(folder.File("Client.mdb"));
    return StartDoorlockRecordManager(folder.Path());
}

TApiEnvironment EnvironmentOf(const std::string& folder, const TCardOperations& operations,
                              TEncoderRegistry& encoders) {
    TApiEnvironment environment;
    environment.DataFolder = folder;
    environment.Fias.BusySeconds = 5;
    environment.Fias.CheckOutTime = "12:00";
    environment.Fias.DefaultBuilding = "00";
    environment.Operations = &operations;
    environment.Encoders = &encoders;
    environment.RecordSource = [folder] { return TCardRecordSource{folder + "Client.mdb", {}}; };
    return environment;
}

// Everything a request meets, made once.
struct TWorld {
    TWorld() {
        LogFile = &Log;
        SetClockForTesting([] { return EncodeDateTime(2008, 7, 15, 9, 5, 7); });
    }
    ~TWorld() {
        Handler.reset();
        SetClockForTesting({});
        LogFile = nullptr;
    }

    testsupport::TTempDataFolder Folder;
    TLogFile Log{"/dev/null"};
    std::unique_ptr<TDoorlockRecordManager> Store = StartStore(Folder);
    TSysOption Settings{Folder.File("Option.ini")};
    const TCardOperations Operations{&Settings, Store.get()};
    TFakeEncoder Device;
    TEncoderRegistry Encoders{&Device, {}};
    const std::string Token = AddApiToken(ApiTokenFileName(Folder.Path()), "fuzz",
                                          {"keys:write", "keys:read", "records:read", "status:read"});
    std::vector<std::string> Problems;
    std::unique_ptr<TApiHandler> Handler =
        std::make_unique<TApiHandler>(EnvironmentOf(Folder.Path(), Operations, Encoders), Problems);
    std::uint64_t Runs = 0;
};

TWorld& World() {
    static TWorld world;
    return world;
}

bool KnownStatus(int status) {
    return status >= 200 && status < 600;
}

void CheckAnswer(const THttpAnswer& answer, const std::string& folder) {
    FUZZ_CHECK(KnownStatus(answer.Status), std::to_string(answer.Status));
    if (answer.ContentType.find("json") == std::string::npos) {
        return;
    }
    const nlohmann::json body = nlohmann::json::parse(answer.Body, nullptr, false);
    FUZZ_CHECK(!body.is_discarded(), answer.Body);
    if (answer.ContentType == "application/problem+json") {
        FUZZ_CHECK(body.contains("status") && body["status"] == answer.Status, answer.Body);
        // What went wrong inside (SQL text, paths) goes to the daily log, not to the client;
        // a request that names the folder itself may see its own text given back.
        FUZZ_CHECK(folder.empty() || answer.Body.find(folder) == std::string::npos, answer.Body);
    }
    if (answer.Status == 405) {
        const bool allow = std::any_of(answer.Headers.begin(), answer.Headers.end(),
                                       [](const auto& header) { return header.first == "Allow"; });
        FUZZ_CHECK(allow, answer.Body);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    PreferMemoryTempFolder();
    World();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    TWorld& world = World();
    std::string bytes(reinterpret_cast<const char*>(data), size);
    for (std::size_t at = bytes.find("TOKEN"); at != std::string::npos; at = bytes.find("TOKEN", at)) {
        bytes.replace(at, 5, world.Token);
        at += world.Token.size();
    }
    THttpServerOptions options;
    options.MaxHeaderBytes = 4096;
    options.MaxBodyBytes = 8192;
    THttpRead read = ReadHttpRequest(bytes, options);
    const std::string folder =
        bytes.find(world.Folder.Path()) == std::string::npos ? world.Folder.Path() : "";
    FUZZ_CHECK(!(read.Request && read.Refusal), bytes);
    if (read.Refusal) {
        const int status = read.Refusal->Status;
        FUZZ_CHECK(status == 400 || status == 413 || status == 431, std::to_string(status));
        CheckAnswer(*read.Refusal, folder);
    }
    if (!read.Request) {
        return 0;
    }
    THttpRequest& request = *read.Request;
    request.Peer = "127.0.0.1:40000";
    request.PeerAddress = IpAddressOfV4({127, 0, 0, 1});
    CheckAnswer(world.Handler->Handle(request), folder);
    // Keep the store and the idempotency keys small over hours of fuzzing.
    if (++world.Runs % 5000 == 0) {
        testsupport::ExecDb(world.Folder.File("Client.mdb"),
                            "delete from T_Room; delete from T_IssueCardRecord;");
        world.Handler.reset();
        std::remove(world.Folder.File("ApiIdempotency.txt").c_str());
        world.Handler = std::make_unique<TApiHandler>(
            EnvironmentOf(world.Folder.Path(), world.Operations, world.Encoders), world.Problems);
    }
    return 0;
}
