#include "shell/LogFileUnit.h"

#include "shell/FileWriteUnit.h"

#include <fcntl.h>
#include <mutex>
#include <unistd.h>

TLogFile* LogFile = nullptr;

namespace {
std::mutex LogLock; // one lock for the whole process, whatever the number of log objects
}

TLogFile::TLogFile(std::string fileName) : FFileName(std::move(fileName)) {}

void TLogFile::WriteLog(std::string_view text) const {
    std::lock_guard lock(LogLock);
    std::string line = FormatDateTime("yyyy-mm-dd hh:nn:ss ", Now());
    line.append(text);
    line.append("\r\n");
    // Opened and closed for every line, so others may move or delete the file between lines.
    const int fd = ::open(FFileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    WriteAll(fd, line); // on failure the line is lost, silently
    ::close(fd);
}

std::string DailyLogFileName(const std::string& folder, TDateTime day) {
    return folder + FormatDateTime("yyyymmdd", day) + ".LOG";
}

void WriteLog(std::string_view text) {
    if (LogFile != nullptr)
        LogFile->WriteLog(text);
}
