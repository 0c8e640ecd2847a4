#include "shell/ActivityViewUnit.h"

#include <QBrush>
#include <QColor>
#include <QMetaObject>
#include <QTimer>
#include <algorithm>

TActivityModel::TActivityModel(QObject* parent, int limit)
    : QAbstractTableModel(parent), FLimit(limit), FFlushTimer(new QTimer(this)) {
    FFlushTimer->setSingleShot(true);
    FFlushTimer->setInterval(FlushIntervalMs);
    connect(FFlushTimer, &QTimer::timeout, this, &TActivityModel::Flush);
}

void TActivityModel::Post(const TActivityRecord& record) {
    bool first = false;
    {
        const std::lock_guard lock(FPendingLock);
        first = FPending.empty();
        FPending.push_back(record);
    }
    // One flush per batch, a little later: the rows posted meanwhile ride along.
    if (first) {
        QMetaObject::invokeMethod(FFlushTimer, qOverload<>(&QTimer::start), Qt::QueuedConnection);
    }
}

void TActivityModel::Flush() {
    std::vector<TActivityRecord> batch;
    {
        const std::lock_guard lock(FPendingLock);
        batch.swap(FPending);
    }
    if (batch.empty()) {
        return;
    }
    // Only the newest Limit of the batch can be shown.
    const std::size_t limit = static_cast<std::size_t>(FLimit);
    const std::size_t skip = batch.size() > limit ? batch.size() - limit : 0;
    const int added = static_cast<int>(batch.size() - skip);
    beginInsertRows({}, 0, added - 1);
    for (std::size_t i = skip; i < batch.size(); ++i) {
        FRows.push_front(batch[i]);
    }
    endInsertRows();
    if (FRows.size() > limit) {
        beginRemoveRows({}, FLimit, static_cast<int>(FRows.size()) - 1);
        FRows.resize(limit);
        endRemoveRows();
    }
    if (FOnAdded) {
        FOnAdded(batch);
    }
}

int TActivityModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(FRows.size());
}

int TActivityModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant TActivityModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) {
        return {};
    }
    const TActivityRecord& record = Record(index.row());
    if (role == Qt::BackgroundRole) {
        return record.Succeeded ? QVariant() : QVariant(QBrush(QColor(255, 215, 215)));
    }
    if (role == Qt::ForegroundRole) {
        return record.Succeeded ? QVariant() : QVariant(QBrush(QColor(150, 0, 0)));
    }
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole) {
        return {};
    }
    switch (index.column()) {
    case TimeColumn:
        return QString::fromStdString(FormatDateTime("yyyy-mm-dd hh:nn:ss", record.Time));
    case PeerColumn:
        return QString::fromStdString(record.Peer);
    case TypeColumn:
        return QString::fromStdString(record.RequestType);
    case RoomColumn:
        return QString::fromStdString(record.Room);
    case ResultColumn:
        return QString::fromStdString(record.Result);
    case CardNoColumn:
        return QString::fromStdString(record.CardNo);
    case DurationColumn:
        return QString::number(record.DurationMs);
    case ReasonColumn:
        return QString::fromStdString(record.Reason);
    default:
        return {};
    }
}

QVariant TActivityModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) {
        return {};
    }
    static const char* const Titles[ColumnCount] = {"时间", "来源", "请求",       "房间",
                                                    "结果", "卡号", "耗时(毫秒)", "原因"};
    return section >= 0 && section < ColumnCount ? QString::fromUtf8(Titles[section]) : QVariant();
}
