// SPDX-License-Identifier: Apache-2.0
#pragma once
// One screen of a given size for Qt's offscreen platform, set before Qt starts:
// the GUI tests run on the screen a front desk has, not the platform's 800x600.

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace testsupport {

class TOffscreenScreen {
public:
    // Sets QT_QPA_PLATFORM to the offscreen platform with a width x height screen
    // (in device pixels); scale, when not 1, becomes QT_SCALE_FACTOR.
    TOffscreenScreen(int width, int height, int scale = 1) {
        const int fd = ::mkstemp(FConfig);
        if (fd < 0) {
            return;
        }
        const std::string screens = R"({"screens": [{"name": "Screen", "x": 0, "y": 0, "width": )" +
                                    std::to_string(width) + R"(, "height": )" + std::to_string(height) +
                                    R"(, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})";
        FReady = ::write(fd, screens.data(), screens.size()) == static_cast<ssize_t>(screens.size());
        ::close(fd);
        if (FReady) {
            ::setenv("QT_QPA_PLATFORM", (std::string("offscreen:configfile=") + FConfig).c_str(), 1);
            if (scale != 1) {
                ::setenv("QT_SCALE_FACTOR", std::to_string(scale).c_str(), 1);
            }
        }
    }
    ~TOffscreenScreen() { ::unlink(FConfig); }
    TOffscreenScreen(const TOffscreenScreen&) = delete;
    TOffscreenScreen& operator=(const TOffscreenScreen&) = delete;

    bool Ready() const { return FReady; }

private:
    char FConfig[32] = "/tmp/korvane-screen-XXXXXX";
    bool FReady = false;
};

} // namespace testsupport
