// SPDX-License-Identifier: Apache-2.0
#pragma once
// Serves the key records of a FIAS link: KR (issue), KD (erase) and KZ (read),
// each answered with one KA. A request that cannot be processed is answered UR
// at once; every other one waits in its encoder's queue, in arrival order, and
// runs through the same card operation calls as the XML handler
// (records/CardOperationUnit), on the encoder its KC names.
//
// Encoders: the server's registry (records/PortEncoderUnit.h) of [FiasEncoders]
// KC=PortName. The door lock kind's own port (and every KC when there are no such
// lines) is the kind's own encoder; every other port has a device and a lock of its
// own, so two encoders write at the same time. Each encoder has one worker thread.
//
// Answers survive a link drop: a KA that could not go out on its link (also one
// of a request still being written when the link dropped) is kept and sent right
// after the next link start, and the first identical request on a later link is
// answered with it (once it exists) instead of being run again: one KA for both
// when the kept one went out on that link already. A repeat is recognised by its
// fields without DA and TI (a PMS sets those anew); on the link a request came on,
// an identical one is a new request. Nothing else is answered from memory.

#include "devices/BaseDoorlockUnit.h"
#include "fias/FiasCodecUnit.h"
#include "keys/FiasRoomMapUnit.h"
#include "records/CardOperationUnit.h"
#include "records/PortEncoderUnit.h"
#include "settings/FiasOptionUnit.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// Hands an answer to the link that the request came on; false when that link is gone.
using TFiasAnswerSink = std::function<bool(const TFiasRecord& answer, std::uint64_t linkId)>;
// Takes the row of each request handled or dropped (the window's activity view), from any thread.
using TFiasActivitySink = std::function<void(const TActivityRecord& record)>;

class TFiasMessageHandler {
public:
    // Settings that cannot be used add a line to problems and are left out (or take their
    // default), the encoders' (BusySeconds, CheckOutTime, [FiasEncoders]) as the registry
    // read them. The card operations and the encoders are the server's; not owned.
    TFiasMessageHandler(const TFiasOptionValues& settings, const TCardOperations& operations,
                        TEncoderRegistry& encoders, TFiasAnswerSink answer,
                        std::vector<std::string>& problems, TFiasActivitySink activity = {});
    ~TFiasMessageHandler(); // Stop()
    TFiasMessageHandler(const TFiasMessageHandler&) = delete;
    TFiasMessageHandler& operator=(const TFiasMessageHandler&) = delete;

    // A KR, KD or KZ record that arrived now on link linkId.
    void HandleKeyRecord(const TFiasRecord& record, std::uint64_t linkId);
    // A KR, KD or KZ record that cannot be read: answered UR naming the problem, with
    // the fields of readable that a KA gives back.
    void HandleUnreadableRecord(const TFiasRecord& readable, const std::string& problem,
                                std::uint64_t linkId);
    // Link linkId has started: the answers kept for it go out.
    void LinkStarted(std::uint64_t linkId);
    // Requests of that link that still wait for their encoder are dropped (and logged), not run.
    void LinkLost(std::uint64_t linkId);
    // Answers every waiting request NG (nothing done), lets the running ones finish
    // and answer, ends the workers.
    void Stop();

    // The record types and field ids served, for the link description (LR records).
    static const std::vector<std::pair<std::string, std::string>>& RecordFields();

private:
    struct TJob;
    class TEncoderQueue;
    // A request being written, or one whose answer did not reach the PMS.
    struct TKept {
        std::uint64_t JobId = 0;
        std::string Text;                  // the request's record text without DA and TI
        std::uint64_t LinkId = 0;          // the link it came on
        std::optional<TFiasRecord> Answer; // once it exists
        bool Delivered = false;            // the answer went out (on its link or a later one)
        std::uint64_t LateLink = 0;        // the later link it went out on after that link's start
        bool Repeated = false;             // an identical request on a later link was answered with it
        std::vector<std::pair<std::uint64_t, TActivityRow>> Waiting; // such requests waiting for it
    };

    TEncoderQueue* EncoderOf(const TFiasRecord& record, std::string& refusal) const;
    // Fills issue from a KR through the key request check; the refusal (the field named) when it fails.
    std::string ReadIssue(const TFiasRecord& record, TDateTime now, TIssueCardRequest& issue) const;
    // The worker's answer: on its link, else on the link that runs now, else kept;
    // and to the identical requests that wait for it. True when it went out on some link.
    bool Deliver(const TJob& job, const TFiasRecord& answer);
    // Answers an identical request of a later link from what is kept; false when nothing is.
    bool AnswerRepeat(const TFiasRecord& record, std::uint64_t linkId, TActivityRow& row);
    // sentOnLink: the answer went out on that link already, it is not sent a second time.
    void RepeatAnswered(const TFiasRecord& answer, std::uint64_t linkId, TActivityRow& row, bool sentOnLink);
    // Sends the answer (unless send is false: it went out already) and posts the
    // request's row: its result is the answer's AS and CT, a success only for OK;
    // reason: why it failed, when known.
    void Answer(const TFiasRecord& answer, std::uint64_t linkId, TActivityRow& row,
                const std::string& reason = {}, bool send = true);
    // A request given up because the interface stops before it ran: NG, a failure row.
    void AnswerStopping(TJob& job);
    // A request dropped before it ran: no answer, a failure row.
    void Dropped(TJob& job, const char* why);
    void Run(TEncoderQueue& encoder, TJob& job);
    void RunAndAnswer(TEncoderQueue& encoder, TJob& job, std::chrono::milliseconds left,
                      const std::string& busy);
    // What the answer is and how the card operation that ran ends.
    using TFinish = std::function<void(const TCardOperationResult& result, std::vector<std::string> lines)>;
    void RunIssue(TEncoderQueue& encoder, TJob& job, std::chrono::milliseconds left, const std::string& busy,
                  TFiasRecord& answer, const TFinish& finish);
    void RunErase(TEncoderQueue& encoder, TJob& job, std::chrono::milliseconds left, const std::string& busy,
                  TFiasRecord& answer, const TFinish& finish);
    void RunRead(TEncoderQueue& encoder, TJob& job, std::chrono::milliseconds left, const std::string& busy,
                 TFiasRecord& answer, const TFinish& finish);

    const TCardOperations& FOperations;
    TFiasAnswerSink FAnswer;
    TFiasActivitySink FActivity;
    std::string FPeer; // the FIAS server, as rows name it
    TFiasRoomMap FRoomMap;
    std::chrono::seconds FBusySeconds;
    double FCheckOutTime;                                // fraction of a day
    bool FEncoderLines = false;                          // [FiasEncoders] has lines: KC must name one
    std::vector<std::unique_ptr<TEncoderQueue>> FQueues; // [0] the door lock kind's own encoder
    std::vector<std::pair<std::string, TEncoderQueue*>> FEncoders; // KC -> its queue

    std::mutex FKeptMutex; // before the link's own mutex and the log's
    std::list<TKept> FKept;
    std::uint64_t FRunningLink = 0; // the link that has started and not been lost, 0 when none
    std::uint64_t FJobCounter = 0;
};
