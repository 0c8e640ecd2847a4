// SPDX-License-Identifier: Apache-2.0
#include "base/OperatorDialogUnit.h"

#include "base/JournalUnit.h"

#include <mutex>

namespace {
// One lock guards both hooks.
std::mutex HookLock;
TOperatorMessageHook MessageHook;
TDeviceOptionsHook OptionsHook;

// Returns a copy taken under the lock; the caller invokes it unlocked, so a hook may replace the
// hooks.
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
    // Without a hook the text becomes a warning line "[提示] text".
    WriteStderrLine(TLinePriority::Warning, "[提示] " + text);
}

void SetDeviceOptionsHook(TDeviceOptionsHook hook) {
    const std::lock_guard lock(HookLock);
    OptionsHook = std::move(hook);
}

void ShowDeviceOptions() {
    // Without a hook nothing opens and nothing is written.
    if (const TDeviceOptionsHook hook = Current(OptionsHook)) {
        hook();
    }
}
