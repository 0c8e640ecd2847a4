// SPDX-License-Identifier: Apache-2.0
#include "fias/FiasMessageHandlerUnit.h"

#include "base/NumberTextUnit.h"
#include "base/TextUnit.h"
#include "fias/FiasLinkUnit.h"
#include "keys/KeyRequestUnit.h"
#include "log/LogFileUnit.h"
#include "protocol/CardOperationEndUnit.h"
#include "records/CardOperationUnit.h"
#include "records/PortEncoderUnit.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

namespace {

using TClock = std::chrono::steady_clock;

// Closes each request's log block, which opens with the "执行操作->" line.
const char* const CompletedLine = "完成一次操作";

// The request fields a KA gives back, in this order.
const char* const EchoedFields[] = {"KC", "WS", "RN", "G#"};

// Builds a KA with AS and CT first, then whichever of KC, WS, RN and G# the request carries, in
// EchoedFields order; absent fields are skipped. echoRoom false drops RN; reads use that, since
// their RN comes from the card.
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

// A request given up because Korvane stops before it began.
TFiasRecord StoppingAnswer(const TFiasRecord& request, bool echoRoom) {
    // NG, with RN echoed except for reads (echoRoom false).
    return KeyAnswer(request, "NG", "Korvane is stopping, nothing done", echoRoom);
}

// KC "3" gives "encoder 3"; a missing or empty KC gives "the encoder".
std::string EncoderName(const TFiasRecord& request) {
    const std::string* kc = request.Find("KC");
    return kc != nullptr && !kc->empty() ? "encoder " + *kc : std::string("the encoder");
}

// "the card of room 2782", or of its codes when the room map names no room for them.
std::string CardRoomText(const TFiasRoomMap& rooms, const TDoorCardContents& card) {
    const std::string room = rooms.Room(card.Building, card.Floor, card.Room);
    return !room.empty() ? "room " + room
                         : "building " + std::to_string(card.Building) + " floor " +
                               std::to_string(card.Floor) + " room " + std::to_string(card.Room);
}

// 7 gives "07"; a value of 100 or more keeps all its digits.
std::string TwoDigitText(int value) {
    char text[16];
    std::snprintf(text, sizeof text, "%02d", value);
    return text;
}

} // namespace

// One key request as it waits in an encoder queue and runs from it.
struct TFiasMessageHandler::TJob {
    enum class TKind { Issue, Erase, Read };
    TKind Kind = TKind::Issue;
    std::uint64_t LinkId = 0;
    TClock::time_point Deadline; // BY once the encoder is still not free then
    TFiasRecord Request;
    // Set under FKeptMutex just before the push; Run's TKept entry and Deliver find each other by
    // it.
    std::uint64_t Id = 0;
    std::string Text; // the request's record text without DA and TI: a repeat has the same
    TIssueCardRequest Issue;
    TActivityRow Row; // from the moment the request arrived
};

// One encoder: its device and lock (none of its own for the door lock kind's
// encoder) and the worker that runs its requests one after another.
class TFiasMessageHandler::TEncoderQueue {
public:
    using TRun = std::function<void(TEncoderQueue&, TJob&)>;

    // encoder: one of the server's encoders, shared with every protocol.
    TEncoderQueue(TNamedEncoder encoder, TRun run)
        : FEncoder(std::move(encoder)), FRun(std::move(run)), FWorker([this] { Work(); }) {}
    // Stop joins the worker, so FRun never runs after the queue is gone.
    ~TEncoderQueue() { Stop(); }
    TEncoderQueue(const TEncoderQueue&) = delete;
    TEncoderQueue& operator=(const TEncoderQueue&) = delete;

    const TCardEncoder& Target() const { return FEncoder.Target; }

    // False once the queue has stopped: the job is not taken.
    bool Push(TJob& job) {
        {
            const std::lock_guard guard(FMutex);
            // On a stopped queue the job is left untouched, still holding its request and row, so
            // the caller can answer it.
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
        // Only jobs still queued are taken; one the worker has already moved out keeps running and
        // answers itself.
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
            // The worker ends at its next check even with jobs queued, and those jobs are not run,
            // so the handler takes and answers them first.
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
                // FStopping is tested before any queued job, so no further job starts after Stop.
                FChanged.wait(guard, [this] { return FStopping || !FJobs.empty(); });
                if (FStopping) {
                    return;
                }
                job = std::move(FJobs.front());
                FJobs.pop_front();
            }
            try {
                // The job runs outside the lock, so a card operation never holds up Push or
                // TakeWaiting.
                FRun(*this, job);
            } catch (...) {
                // The worker's edge: one request's failure never ends the encoder's queue.
            }
        }
    }

    const TNamedEncoder FEncoder; // its port's device stays while the queue does
    TRun FRun;
    std::mutex FMutex;
    std::condition_variable FChanged;
    std::deque<TJob> FJobs;
    bool FStopping = false;
    std::thread FWorker; // last: starts once everything above exists
};

// The LR field lists sent at each link start, each made of two-character field ids run together:
// for KR they are KT, RN, KC, WS, GA, GD, DT, G#, GN and K#.
const std::vector<std::pair<std::string, std::string>>& TFiasMessageHandler::RecordFields() {
    static const std::vector<std::pair<std::string, std::string>> fields = {
        {"KR", "KTRNKCWSGAGDDTG#GNK#"},
        {"KA", "ASCTKCWSRNG#GAGD"},
        {"KD", "RNKCWSG#"},
        {"KZ", "KCWS"},
    };
    return fields;
}

TFiasMessageHandler::TFiasMessageHandler(const TFiasOptionValues& settings, const TCardOperations& operations,
                                         TEncoderRegistry& encoders, TFiasAnswerSink answer,
                                         std::vector<std::string>& problems, TFiasActivitySink activity)
    : FOperations(operations), FAnswer(std::move(answer)), FActivity(std::move(activity)),
      FPeer(FiasServerName(settings.Host, settings.Port)),
      FRoomMap(settings.RoomMap, settings.DefaultBuilding, problems) {
    // The table is taken once: its problems, busy time, check-out time and encoder list are kept
    // as they are now for this handler's life.
    const std::shared_ptr<const TEncoderTable> table = encoders.Table();
    problems.insert(problems.end(), table->Problems.begin(), table->Problems.end());
    FBusySeconds = table->BusySeconds;
    FCheckOutTime = table->CheckOutTime;
    FEncoderLines = table->Lines;

    const auto run = [this](TEncoderQueue& encoder, TJob& job) { Run(encoder, job); };
    // [0] the door lock kind's own encoder; then one queue per further port.
    FQueues.push_back(
        std::make_unique<TEncoderQueue>(TNamedEncoder{"", "", nullptr, encoders.Doorlock()}, run));
    // An encoder whose target has the same Lock as a known queue's target joins that queue and its
    // worker, so their requests run one after another; each encoder id is then mapped to its queue
    // in FEncoders.
    for (const TNamedEncoder& named : table->Encoders) {
        TEncoderQueue* queue = nullptr;
        for (const auto& known : FQueues) {
            if (known->Target().Lock == named.Target.Lock) {
                queue = known.get();
            }
        }
        if (queue == nullptr) {
            FQueues.push_back(std::make_unique<TEncoderQueue>(named, run));
            queue = FQueues.back().get();
        }
        FEncoders.emplace_back(named.Id, queue);
    }
}

TFiasMessageHandler::~TFiasMessageHandler() {
    Stop();
}

// Waiting jobs of every link are taken and answered NG before each queue stops; Stop then joins
// the worker, which first finishes any job already running.
void TFiasMessageHandler::Stop() {
    for (const auto& queue : FQueues) {
        for (TJob& job : queue->TakeWaiting(0)) {
            AnswerStopping(job);
        }
        queue->Stop();
    }
}

// Answers kept from an earlier link are sent on the new one and marked delivered there; entries
// still running (no Answer yet) stay until Deliver. An entry is erased only once it has also been
// repeated, since a repeat may still arrive and must find it.
void TFiasMessageHandler::LinkStarted(std::uint64_t linkId) {
    const std::lock_guard guard(FKeptMutex);
    FRunningLink = linkId;
    for (auto kept = FKept.begin(); kept != FKept.end();) {
        if (kept->Answer && !kept->Delivered && FAnswer && FAnswer(*kept->Answer, linkId)) {
            kept->Delivered = true;
            kept->LateLink = linkId;
        }
        // Answered for the request itself and for its repeat: nothing left to keep.
        kept = kept->Delivered && kept->Repeated ? FKept.erase(kept) : std::next(kept);
    }
}

void TFiasMessageHandler::LinkLost(std::uint64_t linkId) {
    {
        const std::lock_guard guard(FKeptMutex);
        if (FRunningLink == linkId) {
            FRunningLink = 0;
        }
        // An answer sent after this link's start is not repeated on the next one.
        FKept.remove_if([linkId](const TKept& kept) { return kept.Delivered && kept.LateLink == linkId; });
    }
    // Queued jobs of the lost link are dropped with an activity row but no answer, since their
    // link is gone; only a job already running keeps its answer, in FKept.
    for (const auto& queue : FQueues) {
        for (TJob& job : queue->TakeWaiting(linkId)) {
            Dropped(job, "链路已断开");
        }
    }
}

// Without encoder lines, every request goes to queue 0 and KC is not looked at. Otherwise the
// trimmed KC must name a configured encoder, compared case-insensitively in ASCII, and the first
// match wins; when the result is null, refusal holds the reason.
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
    // The deadline starts at arrival, so time spent queued behind other requests counts against
    // BusySeconds.
    job.Deadline = TClock::now() + FBusySeconds;
    job.Request = record;
    job.Text = FiasRepeatText(record);
    // Anything that is not KR or KD becomes a read.
    job.Kind = record.Type == "KR"   ? TJob::TKind::Issue
               : record.Type == "KD" ? TJob::TKind::Erase
                                     : TJob::TKind::Read;
    job.Row = TActivityRow(FPeer, "FIAS " + record.Type);
    job.Row.Record.Room = Trim(record.Value("RN"));

    // Repeats are recognised before any check, so a repeat is answered as its original was and is
    // never refused on its own.
    if (AnswerRepeat(record, linkId, job.Row)) {
        return;
    }

    // The first field that keeps the request from being processed, named in CT.
    std::string refusal;
    // The checks stop at the first refusal: KC first, then the KR fields or KD's room. encoder is
    // used only when refusal stayed empty, so a null from a KC refusal is never pushed.
    TEncoderQueue* encoder = EncoderOf(record, refusal);
    if (refusal.empty() && job.Kind == TJob::TKind::Issue) {
        refusal = ReadIssue(record, now, job.Issue);
    }
    if (refusal.empty() && job.Kind == TJob::TKind::Erase) {
        const std::string room = Trim(record.Value("RN"));
        refusal = room.empty() ? "RN missing" : !FRoomMap.Codes(room) ? "RN: unknown room " + room : "";
    }

    // Refusals are answered UR at once, without a queue or an FKept entry, so a repeat of one is
    // simply checked and refused again.
    if (!refusal.empty()) {
        WriteLog("执行操作->");
        Answer(KeyAnswer(record, "UR", refusal), linkId, job.Row);
        WriteLog(CompletedLine);
        return;
    }
    {
        const std::lock_guard guard(FKeptMutex);
        job.Id = ++FJobCounter;
    }
    // A stopped queue leaves the job intact, and it is answered NG.
    if (!encoder->Push(job)) {
        AnswerStopping(job);
    }
}

// Answered UR with whatever key fields could be read, as KeyAnswer echoes them; nothing is queued.
void TFiasMessageHandler::HandleUnreadableRecord(const TFiasRecord& readable, const std::string& problem,
                                                 std::uint64_t linkId) {
    TActivityRow row(FPeer, "FIAS " + readable.Type);
    row.Record.Room = Trim(readable.Value("RN"));
    WriteLog("执行操作->");
    Answer(KeyAnswer(readable, "UR", problem), linkId, row);
    WriteLog(CompletedLine);
}

// A repeat is the same request text (without DA and TI) from a different link, matched to at most
// one kept entry not yet repeated. Example: a KR runs for link 1, link 1 drops, and the same KR
// arrives on link 2; it is not run again but gets link 1's answer, or waits for it while the card
// is still being written.
bool TFiasMessageHandler::AnswerRepeat(const TFiasRecord& record, std::uint64_t linkId, TActivityRow& row) {
    const std::string text = FiasRepeatText(record);
    const std::lock_guard guard(FKeptMutex);
    for (auto kept = FKept.begin(); kept != FKept.end(); ++kept) {
        // The same request on the same link is a new one: two identical KRs make two cards.
        if (kept->Repeated || kept->LinkId == linkId || kept->Text != text) {
            continue;
        }
        kept->Repeated = true;
        WriteLog("FIAS重复请求(链路断开前已收到), 不再执行: " + FiasLogText(FiasRecordText(record)));
        if (!kept->Answer) {
            // The original is still running, so Deliver answers this repeat once the answer
            // exists; the row is moved in for that.
            kept->Waiting.emplace_back(linkId, std::move(row));
            return true;
        }
        RepeatAnswered(*kept->Answer, linkId, row, kept->Delivered && kept->LateLink == linkId);
        // Answered now on this link, if not before: never sent again at a later link's start.
        FKept.erase(kept);
        return true;
    }
    return false;
}

void TFiasMessageHandler::RepeatAnswered(const TFiasRecord& answer, std::uint64_t linkId, TActivityRow& row,
                                         bool sentOnLink) {
    WriteLog("执行操作->");
    // When the kept answer already went out on this link, it is only recorded (send false), so the
    // PMS gets one KA for the two identical KRs; otherwise the kept answer is sent now.
    if (sentOnLink) {
        // The kept KA went out on this link already: it answers the repeat too, one KA per KR.
        WriteLog("FIAS重复请求的应答已在本链路发出, 不再发送");
        Answer(answer, linkId, row, "重复请求，原请求的应答已在本链路发出，未再执行", false);
    } else {
        Answer(answer, linkId, row, "重复请求，以原请求的应答答复，未再执行");
    }
    WriteLog(CompletedLine);
}

// Returns an empty string with issue filled in on success, or else the UR text for the first field
// that fails.
std::string TFiasMessageHandler::ReadIssue(const TFiasRecord& record, TDateTime now,
                                           TIssueCardRequest& issue) const {
    // An optional field sent empty counts as absent; a required one as missing.
    const auto field = [&record](const char* id) { return Trim(record.Value(id)); };
    const std::string room = field("RN"), keyType = field("KT"), arrivalText = field("GA"),
                      departureText = field("GD"), timeText = field("DT"), countText = field("K#");
    TKeyRequest request;
    request.Room = room;
    request.IsCopy.Text = keyType;
    // Only N and D give IsCopy a value (D gives true); any other KT leaves it unset, with the text
    // kept for the KT message.
    if (keyType == "N" || keyType == "D") {
        request.IsCopy.Value = keyType == "D";
    }
    request.Arrival = {arrivalText, ParseFiasDate(arrivalText)};
    request.Departure = {departureText, ParseFiasDate(departureText)};
    // An empty DT stays absent rather than unreadable.
    request.DepartureTime = {timeText, timeText.empty() ? std::nullopt : ParseFiasTime(timeText)};
    request.Count.Text = countText;
    // A K# that does not parse leaves Value unset; only its text is kept, for the K# message.
    if (std::int32_t count = 0; TryParseDecimalInteger(countText, count)) {
        request.Count.Value = count;
    }
    // GN and G# are passed untrimmed, unlike the other fields, so their length and
    // control-character checks see the value as sent.
    request.Guest = record.Value("GN");
    request.Reservation = record.Value("G#");
    TKeyCheck check = CheckKeyRequest(request, {.RoomMap = &FRoomMap, .CheckOutTime = FCheckOutTime}, now);
    if (check) {
        issue = std::move(check.Issue);
        issue.Door = "FIAS KR";
        return {};
    }
    // UR's CT: the field's id and the problem.
    switch (check.Field) {
    case TKeyField::Room:
        return check.Failure == TKeyFailure::Missing ? "RN missing" : "RN: unknown room " + room;
    case TKeyField::KeyType:
        return check.Failure == TKeyFailure::Missing ? "KT missing"
                                                     : "KT: key type " + keyType + " not supported";
    case TKeyField::Arrival:
        return check.Failure == TKeyFailure::Missing ? "GA missing" : "GA: unreadable date " + arrivalText;
    case TKeyField::DepartureTime:
        return "DT: unreadable time " + timeText;
    case TKeyField::Count:
        return "K#: key count " + countText + " not 1 to " + std::to_string(MaxKeyCount);
    case TKeyField::Guest:
    case TKeyField::Reservation:
        return std::string(check.Field == TKeyField::Guest ? "GN: guest name" : "G#: reservation") +
               (check.Failure == TKeyFailure::TooLong
                    ? " longer than " + std::to_string(MaxKeyTextBytes) + " bytes"
                    : " holds a control character");
    // Departure failures, and a failure with no field, are told apart by their kind in the switch
    // below.
    case TKeyField::Departure:
    case TKeyField::None:
        break;
    }
    switch (check.Failure) {
    case TKeyFailure::Missing:
        return "GD missing";
    case TKeyFailure::Unreadable:
        return "GD: unreadable date " + departureText;
    case TKeyFailure::NotAfterArrival:
        return "GD: departure " + departureText + " before arrival " + arrivalText;
    // The check-out time prints as hhnn: 12:00 shows as "1200".
    case TKeyFailure::StayOver:
        return "GD: departure " + departureText + " " + FormatDateTime("hhnn", check.Issue.CheckOutTime) +
               " is past";
    default:
        return "GD: departure " + departureText + " is beyond what a card can hold";
    }
}

void TFiasMessageHandler::Run(TEncoderQueue& encoder, TJob& job) {
    WriteLog("执行操作->");
    {
        const std::lock_guard guard(FKeptMutex);
        // The kept entry is added when the worker starts the job, before the card operation, so a
        // repeat arriving during the write finds it and waits; queued jobs are never kept, because
        // LinkLost drops them.
        TKept kept;
        kept.JobId = job.Id;
        kept.Text = job.Text;
        kept.LinkId = job.LinkId;
        FKept.push_back(std::move(kept));
    }
    const std::string busy =
        EncoderName(job.Request) + " is busy longer than " + std::to_string(FBusySeconds.count()) + " s";
    // Rounded up, so a remainder under a millisecond still counts as time left. Example: with the
    // deadline 30 s after arrival and 12.3 s spent queued, 17700 ms are left.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(job.Deadline - TClock::now());
    // The worker's answer is sent inside its try: whatever fails, the worker goes on.
    try {
        RunAndAnswer(encoder, job, left, busy);
    } catch (const std::exception& error) {
        WriteLog(std::string("FIAS请求出错: ") + error.what());
    } catch (...) {
        WriteLog("FIAS请求出错: unknown error");
    }
}

void TFiasMessageHandler::RunAndAnswer(TEncoderQueue& encoder, TJob& job, std::chrono::milliseconds left,
                                       const std::string& busy) {
    const TFiasRecord& request = job.Request;
    TActivityRecord& row = job.Row.Record;
    TFiasRecord answer;
    std::string reason;
    // Set when a card operation ran to its end: it is finished as every card operation is.
    std::optional<TCardOperationEnd> end;
    // finish reads answer by reference, so each Run* sets answer before calling it. A Run* that
    // returns on Busy never calls it, and the row is then filled from the answer alone.
    const auto finish = [&](const TCardOperationResult& result, std::vector<std::string> lines) {
        end.emplace();
        end->RequestType = "FIAS " + request.Type;
        end->Succeeded = answer.Value("AS") == "OK";
        end->Result = answer.Value("AS") + " " + answer.Value("CT");
        end->Lines = std::move(lines);
        end->Reason = result.Reason;
        end->CardNo = result.CardNo;
        end->CardsIssued = result.CardsWritten;
    };
    try {
        // left ≤ 0 gives BY without touching the encoder; no card operation ran, so end stays
        // empty.
        if (left.count() <= 0) {
            // Waited its whole time behind earlier requests of this encoder.
            answer = KeyAnswer(request, "BY", busy);
        } else {
            switch (job.Kind) {
            case TJob::TKind::Issue:
                RunIssue(encoder, job, left, busy, answer, finish);
                break;
            case TJob::TKind::Erase:
                RunErase(encoder, job, left, busy, answer, finish);
                break;
            case TJob::TKind::Read:
                RunRead(encoder, job, left, busy, answer, finish);
                break;
            }
        }
    } catch (const std::exception& error) {
        // The XML protocol closes the connection here; a FIAS link stays, so the PMS is told.
        WriteLog(std::string("FIAS请求出错: ") + error.what());
        // NG for any exception, with RN echoed except for reads. end is reset so the row takes
        // this answer rather than a finish that ran before the throw.
        answer = KeyAnswer(request, "NG", EncoderName(request) + " error: " + error.what(),
                           job.Kind != TJob::TKind::Read);
        reason = error.what();
        end.reset();
    }
    if (end) {
        FinishCardOperation(*end, row);
    } else {
        row.Succeeded = answer.Value("AS") == "OK";
        row.Result = answer.Value("AS") + " " + answer.Value("CT");
        row.Reason = reason;
    }
    // When the answer was not delivered, it is kept for a later link (see Deliver), and the row
    // records the request as not succeeded.
    if (!Deliver(job, answer)) {
        row.Succeeded = false;
        row.Reason = "链路已断开，应答已保留，链路重建后发送" + (row.Reason.empty() ? "" : "; " + row.Reason);
    }
    if (FActivity) {
        FActivity(job.Row.Finish());
    }
    WriteLog(CompletedLine);
}

void TFiasMessageHandler::RunIssue(TEncoderQueue& encoder, TJob& job, std::chrono::milliseconds left,
                                   const std::string& busy, TFiasRecord& answer, const TFinish& finish) {
    const TFiasRecord& request = job.Request;
    const TCardOperationResult result = FOperations.Issue(job.Issue, encoder.Target(), left);
    // The encoder did not become free within left: BY, and the row carries no card operation.
    if (result.Busy) {
        answer = KeyAnswer(request, "BY", busy);
        return;
    }
    const int count = job.Issue.CardCount;
    if (result.Stopped) {
        answer = StoppingAnswer(request, true);
    } else if (result.Reason.Kind == TFailureKind::StayOver) {
        // The departure passed while the request waited for its encoder: refused as on arrival.
        answer = KeyAnswer(request, "UR", "GD: departure " + Trim(request.Value("GD")) + " is past");
    } else if (result.Succeeded) {
        answer =
            KeyAnswer(request, "OK",
                      (count > 1 ? std::to_string(count) + " keys written" : std::string("key written")) +
                          ", card no " + std::to_string(result.CardNo));
    } else {
        const std::string failed = result.OutcomeUnknown() ? UnknownWriteText(EncoderName(request))
                                                           : "card write failed on " + EncoderName(request);
        // With several keys, the failing one is named: K# 3 with one card written on KC "2" gives
        // "key 2 of 3: card write failed on encoder 2 (1 written)".
        answer = KeyAnswer(request, "NG",
                           count > 1 ? "key " + std::to_string(result.CardsWritten + 1) + " of " +
                                           std::to_string(count) + ": " + failed + " (" +
                                           std::to_string(result.CardsWritten) + " written)"
                                     : failed);
    }
    // finish runs for every result but Busy, stopped and stay-over ones included, so each
    // operation that reached the encoder is ended as a card operation.
    finish(result, {"房间(" + request.Value("RN") + (result.Succeeded ? ")发卡成功" : ")发卡失败")});
}

void TFiasMessageHandler::RunErase(TEncoderQueue& encoder, TJob& job, std::chrono::milliseconds left,
                                   const std::string& busy, TFiasRecord& answer, const TFinish& finish) {
    const TFiasRecord& request = job.Request;
    const std::string room = Trim(request.Value("RN"));
    const std::optional<TFiasRoomCodes> codes = FRoomMap.Codes(room);
    // A code that does not parse leaves -1 in its place.
    std::int32_t building = -1, floor = -1, roomNo = -1;
    if (codes) {
        TryParseDecimalInteger(codes->Building, building);
        TryParseDecimalInteger(codes->Floor, floor);
        TryParseDecimalInteger(codes->Room, roomNo);
    }
    // The predicate matches a card whose building, floor and room codes all equal this room's.
    const TRoomCardErase erase = FOperations.EraseRoomCard(
        [&](const TDoorCardContents& card) {
            return card.Building == building && card.Floor == floor && card.Room == roomNo;
        },
        encoder.Target(), left);
    if (erase.Result.Busy) {
        answer = KeyAnswer(request, "BY", busy);
        return;
    }
    if (!erase.Result.Succeeded) {
        answer = erase.Result.Stopped
                     ? StoppingAnswer(request, true)
                     : KeyAnswer(request, "NG", "card erase failed on " + EncoderName(request));
        finish(erase.Result, {"注销卡失败"});
        return;
    }
    if (erase.Found == TRoomCardFound::RoomCard) {
        answer = KeyAnswer(request, "OK", "key erased");
        TCardOperationResult erased = erase.Result;
        erased.CardNo = RoomKeyCardNo(erase.Card); // the number its KR gave it
        finish(erased, {"注销卡成功"});
        return;
    }
    // Nothing of this room lies on the encoder: nothing is erased, and the PMS is told so.
    const std::string what = erase.Found == TRoomCardFound::NoCard ? "no card"
                             : erase.Found == TRoomCardFound::BlankCard
                                 ? "a blank card"
                                 : "the card of " + CardRoomText(FRoomMap, erase.Card);
    const std::string line = erase.Found == TRoomCardFound::NoCard ? "编码器上没有卡"
                             : erase.Found == TRoomCardFound::BlankCard
                                 ? "编码器上是空白卡"
                                 : "编码器上是其他房间的卡(" + CardRoomText(FRoomMap, erase.Card) + ")";
    // Still OK: the request is answered as done, and CT names what lay on the encoder instead.
    answer = KeyAnswer(request, "OK",
                       "no key of room " + room + " on " + EncoderName(request) + " (" + what +
                           "), nothing erased");
    finish(erase.Result, {line + ", 未注销房间(" + room + ")的卡"});
}

void TFiasMessageHandler::RunRead(TEncoderQueue& encoder, TJob& job, std::chrono::milliseconds left,
                                  const std::string& busy, TFiasRecord& answer, const TFinish& finish) {
    const TFiasRecord& request = job.Request;
    TActivityRecord& row = job.Row.Record;
    TDoorCardContents card;
    const TCardOperationResult result = FOperations.ReadContents(card, encoder.Target(), left);
    if (result.Busy) {
        answer = KeyAnswer(request, "BY", busy);
        return;
    }
    if (!result.Succeeded) {
        answer = result.Stopped ? StoppingAnswer(request, false)
                                : KeyAnswer(request, "NG", "no card read on " + EncoderName(request), false);
        finish(result, {"读卡失败"});
        return;
    }
    if (card.Blank) {
        // No room and no dates: a blank card is no key.
        answer = KeyAnswer(request, "NG", "blank card", false);
        finish(result, {"读卡成功，空白卡"});
        return;
    }
    // The number the KR's answer gave this card.
    TCardOperationResult read = result;
    read.CardNo = RoomKeyCardNo(card);
    // Read answers never echo the request's RN; RN, if present, comes from the card.
    answer = KeyAnswer(request, "OK", "card no " + std::to_string(read.CardNo), false);
    // The card's codes are mapped back to a room name. With no mapping, RN is left out of the
    // answer and the row keeps the room that was requested.
    const std::string room = FRoomMap.Room(card.Building, card.Floor, card.Room);
    if (!room.empty()) {
        answer.Add("RN", room);
        row.Room = room;
    }
    // GA and GD are six digits made from the card's parts: year 25, month 3 and day 9 give
    // "250309".
    answer.Add("GA", TwoDigitText(card.CheckInYear) + TwoDigitText(card.CheckInMonth) +
                         TwoDigitText(card.CheckInDay));
    answer.Add("GD", TwoDigitText(card.CheckOutYear) + TwoDigitText(card.CheckOutMonth) +
                         TwoDigitText(card.CheckOutDay));
    finish(read, {"读卡成功，卡号为：" + std::to_string(read.CardNo)});
}

// Called once per finished job. Tries the job's own link first; if that fails, the answer is kept,
// sent on the running link when that is another one, and given to every repeat that waited. The
// entry stays until it is both delivered and repeated, so LinkStarted can still send it or a later
// repeat can find it.
bool TFiasMessageHandler::Deliver(const TJob& job, const TFiasRecord& answer) {
    const std::lock_guard guard(FKeptMutex);
    auto kept =
        std::find_if(FKept.begin(), FKept.end(), [&job](const TKept& k) { return k.JobId == job.Id; });
    bool sent = FAnswer && FAnswer(answer, job.LinkId);
    // With no kept entry, the result is just the send's.
    if (kept == FKept.end()) {
        return sent;
    }
    if (sent) {
        // Delivered on its own link: nothing is kept.
        FKept.erase(kept);
        return true;
    }
    // Its link dropped while it was written: on the link that runs now, if one does.
    if (FRunningLink != 0 && FRunningLink != job.LinkId && FAnswer && FAnswer(answer, FRunningLink)) {
        sent = true;
        kept->Delivered = true;
        kept->LateLink = FRunningLink;
    }
    kept->Answer = answer;
    for (auto& [linkId, row] : kept->Waiting) {
        const bool sentOnLink = kept->Delivered && kept->LateLink == linkId;
        RepeatAnswered(answer, linkId, row, sentOnLink);
        // The repeat's own link is the running one and the answer had not gone out there:
        // RepeatAnswered has just sent it, so it counts as delivered.
        if (!sentOnLink && linkId == FRunningLink) {
            kept->Delivered = true;
            kept->LateLink = linkId;
        }
    }
    kept->Waiting.clear();
    if (kept->Delivered && kept->Repeated) {
        FKept.erase(kept);
    }
    return sent;
}

void TFiasMessageHandler::Answer(const TFiasRecord& answer, std::uint64_t linkId, TActivityRow& row,
                                 const std::string& reason, bool send) {
    // With send false, the KA went out before and counts as sent; it is recorded, not sent again.
    // The send happens even when no activity sink is set.
    const bool sent = !send || (FAnswer && FAnswer(answer, linkId));
    if (!FActivity) {
        return;
    }
    const std::string status = answer.Value("AS");
    // A row succeeds only for an OK that reached the link.
    row.Record.Succeeded = status == "OK" && sent;
    row.Record.Result = status + " " + answer.Value("CT");
    row.Record.Reason = sent ? reason : "链路已断开，应答未发送" + (reason.empty() ? "" : "; " + reason);
    FActivity(row.Finish());
}

void TFiasMessageHandler::AnswerStopping(TJob& job) {
    // Not begun: the PMS hears at once that nothing was done.
    WriteLog(std::string("FIAS请求未执行(接口停止): ") + FiasLogText(FiasRecordText(job.Request)));
    Answer(StoppingAnswer(job.Request, job.Kind != TJob::TKind::Read), job.LinkId, job.Row,
           "请求未执行(接口停止)");
}

// For jobs of a lost link: logged, and the row closed as having no answer; nothing is sent.
void TFiasMessageHandler::Dropped(TJob& job, const char* why) {
    WriteLog(std::string("FIAS请求未执行(") + why + "): " + FiasLogText(FiasRecordText(job.Request)));
    if (FActivity) {
        job.Row.NoAnswer(std::string("请求未执行(") + why + ")");
        FActivity(job.Row.Finish());
    }
}
