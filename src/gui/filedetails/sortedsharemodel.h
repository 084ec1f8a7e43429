#pragma once

#include <QSortFilterProxyModel>

namespace VYC {

// The share rows of a ShareModel in the order the sharing page shows them:
// the placeholder link first, then public links by label, then the other
// shares grouped by kind and ordered by recipient, the internal link last.
// Adds, filters and changes nothing. Created by QML, one per share list;
// the source model is borrowed. GUI thread only.
class SortedShareModel : public QSortFilterProxyModel
{
    Q_OBJECT

public:
    explicit SortedShareModel(QObject *parent = nullptr);

protected:
    bool lessThan(const QModelIndex &sourceLeft, const QModelIndex &sourceRight) const override;
};

}
