#pragma once

#include <QIcon>
#include <QPersistentModelIndex>
#include <QStyledItemDelegate>

namespace VYC {

// Paints the rows of the account page's folder list: a card per
// synchronised folder (status icon, title, local path or progress bar,
// message boxes, the more button) and the add-folder push button.
// Subfolder and label rows are left to the base delegate. Its static
// rectangles give the page and the view the geometry the painting uses.
// Created by the account page; GUI thread only.
class FolderStatusDelegate : public QStyledItemDelegate
{
    Q_OBJECT

public:
    FolderStatusDelegate();

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    bool editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
        const QModelIndex &index) override;

    // The title's font: bold and two points larger than the base font.
    static QFont makeTitleFont(const QFont &font);
    // The height of a folder row without message boxes.
    static int folderBaseHeight(const QFontMetrics &fm, const QFontMetrics &aliasFm);

    // Geometry in a row's rectangle, with the application's default font.
    static QRect addButtonRect(QRect within, Qt::LayoutDirection direction);
    static QRect moreButtonRect(QRect within, Qt::LayoutDirection direction);
    static QRect messageBoxesRect(QRect within);

public slots:
    void slotStyleChanged();

private:
    void reloadMoreIcon();

    QPersistentModelIndex _pressedIndex;
    QIcon _moreIcon;
};

} // namespace VYC
