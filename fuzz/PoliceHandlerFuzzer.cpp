// SPDX-License-Identifier: Apache-2.0
// The police handler with the Guest.ini device: any guest file (as any tool may
// write it) and any request; the answer reaches the PMS as UTF-8 up to its one NUL,
// as XML carrying exactly the guest's values.

#include "fuzz/FuzzSupport.h"
#include "log/LogFileUnit.h"
#include "police/IniPoliceUnit.h"
#include "police/PoliceMessageHandlerUnit.h"
#include "tests/support/TestSupport.h"

#include <cstdio>
#include <fuzzer/FuzzedDataProvider.h>
#include <optional>
#include <pugixml.hpp>
#include <vector>

namespace {

// The device and log shared by every run. The constructor points the global LogFile at a log
// writing to /dev/null, and the destructor clears it again. Folder is declared before Device, so
// Folder.File is usable when the device is built, because members are initialized in declaration
// order.
struct TWorld {
    TWorld() { LogFile = &Log; }
    ~TWorld() { LogFile = nullptr; }
    testsupport::TTempDataFolder Folder;
    TLogFile Log{"/dev/null"};
    TIniPolice Device{Folder.File("Guest.ini")};
};

// Built once, on first call. LLVMFuzzerInitialize calls it so that the folder and device exist
// before the first input arrives.
TWorld& World() {
    static TWorld world;
    return world;
}

// The guest's values in the order of the answer's elements (SalutationID is computed).
std::vector<std::pair<const char*, std::string>> SentValues(const GuestRecord& guest) {
    // The expected answer always carries IdCardTypeID "11", whatever the guest record holds.
    // SalutationID is not compared.
    return {{"RoomNo", guest.RoomNo},
            {"EnterTime", guest.EnterTime},
            {"IdCardTypeID", "11"},
            {"IdCardNo", guest.IdCardNo},
            {"Name", guest.Name},
            {"Nationality", guest.Nationality},
            {"GenderID", guest.GenderID},
            {"CountryCode", guest.CountryCode},
            {"ProvinceCode", guest.ProvinceCode},
            {"Address", guest.Address},
            {"Birthday", guest.Birthday}};
}

// Framing is checked first. Then every byte but the final NUL is parsed as UTF-8 XML, which must
// hold exactly one Guest under a single PoliceResponse root. Each element's text must equal the
// guest value after XmlLineEnds.
void CheckGuestAnswer(const std::string& answer, const GuestRecord& guest) {
    const std::vector<std::pair<const char*, std::string>> values = SentValues(guest);
    CheckAnswerFraming(answer);
    pugi::xml_document document;
    FUZZ_CHECK(
        document.load_buffer(answer.data(), answer.size() - 1, pugi::parse_default, pugi::encoding_utf8),
        answer);
    const pugi::xml_node root = document.child("PoliceResponse");
    const pugi::xml_node guestNode = root.child("Guest");
    FUZZ_CHECK(guestNode && !guestNode.next_sibling() && !root.next_sibling(), answer);
    for (const auto& [name, value] : values) {
        FUZZ_CHECK(guestNode.child(name).text().as_string() == XmlLineEnds(value), answer + "\n" + name);
    }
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
    // The first up to 256 bytes are the request, and the rest is the guest file. Returning -1 on a
    // refused request keeps libFuzzer from adding that input to its corpus.
    const std::string requestBytes = input.ConsumeRandomLengthString(256);
    const std::string guestFile = input.ConsumeRemainingBytesAsString();
    std::string_view request;
    if (!ListenerRequest(requestBytes, request)) {
        return -1;
    }
    PutDeviceFile(world.Folder.File("Guest.ini"), guestFile); // no file, no guest

    testsupport::TRecordingConnection connection;
    try {
        TPoliceMessageHandler(nullptr, &world.Device).HandleMessage(connection, DecodeWireText(request));
    } catch (const std::exception&) {
        FUZZ_CHECK(connection.Writes.empty(), connection.Writes.front());
        return 0;
    }
    // Unlike a refused member request, every police request that does not throw must be answered
    // exactly once.
    FUZZ_CHECK(connection.Writes.size() == 1, std::to_string(connection.Writes.size()));
    const std::string& answer = connection.Writes.front();
    const std::shared_ptr<const GuestRecord> guest = world.Device.GetGuest(); // the file is unchanged
    // With no guest in the file, the answer is an empty PoliceResponse followed by its NUL.
    if (guest == nullptr) {
        FUZZ_CHECK(answer == std::string("<PoliceResponse></PoliceResponse>") + '\0', answer);
    } else {
        CheckGuestAnswer(answer, *guest);
    }
    return 0;
}
