#include "shell/ActivityViewUnit.h"

#include "base/FileWriteUnit.h"

#include <QBrush>
#include <QColor>
#include <QMetaObject>
#include <QTimer>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string_view>
#include <thread>

// Writes the newest text it was given to the file, on a thread of its own, so that
// neither the window nor a handler waits for the disk. Its mutex is a leaf.
class TActivityFile {
public:
    explicit TActivityFile(std::string fileName)
        : FFileName(std::move(fileName)), FThread([this] { Run(); }) {}
    ~TActivityFile() {
        {
            const std::lock_guard lock(FLock);
            FStop = true;
        }
        FWake.notify_one();
        FThread.join(); // what waits is written first
    }
    TActivityFile(const TActivityFile&) = delete;
    TActivityFile& operator=(const TActivityFile&) = delete;

    const std::string& FileName() const { return FFileName; }

    void Write(std::string text) {
        {
            const std::lock_guard lock(FLock);
            FPending = std::move(text);
        }
        FWake.notify_one();
    }

private:
    void Run() {
        std::unique_lock lock(FLock);
        for (;;) {
            FWake.wait(lock, [this] { return FStop || FPending.has_value(); });
            if (FPending) {
                const std::string text = std::move(*FPending);
                FPending.reset();
                lock.unlock();
                // The view's copy only: a failed write loses nothing the daily log has.
                ReplaceFileDurably(FFileName, text, 0644);
                lock.lock();
                continue;
            }
            return; // stopped, nothing waiting
        }
    }

    std::string FFileName;
    std::mutex FLock;
    std::condition_variable FWake;
    std::optional<std::string> FPending;
    bool FStop = false;
    std::thread FThread; // last: it starts when the rest is ready
};

namespace {

// A line of the file: the record's fields separated by tabs, each with its
// backslashes, tabs and line ends escaped.
constexpr std::size_t FileFields = 10;

void AppendEscaped(std::string& line, std::string_view field) {
    for (const char c : field) {
        switch (c) {
        case '\\':
            line += "\\\\";
            break;
        case '\t':
            line += "\\t";
            break;
        case '\n':
            line += "\\n";
            break;
        case '\r':
            line += "\\r";
            break;
        default:
            line += c;
        }
    }
}

std::optional<std::string> Unescaped(std::string_view field) {
    std::string text;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '\\') {
            text += field[i];
            continue;
        }
        if (++i == field.size()) {
            return std::nullopt;
        }
        switch (field[i]) {
        case '\\':
            text += '\\';
            break;
        case 't':
            text += '\t';
            break;
        case 'n':
            text += '\n';
            break;
        case 'r':
            text += '\r';
            break;
        default:
            return std::nullopt;
        }
    }
    return text;
}

template <class T> std::optional<T> Number(std::string_view text) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

std::string LineOf(const TActivityRecord& record) {
    char time[32];
    std::snprintf(time, sizeof time, "%.17g", record.Time);
    const std::string fields[FileFields] = {time,
                                            record.Peer,
                                            record.RequestType,
                                            record.Room,
                                            record.Succeeded ? "1" : "0",
                                            record.Result,
                                            record.CardNo,
                                            std::to_string(record.DurationMs),
                                            record.Reason,
                                            std::to_string(record.CardsIssued)};
    std::string line;
    for (const std::string& field : fields) {
        if (&field != &fields[0]) {
            line += '\t';
        }
        AppendEscaped(line, field);
    }
    line += '\n';
    return line;
}

std::optional<TActivityRecord> RecordOf(std::string_view line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        const std::optional<std::string> field = Unescaped(
            line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
        if (!field) {
            return std::nullopt;
        }
        fields.push_back(*field);
        if (tab == std::string_view::npos) {
            break;
        }
        start = tab + 1;
    }
    if (fields.size() != FileFields || (fields[4] != "0" && fields[4] != "1")) {
        return std::nullopt;
    }
    char* end = nullptr;
    const double time = std::strtod(fields[0].c_str(), &end);
    const std::optional<std::int64_t> duration = Number<std::int64_t>(fields[7]);
    const std::optional<int> cards = Number<int>(fields[9]);
    if (fields[0].empty() || end != fields[0].c_str() + fields[0].size() || !std::isfinite(time) ||
        !duration || !cards) {
        return std::nullopt;
    }
    TActivityRecord record;
    record.Time = time;
    record.Peer = fields[1];
    record.RequestType = fields[2];
    record.Room = fields[3];
    record.Succeeded = fields[4] == "1";
    record.Result = fields[5];
    record.CardNo = fields[6];
    record.DurationMs = *duration;
    record.Reason = fields[8];
    record.CardsIssued = *cards;
    return record;
}

// The XML reader's descriptions of a request that is not XML.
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

bool StartsWith(std::string_view text, std::string_view start) {
    return text.substr(0, start.size()) == start;
}

bool EndsWith(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

bool IsAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

int DayOf(TDateTime time) {
    return static_cast<int>(std::floor(time));
}

} // namespace

QString ActivityReasonText(const std::string& reason) {
    for (const auto& known : KnownReasons) {
        const std::string_view start = known.Start;
        const std::string_view end = known.End;
        if (reason.size() >= start.size() + end.size() && StartsWith(reason, start) &&
            EndsWith(reason, end)) {
            std::string middle = reason.substr(start.size(), reason.size() - start.size() - end.size());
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
    : QAbstractTableModel(parent), FLimit(limit), FFlushTimer(new QTimer(this)),
      FSaveTimer(new QTimer(this)) {
    FFlushTimer->setSingleShot(true);
    FFlushTimer->setInterval(FlushIntervalMs);
    connect(FFlushTimer, &QTimer::timeout, this, &TActivityModel::Flush);
    FSaveTimer->setSingleShot(true);
    FSaveTimer->setInterval(SaveIntervalMs);
    connect(FSaveTimer, &QTimer::timeout, this, &TActivityModel::Save);
}

TActivityModel::~TActivityModel() {
    if (FFile != nullptr && FSaveTimer->isActive()) {
        Save();
    }
    FFile.reset(); // waits for the last write
}

void TActivityModel::KeepInFile(const std::string& fileName) {
    std::ifstream file(fileName, std::ios::binary);
    std::vector<TActivityRecord> kept;
    const int today = DayOf(Now());
    std::string line;
    while (static_cast<int>(kept.size()) < FLimit && std::getline(file, line)) {
        const std::optional<TActivityRecord> record = RecordOf(line);
        if (record && DayOf(record->Time) == today) {
            kept.push_back(*record);
        }
    }
    if (!kept.empty()) {
        // Below the rows of this run, newest first as they were.
        beginInsertRows({}, rowCount(), rowCount() + static_cast<int>(kept.size()) - 1);
        FRows.insert(FRows.end(), kept.begin(), kept.end());
        endInsertRows();
        if (FRows.size() > static_cast<std::size_t>(FLimit)) {
            beginRemoveRows({}, FLimit, static_cast<int>(FRows.size()) - 1);
            FRows.resize(static_cast<std::size_t>(FLimit));
            endRemoveRows();
        }
    }
    FFile = std::make_unique<TActivityFile>(fileName);
    if (!FRows.empty()) {
        FSaveTimer->start();
    }
}

std::string TActivityModel::TodaysRowsText() const {
    const int today = DayOf(Now());
    std::string text;
    for (const TActivityRecord& record : FRows) {
        if (DayOf(record.Time) == today) {
            text += LineOf(record);
        }
    }
    return text;
}

void TActivityModel::Save() {
    FSaveTimer->stop();
    if (FFile != nullptr) {
        FFile->Write(TodaysRowsText());
    }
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
    if (FFile != nullptr && !FSaveTimer->isActive()) {
        FSaveTimer->start();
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
    return section >= 0 && section < ColumnCount ? QString::fromUtf8(Titles[section]) : QVariant();
}
