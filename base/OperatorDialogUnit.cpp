#include "base/OperatorDialogUnit.h"

#include <iostream>
#include <mutex>

namespace {
std::mutex HookLock;
TOperatorMessageHook MessageHook;
TDeviceOptionsHook OptionsHook;

template <class THook> THook Current(const THook& hook) {
    const std::lock_guard lock(HookLock);
    return hook;
}
} // namespace

void SetOperatorMessageHook(TOperatorMessageHook hook) {
    const std::lock_guard lock(HookLock);
    MessageHook = std::move(hook);
}

void ShowOperatorMessage(const std::string& text) {
    if (const TOperatorMessageHook hook = Current(MessageHook)) {
        hook(text);
        return;
    }
    std::cerr << "[提示] " << text << std::endl;
}

void SetDeviceOptionsHook(TDeviceOptionsHook hook) {
    const std::lock_guard lock(HookLock);
    OptionsHook = std::move(hook);
}

void ShowDeviceOptions() {
    if (const TDeviceOptionsHook hook = Current(OptionsHook)) {
        hook();
    }
}
