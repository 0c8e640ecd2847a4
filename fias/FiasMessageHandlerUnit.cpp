#include "fias/FiasMessageHandlerUnit.h"

#include "fias/FiasLinkUnit.h"
#include "records/CardOperationUnit.h"
#include "records/PortEncoderUnit.h"
#include "shell/LogFileUnit.h"
#include "shell/NumberTextUnit.h"
#include "shell/TextUnit.h"

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

namespace {

using TClock = std::chrono::steady_clock;

// More cards than this for one request is taken for a mistake, not a wish.
constexpr int MaxKeyCount = 20;
constexpr int DefaultBusySeconds = 20;

const char* const CompletedLine = "完成一次操作";

// The request fields a KA gives back, in this order.
const char* const EchoedFields[] = {"KC", "WS", "RN", "G#"};

TFiasRecord KeyAnswer(const TFiasRecord& request, const std::string& status, const std::string& clearText,
                      bool echoRoom = true) {
    TFiasRecord answer("KA");
    answer.Add("AS", status).Add("CT", clearText);
    for (const char* id : EchoedFields) {
        if (!echoRoom && std::string_view(id) == "RN") {
            continue;
        }
        if (const std::string* value = request.Find(id)) {
            answer.Add(id, *value);
        }
    }
    return answer;
}

std::string EncoderName(const TFiasRecord& request) {
    const std::string* kc = request.Find("KC");
    return kc != nullptr && !kc->empty() ? "encoder " + *kc : std::string("the encoder");
}

std::string TwoDigitText(int value) {
    char text[16];
    std::snprintf(text, sizeof text, "%02d", value);
    return text;
}

} // namespace

struct TFiasMessageHandler::TJob {
    enum class TKind { Issue, Erase, Read };
    TKind Kind = TKind::Issue;
    std::uint64_t LinkId = 0;
    TClock::time_point Deadline; // BY once the encoder is still not free then
    TFiasRecord Request;
    TIssueCardRequest Issue;
    TActivityRow Row; // from the moment the request arrived
};

// One encoder: its device and lock (none of its own for the door lock kind's
// encoder) and the worker that runs its requests one after another.
class TFiasMessageHandler::TEncoderQueue {
public:
    using TRun = std::function<void(TEncoderQueue&, TJob&)>;

    // encoder: a further port's, shared with every protocol; none: the door lock kind's own.
    TEncoderQueue(std::shared_ptr<TPortEncoder> encoder, TRun run)
        : FEncoder(std::move(encoder)), FRun(std::move(run)), FWorker([this] { Work(); }) {}
    ~TEncoderQueue() { Stop(); }
    TEncoderQueue(const TEncoderQueue&) = delete;
    TEncoderQueue& operator=(const TEncoderQueue&) = delete;

    TCardEncoder Target() { return FEncoder != nullptr ? FEncoder->Target() : DoorlockEncoder(); }

    // False once the queue has stopped: the job is not taken.
    bool Push(TJob& job) {
        {
            const std::lock_guard guard(FMutex);
            if (FStopping) {
                return false;
            }
            FJobs.push_back(std::move(job));
        }
        FChanged.notify_one();
        return true;
    }

    // Takes out the waiting jobs of one link (every link: linkId 0).
    std::vector<TJob> TakeWaiting(std::uint64_t linkId) {
        std::vector<TJob> taken;
        const std::lock_guard guard(FMutex);
        for (auto job = FJobs.begin(); job != FJobs.end();) {
            if (linkId == 0 || job->LinkId == linkId) {
                taken.push_back(std::move(*job));
                job = FJobs.erase(job);
            } else {
                ++job;
            }
        }
        return taken;
    }

    void Stop() {
        {
            const std::lock_guard guard(FMutex);
            FStopping = true;
        }
        FChanged.notify_one();
        if (FWorker.joinable()) {
            FWorker.join();
        }
    }

private:
    void Work() {
        for (;;) {
            TJob job;
            {
                std::unique_lock guard(FMutex);
                FChanged.wait(guard, [this] { return FStopping || !FJobs.empty(); });
                if (FStopping) {
                    return;
                }
                job = std::move(FJobs.front());
                FJobs.pop_front();
            }
            FRun(*this, job);
        }
    }

    const std::shared_ptr<TPortEncoder> FEncoder;
    TRun FRun;
    std::mutex FMutex;
    std::condition_variable FChanged;
    std::deque<TJob> FJobs;
    bool FStopping = false;
    std::thread FWorker; // last: starts once everything above exists
};

const std::vector<std::pair<std::string, std::string>>& TFiasMessageHandler::RecordFields() {
    static const std::vector<std::pair<std::string, std::string>> fields = {
        {"KR", "KTRNKCWSGAGDDTG#GNK#"},
        {"KA", "ASCTKCWSRNG#GAGD"},
        {"KD", "RNKCWSG#"},
        {"KZ", "KCWS"},
    };
    return fields;
}

TFiasMessageHandler::TFiasMessageHandler(const TFiasOptionValues& settings,
                                         const std::string& doorlockPortName,
                                         const TFiasDeviceFactory& createDevice, TFiasAnswerSink answer,
                                         std::vector<std::string>& problems, TFiasActivitySink activity)
    : FAnswer(std::move(answer)), FActivity(std::move(activity)),
      FPeer(FiasServerName(settings.Host, settings.Port)),
      FRoomMap(settings.RoomMap, settings.DefaultBuilding, problems) {
    int busySeconds = settings.BusySeconds;
    if (busySeconds < 0) {
        problems.push_back("[FiasOption] BusySeconds=" + std::to_string(busySeconds) + ": below 0; " +
                           std::to_string(DefaultBusySeconds) + " taken");
        busySeconds = DefaultBusySeconds;
    }
    FBusySeconds = std::chrono::seconds(busySeconds);

    const std::optional<TDateTime> checkOut = ParseDateAndTime("1899-12-30", settings.CheckOutTime);
    FCheckOutTime = checkOut ? *checkOut : 0.5;
    if (!checkOut) {
        problems.push_back("[FiasOption] CheckOutTime=" + settings.CheckOutTime + ": not hh:mm; 12:00 taken");
    }

    const auto run = [this](TEncoderQueue& encoder, TJob& job) { Run(encoder, job); };
    FQueues.push_back(std::make_unique<TEncoderQueue>(nullptr, run));
    std::vector<std::pair<std::string, TEncoderQueue*>> ports{
        {Trim(doorlockPortName), FQueues.front().get()}};
    for (const auto& [kc, portName] : settings.Encoders) {
        const std::string port = Trim(portName);
        if (port.empty()) {
            problems.push_back("[FiasEncoders] " + kc + "=: no port; line ignored");
            continue;
        }
        TEncoderQueue* queue = nullptr;
        for (const auto& [known, knownQueue] : ports) {
            if (known == port) {
                queue = knownQueue;
            }
        }
        if (queue == nullptr) {
            FQueues.push_back(std::make_unique<TEncoderQueue>(SharedPortEncoder(port, createDevice), run));
            queue = FQueues.back().get();
            ports.emplace_back(port, queue);
        }
        FEncoders.emplace_back(Trim(kc), queue);
    }
    FEncoderLines = !settings.Encoders.empty();
}

TFiasMessageHandler::~TFiasMessageHandler() {
    Stop();
}

void TFiasMessageHandler::Stop() {
    for (const auto& queue : FQueues) {
        for (TJob& job : queue->TakeWaiting(0)) {
            Dropped(job, "接口停止");
        }
        queue->Stop();
    }
}

void TFiasMessageHandler::LinkLost(std::uint64_t linkId) {
    for (const auto& queue : FQueues) {
        for (TJob& job : queue->TakeWaiting(linkId)) {
            Dropped(job, "链路已断开");
        }
    }
}

TFiasMessageHandler::TEncoderQueue* TFiasMessageHandler::EncoderOf(const TFiasRecord& record,
                                                                   std::string& refusal) const {
    if (!FEncoderLines) {
        return FQueues.front().get();
    }
    const std::string* kc = record.Find("KC");
    if (kc == nullptr || TrimView(*kc).empty()) {
        refusal = "KC missing";
        return nullptr;
    }
    for (const auto& [name, queue] : FEncoders) {
        if (SameTextAscii(name, TrimView(*kc))) {
            return queue;
        }
    }
    refusal = "KC: unknown encoder " + *kc;
    return nullptr;
}

void TFiasMessageHandler::HandleKeyRecord(const TFiasRecord& record, std::uint64_t linkId) {
    const TDateTime now = Now();
    TJob job;
    job.LinkId = linkId;
    job.Deadline = TClock::now() + FBusySeconds;
    job.Request = record;
    job.Kind = record.Type == "KR"   ? TJob::TKind::Issue
               : record.Type == "KD" ? TJob::TKind::Erase
                                     : TJob::TKind::Read;
    job.Row = TActivityRow(FPeer, "FIAS " + record.Type);
    job.Row.Record.Room = Trim(record.Value("RN"));

    // The first field that keeps the request from being processed, named in CT.
    std::string refusal;
    TEncoderQueue* encoder = EncoderOf(record, refusal);
    if (refusal.empty() && job.Kind == TJob::TKind::Issue) {
        refusal = ReadIssue(record, now, job.Issue);
    }

    if (!refusal.empty()) {
        WriteLog("执行操作->");
        Answer(KeyAnswer(record, "UR", refusal), linkId, job.Row);
        WriteLog(CompletedLine);
        return;
    }
    if (!encoder->Push(job)) {
        Dropped(job, "接口停止");
    }
}

std::string TFiasMessageHandler::ReadIssue(const TFiasRecord& record, TDateTime now,
                                           TIssueCardRequest& issue) const {
    // An optional field sent empty counts as absent; a required one as missing.
    const auto field = [&record](const char* id) { return Trim(record.Value(id)); };
    const std::string room = field("RN"), keyType = field("KT"), arrivalText = field("GA"),
                      departureText = field("GD"), timeText = field("DT"), countText = field("K#");
    if (room.empty()) {
        return "RN missing";
    }
    const std::optional<TFiasRoomCodes> codes = FRoomMap.Codes(room);
    if (!codes) {
        return "RN: unknown room " + room;
    }
    if (keyType.empty()) {
        return "KT missing";
    }
    if (keyType != "N" && keyType != "D") {
        return "KT: key type " + keyType + " not supported";
    }
    if (arrivalText.empty()) {
        return "GA missing";
    }
    const std::optional<TDateTime> arrival = ParseFiasDate(arrivalText);
    if (!arrival) {
        return "GA: unreadable date " + arrivalText;
    }
    if (departureText.empty()) {
        return "GD missing";
    }
    const std::optional<TDateTime> departure = ParseFiasDate(departureText);
    if (!departure) {
        return "GD: unreadable date " + departureText;
    }
    if (*departure < *arrival) {
        return "GD: departure " + departureText + " before arrival " + arrivalText;
    }
    const std::optional<TDateTime> departureTime = timeText.empty() ? FCheckOutTime : ParseFiasTime(timeText);
    if (!departureTime) {
        return "DT: unreadable time " + timeText;
    }
    std::int32_t keyCount = 1;
    if (!countText.empty() &&
        (!TryParseDecimalInteger(countText, keyCount) || keyCount < 1 || keyCount > MaxKeyCount)) {
        return "K#: key count " + countText + " not 1 to " + std::to_string(MaxKeyCount);
    }

    issue.RegisterId = record.Value("G#");
    issue.BuildingCode = codes->Building;
    issue.FloorCode = codes->Floor;
    issue.RoomCode = codes->Room;
    issue.GuestName = record.Value("GN");
    // Arrived already (today or earlier): from the moment of the request; else from the arrival day.
    issue.CheckInTime = *arrival <= std::floor(now) ? now : *arrival;
    issue.CheckOutTime = *departure + *departureTime;
    issue.IsCopy = keyType == "D";
    issue.ApplyDelays = true;
    issue.CardCount = keyCount;
    return {};
}

void TFiasMessageHandler::Run(TEncoderQueue& encoder, TJob& job) {
    WriteLog("执行操作->");
    const TFiasRecord& request = job.Request;
    TActivityRecord& row = job.Row.Record;
    const std::string busy =
        EncoderName(request) + " is busy longer than " + std::to_string(FBusySeconds.count()) + " s";
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(job.Deadline - TClock::now());
    if (left.count() <= 0) {
        // Waited its whole time behind earlier requests of this encoder.
        Answer(KeyAnswer(request, "BY", busy), job.LinkId, job.Row);
        WriteLog(CompletedLine);
        return;
    }

    TFiasRecord answer;
    std::string reason;
    try {
        switch (job.Kind) {
        case TJob::TKind::Issue: {
            const TCardOperationResult result = IssueCardOperation(job.Issue, encoder.Target(), left);
            if (result.Busy) {
                answer = KeyAnswer(request, "BY", busy);
                break;
            }
            row.CardsIssued = result.CardsWritten;
            row.CardNo = ActivityCardNo(result.CardNo);
            reason = FailureReasonText(result.Reason);
            WriteLog("房间(" + request.Value("RN") + (result.Succeeded ? ")发卡成功" : ")发卡失败"));
            const int count = job.Issue.CardCount;
            if (result.Succeeded) {
                answer = KeyAnswer(
                    request, "OK",
                    (count > 1 ? std::to_string(count) + " keys written" : std::string("key written")) +
                        ", card no " + std::to_string(result.CardNo));
            } else if (count > 1) {
                answer =
                    KeyAnswer(request, "NG",
                              "key " + std::to_string(result.CardsWritten + 1) + " of " +
                                  std::to_string(count) + ": card write failed on " + EncoderName(request) +
                                  " (" + std::to_string(result.CardsWritten) + " written)");
            } else {
                answer = KeyAnswer(request, "NG", "card write failed on " + EncoderName(request));
            }
            break;
        }
        case TJob::TKind::Erase: {
            const TCardOperationResult result = EraseCardOperation(encoder.Target(), left);
            if (result.Busy) {
                answer = KeyAnswer(request, "BY", busy);
                break;
            }
            reason = FailureReasonText(result.Reason);
            WriteLog(result.Succeeded ? "注销卡成功" : "注销卡失败");
            answer = result.Succeeded
                         ? KeyAnswer(request, "OK", "key erased")
                         : KeyAnswer(request, "NG", "card erase failed on " + EncoderName(request));
            break;
        }
        case TJob::TKind::Read: {
            TDoorCardContents card;
            const TCardOperationResult result = ReadCardContentsOperation(card, encoder.Target(), left);
            if (result.Busy) {
                answer = KeyAnswer(request, "BY", busy);
                break;
            }
            if (!result.Succeeded) {
                reason = FailureReasonText(result.Reason);
                WriteLog("读卡失败");
                answer = KeyAnswer(request, "NG", "no card read on " + EncoderName(request), false);
                break;
            }
            WriteLog("读卡成功，卡号为：" + std::to_string(card.CardNo));
            row.CardNo = ActivityCardNo(card.CardNo);
            answer = KeyAnswer(request, "OK", "card no " + std::to_string(card.CardNo), false);
            const std::string room = FRoomMap.Room(card.Building, card.Floor, card.Room);
            if (!room.empty()) {
                answer.Add("RN", room);
                row.Room = room;
            }
            answer.Add("GA", TwoDigitText(card.CheckInYear) + TwoDigitText(card.CheckInMonth) +
                                 TwoDigitText(card.CheckInDay));
            answer.Add("GD", TwoDigitText(card.CheckOutYear) + TwoDigitText(card.CheckOutMonth) +
                                 TwoDigitText(card.CheckOutDay));
            break;
        }
        }
    } catch (const std::exception& error) {
        // The XML protocol closes the connection here; a FIAS link stays, so the PMS is told.
        WriteLog(std::string("FIAS请求出错: ") + error.what());
        answer = KeyAnswer(request, "NG", EncoderName(request) + " error: " + error.what(),
                           job.Kind != TJob::TKind::Read);
        reason = error.what();
    }
    Answer(answer, job.LinkId, job.Row, reason);
    WriteLog(CompletedLine);
}

void TFiasMessageHandler::Answer(const TFiasRecord& answer, std::uint64_t linkId, TActivityRow& row,
                                 const std::string& reason) {
    const bool sent = FAnswer && FAnswer(answer, linkId);
    if (!FActivity) {
        return;
    }
    const std::string status = answer.Value("AS");
    row.Record.Succeeded = status == "OK" && sent;
    row.Record.Result = status + " " + answer.Value("CT");
    row.Record.Reason = sent ? reason : "链路已断开，应答未发送" + (reason.empty() ? "" : "; " + reason);
    FActivity(row.Finish());
}

void TFiasMessageHandler::Dropped(TJob& job, const char* why) {
    WriteLog(std::string("FIAS请求未执行(") + why + "): " + FiasLogText(FiasRecordText(job.Request)));
    if (FActivity) {
        job.Row.NoAnswer(std::string("请求未执行(") + why + ")");
        FActivity(job.Row.Finish());
    }
}
