// SPDX-License-Identifier: Apache-2.0
#include "tests/support/OffscreenScreen.h"

#include <QApplication>
#include <QSettings>
#include <QTemporaryDir>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <string>

int main(int argc, char** argv) {
    // Unless a run names another platform or screen: offscreen, on a front desk's
    // 1366x768 screen.
    std::unique_ptr<testsupport::TOffscreenScreen> screen;
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform == nullptr || std::string(platform) == "offscreen") {
        screen = std::make_unique<testsupport::TOffscreenScreen>(1366, 768);
        if (!screen->Ready()) {
            return 1;
        }
    }
    int result = 1;
    {
        QApplication app(argc, argv);
        // Windows keep their places in a folder of this run, not the user's.
        const QTemporaryDir places;
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, places.path());
        ::testing::InitGoogleTest(&argc, argv);
        result = RUN_ALL_TESTS();
    }
    return result;
}
