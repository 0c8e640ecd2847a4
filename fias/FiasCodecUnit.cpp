// SPDX-License-Identifier: Apache-2.0
#include "fias/FiasCodecUnit.h"

#include "base/DateTimeUnit.h"
#include "base/TextUnit.h"

#include <algorithm>

namespace {

// Record type characters are upper-case ASCII letters and digits only, so a lower-case type fails
// here unless it is first passed through UpperAscii.
bool IsTypeCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Folds only ASCII a to z; every other byte, UTF-8 lead bytes included, comes back unchanged, so
// no locale affects the result.
char UpperAscii(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Field ids are printable ASCII: letters, digits and signs such as G# and K#.
bool IsIdCharacter(char c) {
    // The bar is refused because it ends a field, and bytes from 0x80 up fail whether char is
    // signed or not, so an id can never begin a multibyte character.
    return c > ' ' && c < '\x7F' && c != '|';
}

// Turns every byte that would end a field or a frame into a blank, so a value such as "A|B" goes
// out as "A B" and does not split into two fields; all other bytes stay as they are.
std::string SafeValue(std::string_view value) {
    std::string safe(value);
    std::replace_if(
        safe.begin(), safe.end(), [](char c) { return c == '|' || c == FiasStx || c == FiasEtx; }, ' ');
    return safe;
}

} // namespace

// Appends without looking for an existing id; a duplicate is only caught when a text is parsed,
// not when a record is built.
TFiasRecord& TFiasRecord::Add(std::string id, std::string value) {
    Fields.emplace_back(std::move(id), std::move(value));
    return *this;
}

// Linear search in field order that returns the first match; the pointer is only good until the
// next Add, since emplace_back may reallocate Fields.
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

// The type and the ids also pass through SafeValue, so each pair still gives exactly one field:
// type "KR" with RN=2781 becomes "KR|RN2781|".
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

// Keeps every field except DA and TI, in their order, so a request and its repeat give equal texts
// even though their date and time differ.
std::string FiasRepeatText(const TFiasRecord& request) {
    TFiasRecord fields(request.Type);
    for (const auto& [id, value] : request.Fields) {
        if (id != "DA" && id != "TI") {
            fields.Add(id, value);
        }
    }
    return FiasRecordText(fields);
}

// The checks run in a fixed order (UTF-8, then the type, then each field in turn) and the first
// failure returns with Record left empty.
TFiasParse ParseFiasRecord(std::string_view text) {
    TFiasParse result;
    if (!IsValidUtf8(text)) {
        result.Error = "not UTF-8";
        return result;
    }
    // typeEnd is the length of the type: the position of the first "|", or the whole text when it
    // has none; "KR" alone gives 2, "KRX|" gives 3.
    const std::size_t typeEnd = std::min(text.find('|'), text.size());
    // Picks out a type that would only be valid once upper-cased, such as "kr" or "Kr"; "1#" fails
    // the upper-cased test and falls through to "no record type".
    if (typeEnd == 2 && IsTypeCharacter(UpperAscii(text[0])) && IsTypeCharacter(UpperAscii(text[1])) &&
        (!IsTypeCharacter(text[0]) || !IsTypeCharacter(text[1]))) {
        // Record types are upper case; ReadableFiasFields reads it all the same, so that a
        // key request in lower case gets its answer.
        result.Error = "record type in lower case: " + std::string(text.substr(0, 2));
        return result;
    }
    // An empty text also ends here, since its typeEnd is 0.
    if (typeEnd != 2 || !IsTypeCharacter(text[0]) || !IsTypeCharacter(text[1])) {
        result.Error = "no record type";
        return result;
    }
    TFiasRecord record(std::string(text.substr(0, 2)));
    // Skips the type and its bar; a text of just the two type characters leaves rest empty and
    // gives a record with no fields.
    std::string_view rest = text.substr(std::min<std::size_t>(3, text.size()));
    while (!rest.empty()) {
        const std::size_t end = rest.find('|');
        // The last field may lack its "|": the ETX ends it just as well.
        const std::string_view field = rest.substr(0, end);
        // A trailing "|" leaves rest empty, so it makes no empty field: "KR|RN2781|" yields the
        // single field "RN2781".
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // A field that is only its id, such as "RN" with an empty value, is accepted; an empty
        // piece from "||" or a one-byte piece is refused, and the message quotes at most 8 bytes.
        if (field.size() < 2 || !IsIdCharacter(field[0]) || !IsIdCharacter(field[1])) {
            result.Error = "field id is not two characters: \"" + std::string(field.substr(0, 8)) + "\"";
            return result;
        }
        const std::string id(field.substr(0, 2));
        // A C string cut at the NUL would store part of the value as if it were all of it.
        if (field.find('\0') != std::string_view::npos) {
            result.Error = "NUL inside field " + id;
            return result;
        }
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

// Never fails: it splits the whole text first, then keeps each usable piece whose id occurs in
// exactly one usable piece, so "KR|RN12|RN13|G#5|" keeps only G#5 and drops both rooms.
TFiasRecord ReadableFiasFields(std::string_view text) {
    TFiasRecord record;
    // The type is taken only when two type characters are followed by the end or a bar, folded to
    // upper case ("kr|" gives "KR"); otherwise Type stays empty and fields are still read from
    // offset 3.
    if (text.size() >= 2 && IsTypeCharacter(UpperAscii(text[0])) && IsTypeCharacter(UpperAscii(text[1])) &&
        (text.size() == 2 || text[2] == '|')) {
        record.Type = {UpperAscii(text[0]), UpperAscii(text[1])};
    }
    std::vector<std::string_view> fields;
    std::string_view rest = text.substr(std::min<std::size_t>(3, text.size()));
    while (!rest.empty()) {
        const std::size_t end = rest.find('|');
        fields.push_back(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    const auto usable = [](std::string_view field) {
        return field.size() >= 2 && IsIdCharacter(field[0]) && IsIdCharacter(field[1]);
    };
    for (const std::string_view field : fields) {
        if (!usable(field)) {
            continue;
        }
        const std::string_view id = field.substr(0, 2);
        const auto sameId = [&](std::string_view other) { return usable(other) && other.substr(0, 2) == id; };
        const std::string_view value = field.substr(2);
        if (std::count_if(fields.begin(), fields.end(), sameId) == 1 && IsValidUtf8(value) &&
            value.find('\0') == std::string_view::npos) {
            record.Add(std::string(id), std::string(value));
        }
    }
    return record;
}

namespace {

// The iconv name of an encoding other than UTF-8.
const char* IconvName(TFiasEncoding encoding) {
    // Reached only for encodings other than UTF-8; every value except Gb18030 maps to CP1252, the
    // iconv name for Windows-1252.
    return encoding == TFiasEncoding::Gb18030 ? "GB18030" : "CP1252";
}

} // namespace

// Matches against the names FiasEncodingName gives, with both sides trimmed and upper-cased, so "
// utf-8 " and "windows-1252" are found but "CP1252" is not.
std::optional<TFiasEncoding> FiasEncodingNamed(std::string_view name) {
    const std::string upper = ToUpperAscii(TrimView(name));
    for (const TFiasEncoding encoding :
         {TFiasEncoding::Utf8, TFiasEncoding::Gb18030, TFiasEncoding::Windows1252}) {
        if (upper == ToUpperAscii(FiasEncodingName(encoding))) {
            return encoding;
        }
    }
    return std::nullopt;
}

std::string FiasEncodingName(TFiasEncoding encoding) {
    switch (encoding) {
    case TFiasEncoding::Gb18030:
        return "GB18030";
    case TFiasEncoding::Windows1252:
        return "Windows-1252";
    case TFiasEncoding::Utf8:
        break;
    }
    return "UTF-8";
}

// UTF-8 is only checked, never converted; other encodings are converted to UTF-8 in one call, and
// a failed conversion gives nothing rather than part of the text.
std::optional<std::string> DecodeFiasText(std::string_view bytes, TFiasEncoding encoding) {
    if (encoding == TFiasEncoding::Utf8) {
        return IsValidUtf8(bytes) ? std::optional<std::string>(bytes) : std::nullopt;
    }
    std::string text;
    if (!ConvertText(bytes, IconvName(encoding), "UTF-8", text)) {
        return std::nullopt;
    }
    return text;
}

std::string EncodeFiasText(std::string_view text, TFiasEncoding encoding) {
    std::string bytes;
    // First tries the whole text in one conversion; UTF-8 is returned as it is, without a check.
    if (encoding == TFiasEncoding::Utf8 || ConvertText(text, "UTF-8", IconvName(encoding), bytes)) {
        return encoding == TFiasEncoding::Utf8 ? std::string(text) : bytes;
    }
    // Character by character, so that one the encoding lacks costs only itself.
    bytes.clear();
    while (!text.empty()) {
        // Moves on by at least one byte, so a sequence length of 0 still makes progress; each
        // piece that does not convert becomes a single '?', and the min below keeps a length past
        // the end from overrunning.
        const std::size_t length = std::max<std::size_t>(1, Utf8SequenceLength(text));
        std::string character;
        bytes += ConvertText(text.substr(0, length), "UTF-8", IconvName(encoding), character)
                     ? character
                     : std::string("?");
        text.remove_prefix(std::min(length, text.size()));
    }
    return bytes;
}

// Three states kept across calls: skipping after an over-long record until an STX, outside a
// record gathering junk, and inside a record gathering its text; a record split over two reads
// comes out whole from the second call.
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
            // An STX outside a record first reports the junk gathered before it, which leaves the
            // buffer empty for the record text.
            if (c == FiasStx) {
                DropJunk(frames);
                FInRecord = true;
                continue;
            }
            FBuffer.push_back(c);
            // Junk is reported in pieces of at most MaxFiasRecordBytes, so the buffer cannot grow
            // without bound between records.
            if (FBuffer.size() >= MaxFiasRecordBytes) {
                DropJunk(frames);
            }
            continue;
        }
        if (c == FiasEtx) {
            // The frame text holds neither STX nor ETX; decoding and parsing are up to the caller.
            frames.push_back({true, std::move(FBuffer), {}});
            FBuffer.clear();
            FInRecord = false;
        } else if (c == FiasStx) {
            // The second STX opens a new record at once: the state stays inside a record with an
            // empty buffer.
            frames.push_back({false, std::move(FBuffer), "STX before the ETX of the record begun"});
            FBuffer.clear();
        } else if (FBuffer.size() >= MaxFiasRecordBytes) {
            frames.push_back({false, std::move(FBuffer),
                              "record over " + std::to_string(MaxFiasRecordBytes) + " bytes without ETX",
                              true});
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

// Copies printable ASCII and whole UTF-8 sequences; a control byte, DEL or a byte that begins no
// valid sequence becomes \xNN, one byte at a time, so STX shows as "\x02".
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
    // Demands exactly count bytes, each a digit, with no sign or blank: "7" for two digits gives
    // nothing, and two digits cannot overflow.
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

// The two-digit year drops the century, so only dates from 2000 to 2099 come back unchanged
// through ParseFiasDate.
std::string FiasDateText(double dateTime) {
    return FormatDateTime("yymmdd", dateTime);
}

std::string FiasTimeText(double dateTime) {
    return FormatDateTime("hhnnss", dateTime);
}

std::optional<double> ParseFiasDate(std::string_view text) {
    // Month and day are read only when the text is exactly six bytes, so "2405" or "2405011" gives
    // nothing; "240229" becomes 2024-02-29, while "230229" is refused by IsValidDateTimeParts.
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
    // DT may omit seconds, which then count as 0; hour 24 or minute 60 gives nothing.
    if (text.size() != 4 && text.size() != 6) {
        return std::nullopt;
    }
    const auto hour = Digits(text.substr(0, 2), 2);
    const auto minute = Digits(text.substr(2, 2), 2);
    const auto second = text.size() == 6 ? Digits(text.substr(4, 2), 2) : std::optional<int>(0);
    if (!hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 59) {
        return std::nullopt;
    }
    // "0930" gives (9*3600 + 30*60) / 86400 = 34200 / 86400, about 0.3958, to be added to a day
    // from ParseFiasDate.
    return (*hour * 3600.0 + *minute * 60.0 + *second) / 86400.0;
}
