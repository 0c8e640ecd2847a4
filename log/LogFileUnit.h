// SPDX-License-Identifier: Apache-2.0
#pragma once
// The daily log: one line per call, "yyyy-mm-dd hh:nn:ss " + text + CR LF,
// appended under one process-wide lock. The file stays open between lines while
// it is the file at its path; moved, deleted or replaced, the next line opens
// the path again, so others may move or delete the file between lines. A line is written whole or not at all;
// an input/output error loses it without a word to the caller, but the operator is told once when lines start
// being lost and once when the file takes them again (OperatorAlarmUnit). Lock order: card operation lock,
// then the store's locks, then this log lock.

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

// Data folder + "yyyymmdd" of the given day + ".LOG".
std::string DailyLogFileName(const std::string& folder, TDateTime day);

// Process-wide log, owned by start-up (or a test); empty until then.
extern TLogFile* LogFile;
// WriteLog on LogFile when it is set; nothing otherwise.
void WriteLog(std::string_view text);
