#include "settings/CheckPasswordFormUnit.h"

#include "settings/SysOptionUnit.h"
#include "shell/MessageDlgUnit.h"
#include "shell/TextUnit.h"
#include "ui_CheckPasswordFormUnit.h"

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStyle>
#include <stdexcept>

void SetUpPasswordDialog(QDialog& dialog, QSize clientSize) {
    // The dialogs' design font; fontconfig substitutes a CJK font where it is not installed.
    QFont designFont(QStringLiteral("宋体"));
    designFont.setPixelSize(12);
    dialog.setFont(designFont);
    dialog.setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    dialog.setFixedSize(clientSize);

    auto* okButton = dialog.findChild<QPushButton*>(QStringLiteral("btnOK"));
    auto* cancelButton = dialog.findChild<QPushButton*>(QStringLiteral("btnCancel"));
    okButton->setIcon(dialog.style()->standardIcon(QStyle::SP_DialogOkButton));
    cancelButton->setIcon(dialog.style()->standardIcon(QStyle::SP_DialogCancelButton));
    QObject::connect(cancelButton, &QPushButton::clicked, &dialog, &QDialog::reject);
}

QPixmap AdminKeyPicture(int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(size / 32.0, size / 32.0);

    // A key lying diagonally: ring at the upper left, bit at the lower right.
    QPainterPath key;
    key.addEllipse(QRectF(2, 2, 13, 13));
    key.addEllipse(QRectF(6, 6, 5, 5)); // the hole (odd-even fill)
    QPainterPath shaft;
    shaft.moveTo(12, 14.5);
    shaft.lineTo(14.5, 12);
    shaft.lineTo(30, 27.5);
    shaft.lineTo(27.5, 30);
    shaft.closeSubpath();
    shaft.addPolygon(QPolygonF({QPointF(22, 23), QPointF(24.5, 20.5), QPointF(27, 23), QPointF(24.5, 25.5)}));
    shaft.addPolygon(QPolygonF({QPointF(18, 19), QPointF(20.5, 16.5), QPointF(23, 19), QPointF(20.5, 21.5)}));
    key = key.united(shaft.simplified());

    painter.setPen(QPen(QColor(120, 85, 10), 1.2));
    painter.setBrush(QColor(230, 180, 40));
    painter.drawPath(key);
    painter.end();
    return QPixmap::fromImage(image);
}

TCheckPasswordForm::TCheckPasswordForm(QWidget* owner)
    : QDialog(owner), FUi(std::make_unique<Ui::TCheckPasswordForm>()) {
    FUi->setupUi(this);
    SetUpPasswordDialog(*this, QSize(306, 140));
    FUi->Image1->setPixmap(AdminKeyPicture(32));
    connect(FUi->btnOK, &QPushButton::clicked, this,
            [this] { RunEventHandler(this, [this] { btnOKClick(); }); });
    FUi->edtPswd->setFocus();
}

TCheckPasswordForm::~TCheckPasswordForm() = default;

void TCheckPasswordForm::btnOKClick() {
    if (SystemSettings == nullptr) {
        throw std::logic_error("The system settings are not loaded");
    }
    const std::string entered = Trim(FUi->edtPswd->text().toStdString());
    if (SystemSettings->CheckAdminPassword(entered)) {
        accept();
        return;
    }
    ShowMessageDlg(this, QStringLiteral("密码错误 ！"), TMsgIcon::Error);
    FUi->edtPswd->setFocus();
}

bool CheckAdminPassword(QWidget* owner) {
    TCheckPasswordForm form(owner);
    return form.exec() == QDialog::Accepted;
}
