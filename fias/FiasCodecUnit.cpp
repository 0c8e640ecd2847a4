#include "fias/FiasCodecUnit.h"

#include "base/DateTimeUnit.h"
#include "base/TextUnit.h"

#include <algorithm>

namespace {

bool IsTypeCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Field ids are printable ASCII: letters, digits and signs such as G# and K#.
bool IsIdCharacter(char c) {
    return c > ' ' && c < '\x7F' && c != '|';
}

std::string SafeValue(std::string_view value) {
    std::string safe(value);
    std::replace_if(
        safe.begin(), safe.end(), [](char c) { return c == '|' || c == FiasStx || c == FiasEtx; }, ' ');
    return safe;
}

} // namespace

TFiasRecord& TFiasRecord::Add(std::string id, std::string value) {
    Fields.emplace_back(std::move(id), std::move(value));
    return *this;
}

const std::string* TFiasRecord::Find(std::string_view id) const {
    for (const auto& [fieldId, value] : Fields) {
        if (fieldId == id) {
            return &value;
        }
    }
    return nullptr;
}

std::string TFiasRecord::Value(std::string_view id) const {
    const std::string* value = Find(id);
    return value != nullptr ? *value : std::string();
}

std::string FiasRecordText(const TFiasRecord& record) {
    std::string text = SafeValue(record.Type);
    text += '|';
    for (const auto& [id, value] : record.Fields) {
        text.append(SafeValue(id)).append(SafeValue(value)).append(1, '|');
    }
    return text;
}

std::string FrameFiasRecord(const TFiasRecord& record) {
    return FiasStx + FiasRecordText(record) + FiasEtx;
}

TFiasParse ParseFiasRecord(std::string_view text) {
    TFiasParse result;
    if (!IsValidUtf8(text)) {
        result.Error = "not UTF-8";
        return result;
    }
    const std::size_t typeEnd = std::min(text.find('|'), text.size());
    if (typeEnd != 2 || !IsTypeCharacter(text[0]) || !IsTypeCharacter(text[1])) {
        result.Error = "no record type";
        return result;
    }
    TFiasRecord record(std::string(text.substr(0, 2)));
    std::string_view rest = text.substr(std::min<std::size_t>(3, text.size()));
    while (!rest.empty()) {
        const std::size_t end = rest.find('|');
        // The last field may lack its "|": the ETX ends it just as well.
        const std::string_view field = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (field.size() < 2 || !IsIdCharacter(field[0]) || !IsIdCharacter(field[1])) {
            result.Error = "field id is not two characters: \"" + std::string(field.substr(0, 8)) + "\"";
            return result;
        }
        const std::string id(field.substr(0, 2));
        // Two values for one field (two rooms, say) leave the record's meaning open.
        if (record.Find(id) != nullptr) {
            result.Error = "field " + id + " given twice";
            return result;
        }
        record.Add(id, std::string(field.substr(2)));
    }
    result.Record = std::move(record);
    return result;
}

std::vector<TFiasFrame> TFiasFrameReader::Feed(std::string_view bytes) {
    std::vector<TFiasFrame> frames;
    for (const char c : bytes) {
        if (FSkipping) {
            if (c != FiasStx) {
                continue;
            }
            FSkipping = false;
            FInRecord = true;
            FBuffer.clear();
            continue;
        }
        if (!FInRecord) {
            if (c == FiasStx) {
                DropJunk(frames);
                FInRecord = true;
                continue;
            }
            FBuffer.push_back(c);
            if (FBuffer.size() >= MaxFiasRecordBytes) {
                DropJunk(frames);
            }
            continue;
        }
        if (c == FiasEtx) {
            frames.push_back({true, std::move(FBuffer), {}});
            FBuffer.clear();
            FInRecord = false;
        } else if (c == FiasStx) {
            frames.push_back({false, std::move(FBuffer), "STX before the ETX of the record begun"});
            FBuffer.clear();
        } else if (FBuffer.size() >= MaxFiasRecordBytes) {
            frames.push_back({false, std::move(FBuffer),
                              "record over " + std::to_string(MaxFiasRecordBytes) + " bytes without ETX"});
            FBuffer.clear();
            FInRecord = false;
            FSkipping = true;
        } else {
            FBuffer.push_back(c);
        }
    }
    return frames;
}

void TFiasFrameReader::DropJunk(std::vector<TFiasFrame>& frames) {
    // Line ends or blanks a PMS puts between records are no fault.
    const bool blank = std::all_of(FBuffer.begin(), FBuffer.end(),
                                   [](char c) { return static_cast<unsigned char>(c) <= ' '; });
    if (!blank) {
        frames.push_back({false, std::move(FBuffer), "bytes outside a record"});
    }
    FBuffer.clear();
}

std::string FiasLogText(std::string_view bytes) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        const auto c = static_cast<unsigned char>(bytes.front());
        const std::size_t length = c < 0x80 ? 1 : Utf8SequenceLength(bytes);
        if (c >= 0x20 && c != 0x7F && length > 0) {
            text.append(bytes.substr(0, length));
            bytes.remove_prefix(length);
            continue;
        }
        text.append("\\x").append(1, Hex[c >> 4]).append(1, Hex[c & 0x0F]);
        bytes.remove_prefix(1);
    }
    return text;
}

namespace {

// Exactly count decimal digits.
std::optional<int> Digits(std::string_view text, std::size_t count) {
    if (text.size() != count) {
        return std::nullopt;
    }
    int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

} // namespace

std::string FiasDateText(double dateTime) {
    return FormatDateTime("yymmdd", dateTime);
}

std::string FiasTimeText(double dateTime) {
    return FormatDateTime("hhnnss", dateTime);
}

std::optional<double> ParseFiasDate(std::string_view text) {
    const auto year = Digits(text.substr(0, std::min<std::size_t>(2, text.size())), 2);
    const auto month = text.size() == 6 ? Digits(text.substr(2, 2), 2) : std::nullopt;
    const auto day = text.size() == 6 ? Digits(text.substr(4, 2), 2) : std::nullopt;
    if (!year || !month || !day) {
        return std::nullopt;
    }
    TDateTimeParts parts;
    parts.Year = 2000 + *year;
    parts.Month = *month;
    parts.Day = *day;
    if (!IsValidDateTimeParts(parts)) {
        return std::nullopt;
    }
    return EncodeDateTime(parts);
}

std::optional<double> ParseFiasTime(std::string_view text) {
    if (text.size() != 4 && text.size() != 6) {
        return std::nullopt;
    }
    const auto hour = Digits(text.substr(0, 2), 2);
    const auto minute = Digits(text.substr(2, 2), 2);
    const auto second = text.size() == 6 ? Digits(text.substr(4, 2), 2) : std::optional<int>(0);
    if (!hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 59) {
        return std::nullopt;
    }
    return (*hour * 3600.0 + *minute * 60.0 + *second) / 86400.0;
}
