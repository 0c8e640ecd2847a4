// SPDX-License-Identifier: Apache-2.0
#include "api/ApiTokenUnit.h"

#include "base/DateTimeUnit.h"
#include "base/FileWriteUnit.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sstream>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// ParseTokens skips '#' lines, so this header is written on every rewrite and never read back as a
// token.
constexpr const char* FileHeader = "# Korvane API tokens: name, SHA-256 of the token, scopes, added. "
                                   "Written by korvane-token; the tokens themselves are never kept.\n";
constexpr std::size_t MaxNameLength = 64;
// 32 random bytes are 256 bits, which base64url turns into 43 characters, so a token is "kvn_"
// plus 43, 47 characters in all.
constexpr std::size_t TokenBytes = 32;

// Each byte becomes two lowercase digits, high half first: 0xA5 gives "a5"; a 32-byte SHA-256
// digest gives the 64 digits ParseTokens expects.
std::string Hex(const unsigned char* bytes, std::size_t size) {
    static const char* const digits = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// base64url without padding: a token fits a header and a shell line as it stands.
std::string Base64Url(const unsigned char* bytes, std::size_t size) {
    static const char* const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string text;
    std::uint32_t buffer = 0;
    int bits = 0;
    // Only buffer's low bits matter: bits is at most 13 after a byte is added, and each step masks
    // out six, so bits shifted off the top do no harm.
    for (std::size_t i = 0; i < size; ++i) {
        buffer = (buffer << 8) | bytes[i];
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            text += alphabet[(buffer >> bits) & 63];
        }
    }
    // Leftover bits are padded with zeros on the right: the single byte 0xFF gives '_' from its
    // top six bits, then its last two bits as 110000, 48, 'w', so "_w".
    if (bits > 0) {
        text += alphabet[(buffer << (6 - bits)) & 63];
    }
    return text;
}

bool ValidName(const std::string& name) {
    return !name.empty() && name.size() <= MaxNameLength && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '_' || c == '-';
    });
}

// getline yields no empty part after a trailing separator but keeps empty parts between two:
// "a,,b" gives "a", "" and "b"; an empty text gives no parts.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream stream(text);
    while (std::getline(stream, part, separator)) {
        parts.push_back(part);
    }
    return parts;
}

std::string TokenLine(const TApiToken& token) {
    std::string scopes;
    for (const std::string& scope : token.Scopes) {
        scopes += (scopes.empty() ? "" : ",") + scope;
    }
    return token.Name + "\t" + token.Hash + "\t" + scopes + "\t" + token.Added + "\n";
}

std::vector<TApiToken> ParseTokens(const std::string& text) {
    std::vector<TApiToken> tokens;
    for (const std::string& line : Split(text, '\n')) {
        if (line.empty() || line.front() == '#') {
            continue;
        }
        const std::vector<std::string> fields = Split(line, '\t');
        // A line is kept with at least name, hash and scopes; the added time is optional. The hash
        // must start with "sha256:" and be 71 characters long.
        if (fields.size() < 3 || !ValidName(fields[0]) || fields[1].rfind("sha256:", 0) != 0 ||
            fields[1].size() != 7 + 64) {
            continue;
        }
        TApiToken token{fields[0], fields[1], {}, fields.size() > 3 ? fields[3] : std::string()};
        // Unknown scopes, an empty one included, are dropped one by one, so a line can load as a
        // token with no scopes at all.
        for (const std::string& scope : Split(fields[2], ',')) {
            if (IsApiScope(scope)) {
                token.Scopes.push_back(scope);
            }
        }
        tokens.push_back(std::move(token));
    }
    return tokens;
}

std::string ReadWholeFile(const std::string& fileName) {
    // A missing file reads as empty text and so as no tokens; any other open or read failure
    // throws std::runtime_error, and a read cut short by a signal is tried again.
    const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            return {};
        }
        throw std::runtime_error(fileName + " cannot be read: " + std::strerror(errno));
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            const int error = errno;
            ::close(fd);
            throw std::runtime_error(fileName + " cannot be read: " + std::strerror(error));
        }
        if (got == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

// korvane-token runs take turns on the file: an exclusive lock on its folder, so that
// no lock file is left anywhere. A folder that does not exist holds no tokens to change.
class TFileTurn {
public:
    // The flock holds until the destructor closes the descriptor, so it spans the whole read and
    // rewrite in AddApiToken and RemoveApiToken. With no folder, FFd stays negative and nothing is
    // locked or closed.
    explicit TFileTurn(const std::string& fileName)
        : FFd(::open(FolderOf(fileName).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (FFd < 0 && errno == ENOENT) {
            return;
        }
        if (FFd < 0 || ::flock(FFd, LOCK_EX) != 0) {
            throw std::runtime_error(FolderOf(fileName) + " cannot be locked: " + std::strerror(errno));
        }
    }
    ~TFileTurn() {
        if (FFd >= 0) {
            ::close(FFd);
        }
    }
    TFileTurn(const TFileTurn&) = delete;
    TFileTurn& operator=(const TFileTurn&) = delete;

private:
    int FFd;
};

// A new file beside the old one, renamed over it: a reader sees the old tokens or the new.
void WriteTokens(const std::string& fileName, const std::vector<TApiToken>& tokens) {
    std::string text = FileHeader;
    for (const TApiToken& token : tokens) {
        text += TokenLine(token);
    }
    // The file is written with mode 0600; ReplaceFileDurably reports failure as a nonzero error
    // number, turned here into an exception.
    if (const int error = ReplaceFileDurably(fileName, text, 0600); error != 0) {
        throw std::runtime_error(fileName + " cannot be written: " + std::strerror(error));
    }
}

} // namespace

// The match is exact and case-sensitive: "Keys:read" is not a scope.
bool IsApiScope(std::string_view scope) {
    return std::any_of(std::begin(ApiScopes), std::end(ApiScopes),
                       [scope](const char* known) { return scope == known; });
}

bool TApiToken::Has(std::string_view scope) const {
    return std::find(Scopes.begin(), Scopes.end(), scope) != Scopes.end();
}

std::string ApiTokenFileName(const std::string& dataFolder) {
    return dataFolder + "ApiTokens.txt";
}

std::string ApiTokenHash(std::string_view token) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(token.data(), token.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
    return "sha256:" + Hex(digest, size);
}

std::vector<TApiToken> ReadApiTokens(const std::string& fileName) {
    return ParseTokens(ReadWholeFile(fileName));
}

std::string AddApiToken(const std::string& fileName, const std::string& name,
                        const std::vector<std::string>& scopes) {
    if (!ValidName(name)) {
        throw std::invalid_argument("a token name is 1 to 64 letters, digits, '.', '_' or '-': " + name);
    }
    if (scopes.empty()) {
        throw std::invalid_argument("name at least one scope");
    }
    // The entry, its scopes and the token are settled before the lock is taken, so the lock covers
    // only reading and rewriting the file.
    TApiToken entry{name, {}, {}, FormatDateTime("yyyy-mm-dd\"T\"hh:nn:ss", Now())};
    for (const std::string& scope : scopes) {
        if (!IsApiScope(scope)) {
            throw std::invalid_argument("unknown scope " + scope);
        }
        // Repeated scopes are kept once, in the order first named: keys:read, keys:read,
        // records:read becomes keys:read, records:read.
        if (!entry.Has(scope)) {
            entry.Scopes.push_back(scope);
        }
    }
    unsigned char random[TokenBytes];
    if (RAND_bytes(random, sizeof random) != 1) {
        throw std::runtime_error("no random bytes for a token");
    }
    std::string token = "kvn_" + Base64Url(random, sizeof random);
    // Only the hash goes into the entry; the plain token lives only in the returned string.
    entry.Hash = ApiTokenHash(token);

    // The name check runs under the lock on a fresh read, so two runs adding the same name cannot
    // both succeed.
    const TFileTurn turn(fileName);
    std::vector<TApiToken> tokens = ReadApiTokens(fileName);
    if (std::any_of(tokens.begin(), tokens.end(),
                    [&](const TApiToken& known) { return known.Name == name; })) {
        throw std::invalid_argument("a token named " + name + " exists; remove it first");
    }
    tokens.push_back(entry);
    WriteTokens(fileName, tokens);
    return token;
}

bool RemoveApiToken(const std::string& fileName, const std::string& name) {
    const TFileTurn turn(fileName);
    std::vector<TApiToken> tokens = ReadApiTokens(fileName);
    // remove_if drops every entry with the name, not only the first.
    const auto removed = std::remove_if(tokens.begin(), tokens.end(),
                                        [&](const TApiToken& token) { return token.Name == name; });
    // With no entry of that name, the file is not rewritten.
    if (removed == tokens.end()) {
        return false;
    }
    tokens.erase(removed, tokens.end());
    WriteTokens(fileName, tokens);
    return true;
}

std::optional<TApiToken> TApiTokenFile::Find(std::string_view token) {
    if (token.empty()) {
        return std::nullopt;
    }
    const std::string hash = ApiTokenHash(token);
    const std::lock_guard lock(FMutex);
    Refresh();
    for (const TApiToken& known : FTokens) {
        // CRYPTO_memcmp runs in a time that does not depend on where the bytes differ.
        if (known.Hash.size() == hash.size() &&
            CRYPTO_memcmp(known.Hash.data(), hash.data(), hash.size()) == 0) {
            return known;
        }
    }
    return std::nullopt;
}

std::string TApiTokenFile::Problem() {
    const std::lock_guard lock(FMutex);
    Refresh();
    return FProblem;
}

void TApiTokenFile::Refresh() {
    struct stat info {};
    TStamp stamp;
    // A missing file leaves the default stamp with Exists false, which equals the last missing
    // stamp, so a file that stays missing is not read again.
    if (::stat(FFileName.c_str(), &info) == 0) {
        stamp = {true, info.st_ino, info.st_size,
                 static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec};
    }
    // With no stamp, as at the start or after a failure, the file is always read.
    if (FStamp && *FStamp == stamp) {
        return;
    }
    try {
        FTokens = ReadApiTokens(FFileName);
        FStamp = stamp;
        FProblem.clear();
    } catch (const std::runtime_error& error) {
        // Unreadable now: no token passes until it can be read; said once until it can.
        FTokens.clear();
        FStamp.reset();
        // FProblem is still empty only on the first failure after a good read, so onUnreadable
        // hears each unreadable spell once; the reset stamp makes every later call try again.
        if (FProblem.empty() && FOnUnreadable) {
            FOnUnreadable(error.what());
        }
        FProblem = error.what();
    }
}
