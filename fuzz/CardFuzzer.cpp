// SPDX-License-Identifier: Apache-2.0
// Card decoding and card numbers: a card text as readblock hands it, and the
// room texts and date an issued card's number is made of.

#include "encoder/CardLayoutUnit.h"
#include "fuzz/FuzzSupport.h"

#include <algorithm>
#include <charconv>
#include <fuzzer/FuzzedDataProvider.h>
#include <optional>

namespace {

// A field of the card, or -1 when the text does not decode there.
template <typename F> int Field(F decode) {
    // Decoders report text they cannot read by throwing EConvertError; mapping that to -1 means
    // each upper-bound check below also passes for a field that failed to decode.
    try {
        return decode();
    } catch (const EConvertError&) {
        return -1;
    }
}

bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// The reference reading of a digit run: std::from_chars.
std::optional<std::int64_t> ReferenceCardNo(std::string_view digits) {
    // Only plain ASCII digits get this far, so a sign or a blank never reaches from_chars; an
    // empty run has no number.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // A run too large for int64_t gives result_out_of_range, so for example "9223372036854775808"
    // reads as no number, and DigitsToCardNo must then throw.
    if (error != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return value;
}

// The parser under test must throw exactly when the reference finds no number, and otherwise give
// the same value.
void CheckDigits(const std::string& digits, const std::optional<std::int64_t>& value) {
    const std::optional<std::int64_t> reference = ReferenceCardNo(digits);
    FUZZ_CHECK(value == reference, digits);
}

std::optional<std::int64_t> CardNoOf(const std::string& digits) {
    try {
        return DigitsToCardNo(digits);
    } catch (const EConvertError&) {
        return std::nullopt;
    }
}

void CheckCardText(const std::string& card) {
    const int building = Field([&] { return CardBuilding(card); });
    const int floor = Field([&] { return CardFloor(card); });
    const int room = Field([&] { return CardRoom(card); });
    // Each decoded field stays within its bound, and the card date and time parts below do the
    // same.
    FUZZ_CHECK(building <= 127 && floor <= 127 && room <= 127, card);
    FUZZ_CHECK(Field([&] { return CardType(card); }) <= 15 && Field([&] { return CardArea(card); }) <= 15,
               card);
    FUZZ_CHECK(Field([&] { return CardIssueCount(card); }) <= 255, card);
    // The date stays empty when CardCheckInDate throws; when it reads, CardCheckIn must give the
    // same year, month and day.
    std::optional<TCardTime> date;
    try {
        date = CardCheckInDate(card);
        FUZZ_CHECK(date->Year <= 63 && date->Month <= 15 && date->Day <= 31, card);
        const TCardTime full = CardCheckIn(card);
        FUZZ_CHECK(full.Year == date->Year && full.Month == date->Month && full.Day == date->Day, card);
        FUZZ_CHECK(full.Hour <= 31 && full.Minute <= 63 && full.Second <= 63, card);
    } catch (const EConvertError&) {
    }

    std::optional<std::int64_t> cardNo;
    try {
        cardNo = ReadCardNo(card);
    } catch (const EConvertError&) {
    }
    // The number needs bytes 1-5 and nothing else.
    const bool decodable = card.size() >= 12 &&
                           std::all_of(card.begin() + 2, card.begin() + 12, [](char c) { return IsHex(c); });
    FUZZ_CHECK(cardNo.has_value() == decodable, card);
    if (!cardNo) {
        return;
    }
    // The card number is the decimal text of building, floor and room, then TwoDigits of year,
    // month and day, read back as digits.
    FUZZ_CHECK(*cardNo ==
                   DigitsToCardNo(std::to_string(building) + std::to_string(floor) + std::to_string(room) +
                                  TwoDigits(date->Year) + TwoDigits(date->Month) + TwoDigits(date->Day)),
               card);
    // Every character outside 2 to 11 is overwritten with a non-hex 'Z'; an unchanged number shows
    // the reader looks at nothing else.
    std::string damaged = card;
    damaged.replace(0, 2, "ZZ");
    for (std::size_t i = 12; i < damaged.size(); ++i) {
        damaged[i] = 'Z';
    }
    FUZZ_CHECK(ReadCardNo(damaged) == *cardNo, card);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    // FuzzedDataProvider takes these integers from the end of the input; only year % 100 enters
    // the digits, so 2008 and 1908 both give TwoDigits(8).
    const auto year = input.ConsumeIntegralInRange<int>(1, 9999);
    const auto month = input.ConsumeIntegralInRange<int>(1, 12);
    const auto day = input.ConsumeIntegralInRange<int>(1, 31);
    const std::string building = input.ConsumeRandomLengthString(24);
    const std::string floor = input.ConsumeRandomLengthString(24);
    const std::string room = input.ConsumeRandomLengthString(24);
    // readblock's buffer holds 512 characters and ends at its first NUL.
    std::string card = input.ConsumeRemainingBytesAsString();
    // With no NUL, find returns npos and the cap of 512 applies.
    card = card.substr(0, std::min<std::size_t>(card.find('\0'), 512));

    CheckCardText(card);
    // The card text itself, read as a digit run, must match the reference too.
    CheckDigits(card, CardNoOf(card));

    const std::string digits =
        building + floor + room + TwoDigits(year % 100) + TwoDigits(month) + TwoDigits(day);
    std::optional<std::int64_t> issued;
    try {
        // The issued number must equal the joined digits read by the reference, and the call must
        // throw when they do not form a number.
        issued = IssuedCardNo(building, floor, room, year, month, day);
    } catch (const EConvertError&) {
    }
    CheckDigits(digits, issued);
    return 0;
}
