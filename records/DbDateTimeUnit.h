// SPDX-License-Identifier: Apache-2.0
#pragma once
// How the room record store writes a date-time as text, and reads it back; shared by
// the store's sessions, its operations and whoever reads what the store holds.

#include "base/DateTimeUnit.h"

#include <string>

// Text form of a date-time in the database: "YYYY-MM-DD HH:MM:SS", local time.
std::string DateTimeToDbText(TDateTime value);
// Empty, unreadable or 1899-12-30 00:00:00 give zero.
TDateTime DbTextToDateTime(const std::string& text);
