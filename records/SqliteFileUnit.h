// SPDX-License-Identifier: Apache-2.0
#pragma once
// How the store and the card records reader name a Client.mdb to SOCI's sqlite3 backend.

#include <string>

// "db=file:PATH?mode=MODE" for SOCI's connection string: every byte of the path but
// unreserved characters and '/' percent-encoded, so blanks never split the string;
// MODE "rw" opens without creating (a missing file stays missing), "ro" read-only.
// The first call asks SQLite for URI file names, which SOCI does not pass itself.
std::string SqliteDbParameter(const std::string& path, const char* mode);
