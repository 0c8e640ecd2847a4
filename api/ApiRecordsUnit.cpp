// SPDX-License-Identifier: Apache-2.0
#include "api/ApiRecordsUnit.h"

#include "api/ApiAnswerUnit.h"
#include "base/DateTimeUnit.h"
#include "base/NumberTextUnit.h"
#include "base/TextUnit.h"
#include "log/LogFileUnit.h"

#include <optional>

namespace {

// Records per page; the answer reports it as pageSize.
constexpr std::int64_t RecordsPageSize = 100;

// Percent-decoding of a query value ('+' is a blank); nothing when it is malformed or not UTF-8.
std::optional<std::string> QueryDecoded(std::string_view text) {
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // '+' stands for a blank, so a literal plus must be sent as %2B.
        if (text[i] == '+') {
            decoded += ' ';
        } else if (text[i] == '%') {
            // Two hex digits must follow every '%'; "%4" at the end of the text is refused.
            if (i + 2 >= text.size() + 0 || HexDigitValue(text[i + 1]) < 0 ||
                HexDigitValue(text[i + 2]) < 0) {
                return std::nullopt;
            }
            // Bytes are decoded one by one ("%41" becomes "A"). UTF-8 is checked only after the
            // whole value, so a character split over several escapes is judged as a whole.
            decoded += static_cast<char>(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2]));
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    if (!IsValidUtf8(decoded)) {
        return std::nullopt;
    }
    return decoded;
}

} // namespace

TApiRecordsResource::TApiRecordsResource(const TFiasRoomMap& roomMap, TCardRecordSourceOf source)
    : FRoomMap(roomMap), FSource(std::move(source)) {}

THttpAnswer TApiRecordsResource::Records(const THttpRequest& request) const {
    TCardRecordFilter filter;
    std::int64_t page = 1;
    // The query is everything after the first '?'. Without one, there are no filters and page 1 is
    // answered.
    const std::size_t query = request.Target.find('?');
    const std::string queryText =
        query == std::string::npos ? std::string() : request.Target.substr(query + 1);
    std::size_t start = 0;
    while (start < queryText.size()) {
        std::size_t end = queryText.find('&', start);
        if (end == std::string::npos) {
            end = queryText.size();
        }
        const std::string pair = queryText.substr(start, end - start);
        // start moves past the '&', and empty pairs such as the middle of "a=1&&b=2" are skipped.
        start = end + 1;
        if (pair.empty()) {
            continue;
        }
        const std::size_t equals = pair.find('=');
        const std::string name = pair.substr(0, equals);
        // A name without '=' gets an empty value. Names themselves are not decoded.
        const std::optional<std::string> value = QueryDecoded(
            equals == std::string::npos ? std::string_view() : std::string_view(pair).substr(equals + 1));
        if (!value) {
            return BadRequest(name, name + " is not percent-encoded UTF-8");
        }
        if (name == "room") {
            // A room of the room map is found by its key (building, floor, room codes).
            const std::optional<TFiasRoomCodes> codes = FRoomMap.Codes(*value);
            // A room the map knows is filtered by its building, floor and room codes put together;
            // any other text is used as the room key itself.
            filter.RoomNo = codes ? codes->Building + codes->Floor + codes->Room : *value;
        } else if (name == "reservation") {
            filter.RegisterId = *value;
        } else if (name == "from" || name == "to") {
            // from and to must be exactly a date, ten characters. A repeated name keeps its last
            // value.
            const std::optional<TDateTime> day = value->size() == 10 ? ParseDateTime(*value) : std::nullopt;
            if (!day) {
                return BadRequest(name, name + " is not yyyy-mm-dd: " + *value);
            }
            (name == "from" ? filter.FromDay : filter.ToDay) = *day;
        } else if (name == "page") {
            std::int32_t number = 0;
            // page must parse as a 32-bit decimal of at least 1.
            if (!TryParseDecimalInteger(*value, number) || number < 1) {
                return BadRequest("page", "page is a whole number from 1: " + *value);
            }
            page = number;
        } else {
            return BadRequest(name, name + " is not a filter of the records");
        }
    }
    try {
        // A new reader is made from FSource for each request; the count and the page use the same
        // filter.
        TCardRecordReader reader(FSource());
        const std::int64_t total = reader.Count(filter);
        TApiJson records = TApiJson::array();
        // The offset is (page - 1) * 100, so page 3 starts at row 200. A page past the end answers
        // an empty records array with the total still given.
        for (const TCardRecordRow& row : reader.Page(filter, TCardRecordSort{IdColumn, false},
                                                     (page - 1) * RecordsPageSize, RecordsPageSize)) {
            records.push_back({{"id", row.Id},
                               {"reservation", row.RegisterId},
                               {"cardNo", row.CardNo},
                               {"roomKey", row.RoomNo},
                               {"cardType", row.CardType},
                               {"lastCheckIn", row.LastCheckInTime},
                               {"checkIn", row.CheckInTime},
                               {"checkOut", row.CheckOutTime},
                               {"copy", row.IsCopy},
                               {"guest", row.GuestName},
                               {"issued", row.OpratingTime}});
        }
        return JsonAnswer(
            200, {{"page", page}, {"pageSize", RecordsPageSize}, {"total", total}, {"records", records}});
    } catch (const std::exception& error) {
        WriteLog(std::string("API读取记录出错: ") + error.what());
        return Problem(503, "Service Unavailable", "the records cannot be read; the daily log says why");
    }
}
