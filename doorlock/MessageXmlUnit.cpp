#include "doorlock/MessageXmlUnit.h"

#include "shell/NumberTextUnit.h"
#include "shell/TextUnit.h"

#include <exception>

namespace {

// Comments and processing instructions count as children, whitespace between
// children does not; a value made only of blanks (<a>  </a>) keeps them. No
// parse_doctype: a DOCTYPE is skipped whole, so entity declarations are never
// read and only the five predefined entities and character references are resolved.
constexpr unsigned int RequestParseOptions =
    pugi::parse_default | pugi::parse_comments | pugi::parse_pi | pugi::parse_ws_pcdata_single;

// Length of the valid UTF-8 sequence at the start of text, 0 when it is not one.
std::size_t Utf8SequenceLength(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const auto isCont = [&](std::size_t i) { return i < text.size() && (byte(i) & 0xC0) == 0x80; };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        return isCont(1) ? 2 : 0;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (!isCont(1) || !isCont(2)) {
            return 0;
        }
        if ((lead == 0xE0 && byte(1) < 0xA0) || (lead == 0xED && byte(1) >= 0xA0)) {
            return 0; // overlong form or surrogate
        }
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (!isCont(1) || !isCont(2) || !isCont(3)) {
            return 0;
        }
        if ((lead == 0xF0 && byte(1) < 0x90) || (lead == 0xF4 && byte(1) >= 0x90)) {
            return 0; // overlong form or beyond U+10FFFF
        }
        return 4;
    }
    return 0;
}

// Character references can name code points that no text may hold (surrogates,
// values beyond Unicode); they become the replacement character '?' as any
// character the system code page lacks.
std::string ToSystemText(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    while (!text.empty()) {
        const std::size_t length = Utf8SequenceLength(text);
        if (length == 0) {
            // One replacement for the broken character: its lead byte and continuation bytes.
            result += '?';
            std::size_t skip = 1;
            while (skip < text.size() && (static_cast<unsigned char>(text[skip]) & 0xC0) == 0x80) {
                ++skip;
            }
            text.remove_prefix(skip);
        } else {
            result.append(text.substr(0, length));
            text.remove_prefix(length);
        }
    }
    return result;
}

// The text a node stands for: an element's own character data (not that of
// nested elements), or the value of a text, comment or processing instruction node.
std::string NodeText(const pugi::xml_node& node) {
    if (node.type() != pugi::node_element) {
        return node.value();
    }
    std::string text;
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
            text += child.value();
        }
    }
    return text;
}

} // namespace

TRequestXml::TRequestXml(std::string_view systemText) {
    // The bytes are always UTF-8: an encoding named in the XML declaration is not used.
    const pugi::xml_parse_result result =
        FDocument.load_buffer(systemText.data(), systemText.size(), RequestParseOptions, pugi::encoding_utf8);
    if (!result) {
        throw ERequestError(std::string("request is not XML: ") + result.description());
    }
    FRoot = FDocument.document_element();
    if (!FRoot) {
        throw ERequestError("request has no root element");
    }
}

std::string TRequestXml::Type() const {
    return Trim(ToSystemText(FRoot.attribute("type").value()));
}

pugi::xml_node TRequestXml::Child(int position) const {
    if (position < 0) {
        return {};
    }
    pugi::xml_node child = FRoot.first_child();
    for (int i = 0; child && i < position; ++i) {
        child = child.next_sibling();
    }
    return child;
}

bool TRequestXml::HasChild(int position) const {
    return static_cast<bool>(Child(position));
}

std::string TRequestXml::ChildText(int position) const {
    const pugi::xml_node child = Child(position);
    if (!child) {
        throw ERequestError("request lacks child " + std::to_string(position));
    }
    return ToSystemText(NodeText(child));
}

bool StrToBoolText(std::string_view text) {
    const std::string trimmed = Trim(text);
    if (SameTextAscii(trimmed, "True")) {
        return true;
    }
    if (SameTextAscii(trimmed, "False")) {
        return false;
    }
    std::int32_t integer = 0;
    if (TryParseIniInteger(trimmed, integer)) {
        return integer != 0;
    }
    double number = 0;
    if (TryParseDecimalNumber(trimmed, number)) {
        return number != 0;
    }
    return false;
}

std::optional<std::int32_t> StrToIntText(std::string_view text) {
    std::int32_t value = 0;
    if (TryParseIniInteger(text, value)) {
        return value;
    }
    return std::nullopt;
}

std::string XmlElement(std::string_view name, std::string_view content) {
    std::string text;
    text.reserve(content.size() + 2 * name.size() + 5);
    text.append("<").append(name).append(">").append(content).append("</").append(name).append(">");
    return text;
}

std::string XmlOfNamedChildren(std::string_view name, std::initializer_list<TXmlChild> children) {
    std::string content;
    for (const TXmlChild& child : children) {
        content += XmlElement(child.Name, child.Value);
    }
    return XmlElement(name, content);
}

void SendAnswer(TConnection& connection, std::string_view answerText) {
    std::string bytes = EncodeWireText(answerText);
    bytes += '\0';
    try {
        connection.Write(bytes);
    } catch (const std::exception&) {
        // The peer is gone: the request still counts as served.
    }
}
