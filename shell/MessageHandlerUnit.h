#pragma once
// What the listener hands to the handler of the running kind: the connection to
// answer on and the decoded request. The main window's log view is passed as
// TInfoView so that handlers need no widgets; they never write to it.

#include <string>
#include <string_view>

class TConnection {
public:
    virtual ~TConnection() = default;
    // Writes all bytes in one write; throws std::system_error when the peer is gone.
    virtual void Write(std::string_view bytes) = 0;
};

class TInfoView {
public:
    virtual ~TInfoView() = default;
    // Safe from any thread: the line reaches the view on the main thread.
    virtual void AddLine(const std::string& line) = 0;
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
    TInfoView* FInfoMemo; // kept as the listener gave it; handlers never write it
};
