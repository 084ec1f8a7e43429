#pragma once

#include <QDialog>

namespace VYC {

// The "Log Output" dialog: switches debug logging to the private temporary
// log folder on or off and opens that folder. It shows no log text. The glue
// object creates it without parent on the first toggle, keeps it, and
// deletes it at shutdown; closing only hides it. GUI thread.
class LogBrowser : public QDialog
{
    Q_OBJECT
public:
    explicit LogBrowser(QWidget *parent = nullptr);
    ~LogBrowser() override;

protected:
    void closeEvent(QCloseEvent *event) override;

protected slots:
    void togglePermanentLogging(bool enabled);
};

} // namespace VYC
