#include "sortedactivitylistmodel.h"

#include "activitylistmodel.h"

namespace VYC {

namespace {

// Errors and warnings rank before plain outcomes; the rank keeps the order
// strict when both sides are errors, which then go by status value.
int itemStatusRank(SyncFileItem::Status status)
{
    return status == SyncFileItem::NoStatus || status == SyncFileItem::Success ? 1 : 0;
}

int runStatusRank(SyncResult::Status status)
{
    return status == SyncResult::Undefined || status == SyncResult::Success ? 1 : 0;
}

bool activityLessThan(const Activity &left, const Activity &right)
{
    // The placeholders hold their places whatever the other side is.
    if (left._type != right._type) {
        if (left._type == Activity::DummyFetchingActivityType)
            return true;
        if (right._type == Activity::DummyFetchingActivityType)
            return false;
        if (left._type == Activity::DummyMoreActivitiesAvailableType)
            return false;
        if (right._type == Activity::DummyMoreActivitiesAvailableType)
            return true;
        return left._type < right._type;
    }
    if (left._syncItemStatus != right._syncItemStatus) {
        const int l = itemStatusRank(left._syncItemStatus);
        const int r = itemStatusRank(right._syncItemStatus);
        if (l != r)
            return l < r;
        return left._syncItemStatus < right._syncItemStatus;
    }
    if (left._syncRunStatus != right._syncRunStatus) {
        const int l = runStatusRank(left._syncRunStatus);
        const int r = runStatusRank(right._syncRunStatus);
        if (l != r)
            return l < r;
        return left._syncRunStatus < right._syncRunStatus;
    }
    return left._dateTime > right._dateTime;
}

} // namespace

SortedActivityListModel::SortedActivityListModel(QObject *parent)
    : QSortFilterProxyModel(parent)
{
    setDynamicSortFilter(true);
    sort(0, Qt::AscendingOrder);
}

bool SortedActivityListModel::lessThan(const QModelIndex &sourceLeft, const QModelIndex &sourceRight) const
{
    if (!sourceLeft.isValid() || !sourceRight.isValid())
        return false;
    // The activity list's rows are compared where they are; another source
    // model hands its activities over as values.
    if (const auto *model = qobject_cast<const ActivityListModel *>(sourceModel())) {
        const Activity &left = model->rowActivity(sourceLeft.row());
        const Activity &right = model->rowActivity(sourceRight.row());
        if (activityLessThan(left, right))
            return true;
        if (activityLessThan(right, left))
            return false;
        // A bulk upload completes many files within one millisecond, and a
        // folder's error row is stamped to the second. The model appends
        // the rows the client makes as they come, so of two such rows the
        // later one is the newer and stands first. (Both rows are of one
        // kind here: rows of different kinds are always ordered above.)
        const bool madeHere = left._type == Activity::SyncFileItemType || left._type == Activity::SyncResultType;
        return madeHere && sourceLeft.row() > sourceRight.row();
    }
    return activityLessThan(sourceLeft.data(ActivityListModel::ActivityRole).value<Activity>(),
        sourceRight.data(ActivityListModel::ActivityRole).value<Activity>());
}

} // namespace VYC
