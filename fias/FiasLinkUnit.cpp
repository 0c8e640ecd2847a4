// SPDX-License-Identifier: Apache-2.0
#include "fias/FiasLinkUnit.h"

#include "base/DateTimeUnit.h"
#include "log/LogFileUnit.h"

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using TErrorCode = boost::system::error_code;
using TClock = std::chrono::steady_clock;

// Retry pauses double after each failed attempt, from FirstPause up to LongestPause: 1, 2, 4, 8,
// 16, then 30 s for every further attempt.
constexpr std::chrono::seconds FirstPause{1};
constexpr std::chrono::seconds LongestPause{30};
// A PMS host that does not answer at all must not hold the link for minutes.
constexpr std::chrono::seconds ConnectTimeout{10};
// At shutdown, answers already handed over get this long to go out.
constexpr std::chrono::seconds FlushTimeout{2};
// Per record type, LogUnknown writes at most one pair of log lines within this span.
constexpr std::chrono::minutes UnknownLogInterval{1};

// Whole seconds print as plain digits, otherwise with one decimal cut (not rounded) from the
// milliseconds: 120000 ms gives "120", 2500 ms gives "2.5", and 2599 ms also gives "2.5".
std::string Seconds(std::chrono::milliseconds time) {
    const auto ms = time.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000)
                          : std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100);
}

} // namespace

std::string FiasServerName(const std::string& host, int port) {
    return host + ":" + std::to_string(port);
}

class TFiasLink::TImpl {
public:
    // FPeer is built from FSettings, which is declared before it and so already holds the moved
    // settings when FPeer is initialised.
    TImpl(TFiasLinkSettings settings, TFiasLinkEvents events)
        : FSettings(std::move(settings)), FEvents(std::move(events)),
          FPeer(FiasServerName(FSettings.Host, FSettings.Port)) {}

    // A second Start while the thread runs does nothing.
    void Start() {
        if (FThread.joinable()) {
            return;
        }
        // Connect is posted before run() so the io_context has work when the thread begins; with
        // no work, run() would return at once and the thread would end.
        asio::post(FIo, [this] { Connect(); });
        FThread = std::thread([this] {
            // The I/O thread's edge: a handler that throws costs the link it ran on, never the thread.
            for (;;) {
                // After Recover, run() is called again and goes on with the handlers still
                // pending; it returns for good only once Finish or Recover has stopped the
                // io_context.
                try {
                    FIo.run();
                    return;
                } catch (const std::exception& error) {
                    Recover(error.what());
                } catch (...) {
                    Recover("unknown error");
                }
            }
        });
    }

    void Stop() {
        if (!FThread.joinable()) {
            return;
        }
        // Everything in this handler runs on the I/O thread, so it reads the link state without
        // locks; the caller blocks in join() until Finish has stopped the io_context.
        asio::post(FIo, [this] {
            FStopping = true;
            // LE goes out only on a connected link; FLinkId is 0 while connecting or waiting to
            // retry.
            if (FLinkId != 0 && FSocket.is_open()) {
                // An orderly close: the PMS learns it from LE, not from a lost connection.
                const TDateTime now = Now();
                TFiasRecord end("LE");
                end.Add("DA", FiasDateText(now)).Add("TI", FiasTimeText(now));
                SendOwn(end);
            }
            // With a link open, LE was just queued, so Finish runs at once only when there is no
            // socket or nothing to write. Otherwise WriteNext calls Finish once the queue drains,
            // or the timer below does after FlushTimeout, whichever comes first.
            if (!FSocket.is_open() || FOut.empty()) {
                Finish();
                return;
            }
            // Let what is queued go out first; never wait for ever on a stuck peer.
            FRetryTimer.expires_after(FlushTimeout);
            FRetryTimer.async_wait([this](const TErrorCode& error) {
                if (!error) {
                    Finish();
                }
            });
        });
        FThread.join();
    }

    // The frame is encoded on the caller's thread. FOpenLink is checked under the mutex for an
    // early refusal, and the I/O thread checks FLinkId again because the link can close between
    // the two checks; true therefore means the record was handed over, not that it was written.
    bool Send(const TFiasRecord& record, std::uint64_t linkId) {
        auto bytes = std::make_shared<const std::string>(Frame(record));
        {
            const std::lock_guard guard(FMutex);
            if (linkId == 0 || linkId != FOpenLink) {
                WriteLog("FIAS未发送(链路已断开): " + FiasLogText(FiasRecordText(record)));
                return false;
            }
            WriteLog("FIAS发送: " + FiasLogText(FiasRecordText(record)));
        }
        // The record is copied into the handler only for the log line written when the link closed
        // in between.
        asio::post(FIo, [this, linkId, bytes, record] {
            if (linkId == FLinkId && FSocket.is_open()) {
                Queue(bytes);
            } else {
                WriteLog("FIAS未发送(链路已断开): " + FiasLogText(FiasRecordText(record)));
            }
        });
        return true;
    }

private:
    // After a handler threw: the open link (or the attempt to open one) is given up
    // and started again as after any loss; at a stop the thread ends.
    void Recover(const std::string& what) noexcept {
        // Raising FAttempt makes every resolve, connect and connect-timer callback of the old
        // attempt return at once. Then Finish runs at a stop, Lost for an open link and
        // ConnectFailed while connecting; each schedules the next step as a normal failure would.
        try {
            ++FAttempt; // a pending resolve or connect of the old attempt is ignored
            if (FStopping) {
                Finish();
            } else if (FLinkId != 0) {
                Lost("error: " + what);
            } else {
                ConnectFailed("error: " + what);
            }
        } catch (...) {
            FIo.stop(); // nothing sound is left to do: the thread ends
        }
    }

    void Connect() {
        if (FStopping) {
            return;
        }
        // Each attempt gets its own number, and every callback below compares it with FAttempt and
        // returns once a newer attempt or Recover has replaced it.
        const std::uint64_t attempt = ++FAttempt;
        FResolver.async_resolve(
            FSettings.Host, std::to_string(FSettings.Port),
            [this, attempt](const TErrorCode& error, const tcp::resolver::results_type& endpoints) {
                if (FStopping || attempt != FAttempt) {
                    return;
                }
                if (error) {
                    ConnectFailed("cannot resolve the host: " + error.message());
                    return;
                }
                // The connect timer starts only after resolving. It closes the socket after
                // ConnectTimeout if this attempt is still current and no link opened, which makes
                // async_connect complete with operation_aborted, reported as "no answer within 10
                // s".
                FConnectTimer.expires_after(ConnectTimeout);
                FConnectTimer.async_wait([this, attempt](const TErrorCode& timerError) {
                    if (!timerError && attempt == FAttempt && FLinkId == 0) {
                        FSocket.close(); // the connect ends with an error
                    }
                });
                asio::async_connect(FSocket, endpoints,
                                    [this, attempt](const TErrorCode& connectError, const tcp::endpoint&) {
                                        if (FStopping || attempt != FAttempt) {
                                            return;
                                        }
                                        // The connect ended, either way, before the timer fired:
                                        // cancelling it keeps the timer from touching the socket
                                        // afterwards.
                                        FConnectTimer.cancel();
                                        if (connectError) {
                                            ConnectFailed(connectError == asio::error::operation_aborted
                                                              ? "no answer within " +
                                                                    std::to_string(ConnectTimeout.count()) +
                                                                    " s"
                                                              : connectError.message());
                                        } else {
                                            Connected();
                                        }
                                    });
            });
    }

    void ConnectFailed(const std::string& reason) {
        TErrorCode ignored;
        // Closing the socket after a failed resolve or connect leaves it ready for the next
        // attempt's async_connect.
        FSocket.close(ignored);
        // The pause named here is the one ScheduleConnect is about to use; it doubles only
        // afterwards.
        const std::string line =
            "FIAS无法连接 " + FPeer + ": " + reason + ", " + std::to_string(FPause.count()) + "秒后重试";
        WriteLog(line);
        // Once per run of failures in the window; the daily log has each one.
        if (!FFailureShown && FEvents.Info) {
            FEvents.Info(line);
        }
        // Only StartLink resets this, so a run of failures is shown once until a link has started
        // again.
        FFailureShown = true;
        Tell(TFiasLinkState::Disconnected);
        ScheduleConnect();
    }

    void ScheduleConnect() {
        if (FStopping) {
            return;
        }
        FRetryTimer.expires_after(FPause);
        FRetryTimer.async_wait([this](const TErrorCode& error) {
            if (!error) {
                Connect();
            }
        });
        // FPause doubles after the timer is set: with FPause at 16 s, this wait is 16 s and the
        // next is 30 s, not 32.
        FPause = std::min<std::chrono::seconds>(FPause * 2, LongestPause);
    }

    void Connected() {
        // Link ids count up from 1 and are never reused, so a handler or Send holding an older id
        // sees that it no longer matches.
        FLinkId = ++FLinkCounter;
        {
            const std::lock_guard guard(FMutex);
            FOpenLink = FLinkId;
        }
        // Every per-link state starts fresh. Bytes still queued for an earlier link are dropped,
        // and that link's write handler returns without touching FWriting because its id no longer
        // matches.
        FStarted = false;
        FEarlyRecordLogged = false;
        FAliveSent = false;
        FLastReceived = TClock::now();
        FReader = TFiasFrameReader();
        FOut.clear();
        FWriting = false;
        TErrorCode ignored;
        FSocket.set_option(tcp::no_delay(true), ignored);
        WriteLog("FIAS已连接 " + FPeer);
        Tell(TFiasLinkState::Connected);
        Read();
        // Before LS, the alive timer only checks for 2 × Alive of silence; sending LA waits until
        // the link has started.
        ArmAliveTimer();
    }

    void Read() {
        // Reads chain: each completion starts the next read, until an error, a link change or a
        // stop.
        const std::uint64_t linkId = FLinkId;
        FSocket.async_read_some(
            asio::buffer(FReadBuffer), [this, linkId](const TErrorCode& error, std::size_t count) {
                if (linkId != FLinkId || FStopping) {
                    return;
                }
                if (error) {
                    Lost(error == asio::error::eof ? std::string("closed by the PMS") : error.message());
                    return;
                }
                // Any bytes at all count as life: they reset the quiet clock and allow the next
                // LA.
                FLastReceived = TClock::now();
                FAliveSent = false;
                // Bytes of a frame spread over several reads are held in FReader, which hands out
                // only whole frames or ones it could not take.
                for (const TFiasFrame& frame : FReader.Feed(std::string_view(FReadBuffer.data(), count))) {
                    OnFrame(frame);
                    if (linkId != FLinkId) {
                        return; // LE closed the link: the rest is not read
                    }
                }
                Read();
            });
    }

    void OnFrame(const TFiasFrame& frame) {
        // A frame FReader could not take whole is never parsed; only one cut for its length still
        // gets an answer, through AnswerCutKeyRecord.
        if (!frame.Complete) {
            WriteLog("FIAS记录无效(" + frame.Error + "), 已跳过: " + FiasLogText(frame.Text));
            if (frame.Cut) {
                AnswerCutKeyRecord(frame);
            }
            return;
        }
        // When the bytes are not valid in the link's encoding, parse holds no record and an error.
        // The type is then taken from the raw text by ReadableFiasFields, so a key request still
        // gets its UR.
        const std::optional<std::string> text = DecodeFiasText(frame.Text, FSettings.Encoding);
        const TFiasParse parse =
            text ? ParseFiasRecord(*text)
                 : TFiasParse{{}, "bytes not valid " + FiasEncodingName(FSettings.Encoding)};
        const std::string type = parse.Record ? parse.Record->Type : ReadableFiasFields(frame.Text).Type;
        // On a started link, unknown types are counted by LogUnknown instead of being logged each
        // time; before LS they fall through to the check below, which ignores them.
        if (FStarted && parse.Record && !IsKnownType(type)) {
            LogUnknown(type, FiasLogText(*text));
            return;
        }
        WriteLog("FIAS收到: " + FiasLogText(text ? *text : frame.Text));
        if (!FStarted && type != "LS") {
            // A request on a link never started is not the PMS's: nothing is done for it.
            if (!FEarlyRecordLogged) {
                WriteLog("FIAS链路未启动(未收到LS), 记录未处理");
                FEarlyRecordLogged = true;
            }
            return;
        }
        if (!parse.Record) {
            if ((type == "KR" || type == "KD" || type == "KZ") && FEvents.UnreadableKeyRecord) {
                // Every key request gets its answer, also one that cannot be read.
                FEvents.UnreadableKeyRecord(ReadableFiasFields(text ? *text : frame.Text), parse.Error,
                                            FLinkId);
            } else {
                WriteLog("FIAS记录无效(" + parse.Error + "), 已跳过");
            }
            return;
        }
        const TFiasRecord& record = *parse.Record;
        // Every LS runs StartLink, a repeated one on the same link too.
        if (record.Type == "LS") {
            StartLink();
        } else if (record.Type == "LE") {
            Lost("LE from the PMS");
        } else if (record.Type == "LA" || record.Type == "LD" || record.Type == "LR") {
            // The PMS's own link records ask for no answer.
        } else if (IsKeyType(record.Type) && FEvents.KeyRecord) {
            FEvents.KeyRecord(record, FLinkId); // other types went to LogUnknown
        }
    }

    static bool IsKeyType(const std::string& type) { return type == "KR" || type == "KD" || type == "KZ"; }
    static bool IsKnownType(const std::string& type) {
        return IsKeyType(type) || type == "LS" || type == "LE" || type == "LA" || type == "LD" ||
               type == "LR";
    }

    // A key request too long to read still gets its answer (UR), with what its first
    // fields give back.
    void AnswerCutKeyRecord(const TFiasFrame& frame) {
        const std::string_view whole(frame.Text);
        // rfind finds the last '|'; without one, npos + 1 wraps to 0 and nothing is kept. For a
        // cut text "KR|RN12|GNAn", the fields kept are "KR|RN12|".
        const std::string_view fields = whole.substr(0, whole.rfind('|') + 1); // the last field may be cut
        const std::optional<std::string> text = DecodeFiasText(fields, FSettings.Encoding);
        const TFiasRecord readable = ReadableFiasFields(text ? *text : std::string(fields));
        // This runs before OnFrame's LS check, so the link's start is checked here; only key types
        // are answered.
        if (FStarted && IsKeyType(readable.Type) && FEvents.UnreadableKeyRecord) {
            FEvents.UnreadableKeyRecord(readable, frame.Error, FLinkId);
        }
    }

    // A record of a type no one serves: logged (as received, then ignored) at most once a
    // minute per type, with the number left out since.
    void LogUnknown(const std::string& type, const std::string& text) {
        // operator[] adds an entry with no Logged time, so the first record of a type is always
        // logged. Example: a record logged at 0 s, five more at 10–50 s counted, and the next at
        // 65 s logged with a note of the five, after which the count restarts.
        TUnknownType& seen = FUnknownTypes[type];
        const TClock::time_point now = TClock::now();
        if (seen.Logged && now - *seen.Logged < UnknownLogInterval) {
            ++seen.Skipped;
            return;
        }
        WriteLog("FIAS收到: " + text);
        WriteLog("FIAS未知记录类型 " + type + ", 已忽略" +
                 (seen.Skipped == 0 ? std::string()
                                    : " (此前另有" + std::to_string(seen.Skipped) + "条同类记录未记入日志)"));
        seen.Logged = now;
        seen.Skipped = 0;
    }

    // The frame is STX, the record text encoded for the wire, then ETX.
    std::string Frame(const TFiasRecord& record) const {
        return FiasStx + EncodeFiasText(FiasRecordText(record), FSettings.Encoding) + FiasEtx;
    }

    // Each LS gets LD with the version, one LR per configured record type in RecordFields order,
    // and LA. Only the first LS of a link starts it: the pause goes back to FirstPause, failures
    // are shown again, and the Started state and the LinkStarted event come once.
    void StartLink() {
        const TDateTime now = Now();
        TFiasRecord description("LD");
        description.Add("DA", FiasDateText(now))
            .Add("TI", FiasTimeText(now))
            .Add("V#", FSettings.Version)
            .Add("IF", "DL");
        SendOwn(description);
        for (const auto& [type, fields] : FSettings.RecordFields) {
            TFiasRecord recordFields("LR");
            recordFields.Add("RI", type).Add("FL", fields);
            SendOwn(recordFields);
        }
        TFiasRecord alive("LA");
        alive.Add("DA", FiasDateText(now)).Add("TI", FiasTimeText(now));
        SendOwn(alive);
        if (!FStarted) {
            FStarted = true;
            FPause = FirstPause;
            FFailureShown = false;
            const std::string line = "FIAS链路已建立 " + FPeer;
            WriteLog(line);
            if (FEvents.Info) {
                FEvents.Info(line);
            }
            Tell(TFiasLinkState::Started);
            if (FEvents.LinkStarted) {
                FEvents.LinkStarted(FLinkId);
            }
        }
        // Rearmed so that the LA wait now counts from the last bytes received on a started link.
        ArmAliveTimer();
    }

    // The link's own records are queued directly on the I/O thread, with no link id check.
    void SendOwn(const TFiasRecord& record) {
        WriteLog("FIAS发送: " + FiasLogText(FiasRecordText(record)));
        Queue(std::make_shared<const std::string>(Frame(record)));
    }

    // One write runs at a time; a record queued meanwhile waits in FOut and goes out in order when
    // the current write completes.
    void Queue(std::shared_ptr<const std::string> bytes) {
        FOut.push_back(std::move(bytes));
        if (!FWriting) {
            WriteNext();
        }
    }

    void WriteNext() {
        FWriting = true;
        const std::uint64_t linkId = FLinkId;
        // The shared_ptr captured in the handler keeps the bytes alive until async_write
        // completes.
        const std::shared_ptr<const std::string> bytes = FOut.front();
        asio::async_write(FSocket, asio::buffer(*bytes),
                          [this, linkId, bytes](const TErrorCode& error, std::size_t) {
                              // A write of a closed link returns at once; Connected has already
                              // reset FWriting and FOut for the next link.
                              if (linkId != FLinkId) {
                                  return;
                              }
                              FWriting = false;
                              if (error) {
                                  Lost("cannot send: " + error.message());
                                  return;
                              }
                              FOut.pop_front();
                              if (!FOut.empty()) {
                                  WriteNext();
                              } else if (FStopping) {
                                  Finish();
                              }
                          });
    }

    // LA after AliveSeconds of quiet (once a link has started); lost after twice that.
    void ArmAliveTimer() {
        const std::uint64_t linkId = FLinkId;
        // Example with Alive at 60 s, on a started link that has been quiet since t: the timer
        // fires at t+60 s and sends LA, then rearms for t+120 s; if nothing arrives by then, the
        // link is lost. Bytes received move t, so a firing that finds less quiet only rearms.
        const auto due = FLastReceived + (FStarted && !FAliveSent ? FSettings.Alive : 2 * FSettings.Alive);
        FAliveTimer.expires_at(due);
        FAliveTimer.async_wait([this, linkId](const TErrorCode& error) {
            if (error || linkId != FLinkId || FStopping) {
                return;
            }
            const auto quiet = TClock::now() - FLastReceived;
            if (quiet >= 2 * FSettings.Alive) {
                Lost("nothing received for " + Seconds(2 * FSettings.Alive) + " s");
                return;
            }
            if (FStarted && !FAliveSent && quiet >= FSettings.Alive) {
                const TDateTime now = Now();
                TFiasRecord alive("LA");
                alive.Add("DA", FiasDateText(now)).Add("TI", FiasTimeText(now));
                SendOwn(alive);
                FAliveSent = true;
            }
            ArmAliveTimer();
        });
    }

    // The open link is gone: closed, and connected again after the pause.
    void Lost(const std::string& reason) {
        // The id is taken before CloseLink zeroes it, so LinkLost names the link that went.
        const std::uint64_t linkId = FLinkId;
        CloseLink();
        const std::string line = "FIAS链路断开 " + FPeer + ": " + reason;
        WriteLog(line);
        // A loss before LS is only logged; the window hears of it only for a started link.
        if (FStarted && FEvents.Info) {
            FEvents.Info(line);
        }
        if (FEvents.LinkLost) {
            FEvents.LinkLost(linkId);
        }
        Tell(TFiasLinkState::Disconnected);
        // At a stop, a loss ends the thread instead of connecting again.
        if (FStopping) {
            Finish();
        } else {
            ScheduleConnect();
        }
    }

    void Tell(TFiasLinkState state) {
        if (FEvents.State) {
            FEvents.State(state);
        }
    }

    void CloseLink() {
        {
            const std::lock_guard guard(FMutex);
            // FOpenLink is cleared first, so from now on Send refuses this link on other threads.
            FOpenLink = 0;
        }
        FLinkId = 0; // every handler of the closed link now returns at once
        TErrorCode ignored;
        FSocket.shutdown(tcp::socket::shutdown_both, ignored);
        FSocket.close(ignored);
        // Only the alive timer belongs to a link; Finish cancels the retry and connect timers.
        FAliveTimer.cancel();
    }

    // Closes any open link, cancels every pending operation and stops the io_context, so run()
    // returns and the I/O thread ends.
    void Finish() {
        if (FLinkId != 0) {
            CloseLink();
            WriteLog("FIAS链路关闭 " + FPeer + ": 接口停止");
        }
        FResolver.cancel();
        FConnectTimer.cancel();
        FRetryTimer.cancel();
        FIo.stop();
    }

    const TFiasLinkSettings FSettings;
    const TFiasLinkEvents FEvents;
    const std::string FPeer;

    asio::io_context FIo;
    tcp::resolver FResolver{FIo};
    tcp::socket FSocket{FIo};
    asio::steady_timer FConnectTimer{FIo};
    asio::steady_timer FRetryTimer{FIo};
    asio::steady_timer FAliveTimer{FIo};
    std::thread FThread;

    // I/O thread only.
    bool FStopping = false;
    // The number of the current connect attempt; Connect and Recover raise it to void stale
    // callbacks.
    std::uint64_t FAttempt = 0;
    std::uint64_t FLinkCounter = 0;
    std::uint64_t FLinkId = 0;       // the open link, 0 when none
    bool FStarted = false;           // LS received on the open link
    bool FEarlyRecordLogged = false; // a record before LS on the open link was logged
    bool FAliveSent = false;         // LA sent since the last bytes received
    // A failure to connect has already been shown in the window since the last start.
    bool FFailureShown = false;
    // The next retry pause, doubled by ScheduleConnect.
    std::chrono::seconds FPause = FirstPause;
    TClock::time_point FLastReceived;
    TFiasFrameReader FReader;
    struct TUnknownType {
        std::optional<TClock::time_point> Logged; // its last log lines
        std::size_t Skipped = 0;                  // records of it since, not logged
    };
    std::map<std::string, TUnknownType> FUnknownTypes;
    // One read takes at most this many bytes; longer frames build up in FReader.
    std::array<char, 4096> FReadBuffer{};
    std::deque<std::shared_ptr<const std::string>> FOut;
    bool FWriting = false;

    // Guards FOpenLink, which Send reads from other threads while Connected and CloseLink write
    // it.
    std::mutex FMutex;
    std::uint64_t FOpenLink = 0; // FLinkId as other threads may see it
};

TFiasLink::TFiasLink(TFiasLinkSettings settings, TFiasLinkEvents events)
    : FImpl(std::make_unique<TImpl>(std::move(settings), std::move(events))) {}

// Stopping here joins the I/O thread before TImpl goes away, since its handlers use TImpl's
// members.
TFiasLink::~TFiasLink() {
    Stop();
}

void TFiasLink::Start() {
    FImpl->Start();
}

void TFiasLink::Stop() {
    FImpl->Stop();
}

bool TFiasLink::Send(const TFiasRecord& record, std::uint64_t linkId) {
    return FImpl->Send(record, linkId);
}
