// SPDX-License-Identifier: Apache-2.0
#include "base/FileWriteUnit.h"
#include "tests/support/TestSupport.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace testsupport;

// A 1 MiB buffer of the pattern i * 7 must come back byte for byte, so a dropped or repeated chunk
// shows; WriteAll returns true only when all of it was written.
TEST(FileWrite, WritesEveryByteOrReportsTheError) {
    TTempDataFolder folder;
    const std::string path = folder.File("all.bin");
    std::string bytes(1 << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i * 7);
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(WriteAll(fd, bytes));
    // An empty buffer counts as success and adds nothing, as the read-back confirms.
    EXPECT_TRUE(WriteAll(fd, ""));
    ::close(fd);
    EXPECT_EQ(ReadFileText(path), bytes);

    // A bad descriptor and one opened read-only both make WriteAll return false.
    EXPECT_FALSE(WriteAll(-1, "x"));
    const int readOnly = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(readOnly, 0);
    EXPECT_FALSE(WriteAll(readOnly, "x"));
    ::close(readOnly);

    // A pipe nobody reads any more: EPIPE (SIGPIPE ignored for the moment).
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    ::close(pipeFds[0]);
    // SIG_IGN keeps the failed write from ending the test process; the old disposition is put back
    // straight after.
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    EXPECT_FALSE(WriteAll(pipeFds[1], "x"));
    std::signal(SIGPIPE, previous);
    ::close(pipeFds[1]);
}

// FolderOf keeps the trailing slash, gives "./" for a bare name or an empty path, and leaves a
// path that already ends in '/' as it is; JoinPath puts exactly one slash between the parts and
// none after an empty folder.
TEST(FileWrite, FoldersAndNamesJoinOneWay) {
    struct TCase {
        const char* Path;
        const char* Folder;
    };
    const TCase folders[] = {
        {"/data/Client.mdb", "/data/"},
        {"data/Client.mdb", "data/"},
        {"/Client.mdb", "/"},
        {"Client.mdb", "./"},
        {"", "./"},
        {"/data/", "/data/"},
    };
    for (const TCase& c : folders) {
        EXPECT_EQ(FolderOf(c.Path), c.Folder) << c.Path;
    }
    const TCase joined[] = {{"/data", "/data/x"}, {"/data/", "/data/x"}, {"", "x"}, {"/", "/x"}};
    for (const TCase& c : joined) {
        EXPECT_EQ(JoinPath(c.Path, "x"), c.Folder) << c.Path;
    }
    EXPECT_EQ(WithTrailingSlash(""), "");
    EXPECT_EQ(WithTrailingSlash("a"), "a/");
    EXPECT_EQ(WithTrailingSlash("a/"), "a/");
}

// ReplaceFileDurably returns 0 or an errno value; a new file gets the requested mode, but when the
// old file's stat is passed, as in the second call, its 0640 wins over the requested 0600.
TEST(FileWrite, AReplacedFileIsWholeKeepsItsModeAndLeavesNothingBeside) {
    TTempDataFolder folder;
    const std::string path = folder.File("settings.ini");
    EXPECT_EQ(ReplaceFileDurably(path, "first", 0600), 0);
    EXPECT_EQ(ReadFileText(path), "first");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    ::chmod(path.c_str(), 0640);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(ReplaceFileDurably(path, "second", 0600, &st), 0);
    EXPECT_EQ(ReadFileText(path), "second");
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // A folder that is gone: the error, and nothing written.
    EXPECT_EQ(ReplaceFileDurably(folder.File("nosuch/settings.ini"), "x", 0600), ENOENT);
    // Only settings.ini may be in the folder, so the failed call left no partly written file
    // beside it.
    int files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.Path())) {
        ++files;
    }
    EXPECT_EQ(files, 1);
}

} // namespace
