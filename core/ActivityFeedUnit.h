// SPDX-License-Identifier: Apache-2.0
#pragma once
// The rows of the requests a server handled, as the operator's views and the next
// start see them: every door posts one record per request (any thread, never
// waiting for a disk or a window); the listener hears each at once; today's newest
// rows (at most Limit) are kept in a file, written by a thread of the feed's own at
// most once a second, and read back at the next start. No Qt.

#include "base/ActivityUnit.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

class TActivityFeed {
public:
    static constexpr int DefaultLimit = 1000;
    static constexpr int SaveIntervalMs = 1000;
    // Today's rows, in the data folder.
    static constexpr const char* FileName = "Activity.txt";

    // fileName: where today's rows are kept (a damaged line is skipped, a missing or
    // unreadable file gives none); empty: they are not kept.
    explicit TActivityFeed(std::string fileName, int limit = DefaultLimit);
    ~TActivityFeed(); // writes what waits, then joins its thread
    TActivityFeed(const TActivityFeed&) = delete;
    TActivityFeed& operator=(const TActivityFeed&) = delete;

    // Any thread: the record joins the rows and goes to the listener on the caller's thread.
    void Post(const TActivityRecord& record);
    // Heard with every record posted from now on (empty: none); not while a Post calls it.
    void SetListener(std::function<void(const TActivityRecord&)> listener);
    // The rows, newest first: today's kept rows at the start, then every record posted.
    std::vector<TActivityRecord> Rows() const;
    int Limit() const { return FLimit; }

private:
    void Run();

    const std::string FFileName;
    const int FLimit;
    mutable std::mutex FLock; // a leaf: nothing else is taken while it is held
    std::condition_variable FWake;
    std::deque<TActivityRecord> FRows; // newest first
    bool FDirty = false;               // rows not written yet
    bool FStop = false;
    std::mutex FListenerLock; // held while the listener runs, so it can be removed safely
    std::function<void(const TActivityRecord&)> FListener;
    std::thread FThread; // last: it starts when the rest is ready; none without a file
};

// One line of the file: the record's fields separated by tabs, each with its
// backslashes, tabs and line ends escaped; and the record of such a line, if it is one.
std::string ActivityLineOf(const TActivityRecord& record);
std::optional<TActivityRecord> ActivityRecordOf(std::string_view line);
