// SPDX-License-Identifier: Apache-2.0
#include "records/SqliteFileUnit.h"

#include <cstdio>
#include <mutex>
#include <sqlite3.h>

std::string SqliteDbParameter(const std::string& path, const char* mode) {
    // Process-wide and before SQLite's initialisation; when too late (MISUSE) the
    // library's own default applies, which Debian builds with URIs on.
    static std::once_flag once;
    std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_URI, 1); });
    std::string uri = "db=file:";
    for (const unsigned char c : path) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            uri += static_cast<char>(c);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            uri += escaped;
        }
    }
    return uri + "?mode=" + mode;
}
