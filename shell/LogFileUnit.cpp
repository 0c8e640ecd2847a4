#include "shell/LogFileUnit.h"

#include "base/FileWriteUnit.h"
#include "base/OperatorAlarmUnit.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

TLogFile* LogFile = nullptr;

namespace {
std::mutex LogLock; // one lock for the whole process, whatever the number of log objects

const char* const LogAlarm = "daily-log";

// Appends the whole line or nothing: 0, or the errno of the failure.
int AppendWholeLine(const std::string& fileName, const std::string& line) {
    const int fd = ::open(fileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return errno;
    }
    struct stat before {};
    struct stat after {};
    if (::fstat(fd, &before) != 0) {
        const int error = errno;
        ::close(fd);
        return error;
    }
    errno = 0;
    const int error = WriteAll(fd, line) ? 0 : (errno != 0 ? errno : EIO);
    off_t size = 0;
    if (error != 0 && ::fstat(fd, &after) == 0) {
        size = after.st_size;
    }
    // A line cut by a full disk is taken back, so that no reader ever sees half a line.
    if (error != 0 && size > before.st_size) {
        [[maybe_unused]] const int truncated = ::ftruncate(fd, before.st_size);
    }
    ::close(fd);
    return error;
}
} // namespace

TLogFile::TLogFile(std::string fileName) : FFileName(std::move(fileName)) {}

void TLogFile::WriteLog(std::string_view text) const {
    std::lock_guard lock(LogLock);
    std::string line = FormatDateTime("yyyy-mm-dd hh:nn:ss ", Now());
    line.append(text);
    line.append("\r\n");
    // Opened and closed for every line, so others may move or delete the file between lines.
    const int error = AppendWholeLine(FFileName, line);
    // The line is lost either way; the operator hears once that lines are being lost, and once when they
    // stop.
    if (error != 0) {
        RaiseOperatorAlarm(LogAlarm,
                           "日志文件无法写入，日志行正在丢失: " + FFileName + ": " + std::strerror(error));
    } else {
        ClearOperatorAlarm(LogAlarm, "日志文件恢复写入: " + FFileName);
    }
}

std::string DailyLogFileName(const std::string& folder, TDateTime day) {
    return JoinPath(folder, FormatDateTime("yyyymmdd", day) + ".LOG");
}

void WriteLog(std::string_view text) {
    if (LogFile != nullptr) {
        LogFile->WriteLog(text);
    }
}
