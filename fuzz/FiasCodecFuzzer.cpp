// SPDX-License-Identifier: Apache-2.0
// FIAS records from a link: the bytes of reads of any size, the record texts cut
// out of them, the field dates and times, and room texts through the room map.
//
// Input: a room text, then the stream; two split points come from the end.

#include "base/TextUnit.h"
#include "fias/FiasCodecUnit.h"
#include "fuzz/FuzzSupport.h"
#include "keys/FiasRoomMapUnit.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <optional>
#include <string>
#include <vector>

namespace {

std::vector<TFiasFrame> FeedAll(const std::vector<std::string_view>& reads) {
    TFiasFrameReader reader;
    std::vector<TFiasFrame> frames;
    for (const std::string_view read : reads) {
        for (TFiasFrame& frame : reader.Feed(read)) {
            frames.push_back(std::move(frame));
        }
    }
    return frames;
}

bool SameFrames(const std::vector<TFiasFrame>& a, const std::vector<TFiasFrame>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].Complete != b[i].Complete || a[i].Text != b[i].Text || a[i].Error != b[i].Error) {
            return false;
        }
    }
    return true;
}

void CheckLogText(std::string_view bytes) {
    const std::string text = FiasLogText(bytes);
    FUZZ_CHECK(IsValidUtf8(text), text);
    for (const char c : text) {
        FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F, text);
    }
}

// What is told back of a record that does not parse: each field once, UTF-8, no NUL.
void CheckReadableFields(const std::string& text) {
    const TFiasRecord readable = ReadableFiasFields(text);
    for (const auto& [id, value] : readable.Fields) {
        FUZZ_CHECK(id.size() == 2 && readable.Find(id) == &value, text);
        FUZZ_CHECK(IsValidUtf8(value) && value.find('\0') == std::string::npos, text);
    }
}

// A text in each encoding of the link decodes to UTF-8, and encodes back to the same bytes.
void CheckEncodings(const std::string& text) {
    for (const TFiasEncoding encoding :
         {TFiasEncoding::Utf8, TFiasEncoding::Gb18030, TFiasEncoding::Windows1252}) {
        const std::optional<std::string> decoded = DecodeFiasText(text, encoding);
        if (decoded) {
            FUZZ_CHECK(IsValidUtf8(*decoded), text);
        }
        if (decoded && encoding != TFiasEncoding::Gb18030) {
            FUZZ_CHECK(EncodeFiasText(*decoded, encoding) == text, text);
        }
    }
}

void CheckRecordText(const std::string& text) {
    const TFiasParse parse = ParseFiasRecord(text);
    FUZZ_CHECK(parse.Record.has_value() != !parse.Error.empty(), text);
    CheckEncodings(text);
    if (!parse.Record) {
        CheckReadableFields(text);
        return;
    }
    const TFiasRecord& record = *parse.Record;
    FUZZ_CHECK(record.Type.size() == 2 && IsValidUtf8(text), text);
    for (const auto& [id, value] : record.Fields) {
        FUZZ_CHECK(id.size() == 2 && value.find('|') == std::string::npos &&
                       value.find('\0') == std::string::npos,
                   text);
        FUZZ_CHECK(record.Find(id) == &value, text); // one value per field id
    }
    // Written out, framed and read again, the record is the same. A text from the link
    // never holds STX or ETX (the frame reader cuts there); writing blanks them out.
    if (text.find_first_of(std::string{FiasStx, FiasEtx}) == std::string::npos) {
        const std::string framed = FrameFiasRecord(record);
        const std::vector<TFiasFrame> frames = FeedAll({framed});
        FUZZ_CHECK(frames.size() == 1 && frames[0].Complete, text);
        const TFiasParse again = ParseFiasRecord(frames[0].Text);
        FUZZ_CHECK(again.Record && again.Record->Type == record.Type && again.Record->Fields == record.Fields,
                   text);
    }

    for (const auto& [id, value] : record.Fields) {
        if (const std::optional<double> date = ParseFiasDate(value)) {
            FUZZ_CHECK(FiasDateText(*date) == value, value);
        }
        if (const std::optional<double> time = ParseFiasTime(value)) {
            FUZZ_CHECK(*time >= 0 && *time < 1 && FiasTimeText(*time).substr(0, 4) == value.substr(0, 4),
                       value);
        }
    }
}

void CheckRoom(const std::string& room) {
    std::vector<std::string> problems;
    static const TFiasRoomMap map({{"501", "010105"}, {"Suite", "020310"}}, "00", problems);
    const std::optional<TFiasRoomCodes> codes = map.Codes(room);
    if (!codes) {
        return;
    }
    const auto number = [&](const std::string& digits) {
        FUZZ_CHECK(!digits.empty() && digits.size() <= 3 &&
                       digits.find_first_not_of("0123456789") == std::string::npos,
                   room);
        const int value = std::stoi(digits);
        FUZZ_CHECK(value <= 127, room);
        return value;
    };
    // The card's numbers lead back to a room with the same codes.
    const std::string back = map.Room(number(codes->Building), number(codes->Floor), number(codes->Room));
    const std::optional<TFiasRoomCodes> again = map.Codes(back);
    FUZZ_CHECK(again && std::stoi(again->Floor) == std::stoi(codes->Floor) &&
                   std::stoi(again->Room) == std::stoi(codes->Room),
               room + " -> " + back);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const auto first = input.ConsumeIntegral<std::uint16_t>();
    const auto second = input.ConsumeIntegral<std::uint16_t>();
    const std::string room = input.ConsumeRandomLengthString(32);
    const std::string stream = input.ConsumeRemainingBytesAsString();

    // The same records however the stream is cut into reads.
    const std::vector<TFiasFrame> whole = FeedAll({stream});
    const std::size_t a = std::min<std::size_t>(first, stream.size());
    const std::size_t b = std::min<std::size_t>(std::max<std::size_t>(a, second), stream.size());
    const std::string_view view(stream);
    FUZZ_CHECK(SameFrames(whole, FeedAll({view.substr(0, a), view.substr(a, b - a), view.substr(b)})),
               stream);

    for (const TFiasFrame& frame : whole) {
        FUZZ_CHECK(frame.Text.size() <= MaxFiasRecordBytes, frame.Error);
        FUZZ_CHECK(frame.Complete == frame.Error.empty(), frame.Error);
        if (frame.Complete) {
            FUZZ_CHECK(frame.Text.find_first_of(std::string{FiasStx, FiasEtx}) == std::string::npos,
                       frame.Text);
            CheckRecordText(frame.Text);
        }
        CheckLogText(frame.Text);
    }
    CheckRecordText(stream.substr(0, MaxFiasRecordBytes));
    CheckRoom(room);
    return 0;
}
