#include "base/FileWriteUnit.h"
#include "tests/support/TestSupport.h"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

using namespace testsupport;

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
    EXPECT_TRUE(WriteAll(fd, ""));
    ::close(fd);
    EXPECT_EQ(ReadFileText(path), bytes);

    EXPECT_FALSE(WriteAll(-1, "x"));
    const int readOnly = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(readOnly, 0);
    EXPECT_FALSE(WriteAll(readOnly, "x"));
    ::close(readOnly);

    // A pipe nobody reads any more: EPIPE (SIGPIPE ignored for the moment).
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    ::close(pipeFds[0]);
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    EXPECT_FALSE(WriteAll(pipeFds[1], "x"));
    std::signal(SIGPIPE, previous);
    ::close(pipeFds[1]);
}

} // namespace
