#pragma once

#include <QSortFilterProxyModel>

namespace VYC {

// The activity list in display order: the fetching placeholder first, then
// notifications, sync results, file rows and server activities, errors and
// warnings before other rows of a kind, newer before older, and the row
// pointing to the web activity app last. Keeps sorting as rows come and go.
class SortedActivityListModel : public QSortFilterProxyModel
{
    Q_OBJECT
public:
    explicit SortedActivityListModel(QObject *parent = nullptr);

protected:
    bool lessThan(const QModelIndex &sourceLeft, const QModelIndex &sourceRight) const override;
};

} // namespace VYC
