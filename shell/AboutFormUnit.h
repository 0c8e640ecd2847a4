#pragma once
// The About box: the application's title by interface kind, version and copyright.

#include <QDialog>
#include <memory>

namespace Ui {
class TAboutForm;
}

class TAboutForm : public QDialog {
    Q_OBJECT

public:
    explicit TAboutForm(QWidget* parent = nullptr);
    ~TAboutForm() override;

private:
    void FormCreate();

    std::unique_ptr<Ui::TAboutForm> FUi;
};
