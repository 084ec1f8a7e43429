/*
 * Searches the server for recipients matching a typed text and lists them as rows, followed by an
 * entry for the global search. setSearchString empties the rows and starts a delay; fetch then
 * sends the request, and shareesFetched turns the JSON answer into rows, leaving out blocked
 * recipients. _generation ties answers to searches: it grows with a new text, account state or
 * request, and finishRequest rejects an answer that carries an older number. searchGlobally
 * repeats the current text with the wider lookup, and its answer, once shown, sets the mode back
 * to local.
 */
#include "shareemodel.h"

#include <QJsonArray>
#include <QLoggingCategory>

#include "accountstate.h"
#include "ocsshareejob.h"
#include "theme.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcShareeModel, "com.skarvelin.shareemodel")

namespace {

// The keys read from an answer, in the order in which their entries become rows; a group the
// answer lacks adds nothing.
const char *const shareeGroups[] = { "users", "groups", "emails", "remotes", "circles", "rooms", "lookup" };

}

ShareeModel::ShareeModel(QObject *parent)
    : QAbstractListModel(parent)
{
    // Single shot and started anew by each changed text, so a run of key strokes leads to one
    // request, after the last of them.
    _searchDelay.setSingleShot(true);
    _searchDelay.setInterval(searchDelayMs);
    connect(&_searchDelay, &QTimer::timeout, this, &ShareeModel::fetch);

    // This one object serves every answer: insertSearchGloballyItem changes its name and type in
    // place, which anyone still holding the pointer sees too.
    _searchGloballyItem = ShareePtr::create(QString(), tr("Search globally"), Sharee::LookupServerSearch,
        QStringLiteral("magnifying-glass.svg"));
    _searchGloballyItem->setColouredIconEnabled(true);
    connect(Theme::instance(), &Theme::darkModeChanged, this, &ShareeModel::slotDarkModeChanged);
}

int ShareeModel::rowCount(const QModelIndex &parent) const
{
    if (parent.isValid() || !_accountState)
        return 0;
    return _sharees.size();
}

QHash<int, QByteArray> ShareeModel::roleNames() const
{
    auto roles = QAbstractListModel::roleNames();
    roles.insert(ShareeRole, "sharee");
    roles.insert(AutoCompleterStringMatchRole, "autoCompleterStringMatch");
    roles.insert(TypeRole, "type");
    roles.insert(IconRole, "icon");
    return roles;
}

QVariant ShareeModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount())
        return QVariant();
    const ShareePtr &sharee = _sharees.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
        return sharee->format();
    case ShareeRole:
        return QVariant::fromValue(sharee);
    case AutoCompleterStringMatchRole:
        // The explicit QString matters where string concatenation is set to use QStringBuilder:
        // the sum is then a builder object, not a string a QVariant can take. The text looks like
        // "Team (team1)".
        return QString(sharee->displayName() + QStringLiteral(" (") + sharee->shareWith() + QLatin1Char(')'));
    case TypeRole:
        return int(sharee->type());
    case IconRole:
        return sharee->iconUrlColoured();
    default:
        qCWarning(lcShareeModel) << "Got unknown role" << role << "returning null value.";
        return QVariant();
    }
}

QVariantList ShareeModel::shareeBlocklist() const
{
    QVariantList list;
    for (const auto &sharee : _shareeBlocklist)
        list.append(QVariant::fromValue(sharee));
    return list;
}

void ShareeModel::setAccountState(AccountState *accountState)
{
    if (_accountState == accountState)
        return;
    // Rows exist only while an account state is set: without one the model
    // holds none, so it never announces changes of rows it does not show.
    // Answers asked for with the previous account are dropped.
    ++_generation;
    if (!accountState && !_sharees.isEmpty()) {
        beginResetModel();
        // Replaced between begin and end of the reset because rowCount() depends on it: before the
        // reset starts, views must still be told the old number of rows.
        _accountState = accountState;
        _sharees.clear();
        endResetModel();
    } else {
        _accountState = accountState;
    }
    emit accountStateChanged();
}

void ShareeModel::setShareItemIsFolder(bool shareItemIsFolder)
{
    if (_shareItemIsFolder == shareItemIsFolder)
        return;
    _shareItemIsFolder = shareItemIsFolder;
    emit shareItemIsFolderChanged();
}

void ShareeModel::setSearchString(const QString &searchString)
{
    if (_searchString == searchString)
        return;
    // The rows go at once, not with the next answer, so nothing found for the old text can be
    // picked while the delay runs.
    resetRows();
    emit shareesReady();
    _searchString = searchString;
    // Answers to the earlier text are dropped from now on.
    ++_generation;
    emit searchStringChanged();
    // An empty text starts the delay as well, but fetch then returns without a request and the
    // list stays empty.
    _searchDelay.start();
}

void ShareeModel::setLookupMode(LookupMode lookupMode)
{
    if (_lookupMode == lookupMode)
        return;
    _lookupMode = lookupMode;
    emit lookupModeChanged();
}

void ShareeModel::setShareeBlocklist(const QVariantList &shareeBlocklist)
{
    _shareeBlocklist.clear();
    for (const auto &entry : shareeBlocklist) {
        // An entry that holds no recipient blocks nothing.
        const auto sharee = entry.value<ShareePtr>();
        if (sharee)
            _shareeBlocklist.append(sharee);
    }
    emit shareeBlocklistChanged();
    // This filters the rows already shown; later answers are checked against the list while they
    // are parsed.
    filterSharees();
}

void ShareeModel::searchGlobally()
{
    // Set before fetch, which passes the mode on with the request. The text has not changed here,
    // so there is no delay to wait for.
    setLookupMode(LookupMode::GlobalSearch);
    resetRows();
    emit shareesReady();
    fetch();
}

void ShareeModel::fetch()
{
    if (!_accountState || !_accountState->account() || _searchString.isEmpty()) {
        qCInfo(lcShareeModel) << "Not fetching sharees for searchString: " << _searchString;
        return;
    }
    // A delayed search still pending would send a second request for the same text and make the
    // answer to this one outdated.
    _searchDelay.stop();
    // The handlers below keep a copy of this number, so each answer can be matched with the
    // request it belongs to.
    const quint64 generation = ++_generation;
    ++_requestsInFlight;
    _fetchOngoing = true;
    emit fetchOngoingChanged();

    const QString itemType = _shareItemIsFolder ? QStringLiteral("folder") : QStringLiteral("file");
    auto *job = new OcsShareeJob(_accountState->account());
    // Both handlers go through finishRequest first, since it also counts the request down. The
    // count stays right only if a request ends in one of the two signals, once.
    connect(job, &OcsShareeJob::shareeJobFinished, this, [this, generation](const QJsonDocument &reply) {
        if (finishRequest(generation))
            shareesFetched(reply);
    });
    connect(job, &OcsJob::ocsError, this, [this, generation](int statusCode, const QString &message) {
        if (!finishRequest(generation))
            return;
        setFetchOngoing(false);
        emit displayErrorMessage(statusCode, message);
    });
    job->getSharees(_searchString, itemType, 1, pageSize, _lookupMode == LookupMode::GlobalSearch);
}

// Tells whether an answer is still wanted. If a request carries 2 and the user types on,
// _generation becomes 3, and the answer with 2 is dropped. The count goes down in both cases.
bool ShareeModel::finishRequest(quint64 generation)
{
    --_requestsInFlight;
    if (generation == _generation)
        return true;
    qCInfo(lcShareeModel) << "Dropping the answer to an earlier search";
    // A dropped answer ends the busy state only when no other request is out; otherwise the newer
    // one will do so. If the current answer came first, the flag is already false and no second
    // signal is sent.
    if (_requestsInFlight == 0 && _fetchOngoing)
        setFetchOngoing(false);
    return false;
}

void ShareeModel::setFetchOngoing(bool ongoing)
{
    _fetchOngoing = ongoing;
    emit fetchOngoingChanged();
}

void ShareeModel::resetRows()
{
    beginResetModel();
    _sharees.clear();
    endResetModel();
}

void ShareeModel::shareesFetched(const QJsonDocument &reply)
{
    setFetchOngoing(false);

    // A missing or differently shaped level turns into an empty object, so an unexpected reply
    // ends as a list with no recipients rather than as an error.
    const QJsonObject data = reply.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toObject();
    const QJsonObject exact = data.value(QStringLiteral("exact")).toObject();

    QVector<ShareePtr> fetched;
    // Entries of the general groups come first, those under "exact" after them.
    for (const QJsonObject &source : { data, exact }) {
        for (const char *group : shareeGroups) {
            const QJsonArray entries = source.value(QLatin1String(group)).toArray();
            for (const QJsonValue &entry : entries) {
                const ShareePtr sharee = parseSharee(entry.toObject());
                if (!isBlocked(sharee))
                    fetched.append(sharee);
            }
        }
    }

    // The recipients are user ids and e-mail addresses: only their number
    // goes to the log.
    qCInfo(lcShareeModel) << "Reply: " << fetched.size() << "recipients";

    beginResetModel();
    _sharees = fetched;
    // Has to stay inside the reset: it removes and appends rows without announcing them itself.
    insertSearchGloballyItem(fetched);
    endResetModel();
    emit shareesReady();

    // Goes back to local only after the rows are built, because insertSearchGloballyItem chooses
    // the last entry's name and type by the mode.
    if (_lookupMode != LookupMode::LocalSearch) {
        _lookupMode = LookupMode::LocalSearch;
        emit lookupModeChanged();
    }
}

void ShareeModel::insertSearchGloballyItem(const QVector<ShareePtr> &newShareesFetched)
{
    // Entries from the server that claim the types of this entry would look
    // like it; they are not recipients.
    _sharees.erase(std::remove_if(_sharees.begin(), _sharees.end(),
                       [](const ShareePtr &sharee) {
                           return sharee->type() == Sharee::LookupServerSearch || sharee->type() == Sharee::LookupServerSearchResults;
                       }),
        _sharees.end());

    if (_lookupMode == LookupMode::GlobalSearch) {
        _searchGloballyItem->setDisplayName(newShareesFetched.isEmpty() ? tr("No results found") : tr("Global search results"));
        _searchGloballyItem->setType(Sharee::LookupServerSearchResults);
    } else {
        _searchGloballyItem->setDisplayName(tr("Search globally"));
        _searchGloballyItem->setType(Sharee::LookupServerSearch);
    }
    _sharees.append(_searchGloballyItem);
}

void ShareeModel::filterSharees()
{
    // The row advances only when nothing was removed, as the next entry moves into the gap. With
    // rows 1 and 2 blocked, removing 1 brings the old 2 to row 1, where it is checked next.
    for (int row = 0; row < _sharees.size();) {
        if (isBlocked(_sharees.at(row))) {
            beginRemoveRows(QModelIndex(), row, row);
            _sharees.remove(row);
            endRemoveRows();
        } else {
            ++row;
        }
    }
    emit shareesReady();
}

void ShareeModel::slotDarkModeChanged()
{
    for (int row = 0; row < _sharees.size(); ++row) {
        // Rows whose icon stays the same are not announced, which spares the views a needless
        // update.
        if (_sharees.at(row)->updateIconUrlColoured()) {
            const QModelIndex changed = index(row);
            emit dataChanged(changed, changed, { IconRole });
        }
    }
}

ShareePtr ShareeModel::parseSharee(const QJsonObject &data) const
{
    QString displayName = data.value(QStringLiteral("label")).toString();
    const QJsonObject value = data.value(QStringLiteral("value")).toObject();
    const QString shareWith = value.value(QStringLiteral("shareWith")).toString();
    const QJsonValue typeValue = value.value(QStringLiteral("shareType"));
    int type = Sharee::User;
    // Only whole numbers that fit an int are taken. For 3.5 toInt() gives 0, which differs from
    // 3.5, so the type stays User, as it does for a number sent as a string.
    if (typeValue.isDouble() && typeValue.toDouble() == double(typeValue.toInt()))
        type = typeValue.toInt();
    const QString additionalInfo = value.value(QStringLiteral("shareWithAdditionalInfo")).toString();
    if (!additionalInfo.isEmpty()) {
        //: sharee (shareWithAdditionalInfo)
        displayName = tr("%1 (%2)").arg(displayName, additionalInfo);
    }
    return ShareePtr::create(shareWith, displayName, Sharee::Type(type));
}

bool ShareeModel::isBlocked(const ShareePtr &sharee) const
{
    // Type and id must both match: a group with the same id as a blocked user is another
    // recipient. The blocked entries can be used without a null check because setShareeBlocklist
    // leaves null ones out.
    return std::any_of(_shareeBlocklist.cbegin(), _shareeBlocklist.cend(), [&sharee](const ShareePtr &blocked) {
        return blocked->type() == sharee->type() && blocked->shareWith() == sharee->shareWith();
    });
}

}
