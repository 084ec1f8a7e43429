#pragma once

#include <QDialog>

#include <memory>

namespace VYC {

namespace Ui {
    class LegalNotice;
}

// The legal-notice dialog of the settings window: rights holders and the
// theme's about details, with link colours that suit the current palette.
class LegalNotice : public QDialog
{
    Q_OBJECT
public:
    explicit LegalNotice(QWidget *parent = nullptr);
    ~LegalNotice() override;

protected:
    void changeEvent(QEvent *event) override;

private:
    void updateNoticeText();

    std::unique_ptr<Ui::LegalNotice> _ui;
};

} // namespace VYC
