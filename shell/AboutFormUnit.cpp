#include "shell/AboutFormUnit.h"

#include "shell/InterfaceKindUnit.h"
#include "ui_AboutFormUnit.h"

#include <QLayout>
#include <QPushButton>

TAboutForm::TAboutForm(QWidget* parent) : QDialog(parent), FUi(std::make_unique<Ui::TAboutForm>()) {
    FUi->setupUi(this);
    connect(FUi->btnOK, &QPushButton::clicked, this, &QDialog::accept);
    FormCreate();
    layout()->setSizeConstraint(QLayout::SetFixedSize);
}

TAboutForm::~TAboutForm() = default;

void TAboutForm::FormCreate() {
    FUi->lblVersion->setText(QStringLiteral("版本 ") + QStringLiteral(KORVANE_VERSION));
    switch (InterfaceKind) {
    case DoorlockKind:
        setWindowTitle(QStringLiteral("关于 星桥Vumo门锁接口"));
        FUi->lblAppTitle->setText(QStringLiteral("星桥Vumo门锁接口"));
        break;
    case PoliceKind:
        setWindowTitle(QStringLiteral("关于 星桥Vumo公安接口"));
        FUi->lblAppTitle->setText(QStringLiteral("星桥Vumo公安接口"));
        break;
    case MemberKind:
        // The member card kind keeps the dialog's own caption.
        FUi->lblAppTitle->setText(QStringLiteral("星桥Vumo会员卡接口"));
        break;
    default:
        break;
    }
}
