/*
 * Fetches the tags of one server path with a WebDAV PROPFIND and offers them as rows. The
 * constructor starts the first request; a new path or account empties the list through clearTags
 * and asks again. The answer arrives later in processFileTagRequestFinished, which refills _tags
 * inside a model reset. The row limit is applied when rows are read, not when tags are stored, so
 * setMaxTags needs no new request.
 */
#include "filetagmodel.h"

#include <QLoggingCategory>

#include "networkjobs.h"
#include "xmlnamespaces.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcFileTagModel, "skarvelin.gui.filetagmodel", QtInfoMsg)

FileTagModel::FileTagModel(const QString &serverRelativePath, const AccountPtr &account, QObject *parent)
    : QAbstractListModel(parent)
    , _serverRelativePath(serverRelativePath)
    , _account(account)
{
    fetchFileTags();
}

int FileTagModel::rowCount(const QModelIndex &parent) const
{
    if (parent.isValid())
        return 0;
    if (_maxTags <= 0)
        return _tags.size();
    return std::min(_tags.size(), _maxTags);
}

QVariant FileTagModel::data(const QModelIndex &index, int role) const
{
    // Bounding the row by rowCount() keeps tags beyond the limit out of reach, although _tags
    // still holds them.
    if (!index.isValid() || index.parent().isValid() || index.row() >= rowCount() || role != Qt::DisplayRole)
        return {};
    return _tags.at(index.row());
}

void FileTagModel::fetchFileTags()
{
    if (!_account || _serverRelativePath.isEmpty()) {
        qCDebug(lcFileTagModel) << "Cannot fetch filetags as account is null, or server relative path is empty";
        return;
    }
    qCDebug(lcFileTagModel) << "Starting fetch of filetags for file at:" << _serverRelativePath;
    auto *job = new PropfindJob(_account, _serverRelativePath, this);
    job->setProperties({ QByteArray(XmlNamespaces::zv) + ":tags", QByteArray(XmlNamespaces::zv) + ":system-tags" });
    connect(job, &PropfindJob::result, this, &FileTagModel::processFileTagRequestFinished);
    connect(job, &PropfindJob::finishedWithError, this, &FileTagModel::processFileTagRequestFinishedWithError);
    job->start();
}

void FileTagModel::processFileTagRequestFinished(const QVariantMap &result)
{
    // An empty result leaves the rows as they are; after a change of path or account clearTags has
    // already emptied them.
    if (result.isEmpty()) {
        qCDebug(lcFileTagModel) << "File tag fetch request finished successfully, but received empty results..." << _serverRelativePath;
        return;
    }
    qCDebug(lcFileTagModel) << "File tag fetch request finished successfully, processing results..." << _serverRelativePath;

    beginResetModel();
    // The two properties differ in shape: "tags" is read as a list of strings, "system-tags" as a
    // list of maps with the name under "tag". Tags a and b with a system tag c give the rows a, b,
    // c; an absent property adds none.
    _tags = result.value(QStringLiteral("tags")).toStringList();
    for (const auto &entry : result.value(QStringLiteral("system-tags")).toList())
        _tags.append(entry.toMap().value(QStringLiteral("tag")).toString());
    emit totalTagsChanged();
    updateOverflowTagsString();
    endResetModel();
}

void FileTagModel::processFileTagRequestFinishedWithError()
{
    qCWarning(lcFileTagModel) << "File tag fetch request job ended with error.";
}

void FileTagModel::updateOverflowTagsString()
{
    // With a limit of 3 and the tags a to e, mid(3) leaves d and e, and the text is "d, e".
    if (_tags.size() > _maxTags)
        _overflowTagsString = QStringList(_tags.mid(std::max(_maxTags, 0))).join(QStringLiteral(", "));
    else
        _overflowTagsString.clear();
    qCDebug(lcFileTagModel) << "Overflow tags:" << _overflowTagsString;
    emit overflowTagsStringChanged();
}

void FileTagModel::clearTags()
{
    beginResetModel();
    _tags.clear();
    emit totalTagsChanged();
    endResetModel();
    // The overflow text names no tag of the list just emptied.
    if (!_overflowTagsString.isEmpty())
        updateOverflowTagsString();
}

void FileTagModel::setServerRelativePath(const QString &serverRelativePath)
{
    if (serverRelativePath == _serverRelativePath)
        return;
    _serverRelativePath = serverRelativePath;
    emit serverRelativePathChanged();
    // Cleared before asking, because a failed or empty answer does not touch the list and the tags
    // of the old path would stay.
    clearTags();
    fetchFileTags();
}

void FileTagModel::setAccount(const AccountPtr &account)
{
    if (account == _account)
        return;
    _account = account;
    emit accountChanged();
    clearTags();
    fetchFileTags();
}

void FileTagModel::setMaxTags(int maxTags)
{
    if (maxTags == _maxTags)
        return;
    // Any change of the rows shown is announced, growing as well as
    // shrinking.
    const int rowsBefore = rowCount();
    // beginResetModel has to run before the rows change, but whether they change is known only
    // with the new limit in place. So the limit is tried, the rows counted and the old value put
    // back. With 5 tags, going from 3 to 4 needs a reset; going from 7 to 10 shows 5 rows either
    // way and needs none.
    const bool rowsChange = [&] {
        const int old = _maxTags;
        _maxTags = maxTags;
        const int after = rowCount();
        _maxTags = old;
        return after != rowsBefore;
    }();
    if (rowsChange)
        beginResetModel();
    _maxTags = maxTags;
    if (rowsChange)
        endResetModel();
    emit maxTagsChanged();
    updateOverflowTagsString();
}

void FileTagModel::resetForNewFile()
{
    // Unlike the setters, this does not compare values first, so it fetches again for an unchanged
    // path and account.
    clearTags();
    fetchFileTags();
}

}
