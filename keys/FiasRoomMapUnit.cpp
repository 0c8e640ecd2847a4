// SPDX-License-Identifier: Apache-2.0
#include "keys/FiasRoomMapUnit.h"

#include "base/NumberTextUnit.h"
#include "base/TextUnit.h"

#include <stdexcept>

namespace {

// The card holds building, floor and room numbers up to 127.
constexpr int MaxCardCode = 127;

// The number of a code of digits; -1 beyond what a card holds.
int CodeValue(std::string_view digits) {
    // Digits are taken as '0' to '9' unchecked. It stops with -1 as soon as the value passes 127,
    // so long digit runs cannot overflow. For example, "0027" gives 27, "128" gives -1 and an
    // empty text gives 0.
    int value = 0;
    for (const char c : digits) {
        value = value * 10 + (c - '0');
        if (value > MaxCardCode) {
            return -1;
        }
    }
    return value;
}

// Without leading zeros beyond two digits: 0027 and 27 are one floor, "27".
std::string TwoOrMoreDigits(std::string_view digits) {
    // For example, "7" becomes "07", "0007" becomes "07" and "123" stays "123".
    while (digits.size() > 2 && digits.front() == '0') {
        digits.remove_prefix(1);
    }
    return digits.size() >= 2 ? std::string(digits)
                              : std::string(2 - digits.size(), '0') + std::string(digits);
}

} // namespace

// For example, " 012781 " gives building 01, floor 27 and room 81. The codes stay text and are not
// checked against 127 here.
std::optional<TFiasRoomCodes> RoomMapCodes(std::string_view value) {
    const std::string_view codes = TrimView(value);
    if (codes.size() != 6 || !IsDecimalDigits(codes)) {
        return std::nullopt;
    }
    return TFiasRoomCodes{std::string(codes.substr(0, 2)), std::string(codes.substr(2, 2)),
                          std::string(codes.substr(4, 2))};
}

// The first bad line throws, and later lines are never read. Duplicate rooms are all kept, but
// Codes returns the first. For example, a default building of "5" becomes "05", while "200" adds a
// problem and leaves no default building.
TFiasRoomMap::TFiasRoomMap(const std::vector<std::pair<std::string, std::string>>& lines,
                           std::string_view defaultBuilding, std::vector<std::string>& problems) {
    for (const auto& [room, value] : lines) {
        std::optional<TFiasRoomCodes> codes = RoomMapCodes(value);
        if (!codes) {
            throw std::invalid_argument("[FiasRoomMap] " + room + "=" + value + ": not BBFFRR");
        }
        FLines.push_back({Trim(room), std::move(*codes)});
    }
    const std::string building = Trim(defaultBuilding);
    if (IsDecimalDigits(building) && CodeValue(building) >= 0) {
        FDefaultBuilding = TwoOrMoreDigits(building);
    } else {
        problems.push_back(
            "[FiasOption] DefaultBuilding=" + std::string(defaultBuilding) +
            ": not a building code (0 to 127); rooms without a [FiasRoomMap] line are unknown");
    }
}

std::optional<TFiasRoomCodes> TFiasRoomMap::Codes(std::string_view room) const {
    const std::string_view text = TrimView(room);
    for (const TLine& line : FLines) {
        if (SameTextAscii(line.Room, text)) {
            return line.Codes;
        }
    }
    // For example, "2781" gives floor "27" and room "81". "12881" has floor 128, beyond a card, so
    // it gets no codes.
    if (!FDefaultBuilding || text.size() < 3 || !IsDecimalDigits(text)) {
        return std::nullopt;
    }
    const std::string_view floor = text.substr(0, text.size() - 2);
    if (CodeValue(floor) < 0) {
        return std::nullopt;
    }
    return TFiasRoomCodes{*FDefaultBuilding, TwoOrMoreDigits(floor),
                          std::string(text.substr(text.size() - 2))};
}

// Codes are compared as numbers, so a line's "01" matches 1. The default rule serves only the
// default building and rooms 0 to 99.
std::string TFiasRoomMap::Room(int building, int floor, int room) const {
    for (const TLine& line : FLines) {
        if (CodeValue(line.Codes.Building) == building && CodeValue(line.Codes.Floor) == floor &&
            CodeValue(line.Codes.Room) == room) {
            return line.Room;
        }
    }
    if (!FDefaultBuilding || CodeValue(*FDefaultBuilding) != building || room < 0 || room > 99 || floor < 0) {
        return {};
    }
    const char roomDigits[] = {static_cast<char>('0' + room / 10), static_cast<char>('0' + room % 10), '\0'};
    // A text that a map line claims for other codes is another room: the same floor
    // with a leading zero still reaches these codes by the default rule.
    std::string text = std::to_string(floor) + roomDigits;
    // This tries the floor and room digits, then the same text with one, two and more leading
    // zeros, up to seven characters. Each candidate must map back through Codes, so a text a line
    // claims for other codes is skipped. A floor above 127 never maps, which yields "".
    while (text.size() < 8) {
        const std::optional<TFiasRoomCodes> codes = Codes(text);
        if (codes && CodeValue(codes->Building) == building && CodeValue(codes->Floor) == floor &&
            CodeValue(codes->Room) == room) {
            return text;
        }
        text.insert(0, 1, '0');
    }
    return {};
}
