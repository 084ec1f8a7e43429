#include "folderstatusview.h"

#include "folderstatusdelegate.h"
#include "folderstatusmodel.h"

#include <QResizeEvent>

namespace VYC {

namespace {
constexpr int progressRepaintIntervalMsec = 100;
}

FolderStatusView::FolderStatusView(QWidget *parent)
    : QTreeView(parent)
{
    _progressRepaint.setSingleShot(true);
    _progressRepaint.setInterval(progressRepaintIntervalMsec);
    connect(&_progressRepaint, &QTimer::timeout, viewport(), QOverload<>::of(&QWidget::update));
}

QModelIndex FolderStatusView::indexAt(const QPoint &point) const
{
    const QModelIndex index = QTreeView::indexAt(point);
    // visualRect narrows the add-folder row to its button; beside the
    // button there is no row.
    if (index.data(FolderStatusModel::AddButtonRole).toBool() && !visualRect(index).contains(point))
        return {};
    return index;
}

QRect FolderStatusView::visualRect(const QModelIndex &index) const
{
    const QRect rect = QTreeView::visualRect(index);
    if (index.data(FolderStatusModel::AddButtonRole).toBool())
        return FolderStatusDelegate::addButtonRect(rect, layoutDirection());
    return rect;
}

void FolderStatusView::dataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight, const QVector<int> &roles)
{
    // Checking a folder changes the check state of every row below it, one
    // row at a time. Finding a row's rectangle walks the rows above it, so
    // such changes repaint the visible rows once instead.
    if (roles.size() == 1 && roles.first() == Qt::CheckStateRole) {
        viewport()->update();
        return;
    }
    // A sync reports its progress with every file; painting each report
    // would cost the sync more time than the transfers. The rows show the
    // latest texts a moment later instead.
    static const QVector<int> progressRoles{ FolderStatusModel::ItemProgressTextRole,
        FolderStatusModel::WarningCountRole, Qt::ToolTipRole };
    if (roles == progressRoles) {
        if (!_progressRepaint.isActive())
            _progressRepaint.start();
        return;
    }
    QTreeView::dataChanged(topLeft, bottomRight, roles);
}

void FolderStatusView::resizeEvent(QResizeEvent *event)
{
    QTreeView::resizeEvent(event);
    // A row's messages wrap at its width: a narrower or wider view makes
    // the rows taller or shorter.
    if (event->size().width() != event->oldSize().width())
        scheduleDelayedItemsLayout();
}

} // namespace VYC
