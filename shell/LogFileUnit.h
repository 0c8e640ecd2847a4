#pragma once
// The daily log: one line per call, "yyyy-mm-dd hh:nn:ss " + text + CR LF.
// The file is opened, appended and closed for every line under one
// process-wide lock. A line is written whole or not at all; an input/output
// error loses it without a word to the caller, but the operator is told once
// when lines start being lost and once when the file takes them again
// (OperatorAlarmUnit).
// Lock order: card operation lock, then the store's locks, then this log lock.

#include "base/DateTimeUnit.h"

#include <string>
#include <string_view>

class TLogFile {
public:
    explicit TLogFile(std::string fileName);
    TLogFile(const TLogFile&) = delete;
    TLogFile& operator=(const TLogFile&) = delete;

    void WriteLog(std::string_view text) const;
    const std::string& FileName() const { return FFileName; }

private:
    std::string FFileName;
};

// Data folder + "yyyymmdd" of the given day + ".LOG".
std::string DailyLogFileName(const std::string& folder, TDateTime day);

// Process-wide log, owned by start-up (or a test); empty until then.
extern TLogFile* LogFile;
// WriteLog on LogFile when it is set; nothing otherwise.
void WriteLog(std::string_view text);
