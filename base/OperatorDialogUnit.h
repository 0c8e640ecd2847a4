// SPDX-License-Identifier: Apache-2.0
#pragma once
// The dialogs that device and handler code may ask for without linking a widget
// library: an information box for the operator and the settings dialog of the
// running kind's device. The shell sets both hooks at start from its kind table.
// Without a hook a message goes to standard error alone and no dialog opens.

#include <functional>
#include <string>

using TOperatorMessageHook = std::function<void(const std::string& text)>;
void SetOperatorMessageHook(TOperatorMessageHook hook);
// An information box (caption "提示", OK) with text; call on the main thread.
void ShowOperatorMessage(const std::string& text);

using TDeviceOptionsHook = std::function<void()>;
void SetDeviceOptionsHook(TDeviceOptionsHook hook);
// Opens the settings dialog of the running kind's device; call on the main thread.
void ShowDeviceOptions();
