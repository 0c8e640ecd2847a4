// SPDX-License-Identifier: Apache-2.0
#include "shell/ActivityViewUnit.h"

#include <QBrush>
#include <QColor>
#include <QMetaObject>
#include <QTimer>
#include <algorithm>
#include <string_view>

namespace {

// English parser error texts with their Chinese equivalents. A reason's middle part is replaced
// only when it equals one of these texts exactly.
const char* const XmlErrors[][2] = {
    {"No document element found", "没有文档元素"},
    {"Error parsing start element tag", "开始标签有误"},
    {"Error parsing end element tag", "结束标签有误"},
    {"Start-end tags mismatch", "开始标签与结束标签不一致"},
    {"Error parsing element attribute", "元素属性有误"},
    {"Error parsing document declaration/processing instruction", "文档声明或处理指令有误"},
    {"Error parsing document type declaration", "文档类型声明有误"},
    {"Error parsing comment", "注释有误"},
    {"Error parsing CDATA section", "CDATA 段有误"},
    {"Error parsing PCDATA section", "文本内容有误"},
    {"Could not determine tag type", "无法确定标签类型"},
    {"Could not allocate memory", "内存不足"},
    {"Internal error occurred", "内部错误"},
};

// The English reasons of the handlers: a text that starts so, its Chinese start and
// end; what lies between them (a value, a detail) is kept.
const struct {
    // Start and End must both match the reason. An empty End matches any ending.
    const char* Start;
    const char* End;
    const char* Chinese;
    const char* ChineseEnd;
} KnownReasons[] = {
    {"request is not XML: ", "", "请求不是XML: ", ""},
    {"request has no root element", "", "请求没有根元素", ""},
    {"request lacks child ", "", "请求缺少子元素 ", ""},
    {"unreadable check-in time: ", "", "无法识别的入住时间: ", ""},
    {"unreadable check-out time: ", "", "无法识别的离店时间: ", ""},
    {"'", "' is not a valid integer value", "“", "”不是有效的整数"},
    {"'", "' is not a valid date and time", "“", "”不是有效的日期时间"},
};

// substr clamps to the text's length, so a text shorter than start compares unequal.
bool StartsWith(std::string_view text, std::string_view start) {
    return text.substr(0, start.size()) == start;
}

bool EndsWith(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// The cast keeps UTF-8 lead and continuation bytes as values 0x80 and above rather than negative
// ones, so any Chinese text fails the test.
bool IsAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

} // namespace

// The first entry that matches wins. The two "'" entries differ only in End, so their order does
// not matter. For example, "'abc' is not a valid integer value" yields “abc”不是有效的整数.
QString ActivityReasonText(const std::string& reason) {
    for (const auto& known : KnownReasons) {
        const std::string_view start = known.Start;
        const std::string_view end = known.End;
        // The size check keeps Start and End from overlapping. Without it, a reason of just "'"
        // would match both quote entries, and the middle's length would underflow.
        if (reason.size() >= start.size() + end.size() && StartsWith(reason, start) &&
            EndsWith(reason, end)) {
            std::string middle = reason.substr(start.size(), reason.size() - start.size() - end.size());
            // For example, "request is not XML: Start-end tags mismatch" becomes "请求不是XML:
            // 开始标签与结束标签不一致". A middle part such as a value or a line detail passes through
            // untranslated.
            for (const auto& [english, chinese] : XmlErrors) {
                if (middle == english) {
                    middle = chinese;
                }
            }
            return QString::fromUtf8(known.Chinese) + QString::fromStdString(middle) +
                   QString::fromUtf8(known.ChineseEnd);
        }
    }
    // Any other English text (a system error's) is named as a failure, with its text.
    if (!reason.empty() && IsAscii(reason)) {
        return QStringLiteral("处理失败 (") + QString::fromStdString(reason) + QLatin1Char(')');
    }
    return QString::fromStdString(reason);
}

TActivityModel::TActivityModel(QObject* parent, int limit)
    : QAbstractTableModel(parent), FLimit(limit), FFlushTimer(new QTimer(this)) {
    FFlushTimer->setSingleShot(true);
    FFlushTimer->setInterval(FlushIntervalMs);
    connect(FFlushTimer, &QTimer::timeout, this, &TActivityModel::Flush);
}

TActivityModel::~TActivityModel() = default;

void TActivityModel::ShowRows(const std::vector<TActivityRecord>& rows) {
    // At most Limit of the given rows are taken. For example, 1500 rows with a limit of 1000
    // insert only the first 1000.
    const std::size_t shown = std::min(rows.size(), static_cast<std::size_t>(FLimit));
    if (shown == 0) {
        return;
    }
    // Below the rows already shown, newest first as they are.
    beginInsertRows({}, rowCount(), rowCount() + static_cast<int>(shown) - 1);
    FRows.insert(FRows.end(), rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(shown));
    endInsertRows();
    // Rows already present can push the total over Limit. For example, 300 shown plus 1000 new
    // gives 1300, so rows 1000 to 1299, the oldest, are removed.
    if (FRows.size() > static_cast<std::size_t>(FLimit)) {
        beginRemoveRows({}, FLimit, static_cast<int>(FRows.size()) - 1);
        FRows.resize(static_cast<std::size_t>(FLimit));
        endRemoveRows();
    }
}

void TActivityModel::Post(const TActivityRecord& record) {
    bool first = false;
    {
        const std::lock_guard lock(FPendingLock);
        // Only the record that finds the list empty arms the timer. Later posts join the same
        // batch until Flush swaps the list out.
        first = FPending.empty();
        FPending.push_back(record);
    }
    // One flush per batch, a little later: the rows posted meanwhile ride along.
    if (first) {
        // Queued, so the timer is started on the model's thread, because a QTimer cannot be
        // started from another thread.
        QMetaObject::invokeMethod(FFlushTimer, qOverload<>(&QTimer::start), Qt::QueuedConnection);
    }
}

void TActivityModel::Flush() {
    std::vector<TActivityRecord> batch;
    {
        const std::lock_guard lock(FPendingLock);
        // The swap keeps the lock short, so posting threads wait only for the exchange, not for
        // the model updates.
        batch.swap(FPending);
    }
    if (batch.empty()) {
        return;
    }
    // Only the newest Limit of the batch can be shown.
    const std::size_t limit = static_cast<std::size_t>(FLimit);
    // FPending is in posting order, oldest first. For example, a batch of 1200 with a limit of
    // 1000 skips the first 200 and adds 1000.
    const std::size_t skip = batch.size() > limit ? batch.size() - limit : 0;
    const int added = static_cast<int>(batch.size() - skip);
    beginInsertRows({}, 0, added - 1);
    for (std::size_t i = skip; i < batch.size(); ++i) {
        // Each record is pushed to the front, so the last one posted ends at row 0 and
        // newest-first order holds.
        FRows.push_front(batch[i]);
    }
    endInsertRows();
    if (FRows.size() > limit) {
        beginRemoveRows({}, FLimit, static_cast<int>(FRows.size()) - 1);
        FRows.resize(limit);
        endRemoveRows();
    }
    if (FOnAdded) {
        // The callback receives the whole batch, including the records skipped above as too old to
        // show.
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
    // The row check guards Record, which indexes the deque without bounds checking.
    if (!index.isValid() || index.row() >= rowCount()) {
        return {};
    }
    const TActivityRecord& record = Record(index.row());
    // Failed rows get a light red background and dark red text. Succeeded rows return an empty
    // QVariant and keep the view's default colours.
    if (role == Qt::BackgroundRole) {
        return record.Succeeded ? QVariant() : QVariant(QBrush(QColor(255, 215, 215)));
    }
    if (role == Qt::ForegroundRole) {
        return record.Succeeded ? QVariant() : QVariant(QBrush(QColor(150, 0, 0)));
    }
    // Tooltips repeat the display text, so a reason too long for its column can still be read in
    // full.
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
        return ActivityReasonText(record.Reason);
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
    // Sections outside the column range get an empty QVariant rather than reading past Titles.
    return section >= 0 && section < ColumnCount ? QString::fromUtf8(Titles[section]) : QVariant();
}
