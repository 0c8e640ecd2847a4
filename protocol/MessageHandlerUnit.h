// SPDX-License-Identifier: Apache-2.0
#pragma once
// What the listener hands to the handler of the running kind: the connection to
// answer on and the decoded request. The main window's log view is passed as
// TInfoView so that handlers need no widgets; they never write to it.

#include "base/ActivityUnit.h"

#include <exception>
#include <functional>
#include <string>
#include <string_view>

class TConnection {
public:
    virtual ~TConnection() = default;
    // Writes all bytes in one write; throws std::system_error when the peer is gone.
    virtual void Write(std::string_view bytes) = 0;
    // "address:port" of the client; empty when unknown.
    virtual std::string PeerAddress() const { return {}; }
    // The client has closed its side (or the connection failed): an answer would reach nobody.
    virtual bool Gone() const { return false; }
};

class TInfoView {
public:
    virtual ~TInfoView() = default;
    // Safe from any thread: the line reaches the view on the main thread.
    virtual void AddLine(const std::string& line) = 0;
    // Safe from any thread and never waits for the window: the record is posted
    // and reaches the activity view on the main thread.
    virtual void AddActivity(const TActivityRecord& /*record*/) {}
    // Safe from any thread: the state of a link to a PMS (e.g. "FIAS: 已连接
    // host:port") reaches the status bar on the main thread; empty hides it.
    virtual void ShowLinkState(const std::string& /*state*/) {}
};

class TMessageHandler {
public:
    explicit TMessageHandler(TInfoView* infoMemo) : FInfoMemo(infoMemo) {}
    TMessageHandler(const TMessageHandler&) = delete;
    TMessageHandler& operator=(const TMessageHandler&) = delete;
    virtual ~TMessageHandler() = default;

    // Sends at most one answer on the connection. An error that escapes means no answer.
    virtual void HandleMessage(TConnection& connection, const std::string& request) = 0;

protected:
    // Posts the record of one handled request to the window's activity view.
    void ReportActivity(const TActivityRecord& record) {
        if (FInfoMemo != nullptr) {
            FInfoMemo->AddActivity(record);
        }
    }

    // Runs serve on the row of this request and posts the row. serve fills the
    // result of the answer it sent; one that sends none and throws nothing met a
    // request type it does not serve. An error that escapes serve makes the row a
    // failure without an answer, and goes on to the caller.
    void ServeReported(TConnection& connection, const std::function<void(TActivityRecord&)>& serve) {
        TActivityRow row(connection.PeerAddress());
        try {
            serve(row.Record);
        } catch (const std::exception& error) {
            row.NoAnswer(error.what());
            ReportActivity(row.Finish());
            throw;
        }
        if (row.Record.Result.empty()) {
            row.NoAnswer("未知的请求类型");
        }
        ReportActivity(row.Finish());
    }

    TInfoView* FInfoMemo; // kept as the listener gave it; handlers never write lines to it
};
