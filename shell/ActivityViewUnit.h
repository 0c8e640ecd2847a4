// SPDX-License-Identifier: Apache-2.0
#pragma once
// The activity view's model: the last requests, newest first, at most Limit rows.
// Connection threads only append to a small pending list under a mutex; the main
// thread takes the pending rows at most every FlushIntervalMs, so the window (and
// its painting) costs the same at ten requests a second as at ten thousand, and a
// connection thread never waits for it. Today's rows of the last run are the
// server's (core/ActivityFeedUnit.h), shown below the new ones.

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

    explicit TActivityModel(QObject* parent = nullptr, int limit = DefaultLimit);
    ~TActivityModel() override;

    // Shows rows (newest first) below those shown already, at most Limit in all.
    void ShowRows(const std::vector<TActivityRecord>& rows);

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

    int FLimit;
    QTimer* FFlushTimer;               // single shot, armed by the first row of a batch
    std::deque<TActivityRecord> FRows; // newest first
    std::mutex FPendingLock;
    std::vector<TActivityRecord> FPending;
    std::function<void(const std::vector<TActivityRecord>&)> FOnAdded;
};
