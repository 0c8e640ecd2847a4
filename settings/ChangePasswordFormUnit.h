#pragma once
class QWidget;
// The administrator password change dialog, modal.
void ShowChangePasswordForm(QWidget* owner);
