// SPDX-License-Identifier: Apache-2.0
#pragma once
// Requests and answers the way every kind's handler reads and writes them (target
// korvane_request, free of any handler). Reading: parse the system text as XML
// (pugixml, no DTD processing, comments and processing instructions kept as nodes,
// whitespace-only text skipped), take the first top-level element, its trimmed
// "type", and child nodes by position counted from 0 in document order. Writing:
// one element of named children, sent as UTF-8 and one NUL.

#include "protocol/MessageHandlerUnit.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <pugixml.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

// A request that cannot be served: no answer, the connection is closed.
class ERequestError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TRequestXml {
public:
    // Throws ERequestError when the text is not XML with a root element.
    explicit TRequestXml(std::string_view systemText);

    // The root's "type" with blanks and control characters removed at both ends; "" when absent.
    std::string Type() const;
    bool HasChild(int position) const;
    // Text of the child node at a position, entities resolved; ERequestError when missing.
    std::string ChildText(int position) const;

private:
    pugi::xml_node Child(int position) const;

    pugi::xml_document FDocument;
    pugi::xml_node FRoot;
};

// "True"/"False" in any case, or a number (non-zero true); anything else false.
bool StrToBoolText(std::string_view text);
// A 32-bit integer text (the integer rules of the settings file); nothing otherwise.
std::optional<std::int32_t> StrToIntText(std::string_view text);

// One named child of an answer element.
struct TXmlChild {
    std::string_view Name;
    std::string_view Value;
};

// "&", "<" and ">" as "&amp;", "&lt;" and "&gt;"; every other byte as it is, so
// a value without them keeps its bytes exactly.
std::string EscapeXmlText(std::string_view value);
// "<name>" + content + "</name>": an element whose content is already XML.
std::string XmlElement(std::string_view name, std::string_view content);
// The one way every kind writes an answer element: "<name>", each child as
// "<Name>" + EscapeXmlText(Value) + "</Name>" in the given order, "</name>"; no
// declaration, no attribute, nothing between the tags.
std::string XmlOfNamedChildren(std::string_view name, std::initializer_list<TXmlChild> children);

// The answer on the wire: UTF-8 of the text and one NUL, in one write; a write error
// is ignored. A NUL inside the text is left out, so the answer's NUL is its end.
void SendAnswer(TConnection& connection, std::string_view answerText);
