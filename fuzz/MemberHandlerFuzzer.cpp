// SPDX-License-Identifier: Apache-2.0
// The member card handler with the MemberCard.ini device: any card file and any
// request. The answer reaches the PMS as UTF-8 up to its one NUL, as XML carrying
// exactly the values it answers; a card written reads back with the request's texts.

#include "fuzz/FuzzSupport.h"
#include "log/LogFileUnit.h"
#include "member/IniMemberUnit.h"
#include "member/MemberMessageHandlerUnit.h"
#include "protocol/MessageXmlUnit.h"
#include "tests/support/TestSupport.h"

#include <cstdio>
#include <fuzzer/FuzzedDataProvider.h>
#include <optional>
#include <pugixml.hpp>
#include <vector>

namespace {

struct TWorld {
    TWorld() { LogFile = &Log; }
    ~TWorld() { LogFile = nullptr; }
    testsupport::TTempDataFolder Folder;
    std::string CardFile = Folder.File("MemberCard.ini");
    TLogFile Log{"/dev/null"};
    TIniMember Device{CardFile};
};

TWorld& World() {
    static TWorld world;
    return world;
}

struct TCard {
    std::string CardNo, Password, ExpireDate, GuestName, Score;
};

std::optional<TCard> ReadCard() {
    const char* texts[5] = {"", "", "", "", ""};
    if (!World().Device.ReadCard(false, texts[0], texts[1], texts[2], texts[3], texts[4], -1)) {
        return std::nullopt;
    }
    return TCard{texts[0], texts[1], texts[2], texts[3], texts[4]};
}

// The answer's framing and children as the PMS reads them.
void CheckAnswer(const std::string& answer, const std::vector<std::pair<const char*, std::string>>& values) {
    for (const auto& [name, value] : values) {
        // A NUL a request spelled as a character reference is the answer writer's to keep out.
        if (value.find('\0') != std::string::npos) {
            return;
        }
    }
    CheckAnswerFraming(answer);
    pugi::xml_document document;
    FUZZ_CHECK(
        document.load_buffer(answer.data(), answer.size() - 1, pugi::parse_default, pugi::encoding_utf8),
        answer);
    const pugi::xml_node root = document.child("DoorResponse");
    FUZZ_CHECK(root && !root.next_sibling(), answer);
    for (const auto& [name, value] : values) {
        FUZZ_CHECK(root.child(name).text().as_string() == XmlLineEnds(value), answer + "\n" + name);
    }
}

// A text as the card file gives it back: up to a NUL, blanks at both ends removed.
std::string AsStored(std::string_view text) {
    return Trim(text.substr(0, text.find('\0')));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    PreferMemoryTempFolder();
    World();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    TWorld& world = World();
    FuzzedDataProvider input(data, size);
    const std::string requestBytes = input.ConsumeRandomLengthString(1024);
    const std::string cardFile = input.ConsumeRemainingBytesAsString();
    std::string_view requestView;
    if (!ListenerRequest(requestBytes, requestView)) {
        return -1;
    }
    PutDeviceFile(world.CardFile, cardFile); // no file, no card
    const std::optional<TCard> before = ReadCard();

    const std::string request = DecodeWireText(requestView);
    testsupport::TRecordingConnection connection;
    try {
        TMemberMessageHandler(nullptr, &world.Device).HandleMessage(connection, request);
    } catch (const std::exception&) {
        FUZZ_CHECK(connection.Writes.empty(), connection.Writes.front());
        return 0;
    }
    FUZZ_CHECK(connection.Writes.size() <= 1, std::to_string(connection.Writes.size()));
    if (connection.Writes.empty()) {
        return 0;
    }
    const std::string& answer = connection.Writes.front();

    // The handler answered, so the request reads; what it answered follows from it and the card.
    const TRequestXml xml(request);
    const bool ok = answer.find("<ResultCode>200</ResultCode>") != std::string::npos;
    if (xml.Type() == "WriteMemberCard") {
        const std::string cardNo = xml.ChildText(1);
        CheckAnswer(answer, {{"CardNo", cardNo}, {"ExpireDate", ""}, {"GuestName", ""}, {"Score", ""}});
        if (ok) {
            const std::optional<TCard> after = ReadCard();
            FUZZ_CHECK(after && before, answer);
            const std::string texts[] = {xml.ChildText(1), xml.ChildText(2), xml.ChildText(3),
                                         xml.ChildText(4)};
            bool plain = true;
            for (const std::string& text : texts) {
                plain = plain && text.size() <= 2047 && IsValidUtf8(text);
            }
            if (plain) {
                FUZZ_CHECK(after->CardNo == AsStored(texts[0]) && after->Password == AsStored(texts[1]) &&
                               after->ExpireDate == AsStored(texts[2]) &&
                               after->GuestName == AsStored(texts[3]),
                           answer);
                FUZZ_CHECK(after->Score == before->Score, after->Score); // the card's own
            }
        }
    } else {
        FUZZ_CHECK(xml.Type() == "ReadMemberCard", answer);
        const std::optional<TCard> card = ReadCard();
        FUZZ_CHECK(ok == card.has_value(), answer);
        const TCard answered = card.value_or(TCard{});
        CheckAnswer(answer, {{"CardNo", MemberMessage::FilterCardNo(answered.CardNo)},
                             {"ExpireDate", answered.ExpireDate},
                             {"GuestName", answered.GuestName},
                             {"Score", answered.Score},
                             {"Password", answered.Password}});
    }
    return 0;
}
