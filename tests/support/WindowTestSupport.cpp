// SPDX-License-Identifier: Apache-2.0
#include "tests/support/WindowTestSupport.h"

#include "tests/support/GuiTestSupport.h"

#include <QCoreApplication>
#include <QPlainTextEdit>
#include <stdexcept>

namespace testsupport {

TWindowedServer::TWindowedServer(std::int32_t kind, const std::string& dataFolder)
    : FCore(ServiceKind(kind), dataFolder, dataFolder) {}

TWindowedServer::~TWindowedServer() {
    FCore.Stop();
    FForm.reset();
}

std::string TWindowedServer::Start() {
    if (FForm == nullptr) {
        FForm = std::make_unique<TMainForm>(FCore);
    }
    return FCore.Start();
}

std::string TWindowedServer::LogView() const {
    if (FForm == nullptr) {
        throw std::logic_error("the window is created by Start");
    }
    // Lines reach the view through the window's event queue, also those told on this thread.
    QCoreApplication::processEvents();
    return Control<QPlainTextEdit>(*FForm, "InfoMemo")->toPlainText().toStdString();
}

} // namespace testsupport
