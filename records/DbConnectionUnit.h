// SPDX-License-Identifier: Apache-2.0
#pragma once
// Where the room record store lives: `[DoorlockOption] DbConnection` of Option.ini.
// Empty keeps Client.mdb in the data folder (SQLite, one desk). Any other text names a
// PostgreSQL database shared by several desks, as a libpq URI (postgresql://...) or in
// libpq's key=value form. The password in it is never logged or shown: only the masked
// form leaves this unit.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct TStoreConnection {
    std::string DbConnection;          // empty: Client.mdb
    std::int32_t ConnectTimeout = 3;   // seconds, each connection attempt
    std::int32_t StatementTimeout = 5; // seconds, each statement
    std::size_t Encoders = 1;          // encoders at work in this process, a session each
    std::size_t MaxSessions = 8;       // DbMaxSessions: the pool's cap, whatever the encoders
};

struct TSysOptionValues;
// The store's place and limits in the system settings; DbConnection without the
// blanks around it.
TStoreConnection StoreConnectionOf(const TSysOptionValues& settings);

// The text with the password's value (user info of a URI, a password parameter of
// either form) replaced by "****"; everything else as written.
std::string MaskDbConnectionPassword(std::string_view text);

// The key=value text for libpq: the parameters of the connection text, then
// connect_timeout and application_name "Korvane" unless the text sets them, and always
// client_encoding UTF8 (the system text). Nothing when libpq cannot read the text.
std::optional<std::string> PostgresConnectText(const std::string& dbConnection,
                                               std::int32_t connectTimeoutSeconds);
