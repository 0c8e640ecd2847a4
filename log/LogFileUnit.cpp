// SPDX-License-Identifier: Apache-2.0
#include "log/LogFileUnit.h"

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

void AppendHex(std::string& out, unsigned char c) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    out.append("\\x").append(1, Hex[c >> 4]).append(1, Hex[c & 0x0F]);
}

// The UTF-8 bytes of U+0085, U+2028 and U+2029: line breaks to some readers.
std::size_t UnicodeBreakLength(std::string_view rest) {
    if (rest.size() >= 2 && rest[0] == '\xC2' && rest[1] == '\x85') {
        return 2;
    }
    if (rest.size() >= 3 && rest[0] == '\xE2' && rest[1] == '\x80' &&
        (rest[2] == '\xA8' || rest[2] == '\xA9')) {
        return 3;
    }
    return 0;
}

} // namespace

TLogFile::TLogFile(std::string fileName) : FFileName(std::move(fileName)) {}

TLogFile::~TLogFile() {
    CloseFile();
}

void TLogFile::CloseFile() const {
    if (FFile >= 0) {
        ::close(FFile);
        FFile = -1;
    }
}

int TLogFile::AppendWholeLine(const std::string& line) const {
    // The file at the path is the one held open: moved, deleted or replaced between
    // lines, the next line goes to a new file at the path, as if it were opened anew.
    struct stat before {};
    const bool named = ::stat(FFileName.c_str(), &before) == 0;
    if (FFile >= 0 && !(named && before.st_dev == FDevice && before.st_ino == FInode)) {
        CloseFile();
    }
    if (FFile < 0) {
        FFile = ::open(FFileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (FFile < 0 || ::fstat(FFile, &before) != 0) {
            const int error = errno;
            CloseFile();
            return error;
        }
        FDevice = before.st_dev;
        FInode = before.st_ino;
    }
    errno = 0;
    if (WriteAll(FFile, line)) {
        return 0;
    }
    const int error = errno != 0 ? errno : EIO;
    // A line cut by a full disk is taken back, so that no reader ever sees half a line.
    if (struct stat after{}; ::fstat(FFile, &after) == 0 && after.st_size > before.st_size) {
        [[maybe_unused]] const int truncated = ::ftruncate(FFile, before.st_size);
    }
    CloseFile();
    return error;
}

void TLogFile::WriteLog(std::string_view text) const {
    std::lock_guard lock(LogLock);
    std::string line = FormatDateTime("yyyy-mm-dd hh:nn:ss ", Now());
    line.append(LogLineText(text));
    line.append("\r\n");
    const int error = AppendWholeLine(line);
    // The line is lost either way; the operator hears once that lines are being lost, and once when they
    // stop.
    if (error != 0) {
        RaiseOperatorAlarm(LogAlarm,
                           "日志文件无法写入，日志行正在丢失: " + FFileName + ": " + std::strerror(error));
    } else {
        ClearOperatorAlarm(LogAlarm, "日志文件恢复写入: " + FFileName);
    }
}

std::string LogLineText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool lineStart = false; // at the start of a line the text goes on to
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (lineStart && c >= '0' && c <= '9') {
            out.push_back('\\');
        }
        lineStart = false;
        if (c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
            out.push_back(static_cast<char>(c));
            lineStart = c == '\n';
        } else if (c == '\r') {
            out.append("\\r");
        } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
            AppendHex(out, c);
        } else if (const std::size_t length = UnicodeBreakLength(text.substr(i)); length > 0) {
            for (std::size_t k = 0; k < length; ++k) {
                AppendHex(out, static_cast<unsigned char>(text[i + k]));
            }
            i += length - 1;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

std::string DailyLogFileName(const std::string& folder, TDateTime day) {
    return JoinPath(folder, FormatDateTime("yyyymmdd", day) + ".LOG");
}

void WriteLog(std::string_view text) {
    if (LogFile != nullptr) {
        LogFile->WriteLog(text);
    }
}
