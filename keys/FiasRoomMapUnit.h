// SPDX-License-Identifier: Apache-2.0
#pragma once
// A FIAS room is one text; a card needs building, floor and room codes.
// [FiasRoomMap] lines RN=BBFFRR map a room to the three codes. Without a line, a
// room of three or more digits maps to the default building, the floor being the
// digits before the last two (zero-padded to two) and the room the last two
// (2781 -> 00 27 81). Any other room text maps to nothing.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct TFiasRoomCodes {
    std::string Building, Floor, Room;
};

// The codes of a [FiasRoomMap] value, six digits BBFFRR (blanks around them ignored);
// none for any other text. LoadFiasOption refuses a line without them.
std::optional<TFiasRoomCodes> RoomMapCodes(std::string_view value);

class TFiasRoomMap {
public:
    // Every line holds RoomMapCodes (std::invalid_argument otherwise). A default building
    // that is not a building code (digits, at most 127) is left out and adds a line to problems.
    TFiasRoomMap(const std::vector<std::pair<std::string, std::string>>& lines,
                 std::string_view defaultBuilding, std::vector<std::string>& problems);

    // Room texts match without regard to letter case or blanks at both ends.
    std::optional<TFiasRoomCodes> Codes(std::string_view room) const;
    // The FIAS room of a card's building, floor and room numbers: one that maps back to
    // them ("0501" when a line claims "501" for other codes); "" when none does.
    std::string Room(int building, int floor, int room) const;

private:
    struct TLine {
        std::string Room;
        TFiasRoomCodes Codes;
    };
    std::vector<TLine> FLines;
    std::optional<std::string> FDefaultBuilding; // two or more digits
};
