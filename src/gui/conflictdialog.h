#pragma once

#include <QDialog>
#include <memory>

class QCheckBox;
class QLabel;
class QToolButton;

namespace VYC {

namespace Ui {
    class ConflictDialog;
}

class ConflictSolver;

// Shows a conflict copy (the local version) beside the file under the base
// name (the server version) and applies the user's choice through its
// ConflictSolver. The caller decides whether it deletes itself on close.
class ConflictDialog : public QDialog
{
    Q_OBJECT
public:
    explicit ConflictDialog(QWidget *parent = nullptr);
    ~ConflictDialog() override;

    QString baseFilename() const { return _baseFilename; }
    QString localVersionFilename() const;
    QString remoteVersionFilename() const;

public slots:
    void setBaseFilename(const QString &baseFilename);
    void setLocalVersionFilename(const QString &localVersionFilename);
    void setRemoteVersionFilename(const QString &remoteVersionFilename);

    void accept() override;

private:
    void updateWidgets();
    void updateButtonStates();
    void updateVersionPanel(const QString &fileName, QToolButton *button, QLabel *link, QLabel *mtime, QLabel *size,
        const QString &linkText);

    std::unique_ptr<Ui::ConflictDialog> _ui;
    QString _baseFilename;
    ConflictSolver *_solver;
};

} // namespace VYC
