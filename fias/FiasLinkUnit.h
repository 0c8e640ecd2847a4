// SPDX-License-Identifier: Apache-2.0
#pragma once
// The FIAS link as the lock system's client: Korvane connects to the PMS's FIAS
// server and keeps one connection. On LS it describes itself (LD, one LR per
// record type, LA); it answers no LA; when nothing has arrived for AliveSeconds
// it sends LA itself, and when nothing arrives for twice as long the link is
// lost. LE from the PMS closes the link; Korvane sends LE before it closes one
// itself (Stop). Records before LS are not acted on. After any loss it connects again after
// a pause that grows from 1 s to 30 s (back to 1 s once a link has started).
//
// One I/O thread (Boost.Asio) reads, writes and keeps the timers. Every record
// received and sent goes to the daily log, but those of a type no one serves: at
// most once a minute per type, with the number left out. Records that are not the
// link's own (KR, KD, KZ) go to the key record callback, on the I/O thread; one
// that cannot be read (too long, its type in lower case) to the unreadable one.

#include "fias/FiasCodecUnit.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct TFiasLinkSettings {
    std::string Host;
    std::uint16_t Port = 0;
    std::chrono::milliseconds Alive{60000};
    std::string Version;                          // V# of the link description
    TFiasEncoding Encoding = TFiasEncoding::Utf8; // of the texts on the wire
    // (record type, field ids) of each LR record, in order.
    std::vector<std::pair<std::string, std::string>> RecordFields;
};

// "host:port" of the FIAS server, as log lines, rows and the status bar name it.
std::string FiasServerName(const std::string& host, int port);

enum class TFiasLinkState {
    Disconnected, // no connection: connecting, or waiting to connect again
    Connected,    // connected, the PMS has not started the link (LS) yet
    Started,      // the link runs
};

struct TFiasLinkEvents {
    // A line for the operator's window: link up, link lost, no connection.
    std::function<void(const std::string& line)> Info;
    // A KR, KD or KZ record that arrived on link linkId (each connection has its own id).
    std::function<void(const TFiasRecord& record, std::uint64_t linkId)> KeyRecord;
    // A KR, KD or KZ record that cannot be read (bytes not valid in the link's encoding,
    // a field given twice, a NUL inside a value): what could be read of it, and why.
    std::function<void(const TFiasRecord& readable, const std::string& error, std::uint64_t linkId)>
        UnreadableKeyRecord;
    // Link linkId has started (its first LS, once the link description is queued).
    std::function<void(std::uint64_t linkId)> LinkStarted;
    // Link linkId is gone: what is still to be answered on it never will be.
    std::function<void(std::uint64_t linkId)> LinkLost;
    // The link's state changed (on the I/O thread).
    std::function<void(TFiasLinkState state)> State;
};

class TFiasLink {
public:
    TFiasLink(TFiasLinkSettings settings, TFiasLinkEvents events);
    ~TFiasLink(); // Stop()
    TFiasLink(const TFiasLink&) = delete;
    TFiasLink& operator=(const TFiasLink&) = delete;

    // Starts connecting, on a thread of its own.
    void Start();
    // Sends LE on a link that is open, closes the connection and ends the thread; no
    // event comes after it returns.
    void Stop();

    // Sends a record on link linkId (any thread). False, with a log line, when that
    // link is no longer the open one.
    bool Send(const TFiasRecord& record, std::uint64_t linkId);

private:
    class TImpl;
    std::unique_ptr<TImpl> FImpl;
};
