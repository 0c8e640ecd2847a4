// SPDX-License-Identifier: Apache-2.0
// FIAS records: framing across reads, record texts, field dates and times, log
// text, and the room map.

#include "base/DateTimeUnit.h"
#include "fias/FiasCodecUnit.h"
#include "keys/FiasRoomMapUnit.h"

#include <gtest/gtest.h>

using namespace std::string_literals;
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// One-character strings, so frames can be built by concatenation.
const std::string Stx(1, FiasStx);
const std::string Etx(1, FiasEtx);

std::string Framed(const std::string& text) {
    return Stx + text + Etx;
}

// "R:text" for a record text, "X:error" for dropped bytes.
std::vector<std::string> Pieces(const std::vector<TFiasFrame>& frames) {
    std::vector<std::string> pieces;
    pieces.reserve(frames.size());
    for (const TFiasFrame& frame : frames) {
        // A complete frame contributes its text. A dropped run of bytes contributes the reader's
        // error, so the order of records and faults is kept.
        pieces.push_back(frame.Complete ? "R:" + frame.Text : "X:" + frame.Error);
    }
    return pieces;
}

std::vector<std::string> Feed(const std::vector<std::string>& reads) {
    // A single reader serves every read of a case, so a record begun in one read is finished in a
    // later one.
    TFiasFrameReader reader;
    std::vector<std::string> pieces;
    for (const std::string& read : reads) {
        for (const std::string& piece : Pieces(reader.Feed(read))) {
            pieces.push_back(piece);
        }
    }
    return pieces;
}

TEST(FiasFrameReader, CutsRecordsOutOfReadsOfAnySize) {
    const std::string kr = "KR|WS3|KC1|RN2781|KTN|GA261216|GD261218|G#11122|GNZhang San|";
    const std::string la = "LA|DA261216|TI120000|";
    // One byte past the record limit, with no ETX anywhere inside it.
    const std::string over(MaxFiasRecordBytes + 1, 'A');
    // The 5 characters of "KR|GN" plus MaxFiasRecordBytes - 5 make a record of exactly the limit,
    // which must still be accepted.
    const std::string longest = "KR|GN" + std::string(MaxFiasRecordBytes - 5, 'B');
    ASSERT_EQ(longest.size(), MaxFiasRecordBytes);
    struct TCase {
        const char* Name;
        std::vector<std::string> Reads;
        std::vector<std::string> Expected;
    };
    // The "s" suffix makes a std::string literal, so the embedded NUL stays in the bytes. A plain
    // char literal would end at it. In the last case, "more", the ETX and "tail" all fall into the
    // single dropped run, up to the next STX.
    const TCase cases[] = {
        {"one record, one read", {Framed(kr)}, {"R:" + kr}},
        {"several records in one read",
         {Framed(kr) + Framed(la) + Framed("LE|")},
         {"R:" + kr, "R:" + la, "R:LE|"}},
        {"split in three reads", {Stx + "KR|WS", "3|RN27", "81|" + Etx}, {"R:KR|WS3|RN2781|"}},
        {"STX and ETX in reads of their own", {Stx, "LE|", Etx}, {"R:LE|"}},
        {"line ends and blanks between records are no fault",
         {Framed(la) + "\r\n \0"s + Framed(la)},
         {"R:" + la, "R:" + la}},
        {"text outside a record is dropped", {"junk" + Framed(la)}, {"X:bytes outside a record", "R:" + la}},
        {"ETX without STX is outside a record",
         {"LA|" + Etx + Framed(la)},
         {"X:bytes outside a record", "R:" + la}},
        {"a new STX drops the record begun",
         {Stx + "KR|RN1" + Framed(la)},
         {"X:STX before the ETX of the record begun", "R:" + la}},
        {"an empty record is still a record", {Framed("")}, {"R:"}},
        {"the longest record", {Framed(longest)}, {"R:" + longest}},
        {"over the limit without ETX: dropped up to the next STX",
         {Stx + over, "more" + Etx + "tail", Framed(la)},
         {"X:record over 8192 bytes without ETX", "R:" + la}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Feed(c.Reads), c.Expected);
    }
}

TEST(FiasFrameReader, EverySplitOfAStreamGivesTheSameRecords) {
    const std::string stream =
        Framed("LS|DA261216|TI120000|") + "\r\n" + Framed("KR|RN2781|GN张三|") + Framed("LE|");
    const std::vector<std::string> whole = Feed({stream});
    ASSERT_EQ(whole.size(), 3u);
    // Tries every first cut and, for each, second cuts 7 bytes apart. Some reads are empty, and
    // cuts fall inside the CR LF and inside the multi-byte UTF-8 name, yet the same three records
    // must come out.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        for (std::size_t second = cut; second <= stream.size(); second += 7) {
            EXPECT_EQ(Feed({stream.substr(0, cut), stream.substr(cut, second - cut), stream.substr(second)}),
                      whole)
                << cut << " " << second;
        }
    }
}

TEST(FiasRecord, ReadsFieldsInAnyOrder) {
    const TFiasParse forward = ParseFiasRecord("KR|WS3|KC1|RN2781|KTN|G#11122|GNZhang San|");
    const TFiasParse backward = ParseFiasRecord("KR|GNZhang San|G#11122|KTN|RN2781|KC1|WS3|");
    // Both field orders must read alike. Find gives null for an absent field, while Value gives an
    // empty string.
    for (const TFiasParse* parse : {&forward, &backward}) {
        ASSERT_TRUE(parse->Record) << parse->Error;
        EXPECT_EQ(parse->Record->Type, "KR");
        EXPECT_EQ(parse->Record->Value("RN"), "2781");
        EXPECT_EQ(parse->Record->Value("G#"), "11122");
        EXPECT_EQ(parse->Record->Value("GN"), "Zhang San");
        EXPECT_EQ(parse->Record->Value("WS"), "3");
        EXPECT_EQ(parse->Record->Find("DT"), nullptr);
        EXPECT_EQ(parse->Record->Value("DT"), "");
    }
}

TEST(FiasRecord, TellsWellFormedFromMalformedTexts) {
    struct TCase {
        std::string Text;
        std::string Error; // empty: well formed
        // Cases that expect an error leave Fields at 0, since no record is made for them.
        std::size_t Fields = 0;
    };
    // The type must be exactly two upper-case characters. "K" and "KRX" fail as missing, while
    // "kr" gets its own message. A field's id is its first two characters, so a blank or a
    // multi-byte character there is refused.
    const TCase cases[] = {
        {"LE", "", 0},
        {"LE|", "", 0},
        {"LS|DA261216|TI120000|", "", 2},
        {"KR|RN2781", "", 1}, // the ETX ends the last field as well as a "|"
        {"KR|RN|", "", 1},    // an empty value
        {"KR|GN张三|", "", 1},
        {"XY|AB1|", "", 1}, // unknown types are records too
        {"", "no record type"},
        {"|RN2781|", "no record type"},
        {"K|RN2781|", "no record type"},
        {"KRX|RN2781|", "no record type"},
        {"kr|RN2781|", "record type in lower case: kr"},
        {"KR RN2781", "no record type"},
        {"KR||RN2781|", "field id is not two characters: \"\""},
        {"KR|R|", "field id is not two characters: \"R\""},
        {"KR|张三|", "field id is not two characters: \"张三\""},
        {"KR| N1|", "field id is not two characters: \" N1\""},
        {"KR|RN1|RN2|", "field RN given twice"},
        {"KR|GN\xC3\x28|", "not UTF-8"},
        {"KR|GNAb\0c|"s, "NUL inside field GN"},
        {"KR|GN\0|"s, "NUL inside field GN"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Text);
        const TFiasParse parse = ParseFiasRecord(c.Text);
        EXPECT_EQ(parse.Error, c.Error);
        // A record exists exactly when there is no error.
        EXPECT_EQ(parse.Record.has_value(), c.Error.empty());
        if (parse.Record) {
            EXPECT_EQ(parse.Record->Fields.size(), c.Fields);
        }
    }
}

TEST(FiasRecord, WritesTextsThatReadBack) {
    TFiasRecord answer("KA");
    // Add returns the record, so calls chain. The literal is split after \x02 because a hex escape
    // takes every hex digit that follows, and "\x02c" would swallow the "c".
    answer.Add("AS", "OK")
        .Add("CT", "a|b\x02"
                   "c\x03")
        .Add("RN", "2781")
        .Add("GN", "张三");
    // In a value, "|", STX and ETX each become a blank, so no value can end its field or the frame
    // early.
    EXPECT_EQ(FiasRecordText(answer), "KA|ASOK|CTa b c |RN2781|GN张三|");
    EXPECT_EQ(FrameFiasRecord(answer), Framed("KA|ASOK|CTa b c |RN2781|GN张三|"));
    TFiasFrameReader reader;
    const std::vector<TFiasFrame> frames = reader.Feed(FrameFiasRecord(answer));
    ASSERT_EQ(frames.size(), 1u);
    const TFiasParse parse = ParseFiasRecord(frames[0].Text);
    ASSERT_TRUE(parse.Record);
    using TFields = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(parse.Record->Fields,
              (TFields{{"AS", "OK"}, {"CT", "a b c "}, {"RN", "2781"}, {"GN", "张三"}}));
    // A record with no fields is still written with its closing "|".
    EXPECT_EQ(FiasRecordText(TFiasRecord("LE")), "LE|");
}

// What a PMS is told of a record it sent that cannot be read: the fields that can.
TEST(FiasRecord, ReadableFieldsOfARecordThatDoesNotParse) {
    struct TCase {
        std::string Text;
        std::string Readable; // as a record text
    };
    // A duplicated RN loses both copies, and a field with bytes that are not UTF-8 or with a NUL
    // loses only itself. An empty id is dropped, and a missing final "|" is added. Without a type,
    // only "|" is left.
    const TCase cases[] = {
        {"KR|WS1|RN2792|RN2793|KC2|", "KR|WS1|KC2|"},
        {"KR|WS1|RN2781|GN\xD5\xC5\xC8\xFD|", "KR|WS1|RN2781|"},
        {"KR|WS1\xFF|RN2781|G#7|", "KR|RN2781|G#7|"},
        {"KR|WS1|GNa\0b|RN1|"s, "KR|WS1|RN1|"},
        {"KR||RN1|", "KR|RN1|"},
        {"KR|RN1", "KR|RN1|"},
        {"|RN1|", "|"}, // no type: not a request to answer
        {"", "|"},
    };
    for (const TCase& c : cases) {
        // FiasLogText shows the raw bytes hex-escaped in a failure message.
        SCOPED_TRACE(FiasLogText(c.Text));
        EXPECT_EQ(FiasRecordText(ReadableFiasFields(c.Text)), c.Readable);
    }
}

// [FiasOption] Encoding: the link's bytes to UTF-8 and back.
TEST(FiasRecord, TextsInTheLinksEncoding) {
    struct TCase {
        const char* Name;
        TFiasEncoding Encoding;
        std::string Wire;
        std::optional<std::string> Text; // none: the bytes are not valid in the encoding
    };
    const TCase cases[] = {
        {"UTF-8", TFiasEncoding::Utf8, "GN张三|", "GN张三|"},
        {"GB18030 in UTF-8", TFiasEncoding::Utf8, "GN\xD5\xC5\xC8\xFD|", std::nullopt},
        {"Latin-1 in UTF-8", TFiasEncoding::Utf8, "GNM\xFCller|", std::nullopt},
        {"GB18030", TFiasEncoding::Gb18030, "GN\xD5\xC5\xC8\xFD|", "GN张三|"},
        {"a lone byte in GB18030", TFiasEncoding::Gb18030, "GN\xFF|", std::nullopt},
        {"Windows-1252", TFiasEncoding::Windows1252, "GNM\xFCller \x80|", "GNMüller €|"},
        {"a byte Windows-1252 leaves undefined", TFiasEncoding::Windows1252, "GN\x81|", std::nullopt},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(DecodeFiasText(c.Wire, c.Encoding), c.Text);
        if (c.Text) {
            // Only text that decodes is checked for the way back, which must give the wire bytes
            // unchanged.
            EXPECT_EQ(EncodeFiasText(*c.Text, c.Encoding), c.Wire);
        }
    }
    // A character the encoding lacks costs only itself.
    EXPECT_EQ(EncodeFiasText("CT张三 Müller|", TFiasEncoding::Windows1252), "CT?? M\xFCller|");

    // Names are matched after trimming and regardless of case. A name outside the three encodings
    // gives nothing.
    EXPECT_EQ(FiasEncodingNamed(" gb18030 "), TFiasEncoding::Gb18030);
    EXPECT_EQ(FiasEncodingNamed("windows-1252"), TFiasEncoding::Windows1252);
    EXPECT_EQ(FiasEncodingNamed("UTF-8"), TFiasEncoding::Utf8);
    EXPECT_EQ(FiasEncodingNamed("Latin-1"), std::nullopt);
}

TEST(FiasRecord, DatesAndTimesOfFields) {
    // Dates are YYMMDD in the 2000s. "240229" is valid and "250229" is not, because 2024 is a leap
    // year and 2025 is not. Wrong lengths, signs, letters and blanks are all refused.
    EXPECT_EQ(ParseFiasDate("261216"), EncodeDateTime(2026, 12, 16));
    EXPECT_EQ(ParseFiasDate("000101"), EncodeDateTime(2000, 1, 1));
    EXPECT_EQ(ParseFiasDate("240229"), EncodeDateTime(2024, 2, 29));
    for (const char* bad :
         {"", "26121", "2612160", "261399", "261232", "250229", "26-1-1", "2612a6", " 61216"}) {
        EXPECT_EQ(ParseFiasDate(bad), std::nullopt) << bad;
    }

    // A time is HHMM or HHMMSS, given as a fraction of a day: 14:30 is 870 minutes, so 870/1440.
    // Hour 24 and minute or second 60 are refused.
    EXPECT_EQ(ParseFiasTime("1430"), (14 * 60 + 30) / 1440.0);
    EXPECT_EQ(ParseFiasTime("143005"), (14 * 3600 + 30 * 60 + 5) / 86400.0);
    EXPECT_EQ(ParseFiasTime("0000"), 0.0);
    for (const char* bad : {"", "143", "14300", "2400", "1260", "143060", "14:30", "1a30"}) {
        EXPECT_EQ(ParseFiasTime(bad), std::nullopt) << bad;
    }

    const TDateTime moment = EncodeDateTime(2008, 7, 5, 9, 3, 7);
    // Dates are written YYMMDD and times HHMMSS, with seconds always included.
    EXPECT_EQ(FiasDateText(moment), "080705");
    EXPECT_EQ(FiasTimeText(moment), "090307");
}

TEST(FiasRecord, LogTextShowsControlBytesAndBrokenUtf8AsHex) {
    EXPECT_EQ(FiasLogText("KR|GN张三|"), "KR|GN张三|");
    // CR, LF, STX, ETX and DEL are escaped as \xNN, and so is each byte of broken UTF-8. A byte
    // after a broken lead byte, such as "(", stays as it is.
    EXPECT_EQ(FiasLogText("KR|GNa\r\nb|"), "KR|GNa\\x0D\\x0Ab|");
    EXPECT_EQ(FiasLogText(Stx + "x" + Etx + "\x7F"), "\\x02x\\x03\\x7F");
    EXPECT_EQ(FiasLogText("\xC3\x28\xE5"), "\\xC3(\\xE5");
}

TEST(FiasRoomMap, MapsRoomsByLineOrByTheDefaultRule) {
    std::vector<std::string> problems;
    // The second line's value is trimmed, and "00" is the default building for rooms without a
    // line.
    const TFiasRoomMap map({{"501", "010105"}, {"Suite A", " 020310 "}}, "00", problems);
    EXPECT_TRUE(problems.empty());
    // A line's value is six digits; the settings refuse any other, so the map never holds one.
    for (const char* value : {"12345", "0102ab", "1234567", ""}) {
        SCOPED_TRACE(value);
        EXPECT_FALSE(RoomMapCodes(value));
        EXPECT_THROW(TFiasRoomMap({{"bad", value}}, "00", problems), std::invalid_argument);
    }
    struct TCase {
        const char* Room;
        std::optional<std::string> Codes; // building floor room
    };
    // The rule takes the last two digits as the room and the rest as the floor, so "12799" splits
    // into floor 127 and room 99. "12800" needs floor 128, past the card's limit. "99" has no
    // floor digits, and room names are matched trimmed and regardless of case.
    const TCase cases[] = {
        {"2781", "00 27 81"},      {"503", "00 05 03"},     {"003", "00 00 03"},
        {"002781", "00 27 81"},                             // leading zeros of the floor go
        {"12799", "00 127 99"},    {"12800", std::nullopt}, // a card holds floors up to 127
        {"501", "01 01 05"},                                // a line wins over the rule
        {" suite a ", "02 03 10"}, {"99", std::nullopt},    {"27A1", std::nullopt},
        {"", std::nullopt},        {"bad", std::nullopt}, // no line, and no number
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Room);
        const std::optional<TFiasRoomCodes> codes = map.Codes(c.Room);
        EXPECT_EQ(codes ? std::optional<std::string>(codes->Building + " " + codes->Floor + " " + codes->Room)
                        : std::nullopt,
                  c.Codes);
    }
    // Back from a card's numbers.
    EXPECT_EQ(map.Room(0, 27, 81), "2781");
    EXPECT_EQ(map.Room(0, 5, 3), "503");
    EXPECT_EQ(map.Room(1, 1, 5), "501");
    EXPECT_EQ(map.Room(0, 5, 1), "0501") << "501 is the line's room: the rule's room keeps a leading zero";
    EXPECT_EQ(map.Room(2, 3, 10), "Suite A");
    // Building 3 has no line and is not the default, so no room is found. A room of 100 cannot be
    // written in the rule's two digits, so Room(0, 1, 100) finds none either.
    EXPECT_EQ(map.Room(3, 1, 1), "");
    EXPECT_EQ(map.Room(0, 1, 100), "");
}

TEST(FiasRoomMap, AnUnusableDefaultBuildingLeavesOnlyTheLines) {
    // Each of these default buildings is refused with one problem. After that only the line rooms
    // map, both ways.
    for (const char* building : {"", "A1", "128", "-1"}) {
        SCOPED_TRACE(building);
        std::vector<std::string> problems;
        const TFiasRoomMap map({{"501", "010105"}}, building, problems);
        EXPECT_EQ(problems.size(), 1u);
        EXPECT_EQ(map.Codes("2781").has_value(), false);
        EXPECT_EQ(map.Codes("501").has_value(), true);
        EXPECT_EQ(map.Room(0, 27, 81), "");
    }
    std::vector<std::string> problems;
    const TFiasRoomMap map({}, "7", problems);
    EXPECT_TRUE(problems.empty());
    ASSERT_TRUE(map.Codes("2781"));
    // A one-digit default building is written with two digits, and it serves the way back too.
    EXPECT_EQ(map.Codes("2781")->Building, "07");
    EXPECT_EQ(map.Room(7, 27, 81), "2781");
}

} // namespace
