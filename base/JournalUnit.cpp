// SPDX-License-Identifier: Apache-2.0
#include "base/JournalUnit.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <sys/stat.h>

bool StderrIsJournal() {
    // journald puts "device:inode" of the stream it connected in JOURNAL_STREAM; the test below
    // matches it against fd 2, so a stderr that was redirected elsewhere gets no prefixes.
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr || *stream == '\0') {
        return false;
    }
    struct stat status {};
    if (::fstat(2, &status) != 0) {
        return false;
    }
    return std::to_string(status.st_dev) + ':' + std::to_string(status.st_ino) == stream;
}

std::string WithJournalPriority(TLinePriority priority, const std::string& text) {
    if (!StderrIsJournal()) {
        return text;
    }
    // This is a syslog-style priority prefix: priority 3 gives "<3>".
    const std::string prefix = '<' + std::to_string(static_cast<int>(priority)) + '>';
    std::string result;
    std::string_view rest = text;
    // journald takes each line as an entry of its own: each carries the prefix.
    while (true) {
        // Text "a\nb" becomes "<3>a\n<3>b"; a trailing newline leaves an empty line that still
        // carries the prefix.
        const std::size_t end = rest.find('\n');
        result += prefix;
        result += rest.substr(0, end);
        if (end == std::string_view::npos) {
            break;
        }
        result += '\n';
        rest.remove_prefix(end + 1);
    }
    return result;
}

void WriteStderrLine(TLinePriority priority, const std::string& text) {
    const std::string line = WithJournalPriority(priority, text) + '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    // The flush writes the line out at once instead of leaving it in stderr's buffer.
    std::fflush(stderr);
}
