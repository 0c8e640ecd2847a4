// SPDX-License-Identifier: Apache-2.0
#include "protocol/MessageXmlUnit.h"

#include "base/NumberTextUnit.h"
#include "base/TextUnit.h"

#include <exception>

namespace {

// Comments and processing instructions count as children, whitespace between
// children does not; a value made only of blanks (<a>  </a>) keeps them. No
// parse_doctype: a DOCTYPE is skipped whole, so entity declarations are never
// read and only the five predefined entities and character references are resolved.
constexpr unsigned int RequestParseOptions =
    pugi::parse_default | pugi::parse_comments | pugi::parse_pi | pugi::parse_ws_pcdata_single;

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
    return Trim(UnicodeToSystemText(FRoot.attribute("type").value()));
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
    return UnicodeToSystemText(NodeText(child));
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

std::string EscapeXmlText(std::string_view value) {
    std::string text;
    text.reserve(value.size());
    for (const char c : value) {
        switch (c) {
        case '&':
            text += "&amp;";
            break;
        case '<':
            text += "&lt;";
            break;
        case '>':
            text += "&gt;";
            break;
        default:
            text += c;
        }
    }
    return text;
}

std::string XmlOfNamedChildren(std::string_view name, std::initializer_list<TXmlChild> children) {
    std::string content;
    for (const TXmlChild& child : children) {
        content += XmlElement(child.Name, EscapeXmlText(child.Value));
    }
    return XmlElement(name, content);
}

void SendAnswer(TConnection& connection, std::string_view answerText) {
    std::string bytes = EncodeWireText(answerText);
    // The NUL ends the answer on the wire: one inside it would hand the PMS half an answer.
    std::erase(bytes, '\0');
    bytes += '\0';
    try {
        connection.Write(bytes);
    } catch (const std::exception&) {
        // The peer is gone: the request still counts as served.
    }
}
