// SPDX-License-Identifier: Apache-2.0
#include "settings/CheckPasswordFormUnit.h"

#include "base/MessageDlgUnit.h"
#include "base/ScreenFitUnit.h"
#include "base/TextUnit.h"
#include "settings/SysOptionUnit.h"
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
    // A pixel size, not a point size, so the text keeps the same size in pixels and fits the fixed
    // client size whatever the screen's resolution setting.
    designFont.setPixelSize(12);
    dialog.setFont(designFont);
    // CustomizeWindowHint makes Qt show only the listed decorations, so the frame has a title and
    // a close box but no minimise or maximise box.
    dialog.setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    dialog.setFixedSize(clientSize);
    KeepOnScreen(dialog);

    // Both dialogs' forms must hold buttons with the object names btnOK and btnCancel, because the
    // results are used without a null check.
    auto* okButton = dialog.findChild<QPushButton*>(QStringLiteral("btnOK"));
    auto* cancelButton = dialog.findChild<QPushButton*>(QStringLiteral("btnCancel"));
    okButton->setIcon(dialog.style()->standardIcon(QStyle::SP_DialogOkButton));
    cancelButton->setIcon(dialog.style()->standardIcon(QStyle::SP_DialogCancelButton));
    // Only Cancel is wired here; each dialog connects btnOK itself, since what OK checks differs.
    QObject::connect(cancelButton, &QPushButton::clicked, &dialog, &QDialog::reject);
}

QPixmap AdminKeyPicture(int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // The key is drawn on a 32 by 32 grid and scaled, so for size 48 one grid unit is 1.5 pixels.
    painter.scale(size / 32.0, size / 32.0);

    // A key drawn lying flat, then turned so that its bow is at the upper left.
    painter.translate(16, 16);
    // Rotating about the grid's centre (16, 16) keeps the turned key inside the square.
    painter.rotate(45);
    painter.translate(-16, -16);
    QPainterPath key;
    key.addEllipse(QPointF(8, 16), 6.5, 6.5);
    key.addRect(QRectF(13, 14.5, 16, 3));
    key.addRect(QRectF(21, 17, 2.5, 3.5));
    key.addRect(QRectF(25.5, 17, 3.5, 4.5));
    // Merging the bow and the blade into one outline keeps the pen from drawing seams where they
    // overlap.
    key = key.simplified();
    QPainterPath hole;
    hole.addEllipse(QPointF(6.5, 16), 2.3, 2.3);
    // The hole is cut out after merging, so it stays transparent rather than being filled by the
    // brush.
    key = key.subtracted(hole);

    painter.setPen(QPen(QColor(120, 85, 10), 1.2));
    painter.setBrush(QColor(230, 180, 40));
    painter.drawPath(key);
    // The painter must end before the image is converted, so that every stroke is in it.
    painter.end();
    return QPixmap::fromImage(image);
}

TCheckPasswordForm::TCheckPasswordForm(const TSysOption& settings, QWidget* owner)
    : QDialog(owner), FUi(std::make_unique<Ui::TCheckPasswordForm>()), FSettings(settings) {
    FUi->setupUi(this);
    SetUpPasswordDialog(*this, QSize(306, 140));
    FUi->Image1->setPixmap(AdminKeyPicture(32));
    connect(FUi->btnOK, &QPushButton::clicked, this,
            [this] { RunEventHandler(this, [this] { btnOKClick(); }); });
    FUi->edtPswd->setFocus();
}

TCheckPasswordForm::~TCheckPasswordForm() = default;

void TCheckPasswordForm::btnOKClick() {
    const std::string entered = Trim(FUi->edtPswd->text().toStdString());
    if (FSettings.CheckAdminPassword(entered)) {
        accept();
        return;
    }
    ShowMessageDlg(this, QStringLiteral("密码错误 ！"), TMsgIcon::Error);
    // The next try starts from an empty field, not after the wrong text.
    FUi->edtPswd->clear();
    FUi->edtPswd->setFocus();
}

bool CheckAdminPassword(const TSysOption& settings, QWidget* owner) {
    TCheckPasswordForm form(settings, owner);
    // Cancel and the close box both give Rejected, so either one returns false.
    return form.exec() == QDialog::Accepted;
}
