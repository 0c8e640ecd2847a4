// SPDX-License-Identifier: Apache-2.0
#pragma once
// What every harness shares: how a finding is reported, the request bytes as
// the listener hands them, answer checks, and temporary folders on tmpfs.

#include "base/TextUnit.h"
#include "net/ListenerUnit.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

// A broken property: libFuzzer keeps the input as a crash artifact and the run fails.
#define FUZZ_CHECK(condition, detail)                                                                        \
    do {                                                                                                     \
        if (!(condition))                                                                                    \
            FuzzFinding(#condition, __FILE__, __LINE__, detail);                                             \
    } while (false)

[[noreturn]] inline void FuzzFinding(const char* condition, const char* file, int line,
                                     std::string_view detail) {
    std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n%.*s\n", file, line, condition,
                 static_cast<int>(detail.size()), detail.data());
    std::abort();
}

// The request as the listener hands it on: the bytes before the first NUL; false
// when more than MaxRequestBytes precede it (the listener drops such a connection).
inline bool ListenerRequest(std::string_view bytes, std::string_view& request) {
    request = bytes.substr(0, bytes.find('\0'));
    return request.size() <= MaxRequestBytes;
}

// A stand-in device's file as the input gives it; an empty input means no file.
inline void PutDeviceFile(const std::string& path, const std::string& content) {
    if (content.empty()) {
        std::remove(path.c_str());
        return;
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// An answer as the PMS reads it: UTF-8 text and one NUL, which ends it.
inline void CheckAnswerFraming(const std::string& answer) {
    FUZZ_CHECK(!answer.empty() && answer.back() == '\0', answer);
    FUZZ_CHECK(answer.find('\0') == answer.size() - 1, answer);
    FUZZ_CHECK(IsValidUtf8(std::string_view(answer).substr(0, answer.size() - 1)), answer);
}

// The line ends a PMS's XML parser hands on: CR LF and CR read as LF.
inline std::string XmlLineEnds(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
        } else {
            out += text[i];
        }
    }
    return out;
}

// The harnesses write files and flush them and their folders for every input:
// on tmpfs that costs nothing. A TMPDIR set by the caller wins.
inline void PreferMemoryTempFolder() {
    struct stat st {};
    if (std::getenv("TMPDIR") == nullptr && ::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) &&
        ::access("/dev/shm", W_OK) == 0) {
        ::setenv("TMPDIR", "/dev/shm", 0);
    }
}
