// SPDX-License-Identifier: Apache-2.0
#pragma once
// Standard error lines with journald's priority prefix ("<3>" an error, "<4>" a
// warning) when standard error is the journal's stream (JOURNAL_STREAM names its
// device and inode, as systemd sets it for a service); plain lines otherwise, also
// when a service's child has its standard error elsewhere.

#include <string>

enum class TLinePriority { Error = 3, Warning = 4, Notice = 5, Info = 6 };

// True when standard error is the stream JOURNAL_STREAM names.
bool StderrIsJournal();
// text with every line prefixed by the priority when StderrIsJournal(); unchanged otherwise.
std::string WithJournalPriority(TLinePriority priority, const std::string& text);
// WithJournalPriority(text) and a line break on standard error, flushed.
void WriteStderrLine(TLinePriority priority, const std::string& text);
