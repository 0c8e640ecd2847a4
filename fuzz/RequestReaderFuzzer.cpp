// SPDX-License-Identifier: Apache-2.0
// The request reader every kind shares: the bytes as the listener hands them,
// decoded, parsed, and every child read the way the handlers read them.

#include "fuzz/FuzzSupport.h"
#include "protocol/MessageXmlUnit.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes;
    if (!ListenerRequest(std::string_view(reinterpret_cast<const char*>(data), size), bytes)) {
        return -1;
    }
    const std::string request = DecodeWireText(bytes);
    FUZZ_CHECK(request.empty() || request == bytes, request);
    try {
        const TRequestXml xml(request);
        const std::string type = xml.Type();
        FUZZ_CHECK(IsValidUtf8(type) && Trim(type) == type, type);
        for (int position = -1; position <= 12; ++position) {
            if (!xml.HasChild(position)) {
                bool raised = false;
                try {
                    xml.ChildText(position);
                } catch (const ERequestError&) {
                    raised = true;
                }
                FUZZ_CHECK(raised, std::to_string(position));
                continue;
            }
            const std::string text = xml.ChildText(position);
            FUZZ_CHECK(IsValidUtf8(text), text);
            const bool flag = StrToBoolText(text);
            // An integer text is true exactly when it is not zero.
            if (const std::optional<std::int32_t> integer = StrToIntText(text)) {
                FUZZ_CHECK(flag == (*integer != 0), text);
            }
        }
    } catch (const ERequestError&) {
        // Not XML, or no root element: the request goes unanswered.
    }
    return 0;
}
