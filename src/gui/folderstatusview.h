#pragma once

#include <QTimer>
#include <QTreeView>

namespace VYC {

// The tree view of the account page's folder list. The add-folder row
// reacts (clicks, hovering, tool tips) only over the push button the
// delegate paints on it. Set up and owned by the account page.
class FolderStatusView : public QTreeView
{
    Q_OBJECT

public:
    explicit FolderStatusView(QWidget *parent = nullptr);

    QModelIndex indexAt(const QPoint &point) const override;
    QRect visualRect(const QModelIndex &index) const override;

protected:
    void dataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight,
        const QVector<int> &roles = QVector<int>()) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    // Progress of a running sync arrives with every file; it is painted at
    // most this often.
    QTimer _progressRepaint;
};

} // namespace VYC
