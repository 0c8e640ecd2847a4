// SPDX-License-Identifier: Apache-2.0
#include "records/DbConnectionUnit.h"

#include "base/NumberTextUnit.h"
#include "base/TextUnit.h"
#include "settings/SysOptionUnit.h"

#include <algorithm>
#include <cctype>
#include <libpq-fe.h>
#include <memory>

namespace {

constexpr std::string_view Masked = "****";

// The cast keeps bytes of multi-byte UTF-8 text, which are negative as char, out of std::isspace,
// where a negative argument is undefined.
bool IsBlank(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// libpq decodes the names of URI parameters too: pass%77ord is password.
std::string PercentDecoded(std::string_view text) {
    // A '%' is decoded only when two hex digits follow it; a trailing '%' or '%4' is copied as it
    // stands.
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && HexDigitValue(text[i + 1]) >= 0 &&
            HexDigitValue(text[i + 2]) >= 0) {
            decoded += static_cast<char>(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2]));
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

// postgresql://[user[:password]@]host...[?name=value&...]
std::string MaskUri(std::string_view uri, std::size_t authorityStart) {
    std::string masked(uri.substr(0, authorityStart));
    // User info runs up to an '@'; the last one before the parameters, so that a password
    // with an unescaped '@' or '/' (which libpq would misread) is still hidden whole.
    const std::size_t at = uri.substr(0, uri.find('?', authorityStart)).rfind('@');
    std::size_t rest = authorityStart;
    if (at != std::string_view::npos && at >= authorityStart) {
        const std::string_view userInfo = uri.substr(authorityStart, at - authorityStart);
        const std::size_t colon = userInfo.find(':');
        // An empty password after the colon ("u:@host") or no colon at all leaves the user info
        // unchanged.
        if (colon != std::string_view::npos && colon + 1 < userInfo.size()) {
            masked += userInfo.substr(0, colon + 1);
            masked += Masked;
        } else {
            masked += userInfo;
        }
        // From here the '@', host and path are copied as written.
        rest = at;
    }
    const std::size_t query = uri.find('?', rest);
    // The copy runs through the '?', so the parameters are appended after it one by one.
    masked += uri.substr(rest, query == std::string_view::npos ? std::string_view::npos : query + 1 - rest);
    if (query == std::string_view::npos) {
        return masked;
    }
    std::size_t start = query + 1;
    // The bound is <= so that an empty parameter after a trailing '&' still ends the loop cleanly:
    // "a=1&" yields "a=1", '&', then an empty piece with no '&' after it.
    while (start <= uri.size()) {
        std::size_t end = uri.find('&', start);
        if (end == std::string_view::npos) {
            end = uri.size();
        }
        const std::string_view parameter = uri.substr(start, end - start);
        const std::size_t equals = parameter.find('=');
        // Only the name is decoded, so pass%77ord=x is masked; the value is never decoded or
        // checked.
        if (equals != std::string_view::npos && PercentDecoded(parameter.substr(0, equals)) == "password") {
            masked += parameter.substr(0, equals + 1);
            masked += Masked;
        } else {
            masked += parameter;
        }
        if (end < uri.size()) {
            masked += '&';
        }
        start = end + 1;
    }
    return masked;
}

// name = value ..., a value either 'quoted' (backslash escapes) or up to the next blank.
std::string MaskKeyValues(std::string_view text) {
    std::string masked;
    std::size_t i = 0;
    const auto copyBlanks = [&] {
        while (i < text.size() && IsBlank(text[i])) {
            masked += text[i++];
        }
    };
    while (i < text.size()) {
        copyBlanks();
        const std::size_t nameStart = i;
        while (i < text.size() && text[i] != '=' && !IsBlank(text[i])) {
            ++i;
        }
        const std::string_view name = text.substr(nameStart, i - nameStart);
        std::size_t equals = i;
        while (equals < text.size() && IsBlank(text[equals])) {
            ++equals;
        }
        if (equals >= text.size() || text[equals] != '=') {
            // Not the form libpq reads: this word and whatever follows could be a password.
            if (!name.empty()) {
                masked += Masked;
            }
            return masked;
        }
        masked += name;
        copyBlanks();
        // Here text[i] is the '=' found above, since copyBlanks walks the same blanks.
        masked += text[i++];
        copyBlanks();
        const std::size_t valueStart = i;
        if (i < text.size() && text[i] == '\'') {
            // A backslash skips the next character, so an escaped quote does not end the value.
            for (++i; i < text.size() && text[i] != '\''; ++i) {
                if (text[i] == '\\') {
                    ++i;
                }
            }
            // The value runs past the closing quote; an unterminated quote runs to the end of the
            // text.
            i = std::min(i + 1, text.size());
        } else {
            for (; i < text.size() && !IsBlank(text[i]); ++i) {
                if (text[i] == '\\') {
                    ++i;
                }
            }
            // An escape at the last character can step i past the end; the clamp keeps the
            // substring in range.
            i = std::min(i, text.size());
        }
        // "password=''" still masks the quotes, while "password=" at the end keeps its empty
        // value.
        if (name == "password" && i > valueStart) {
            masked += Masked;
        } else {
            masked += text.substr(valueStart, i - valueStart);
        }
    }
    return masked;
}

std::string Quoted(std::string_view value) {
    std::string quoted = "'";
    for (const char c : value) {
        if (c == '\'' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted + "'";
}

} // namespace

std::string MaskDbConnectionPassword(std::string_view text) {
    // Any other start, a differently cased scheme included, is read as key=value text.
    for (const std::string_view scheme : {"postgresql://", "postgres://"}) {
        if (StartsWith(text, scheme)) {
            return MaskUri(text, scheme.size());
        }
    }
    return MaskKeyValues(text);
}

std::optional<std::string> PostgresConnectText(const std::string& dbConnection,
                                               std::int32_t connectTimeoutSeconds) {
    char* error = nullptr;
    const std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> options(
        PQconninfoParse(dbConnection.c_str(), &error), &PQconninfoFree);
    // libpq's message may quote a piece of the text, the password included: not passed on.
    PQfreemem(error);
    if (!options) {
        return std::nullopt;
    }
    std::string text;
    bool hasTimeout = false;
    bool hasName = false;
    for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
        const std::string_view keyword = option->keyword;
        // A null val means the keyword was not set in the text; client_encoding is dropped here
        // because UTF8 is always appended last.
        if (option->val == nullptr || keyword == "client_encoding") {
            continue;
        }
        hasTimeout = hasTimeout || keyword == "connect_timeout";
        hasName = hasName || keyword == "application_name";
        // Each pair ends in a blank, so the next pair or the fixed settings follow directly.
        text += std::string(keyword) + "=" + Quoted(option->val) + " ";
    }
    if (!hasTimeout) {
        // With connectTimeoutSeconds 3 this adds connect_timeout='3'.
        text += "connect_timeout='" + std::to_string(connectTimeoutSeconds) + "' ";
    }
    if (!hasName) {
        text += "application_name='Korvane' ";
    }
    return text + "client_encoding='UTF8'";
}

TStoreConnection StoreConnectionOf(const TSysOptionValues& settings) {
    TStoreConnection connection{Trim(settings.DbConnection), settings.DbConnectTimeout,
                                settings.DbStatementTimeout};
    // A DbMaxSessions of zero or below still gives a pool of one session.
    connection.MaxSessions = static_cast<std::size_t>(std::max(settings.DbMaxSessions, 1));
    return connection;
}
