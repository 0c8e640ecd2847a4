// SPDX-License-Identifier: Apache-2.0
#pragma once
// Bearer tokens of the JSON API and their scopes, kept in ApiTokens.txt in the
// data folder: one line per token, its name, the SHA-256 of the token (never the
// token itself), its scopes and when it was added. korvane-token writes the file;
// Korvane reads it again whenever it has changed, so no restart is needed.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

// Every scope a token may carry, as tokens and the API name them.
inline constexpr const char* ApiScopes[] = {"keys:write", "keys:read", "records:read", "status:read"};
bool IsApiScope(std::string_view scope);

struct TApiToken {
    std::string Name;
    std::string Hash; // "sha256:" and 64 hex digits
    std::vector<std::string> Scopes;
    std::string Added; // "yyyy-mm-ddThh:nn:ss", local time
    bool Has(std::string_view scope) const;
};

std::string ApiTokenFileName(const std::string& dataFolder);
// The hash a token is kept as.
std::string ApiTokenHash(std::string_view token);

// The tokens of the file; a missing file has none. Lines that cannot be read are left out.
std::vector<TApiToken> ReadApiTokens(const std::string& fileName);
// Adds a token named name (letters, digits, '.', '_', '-'; at most 64) with the
// scopes and returns it, the only time it is ever seen. Throws std::invalid_argument
// for a bad or taken name or an unknown scope, std::runtime_error when the file
// cannot be written.
std::string AddApiToken(const std::string& fileName, const std::string& name,
                        const std::vector<std::string>& scopes);
// False when no token has that name.
bool RemoveApiToken(const std::string& fileName, const std::string& name);

// The tokens as Korvane checks them: the file is read again when it has changed.
class TApiTokenFile {
public:
    // onUnreadable hears the reason once each time the file turns unreadable.
    explicit TApiTokenFile(std::string fileName, std::function<void(const std::string&)> onUnreadable = {})
        : FFileName(std::move(fileName)), FOnUnreadable(std::move(onUnreadable)) {}
    // The token's entry; none for an unknown token. Any thread.
    std::optional<TApiToken> Find(std::string_view token);
    // Why the file cannot be read now; empty while it can (a missing file holds no tokens). Any thread.
    std::string Problem();

private:
    // Reads the file again when it has changed; FMutex held.
    void Refresh();

    std::string FFileName;
    std::function<void(const std::string&)> FOnUnreadable;
    std::string FProblem;
    struct TStamp {
        bool Exists = false;
        ino_t Inode = 0;
        off_t Size = 0;
        long long ModifiedNs = 0;
        bool operator==(const TStamp&) const = default;
    };
    std::optional<TStamp> FStamp;
    std::vector<TApiToken> FTokens;
    std::mutex FMutex;
};
