// SPDX-License-Identifier: Apache-2.0
#pragma once
// The daily log: one line per call, "yyyy-mm-dd hh:nn:ss " + text + CR LF,
// appended under one process-wide lock. Texts carry what came from outside (requests,
// guest names, file paths), so every text is written through LogLineText: only the
// log itself begins a line with a time stamp and ends an event's last line. The file stays open between lines
// while it is the file at its path; moved, deleted or replaced, the next line opens the path again, so others
// may move or delete the file between lines. A line is written whole or not at all; an input/output error
// loses it without a word to the caller, but the operator is told once when lines start being lost and once
// when the file takes them again (OperatorAlarmUnit). Lock order: card operation lock, then the store's
// locks, then this log lock.

#include "base/DateTimeUnit.h"

#include <string>
#include <string_view>
#include <sys/types.h>

class TLogFile {
public:
    explicit TLogFile(std::string fileName);
    ~TLogFile();
    TLogFile(const TLogFile&) = delete;
    TLogFile& operator=(const TLogFile&) = delete;

    void WriteLog(std::string_view text) const;
    const std::string& FileName() const { return FFileName; }

private:
    // Under the log lock: 0, or the errno of the failure.
    int AppendWholeLine(const std::string& line) const;
    void CloseFile() const;

    std::string FFileName;
    // The open file and its identity; kept across lines, hence mutable in a const writer.
    mutable int FFile = -1;
    mutable dev_t FDevice = 0;
    mutable ino_t FInode = 0;
};

// A text as the log writes it after its time stamp:
// - a line break in the text (LF, or CR LF) stays: the text goes on, unstamped, on
//   the next lines (a received request stands whole under its "收到消息: " line);
// - such a line that would begin with a digit begins with a backslash, so that every
//   line beginning with a digit is one the log stamped;
// - any other control character (a CR not before an LF as "\r"; NUL, the other C0
//   controls but TAB, and DEL as "\xNN") and the Unicode line breaks U+0085, U+2028
//   and U+2029 (as "\xNN" per byte) are written escaped.
// Text with none of these (a request on one line, an XML request over several lines
// beginning with "<") is written as it came.
std::string LogLineText(std::string_view text);

// Data folder + "yyyymmdd" of the given day + ".LOG".
std::string DailyLogFileName(const std::string& folder, TDateTime day);

// Process-wide log, owned by start-up (or a test); empty until then.
extern TLogFile* LogFile;
// WriteLog on LogFile when it is set; nothing otherwise.
void WriteLog(std::string_view text);
