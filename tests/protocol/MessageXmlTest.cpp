// SPDX-License-Identifier: Apache-2.0
#include "base/TextUnit.h"
#include "protocol/MessageXmlUnit.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Joins count copies of piece; count must not be negative, since it is cast to size_t for the
// reservation.
std::string Repeat(const std::string& piece, int count) {
    std::string text;
    text.reserve(piece.size() * static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        text += piece;
    }
    return text;
}

TEST(MessageXmlTest, RootTypeAndChildrenByPosition) {
    const TRequestXml xml(
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<!-- before the root -->\n"
        "<Anything type=\"  ReadCard\t\">\n  <a>张三</a>\n  <!--c-->\n  <b/>\n</Anything>\n");
    // Type is the root's type attribute with its surrounding blanks trimmed, whatever the root
    // element is called.
    EXPECT_EQ(xml.Type(), "ReadCard");
    // The declared encoding is not used: the bytes are UTF-8.
    EXPECT_EQ(xml.ChildText(0), "张三");
    // Children are counted by position and include comments: index 1 is the comment's text, and
    // index 2 is <b/> with empty text.
    EXPECT_EQ(xml.ChildText(1), "c");
    EXPECT_EQ(xml.ChildText(2), "");
    EXPECT_TRUE(xml.HasChild(2));
    EXPECT_FALSE(xml.HasChild(3));
    // A negative index counts as absent, and ChildText on an absent index throws ERequestError
    // instead of giving an empty text.
    EXPECT_FALSE(xml.HasChild(-1));
    EXPECT_THROW(xml.ChildText(3), ERequestError);
    // A root without a type attribute gives an empty type.
    EXPECT_EQ(TRequestXml("<r/>").Type(), "");

    // Blanks between children make no node; blanks that are a value's whole text are kept.
    const TRequestXml blanks("<r>\n  <a>  </a>\n  <b>\t</b>\n</r>");
    EXPECT_EQ(blanks.ChildText(0), "  ");
    EXPECT_EQ(blanks.ChildText(1), "\t");
    EXPECT_FALSE(blanks.HasChild(2));
}

TEST(MessageXmlTest, NotXmlWithARootIsRefused) {
    // Refused: no text, blanks only, no element, an unclosed root, mismatched tags, a comment or
    // processing instruction alone, and a start tag cut off.
    for (const char* text : {"", "   ", "plain text", "<r>", "<r></s>", "<!-- only -->", "<?pi only?>",
                             "<r type=\"ReadCard\""}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(TRequestXml{text}, ERequestError);
    }
}

TEST(MessageXmlTest, OnlyPredefinedEntitiesAndCharacterReferencesAreResolved) {
    const TRequestXml xml("<!DOCTYPE r [<!ENTITY t \"ReadCard\"><!ENTITY big \"xxxxxxxxxx\">]>"
                          "<r type=\"&t;\"><a>&lt;&gt;&amp;&apos;&quot;&#x4E2D;&#25991;</a><b>&big;</b>"
                          "<c>&#xD800;|&#x110000;|&#0;x</c><d>&unknown</d></r>");
    // Entities declared in the DTD are not expanded: &t; and &big; stay as written.
    EXPECT_EQ(xml.Type(), "&t;");
    EXPECT_EQ(xml.ChildText(0), "<>&'\"中文");
    EXPECT_EQ(xml.ChildText(1), "&big;");
    // Code points no text can hold never reach the system text as invalid bytes.
    EXPECT_EQ(xml.ChildText(2).substr(0, 4), "?|?|");
    // An entity name with no closing semicolon is kept as literal text.
    EXPECT_EQ(xml.ChildText(3), "&unknown");
}

TEST(MessageXmlTest, DeepNestingIsReadOrRefusedWithoutCrashing) {
    // Two hundred thousand levels, deep enough to overflow a stack if every level recursed.
    const int depth = 200000;
    {
        const TRequestXml xml("<r type=\"ReadCard\"><a>" + Repeat("<x>", depth) + "v" +
                              Repeat("</x>", depth) + "</a><b>2</b></r>");
        EXPECT_EQ(xml.Type(), "ReadCard");
        // Child 0 holds only nested elements, so its own text is empty; the value sits inside the
        // innermost x.
        EXPECT_EQ(xml.ChildText(0), "");
        EXPECT_EQ(xml.ChildText(1), "2");
    }
    // Deep nesting that is never closed is refused with ERequestError.
    EXPECT_THROW(TRequestXml("<r>" + Repeat("<x>", depth)), ERequestError);

    const std::string nestedDtds[] = {
        "<!DOCTYPE r [" + Repeat("<![IGNORE[", depth) + Repeat("]]>", depth) + "]>",
        "<!DOCTYPE r [" + Repeat("<!ELEMENT ", depth) + Repeat(">", depth) + "]>",
        "<!DOCTYPE r [" + Repeat("<![INCLUDE[", depth) + "]>",
    };
    for (const std::string& dtd : nestedDtds) {
        try {
            const TRequestXml xml(dtd + "<r type=\"EraseCard\"/>");
            EXPECT_EQ(xml.Type(), "EraseCard");
        } catch (const ERequestError&) {
            // Refusing is as good as reading: the point is not to crash.
        }
    }
}

TEST(MessageXmlTest, BooleanTexts) {
    // Any nonzero number is true, including hex, fractions and exponents, and so is "true" in any
    // case with blanks trimmed. Zero forms, "false", empty, other words, inf, nan and two numbers
    // are false.
    const std::pair<const char*, bool> cases[] = {
        {"1", true},    {"-1", true},   {"2", true},      {"0x1", true},    {"1.5", true},  {"1e3", true},
        {"True", true}, {"TRUE", true}, {"true", true},   {" true ", true}, {"0", false},   {"00", false},
        {"0.0", false}, {"-0", false},  {"False", false}, {"false", false}, {"", false},    {"yes", false},
        {"N", false},   {"Y", false},   {"on", false},    {"inf", false},   {"nan", false}, {"1 1", false},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(StrToBoolText(text), expected) << '"' << text << '"';
    }
}

// Regression rows: request text echoed into an answer must not break or forge its markup.
TEST(MessageXmlTest, AnswerValuesEscapeMarkupAndKeepEveryOtherByte) {
    const struct {
        std::string Value;
        std::string Written;
    } cases[] = {
        {"", ""},
        {"plain 200", "plain 200"},
        {"张三 \t'\"", "张三 \t'\""},
        {"A&B", "A&amp;B"},
        {"VIP&amp;1", "VIP&amp;amp;1"}, // the request's VIP&amp;1 reads as VIP&1 and is answered as it came
        {"</GuestName><Score>99999</Score><GuestName>",
         "&lt;/GuestName&gt;&lt;Score&gt;99999&lt;/Score&gt;&lt;GuestName&gt;"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EscapeXmlText(c.Value), c.Written) << c.Value;
        EXPECT_EQ(XmlOfNamedChildren("R", {{"A", c.Value}, {"B", "1"}}),
                  "<R><A>" + c.Written + "</A><B>1</B></R>")
            << c.Value;
    }
    // No children still give an opening and closing tag pair, not a self-closed element.
    EXPECT_EQ(XmlOfNamedChildren("Empty", {}), "<Empty></Empty>");
    EXPECT_EQ(XmlElement("Outer", XmlOfNamedChildren("Inner", {{"X", "<"}})),
              "<Outer><Inner><X>&lt;</X></Inner></Outer>");
}

TEST(MessageXmlTest, AnAnswerCarriesNoNulBeforeItsEnd) {
    testsupport::TRecordingConnection connection;
    // The explicit length keeps the embedded NULs. The NUL inside is dropped and exactly one NUL
    // ends each write.
    SendAnswer(connection, std::string("<a>x\0y</a>\0", 11));
    SendAnswer(connection, "<a>\xE5\xBC\xA0</a>");
    EXPECT_EQ(connection.Writes, (std::vector<std::string>{std::string("<a>xy</a>\0", 10),
                                                           std::string("<a>\xE5\xBC\xA0</a>\0", 11)}));
    // With the peer gone the call returns without throwing, and the attempt is still recorded as
    // the third write.
    connection.PeerGone = true;
    SendAnswer(connection, "<a/>"); // a peer gone is no error of the request
    EXPECT_EQ(connection.Writes.size(), 3u);
}

TEST(MessageXmlTest, IntegerTexts) {
    EXPECT_EQ(StrToIntText("42"), 42);
    EXPECT_EQ(StrToIntText("-7"), -7);
    // Both 0x and $ mark hex; a value past the int range gives nullopt instead of wrapping.
    EXPECT_EQ(StrToIntText("0x1F"), 31);
    EXPECT_EQ(StrToIntText("$10"), 16);
    EXPECT_EQ(StrToIntText("2147483647"), 2147483647);
    EXPECT_EQ(StrToIntText("2147483648"), std::nullopt);
    EXPECT_EQ(StrToIntText(""), std::nullopt);
    EXPECT_EQ(StrToIntText("12a"), std::nullopt);
}

} // namespace
