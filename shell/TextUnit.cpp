/*
 * Checks and repairs text at the program's edges. Wire text passes only when it is strict UTF-8.
 * Device text is kept when it is UTF-8, else decoded whole as GB18030 through iconv, else copied
 * with each bad byte replaced by U+FFFD, and the repair flag reports which path was taken.
 * IsValidUtf8 is the gate that all these paths share, and the ASCII helpers change or compare no
 * byte above 0x7F.
 */
#include "shell/TextUnit.h"

#include <cerrno>
#include <iconv.h>

bool IsValidUtf8(std::string_view bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        unsigned char lo = 0x80, hi = 0xBF; // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            // E0 80 80 would be an overlong form of a character that fits in fewer bytes; with lo
            // raised to A0, its second byte 80 fails the check.
            if (c == 0xE0)
                lo = 0xA0; // overlong
            else if (c == 0xED)
                hi = 0x9F; // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0)
                lo = 0x90; // overlong
            else if (c == 0xF4)
                hi = 0x8F; // above U+10FFFF
        } else {
            return false;
        }
        // The length test comes first so that no read passes the end: for a lone E2 as the last
        // byte, n - i is 1, less than 3, and the text is rejected before s[i + 1] is read.
        if (n - i < len || s[i + 1] < lo || s[i + 1] > hi)
            return false;
        for (std::size_t k = 2; k < len; ++k)
            if ((s[i + k] & 0xC0) != 0x80)
                return false;
        i += len;
    }
    return true;
}

std::string DecodeWireText(std::string_view bytes) {
    return IsValidUtf8(bytes) ? std::string(bytes) : std::string();
}

std::string EncodeWireText(std::string_view systemText) {
    return std::string(systemText);
}

namespace {

// The whole text decoded as GB18030, or nothing when any byte sequence is not GB18030.
bool Gb18030ToUtf8(std::string_view bytes, std::string& text) {
    const iconv_t cd = ::iconv_open("UTF-8", "GB18030");
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    text.assign(bytes.size() * 2 + 4, '\0'); // a GB18030 character never needs more than twice its bytes
    char* in = const_cast<char*>(bytes.data());
    std::size_t inLeft = bytes.size();
    char* out = text.data();
    std::size_t outLeft = text.size();
    // Success needs both no error and every input byte consumed, so a sequence cut at the end also
    // counts as failure.
    bool ok = ::iconv(cd, &in, &inLeft, &out, &outLeft) != static_cast<std::size_t>(-1) && inLeft == 0;
    // The call with no input flushes any pending state into the output.
    ok = ok && ::iconv(cd, nullptr, nullptr, &out, &outLeft) != static_cast<std::size_t>(-1);
    ::iconv_close(cd);
    // The bytes written are the buffer's size less what is left; on failure the text is emptied.
    text.resize(ok ? text.size() - outLeft : 0);
    return ok;
}

std::size_t Utf8LengthOfLead(unsigned char lead) {
    return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
}

} // namespace

std::string DeviceTextToSystem(std::string_view bytes, TTextRepair& repair) {
    // Set first, so that every return leaves the flag matching the path taken.
    repair = TTextRepair::None;
    if (IsValidUtf8(bytes))
        return std::string(bytes);
    std::string text;
    if (Gb18030ToUtf8(bytes, text)) {
        repair = TTextRepair::Gb18030;
        return text;
    }
    repair = TTextRepair::Replaced;
    text.clear();
    for (std::size_t i = 0; i < bytes.size();) {
        // Continuation bytes (80 to BF) count as length 1 and then fail the check, so each gets
        // its own replacement. A cut sequence such as 41 C3 at the end gives the one-byte piece
        // C3, which fails too, so the result is 41 followed by U+FFFD.
        const std::size_t length = Utf8LengthOfLead(static_cast<unsigned char>(bytes[i]));
        if (IsValidUtf8(bytes.substr(i, length)) && i + length <= bytes.size()) {
            text.append(bytes.substr(i, length));
            i += length;
        } else {
            text.append("\xEF\xBF\xBD"); // U+FFFD
            ++i;
        }
    }
    return text;
}

std::string Trim(std::string_view text) {
    // The unsigned cast keeps bytes 80 to FF, the parts of multi-byte characters, out of the trim;
    // as plain char they could compare as negative and be cut.
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ')
        text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ')
        text.remove_suffix(1);
    return std::string(text);
}

std::string ToUpperAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool SameTextAscii(std::string_view a, std::string_view b) {
    // The size test runs first, so texts of different lengths are rejected without making the two
    // uppercase copies.
    return a.size() == b.size() && ToUpperAscii(a) == ToUpperAscii(b);
}
