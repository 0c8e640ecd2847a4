// SPDX-License-Identifier: Apache-2.0
#pragma once
// Every window on its screen: never larger than the screen's available area (at
// any scale factor, so in the screen's own logical pixels) and never placed
// beyond it. The one rule of window sizes and places, for every form.

class QScreen;
class QWidget;

// The screen a window shows on: its own, its parent's, else the primary screen.
QScreen* ScreenOf(const QWidget& window);

// Shrinks the window to the available area and moves its frame inside it; with
// center, first centres it there. Then keeps it so: each time it is shown (a
// dialog after Qt placed it over its parent), the rule applies again.
void KeepOnScreen(QWidget& window, bool center = false);

// A form laid out at a fixed design size (its widgets placed by hand) keeps that
// layout: its widgets move into a scroll area that fills the form, the form is at
// most the design size, and on a smaller screen it shrinks and scrolls.
void ScrollBeyondScreen(QWidget& form, int designWidth, int designHeight);
