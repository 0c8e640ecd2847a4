// SPDX-License-Identifier: Apache-2.0
#pragma once
// FIAS records over TCP: STX (0x02), the record text, ETX (0x03); no check
// character. A record text is a two-character record type, "|", then fields,
// each a two-character field id directly followed by its value and ended by
// "|", in any order: KR|RN2781|KTN|G#11122|. Texts on the wire are in the
// link's encoding (TFiasEncoding); a record text here is UTF-8.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

inline constexpr char FiasStx = '\x02';
inline constexpr char FiasEtx = '\x03';
// A record text longer than this without its ETX is dropped.
inline constexpr std::size_t MaxFiasRecordBytes = 8192;

class TFiasRecord {
public:
    TFiasRecord() = default;
    explicit TFiasRecord(std::string type) : Type(std::move(type)) {}

    std::string Type;
    std::vector<std::pair<std::string, std::string>> Fields; // id, value; in order

    // Appends a field (chained: record.Add("AS", "OK").Add("CT", text)).
    TFiasRecord& Add(std::string id, std::string value);
    const std::string* Find(std::string_view id) const; // nullptr when absent
    std::string Value(std::string_view id) const;       // "" when absent
};

// The record text. A value cannot carry "|", STX or ETX: each becomes a blank.
std::string FiasRecordText(const TFiasRecord& record);
// STX, the record text, ETX.
std::string FrameFiasRecord(const TFiasRecord& record);
// A request as its repeat after a link drop has it too: the record text without DA
// and TI, which a PMS sets anew when it sends a request again.
std::string FiasRepeatText(const TFiasRecord& request);

// A record text read, or why it is malformed: no record type (or one in lower case), a field id that is
// not two characters, a field given twice, a NUL inside a value, text that is not UTF-8.
struct TFiasParse {
    std::optional<TFiasRecord> Record;
    std::string Error; // set when Record is not
};
TFiasParse ParseFiasRecord(std::string_view text);
// What can be read of a record text that does not parse: its type (when it has one; in upper case)
// and each field given once whose id is two characters and whose value is UTF-8
// without NUL. Only for telling the PMS which request could not be read.
TFiasRecord ReadableFiasFields(std::string_view text);

// How the PMS encodes the texts of the link ([FiasOption] Encoding).
enum class TFiasEncoding { Utf8, Gb18030, Windows1252 };
// The encoding a setting names (letter case and blanks ignored), or nothing.
std::optional<TFiasEncoding> FiasEncodingNamed(std::string_view name);
std::string FiasEncodingName(TFiasEncoding encoding); // "UTF-8", "GB18030", "Windows-1252"
// Bytes of the link as UTF-8; nothing when they are not valid in the encoding.
std::optional<std::string> DecodeFiasText(std::string_view bytes, TFiasEncoding encoding);
// UTF-8 as bytes for the link; a character the encoding lacks becomes '?'.
std::string EncodeFiasText(std::string_view text, TFiasEncoding encoding);

// What a stream of bytes holds, piece by piece, in order.
struct TFiasFrame {
    bool Complete = false; // a text between STX and ETX; otherwise bytes that were dropped
    std::string Text;      // the record text, or the dropped bytes (at most MaxFiasRecordBytes)
    std::string Error;     // why bytes were dropped
    bool Cut = false;      // a record begun and dropped for its length: Text is its beginning
};

// Cuts the byte stream of a link into record texts, across reads of any size.
// Bytes outside STX ... ETX are dropped (blank and control bytes between records
// silently); an STX before the ETX drops the record begun; a record over
// MaxFiasRecordBytes is dropped up to the next STX.
class TFiasFrameReader {
public:
    std::vector<TFiasFrame> Feed(std::string_view bytes);

private:
    void DropJunk(std::vector<TFiasFrame>& frames);

    std::string FBuffer;    // the record begun, or bytes outside records
    bool FInRecord = false; // after an STX
    bool FSkipping = false; // after an over-long record, until the next STX
};

// Bytes for one log line: control bytes and bytes that are not UTF-8 as \xNN.
std::string FiasLogText(std::string_view bytes);

// Dates and times in FIAS fields: DA/GA/GD "yymmdd" (the years 2000 to 2099), TI
// "hhmmss", DT "hhmm" or "hhmmss". Reads check every range; anything else is nothing.
std::string FiasDateText(double dateTime);
std::string FiasTimeText(double dateTime);
std::optional<double> ParseFiasDate(std::string_view text); // the day at 00:00
std::optional<double> ParseFiasTime(std::string_view text); // a fraction of a day
