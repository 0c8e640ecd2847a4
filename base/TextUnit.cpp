// SPDX-License-Identifier: Apache-2.0
#include "base/TextUnit.h"

#include <cerrno>
#include <iconv.h>

// The lead byte's range fixes the length. The allowed range of the second byte is then narrowed
// for the leads where overlong forms, surrogates or values past U+10FFFF could occur, and any
// third and fourth byte must be 10xxxxxx; for example, E2 82 AC gives 3, while ED A0 80 gives 0
// because its second byte is above 9F.
std::size_t Utf8SequenceLength(std::string_view text) {
    if (text.empty()) {
        return 0;
    }
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80; // allowed range of the second byte
    unsigned char high = 0xBF;
    // C0 and C1 are left out as leads, since they could only start overlong two-byte forms.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) {
            low = 0xA0; // overlong
        } else if (lead == 0xED) {
            high = 0x9F; // surrogates
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) {
            low = 0x90; // overlong
        } else if (lead == 0xF4) {
            high = 0x8F; // beyond U+10FFFF
        }
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text gives 0, as does a second byte outside low..high.
    if (text.size() < length || byte(1) < low || byte(1) > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return 0;
        }
    }
    return length;
}

// Walks the text one well-formed sequence at a time; the empty text counts as valid.
bool IsValidUtf8(std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t length = Utf8SequenceLength(bytes);
        if (length == 0) {
            return false;
        }
        bytes.remove_prefix(length);
    }
    return true;
}

std::string DecodeWireText(std::string_view bytes) {
    return IsValidUtf8(bytes) ? std::string(bytes) : std::string();
}

std::string EncodeWireText(std::string_view systemText) {
    return std::string(systemText);
}

// iconv_open takes the target encoding first; an encoding name iconv does not know gives false
// before text is touched.
bool ConvertText(std::string_view bytes, const char* from, const char* to, std::string& text) {
    const iconv_t cd = ::iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        return false;
    }
    // Four bytes of output per byte of input hold any of the encodings this is asked for.
    text.assign(bytes.size() * 4 + 8, '\0');
    char* in = const_cast<char*>(bytes.data());
    std::size_t inLeft = bytes.size();
    char* out = text.data();
    std::size_t outLeft = text.size();
    // Fails when iconv reports an error (invalid input, or the output space used up) or leaves
    // input unconverted.
    bool ok = ::iconv(cd, &in, &inLeft, &out, &outLeft) != static_cast<std::size_t>(-1) && inLeft == 0;
    // The call with null input flushes any pending shift state into the output, which a stateful
    // target encoding needs.
    ok = ok && ::iconv(cd, nullptr, nullptr, &out, &outLeft) != static_cast<std::size_t>(-1);
    ::iconv_close(cd);
    // Cuts text to the bytes written (the buffer size minus what iconv left unused), or to empty
    // on failure.
    text.resize(ok ? text.size() - outLeft : 0);
    return ok;
}

namespace {

// The whole text decoded as GB18030, or nothing when any byte sequence is not GB18030.
bool Gb18030ToUtf8(std::string_view bytes, std::string& text) {
    return ConvertText(bytes, "GB18030", "UTF-8", text);
}

} // namespace

// Tries three ways in order: valid UTF-8 is kept as it is, else the whole text is decoded as
// GB18030, else bytes are replaced one by one; repair records which way was used.
std::string DeviceTextToSystem(std::string_view bytes, TTextRepair& repair) {
    repair = TTextRepair::None;
    if (IsValidUtf8(bytes)) {
        return std::string(bytes);
    }
    std::string text;
    if (Gb18030ToUtf8(bytes, text)) {
        repair = TTextRepair::Gb18030;
        return text;
    }
    repair = TTextRepair::Replaced;
    text.clear();
    while (!bytes.empty()) {
        const std::size_t length = Utf8SequenceLength(bytes);
        if (length == 0) {
            // Example: 41 FF 42 becomes 41, EF BF BD, 42.
            text.append("\xEF\xBF\xBD"); // U+FFFD for each byte that starts no character
            bytes.remove_prefix(1);
        } else {
            text.append(bytes.substr(0, length));
            bytes.remove_prefix(length);
        }
    }
    return text;
}

std::string UnicodeToSystemText(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    while (!text.empty()) {
        const std::size_t length = Utf8SequenceLength(text);
        if (length == 0) {
            // One replacement for the broken character: its lead byte and continuation bytes.
            result += '?';
            // Continuation bytes after the bad lead are skipped along with it: for example, F8 88
            // 80 41 gives "?A".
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

std::string_view TrimView(std::string_view text) {
    // Every byte up to 0x20 counts as blank, so tab, CR, LF and NUL go too; the bytes of
    // multi-byte UTF-8 characters are all above 0x7F and stay.
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') {
        text.remove_prefix(1);
    }
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') {
        text.remove_suffix(1);
    }
    return text;
}

std::string Trim(std::string_view text) {
    return std::string(TrimView(text));
}

std::string ToUpperAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

bool SameTextAscii(std::string_view a, std::string_view b) {
    // Sizes are compared first, so texts of different lengths are unequal without building the
    // upper-case copies.
    return a.size() == b.size() && ToUpperAscii(a) == ToUpperAscii(b);
}
