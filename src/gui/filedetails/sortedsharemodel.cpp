/*
 * Orders share rows for the proxy's sort: the comparison fetches both shares through ShareRole,
 * and the first rule that tells them apart decides, from fixed places through public links and
 * share type down to the recipient.
 */
#include "sortedsharemodel.h"

#include <QLoggingCategory>

#include "share.h"
#include "sharemodel.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcSortedShareModel, "com.skarvelin.sortedsharemodel", QtInfoMsg)

SortedShareModel::SortedShareModel(QObject *parent)
    : QSortFilterProxyModel(parent)
{
    // The proxy keeps the source order until sort() is called; the column is remembered, so a
    // source model set later is sorted too.
    sort(0, Qt::AscendingOrder);
}

bool SortedShareModel::lessThan(const QModelIndex &sourceLeft, const QModelIndex &sourceRight) const
{
    if (!sourceLeft.isValid() || !sourceRight.isValid())
        return false;
    const auto left = sourceLeft.data(ShareModel::ShareRole).value<SharePtr>();
    const auto right = sourceRight.data(ShareModel::ShareRole).value<SharePtr>();
    if (!left || !right)
        return false;

    const auto l = left->getShareType();
    const auto r = right->getShareType();
    // Two rows of the same fixed place compare equal, so the order stays a
    // strict weak one.
    if (l == Share::TypePlaceholderLink)
        return r != Share::TypePlaceholderLink;
    // Also covers two internal links, which compare equal; the mirrored case below returns true.
    if (l == Share::TypeInternalLink)
        return false;
    if (r == Share::TypePlaceholderLink)
        return false;
    if (r == Share::TypeInternalLink)
        return true;

    if (l == Share::TypeLink) {
        if (r != Share::TypeLink)
            return true;
        const auto leftLink = left.objectCast<LinkShare>();
        const auto rightLink = right.objectCast<LinkShare>();
        if (!leftLink || !rightLink) {
            qCWarning(lcSortedShareModel) << "One of compared shares is a null pointer after conversion despite having same share type. "
                                             "Left link share is null:"
                                          << !leftLink << "Right link share is null: " << !rightLink;
            return false;
        }
        // Compares by character code, not by locale: "Zoo" comes before "apple", as Z is 90 and a
        // is 97.
        return leftLink->getLabel() < rightLink->getLabel();
    }
    if (r == Share::TypeLink)
        return false;
    if (l != r)
        return int(l) < int(r);

    // Within one type, shares without a recipient go last, and two such shares compare equal.
    const auto leftSharee = left->getShareWith();
    if (!leftSharee)
        return false;
    const auto rightSharee = right->getShareWith();
    if (!rightSharee)
        return true;
    return leftSharee->format() < rightSharee->format();
}

}
