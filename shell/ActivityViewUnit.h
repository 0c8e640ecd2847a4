#pragma once
// The activity view's model: the last requests, newest first, at most Limit rows.
// Connection threads only append to a small pending list under a mutex; the main
// thread takes the pending rows at most every FlushIntervalMs, so the window (and
// its painting) costs the same at ten requests a second as at ten thousand, and a
// connection thread never waits for it. With a file, today's rows are kept in it
// (written by a thread of its own, at most once a second) and come back at the next
// start.

#include "base/ActivityUnit.h"

#include <QAbstractTableModel>
#include <QString>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class QTimer;
class TActivityFile;

// A row's reason as the window shows it: the reasons the handlers give in English
// (an exception's text) in Chinese like the rest of the window; the record, the
// daily log and the answers keep theirs.
QString ActivityReasonText(const std::string& reason);

class TActivityModel : public QAbstractTableModel {
    Q_OBJECT

public:
    static constexpr int DefaultLimit = 1000;
    static constexpr int FlushIntervalMs = 200;
    enum TColumn {
        TimeColumn,
        PeerColumn,
        TypeColumn,
        RoomColumn,
        ResultColumn,
        CardNoColumn,
        DurationColumn,
        ReasonColumn,
        ColumnCount
    };

    static constexpr int SaveIntervalMs = 1000;

    explicit TActivityModel(QObject* parent = nullptr, int limit = DefaultLimit);
    ~TActivityModel() override;

    // Shows today's rows kept in fileName (a damaged line is skipped, a missing or
    // unreadable file shows none) and keeps today's rows there from now on.
    void KeepInFile(const std::string& fileName);

    // Any thread: queues the record; it reaches the rows on the model's thread.
    void Post(const TActivityRecord& record);
    // Called on the model's thread with each batch after its rows were added.
    void SetOnAdded(std::function<void(const std::vector<TActivityRecord>&)> onAdded) {
        FOnAdded = std::move(onAdded);
    }

    int Limit() const { return FLimit; }
    const TActivityRecord& Record(int row) const { return FRows[static_cast<std::size_t>(row)]; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    void Flush();
    // Today's rows, newest first, as the file keeps them.
    std::string TodaysRowsText() const;
    void Save();

    int FLimit;
    QTimer* FFlushTimer;               // single shot, armed by the first row of a batch
    std::deque<TActivityRecord> FRows; // newest first
    std::mutex FPendingLock;
    std::vector<TActivityRecord> FPending;
    std::function<void(const std::vector<TActivityRecord>&)> FOnAdded;
    QTimer* FSaveTimer;                   // single shot, armed by a batch while a file keeps the rows
    std::unique_ptr<TActivityFile> FFile; // none: the rows are not kept
};
