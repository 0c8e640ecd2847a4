// SPDX-License-Identifier: Apache-2.0
#pragma once
// The member card test dialog: created without an owner, shown modally, freed.

#include "devices/BaseMemberUnit.h"

#include <QDialog>
#include <cstdint>
#include <memory>

namespace Ui {
class TMemberTestForm;
}

class TMemberTestForm : public QDialog {
    Q_OBJECT

public:
    explicit TMemberTestForm(TBaseMember& device, QWidget* parent = nullptr);
    ~TMemberTestForm() override;

    // -1 for the hotel's own card ("酒店会员卡" exactly), 11 for anything else.
    std::int32_t ChannelNo() const;

private:
    void OpenPortBtnClick();
    void ClosePortBtnClick();
    void beepBtnClick();
    void ReadCardBtnClick();
    void WriteCardBtnClick();

    std::unique_ptr<Ui::TMemberTestForm> FUi;
    TBaseMember& FDevice;
};

void ShowMemberTestForm(TBaseMember& device);
