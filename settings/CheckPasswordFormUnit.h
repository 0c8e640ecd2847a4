#pragma once
class QWidget;
// The administrator password prompt, modal; true only when the right password was confirmed.
bool CheckAdminPassword(QWidget* owner);
