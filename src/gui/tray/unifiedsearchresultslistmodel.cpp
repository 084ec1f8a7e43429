/*
 * Searches an account's server through each of its search providers while the user types, and
 * shows the finds as one flat list grouped by provider. A new term clears the list and starts a
 * pause timer; when it runs out, the providers are fetched if none are known yet, and one job per
 * provider is started. Each reply is turned into rows and inserted at its provider's place, with a
 * last row for fetching more when further pages exist. The running jobs' connections, keyed by
 * provider id, show whether a search is in progress, and cutting them keeps late replies out.
 * Paging state lives in the provider entries and carries over from page to page.
 */
#include "unifiedsearchresultslistmodel.h"

#include <QDesktopServices>
#include <QRegularExpression>

#include <algorithm>
#include <iterator>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QUrlQuery>

#include "tray/svgimageprovider.h"
#include "account.h"
#include "accountstate.h"
#include "folder.h"
#include "folderman.h"
#include "guiutility.h"
#include "networkjobs.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcUnifiedSearch, "skarvelin.gui.unifiedsearch", QtInfoMsg)

namespace {

// Shared by all models of the process. It is read when a term is set, so a change takes effect
// with the next term and not for a timer already running.
int typingPauseMs = 800;

const QString fetchMoreTriggerText = QStringLiteral("FetchMoreTrigger");

QString themeBase(bool darkMode)
{
    // White icons go on the dark theme and black ones on the light theme, so that they stand out
    // from the background.
    return darkMode ? QStringLiteral(":/client/theme/white/") : QStringLiteral(":/client/theme/black/");
}

QString iconUrlForDefaultIconName(const QString &name, bool darkMode);

// Picks an icon by the words a name contains, in any letter case. The first match wins, so the
// order of the tests matters: "icon-mail-folder" gets the folder icon because "folder" is tested
// before "mail". A name with none of the words gets the general icon.
QString iconByNamePrefix(const QString &name, bool darkMode)
{
    const QString base = themeBase(darkMode);
    const auto has = [&name](const char *word) { return name.contains(QLatin1String(word), Qt::CaseInsensitive); };
    if (has("message") || has("parlo"))
        return base + QStringLiteral("wizard-parlo.svg");
    if (has("folder"))
        return base + QStringLiteral("folder.svg");
    if (has("deck"))
        return base + QStringLiteral("deck.svg");
    if (has("contacts"))
        return base + QStringLiteral("contacts.svg");
    if (has("calendar"))
        return base + QStringLiteral("calendar.svg");
    if (has("mail"))
        return base + QStringLiteral("email.svg");
    return base + QStringLiteral("change.svg");
}

// Turns the icon name a server sends into something that can be shown. An absolute URL passes
// through unchanged, an "icon-…" name is looked up in the theme, and any other name gets the
// general icon.
QString iconUrlForDefaultIconName(const QString &name, bool darkMode)
{
    const QUrl url(name);
    if (url.isValid() && !url.scheme().isEmpty())
        return name;
    const QString base = themeBase(darkMode);
    if (name.startsWith(QLatin1String("icon-"))) {
        const QStringList parts = name.split(QLatin1Char('-'));
        if (parts.size() >= 2) {
            // Only the word after the first dash counts: in dark mode "icon-calendar-dark" looks
            // for ":/client/theme/white/calendar.svg", then for ":/client/theme/calendar.svg", and
            // only then falls back to the search by words.
            const QString themed = base + parts.at(1) + QStringLiteral(".svg");
            if (QFile::exists(themed))
                return themed;
            const QString plain = QStringLiteral(":/client/theme/") + parts.at(1) + QStringLiteral(".svg");
            if (QFile::exists(plain))
                return plain;
        }
        return iconByNamePrefix(name, darkMode);
    }
    return base + QStringLiteral("change.svg");
}

// Works on the provider's id, not on an icon name, and with its own list of words. Here too the
// first match wins: "files" gets the edit icon.
QString placeholderForProvider(const QString &providerId, bool darkMode)
{
    const QString base = themeBase(darkMode);
    const auto has = [&providerId](const char *word) { return providerId.contains(QLatin1String(word), Qt::CaseInsensitive); };
    if (has("message") || has("parlo"))
        return base + QStringLiteral("wizard-parlo.svg");
    if (has("file"))
        return base + QStringLiteral("edit.svg");
    if (has("deck"))
        return base + QStringLiteral("deck.svg");
    if (has("calendar"))
        return base + QStringLiteral("calendar.svg");
    if (has("mail"))
        return base + QStringLiteral("email.svg");
    if (has("comment"))
        return base + QStringLiteral("comment.svg");
    return base + QStringLiteral("change.svg");
}

// A server-relative source ("/core/preview?x=1") on the account's server.
QString onServer(const QString &source, QUrl serverUrl, Qt::SplitBehavior parts)
{
    // The query has to be split off first, because setPath would take a "?" as part of the path
    // and encode it. The parts argument decides about an empty query: "/p?" becomes "/p" with
    // SkipEmptyParts and stays "/p?" with KeepEmptyParts.
    const QStringList split = source.contains(QLatin1Char('?')) ? source.split(QLatin1Char('?'), parts) : QStringList { source };
    serverUrl.setPath(split.value(0));
    QString result = serverUrl.toString();
    if (split.size() > 1)
        result += QLatin1Char('?') + split.at(1);
    return result;
}

bool startsServerRelative(const QString &source)
{
    return source.startsWith(QLatin1Char('/')) || source.startsWith(QLatin1Char('\\'));
}

} // namespace

UnifiedSearchResultsListModel::UnifiedSearchResultsListModel(AccountState *accountState, QObject *parent)
    : QAbstractListModel(parent)
    , _accountState(accountState)
{
}

void UnifiedSearchResultsListModel::setTypingPauseForTests(int milliseconds)
{
    typingPauseMs = milliseconds;
}

int UnifiedSearchResultsListModel::rowCount(const QModelIndex &parent) const
{
    // The list is flat: a row has no children, so a valid parent reports none.
    return parent.isValid() ? 0 : _results.size();
}

QVariant UnifiedSearchResultsListModel::data(const QModelIndex &index, int role) const
{
    // Also refuses a row beyond the end, so the at() below stays within the list.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return QVariant();
    const UnifiedSearchResult &result = _results.at(index.row());
    switch (role) {
    case ProviderNameRole:
        return result.providerName;
    case ProviderIdRole:
        return result.providerId;
    case DarkImagePlaceholderRole:
        // The placeholder is worked out from the provider id on each call and is not stored in the
        // row.
        return placeholderForProvider(result.providerId, true);
    case LightImagePlaceholderRole:
        return placeholderForProvider(result.providerId, false);
    // The pictures are asked for as this model's account: another account
    // on the same server would not see the same files.
    case DarkIconsRole:
        return asThisAccount(result.darkIcons);
    case LightIconsRole:
        return asThisAccount(result.lightIcons);
    case DarkIconsIsThumbnailRole:
        return result.darkIconsIsThumbnail;
    case LightIconsIsThumbnailRole:
        return result.lightIconsIsThumbnail;
    case TitleRole:
        return result.title;
    case SublineRole:
        return result.subline;
    case ResourceUrlRole:
        return result.resourceUrl;
    case RoundedRole:
        return result.isRounded;
    case TypeRole:
        return int(result.type);
    case TypeAsStringRole:
        switch (result.type) {
        case UnifiedSearchResult::Default:
            return QStringLiteral("Default");
        case UnifiedSearchResult::FetchMoreTrigger:
            return fetchMoreTriggerText;
        }
        return QString();
    default:
        return QVariant();
    }
}

// QML delegates reach the values by these names, so renaming one breaks its bindings without any
// error when the C++ is built.
QHash<int, QByteArray> UnifiedSearchResultsListModel::roleNames() const
{
    auto roles = QAbstractListModel::roleNames();
    roles[ProviderNameRole] = "providerName";
    roles[ProviderIdRole] = "providerId";
    roles[DarkImagePlaceholderRole] = "darkImagePlaceholder";
    roles[LightImagePlaceholderRole] = "lightImagePlaceholder";
    roles[DarkIconsRole] = "darkIcons";
    roles[LightIconsRole] = "lightIcons";
    roles[DarkIconsIsThumbnailRole] = "darkIconsIsThumbnail";
    roles[LightIconsIsThumbnailRole] = "lightIconsIsThumbnail";
    roles[TitleRole] = "resultTitle";
    roles[SublineRole] = "subline";
    roles[ResourceUrlRole] = "resourceUrlRole";
    roles[RoundedRole] = "isRounded";
    roles[TypeRole] = "type";
    roles[TypeAsStringRole] = "typeAsString";
    return roles;
}

QString UnifiedSearchResultsListModel::asThisAccount(const QString &icons) const
{
    // An empty list stays empty; with the prefix it would look like an image to load while naming
    // no source. The prefix is added on reading only, so the rows hold plain sources.
    if (icons.isEmpty() || !_accountState || !_accountState->account() || _accountState->account()->id().isEmpty())
        return icons;
    return TrayImageProvider::asAccount(_accountState->account()->id(), icons);
}

QUrl UnifiedSearchResultsListModel::serverUrl() const
{
    // An empty URL stands for "no account"; the code that builds icons and links tests for it and
    // then leaves relative addresses as they are.
    return _accountState && _accountState->account() ? _accountState->account()->url() : QUrl();
}

void UnifiedSearchResultsListModel::appendError(const QString &error)
{
    // Errors pile up one per line, since several providers can fail in the same search. The text
    // is cleared when the term changes.
    _errorString += error + QLatin1Char('\n');
    emit errorStringChanged();
}

// Cuts the connections and does not abort the jobs: they may still finish, but their replies no
// longer reach this model.
void UnifiedSearchResultsListModel::disconnectAndClearSearchJobs()
{
    for (const auto &connection : qAsConst(_searchJobConnections)) {
        if (connection)
            QObject::disconnect(connection);
    }
    if (!_searchJobConnections.isEmpty()) {
        _searchJobConnections.clear();
        // Sent after the clearing, so that a listener reading the state sees the new one, and only
        // if there was something to clear.
        emit isSearchInProgressChanged();
    }
}

void UnifiedSearchResultsListModel::clearCurrentFetchMoreInProgressProviderId()
{
    if (!_currentFetchMoreInProgressProviderId.isEmpty()) {
        _currentFetchMoreInProgressProviderId.clear();
        emit currentFetchMoreInProgressProviderIdChanged();
    }
}

// Takes each change of the text and puts the model back to an empty state before the pause begins.
// An empty term stops there: it clears the list and starts no search.
void UnifiedSearchResultsListModel::setSearchTerm(const QString &term)
{
    if (term == _searchTerm)
        return;
    _searchTerm = term;
    emit searchTermChanged();

    if (!_errorString.isEmpty()) {
        _errorString.clear();
        emit errorStringChanged();
    }

    // A late reply for the old term would otherwise put its rows among those of the new one.
    disconnectAndClearSearchJobs();
    // The job for a further page has just been cut off as well, so nothing else would reset this
    // id, and fetchMoreTriggerClicked refuses to work while it is set.
    clearCurrentFetchMoreInProgressProviderId();

    // Taken off before it is connected again below; otherwise each change of the term would add
    // one more connection and a single timeout would start several searches.
    disconnect(&_unifiedSearchTextEditingFinishedTimer, &QTimer::timeout, this,
        &UnifiedSearchResultsListModel::slotSearchTermEditingFinished);
    if (_unifiedSearchTextEditingFinishedTimer.isActive()) {
        _unifiedSearchTextEditingFinishedTimer.stop();
        _waitingForSearchTermEditEnd = false;
        emit waitingForSearchTermEditEndChanged();
    }

    if (!_searchTerm.isEmpty()) {
        // Each change starts the pause anew: with 800 ms, "a" typed at 0 ms and "ab" at 500 ms
        // lead to one search, at 1300 ms.
        _unifiedSearchTextEditingFinishedTimer.setInterval(typingPauseMs);
        connect(&_unifiedSearchTextEditingFinishedTimer, &QTimer::timeout, this,
            &UnifiedSearchResultsListModel::slotSearchTermEditingFinished);
        _unifiedSearchTextEditingFinishedTimer.start();
        _waitingForSearchTermEditEnd = true;
        emit waitingForSearchTermEditEndChanged();
    }

    if (!_results.isEmpty()) {
        beginResetModel();
        _results.clear();
        endResetModel();
    }
}

void UnifiedSearchResultsListModel::slotSearchTermEditingFinished()
{
    _waitingForSearchTermEditEnd = false;
    emit waitingForSearchTermEditEndChanged();
    disconnect(&_unifiedSearchTextEditingFinishedTimer, &QTimer::timeout, this,
        &UnifiedSearchResultsListModel::slotSearchTermEditingFinished);
    // A QTimer repeats unless it is set to fire once, so it is stopped here to get one search per
    // pause.
    _unifiedSearchTextEditingFinishedTimer.stop();

    if (!_accountState || !_accountState->account()) {
        qCCritical(lcUnifiedSearch) << "Account state is invalid. Could not start search!";
        return;
    }

    // The provider list is fetched for the first search and kept for later ones. After a failed
    // fetch it is still empty, so the next term asks again.
    if (_providers.isEmpty()) {
        auto *job = new JsonApiJob(_accountState->account(), QStringLiteral("ocs/v2.php/search/providers"));
        connect(job, &JsonApiJob::jsonReceived, this, &UnifiedSearchResultsListModel::slotFetchProvidersFinished);
        job->start();
    } else {
        startSearch();
    }
}

void UnifiedSearchResultsListModel::slotFetchProvidersFinished(const QJsonDocument &json, int statusCode)
{
    // The job is needed for its error text, and sender() only gives it while the slot runs
    // directly from the job's signal.
    auto *job = qobject_cast<JsonApiJob *>(sender());
    if (!job) {
        qCCritical(lcUnifiedSearch) << "Failed to fetch providers: the reply did not come from a search job";
        appendError(tr("Failed to fetch providers."));
        return;
    }
    if (statusCode != 200) {
        qCCritical(lcUnifiedSearch) << QStringLiteral("%1: Failed to fetch search providers for '%2'. Error: %3")
                                           .arg(statusCode)
                                           .arg(_searchTerm, job->errorString());
        appendError(tr("Failed to fetch search providers for '%1'. Error: %2").arg(_searchTerm, job->errorString()));
        return;
    }
    // A missing or wrongly typed level gives an empty object or array here, so an unexpected
    // document ends with no providers and no search.
    const QJsonArray providers = json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toArray();
    for (const auto &value : providers) {
        const QJsonObject object = value.toObject();
        const QString id = object.value(QStringLiteral("id")).toString();
        const QString name = object.value(QStringLiteral("name")).toString();
        // The conversation the user is in is not searched from here.
        if (name.isEmpty() || id == QLatin1String("parlo-message-current"))
            continue;
        UnifiedSearchProvider provider;
        provider.id = id;
        provider.name = name;
        // A missing order reads as 0, which places the provider ahead of those with a positive
        // one.
        provider.order = object.value(QStringLiteral("order")).toInt();
        // Keyed by id, so if an id comes twice the later entry replaces the earlier one.
        _providers.insert(id, provider);
    }
    if (!_providers.isEmpty())
        startSearch();
}

// Starts one job for each known provider with the current term. The replies may come in any order;
// appendResults puts each group in its place.
void UnifiedSearchResultsListModel::startSearch()
{
    disconnectAndClearSearchJobs();
    if (!_accountState || !_accountState->account())
        return;
    if (!_results.isEmpty()) {
        beginResetModel();
        _results.clear();
        endResetModel();
    }
    for (const auto &provider : qAsConst(_providers))
        startSearchForProvider(provider.id);
}

void UnifiedSearchResultsListModel::startSearchForProvider(const QString &providerId, qint32 cursor)
{
    if (!_accountState || !_accountState->account())
        return;
    // The id goes into the path as one segment, whatever the server sent.
    const QString path = QStringLiteral("ocs/v2.php/search/providers/%1/search")
                             .arg(QString::fromUtf8(QUrl::toPercentEncoding(providerId)));
    auto *job = new JsonApiJob(_accountState->account(), path);
    QUrlQuery params;
    // Encoded by hand so that the characters with a meaning in a query survive: "a+b" goes in as
    // "a%2Bb", since a bare "+" is commonly read as a space.
    params.addQueryItem(QStringLiteral("term"), QString::fromUtf8(QUrl::toPercentEncoding(_searchTerm)));
    // Only a positive cursor asks for a further page. The property travels with the job and tells
    // the reply handler to add to the provider's rows instead of making a new group.
    if (cursor > 0) {
        params.addQueryItem(QStringLiteral("cursor"), QString::number(cursor));
        job->setProperty("appendResults", true);
    }
    job->setProperty("providerId", providerId);
    job->addQueryParams(params);

    // Read before the insert and compared after it, so the change is announced when the search
    // begins and not again for each further provider.
    const bool wasSearchInProgress = isSearchInProgress();
    _searchJobConnections.insert(providerId,
        connect(job, &JsonApiJob::jsonReceived, this, &UnifiedSearchResultsListModel::slotSearchForProviderFinished));
    if (!wasSearchInProgress && isSearchInProgress())
        emit isSearchInProgressChanged();
    // Started only after the connection is in place and recorded, so the reply finds both.
    job->start();
}

void UnifiedSearchResultsListModel::slotSearchForProviderFinished(const QJsonDocument &json, int statusCode)
{
    auto *job = qobject_cast<JsonApiJob *>(sender());
    if (!job) {
        qCCritical(lcUnifiedSearch) << "Search has failed: the reply did not come from a search job";
        appendError(tr("Search has failed for '%2'.").arg(_searchTerm));
        return;
    }
    // The provider travels as a property of the job, as replies of several providers arrive at
    // this one slot.
    const QString providerId = job->property("providerId").toString();
    if (providerId.isEmpty())
        return;

    // Done before the status is looked at: a provider that fails must count as finished too, or
    // the search would seem to run on. The last reply to come in announces the end.
    if (!_searchJobConnections.isEmpty()) {
        _searchJobConnections.remove(providerId);
        if (_searchJobConnections.isEmpty())
            emit isSearchInProgressChanged();
    }
    // Also before the status test. When a page fails, the cursor and the row for fetching more are
    // still as they were, so another click asks for the same page.
    if (!_currentFetchMoreInProgressProviderId.isEmpty() && providerId == _currentFetchMoreInProgressProviderId)
        clearCurrentFetchMoreInProgressProviderId();

    if (statusCode != 200) {
        qCCritical(lcUnifiedSearch) << QStringLiteral("%1: Search has failed for '%2'. Error: %3")
                                           .arg(statusCode)
                                           .arg(_searchTerm, job->errorString());
        appendError(tr("Search has failed for '%1'. Error: %2").arg(_searchTerm, job->errorString()));
        return;
    }
    const QJsonObject data = json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toObject();
    if (!data.isEmpty())
        parseResultsForProvider(data, providerId, job->property("appendResults").toBool());
}

QPair<QString, bool> UnifiedSearchResultsListModel::iconsFromThumbnailAndFallbackIcon(const QString &thumbnailUrl,
    const QString &fallbackIcon, const QUrl &serverUrl, bool darkMode)
{
    if (thumbnailUrl.isEmpty() && fallbackIcon.isEmpty())
        return { QString(), false };
    // Without a server address nothing can be made absolute, so both texts are passed on as they
    // came.
    if (serverUrl.isEmpty())
        return { thumbnailUrl + QLatin1Char(';') + fallbackIcon, false };

    const QString thumbnail = startsServerRelative(thumbnailUrl) ? onServer(thumbnailUrl, serverUrl, Qt::SkipEmptyParts)
                                                                 : thumbnailUrl;
    QString icon;
    if (startsServerRelative(fallbackIcon))
        icon = onServer(fallbackIcon, serverUrl, Qt::KeepEmptyParts);
    else if (!fallbackIcon.isEmpty())
        icon = iconUrlForDefaultIconName(fallbackIcon, darkMode);

    qCDebug(lcUnifiedSearch) << "SEARCH" << thumbnail << icon;
    if (!thumbnail.isEmpty() && icon.isEmpty())
        return { thumbnail, true };
    if (thumbnail.isEmpty() && !icon.isEmpty())
        return { icon, false };
    // Both are set at this point: the case of neither has returned at the top, and those of only
    // one just above.
    return { thumbnail + QLatin1Char(';') + icon, true };
}

// Updates the provider's paging state first and then builds the rows, because appendResults and
// appendResultsToProvider read that state to decide about the row for fetching more.
void UnifiedSearchResultsListModel::parseResultsForProvider(const QJsonObject &data, const QString &providerId, bool fetchedMore)
{
    const auto cursor = data.value(QStringLiteral("cursor")).toInt();
    const QVariantList entries = data.value(QStringLiteral("entries")).toVariant().toList();

    // The index operator creates an empty entry for an unknown id. For a further page that entry
    // is taken out again and the page ignored; the reference must not be used after that.
    auto &provider = _providers[providerId];
    if (provider.id.isEmpty() && fetchedMore) {
        _providers.remove(providerId);
        return;
    }
    // An empty first page adds no rows. An empty further page means that the one before was the
    // last, so the row for fetching more has to go.
    if (entries.isEmpty()) {
        provider.isPaginated = false;
        if (fetchedMore)
            removeFetchMoreTrigger(providerId);
        return;
    }

    provider.isPaginated = data.value(QStringLiteral("isPaginated")).toBool();
    provider.cursor = cursor;
    // Set once from the first cursor and then kept: if that cursor is 5, the page size stays 5
    // although the second page moves the cursor to 10.
    if (provider.pageSize == -1)
        provider.pageSize = cursor;
    // A short page is taken as the last, whatever the server says about paging: with a page size
    // of 10, a page of 7 entries ends it. Fewer than 5 entries end it for any page size.
    if ((provider.pageSize != -1 && entries.size() < provider.pageSize) || entries.size() < 5)
        provider.isPaginated = false;

    const QUrl server = serverUrl();
    QVector<UnifiedSearchResult> newEntries;
    for (const auto &entry : entries) {
        const QVariantMap map = entry.toMap();
        if (map.isEmpty())
            continue;
        UnifiedSearchResult result;
        result.order = provider.order;
        result.providerId = provider.id;
        result.providerName = provider.name;
        result.isRounded = map.value(QStringLiteral("rounded")).toBool();
        result.title = map.value(QStringLiteral("title")).toString();
        result.subline = map.value(QStringLiteral("subline")).toString();
        const QString resourceUrl = map.value(QStringLiteral("resourceUrl")).toString();
        result.resourceUrl = QUrl(resourceUrl);
        if (result.resourceUrl.isRelative() && !server.isEmpty()) {
            QUrl absolute = server;
            absolute.setPath(resourceUrl);
            result.resourceUrl = absolute;
        }
        const QString thumbnailUrl = map.value(QStringLiteral("thumbnailUrl")).toString();
        const QString icon = map.value(QStringLiteral("icon")).toString();
        // Both themes are worked out now, so a change of theme only needs the other role to be
        // read and no new search.
        const auto dark = iconsFromThumbnailAndFallbackIcon(thumbnailUrl, icon, server, true);
        result.darkIcons = dark.first;
        result.darkIconsIsThumbnail = dark.second;
        const auto light = iconsFromThumbnailAndFallbackIcon(thumbnailUrl, icon, server, false);
        result.lightIcons = light.first;
        result.lightIconsIsThumbnail = light.second;
        newEntries.push_back(result);
    }

    if (fetchedMore) {
        appendResultsToProvider(newEntries, provider);
    } else {
        appendResults(newEntries, provider);
    }
}

// Inserts a provider's first page as one block. The rows are taken by value because the row for
// fetching more may be added at their end.
void UnifiedSearchResultsListModel::appendResults(QVector<UnifiedSearchResult> results, const UnifiedSearchProvider &provider)
{
    // The cursor has to be positive because startSearchForProvider leaves out any other; a click
    // would then bring the first page again.
    if (provider.cursor > 0 && provider.isPaginated) {
        UnifiedSearchResult trigger;
        trigger.providerId = provider.id;
        trigger.providerName = provider.name;
        trigger.order = provider.order;
        trigger.type = UnifiedSearchResult::FetchMoreTrigger;
        results.push_back(trigger);
    }
    // An empty insert has to stop here: the last row passed to beginInsertRows would lie before
    // the first.
    if (results.isEmpty())
        return;

    if (_results.isEmpty()) {
        beginInsertRows(QModelIndex(), 0, results.size() - 1);
        _results = results;
        endInsertRows();
        return;
    }

    // Sorted by provider order, then by provider name.
    const auto before = std::find_if(_results.begin(), _results.end(), [&provider](const UnifiedSearchResult &current) {
        // Finds the first row that belongs after this provider. With two rows of order 1 followed
        // by three of order 5, a provider of order 3 goes in at row 2. Equal order and name place
        // it behind the rows already there.
        return current.order > provider.order || (current.order == provider.order && current.providerName > provider.name);
    });
    // Kept as a number, since inserting can move the storage and make the iterator found above
    // invalid.
    const int first = int(before - _results.begin());
    beginInsertRows(QModelIndex(), first, first + results.size() - 1);
    std::copy(results.begin(), results.end(), std::inserter(_results, _results.begin() + first));
    endInsertRows();
}

// Adds a further page behind the provider's last real result, which keeps the row for fetching
// more at the end of its group.
void UnifiedSearchResultsListModel::appendResultsToProvider(const QVector<UnifiedSearchResult> &results,
    const UnifiedSearchProvider &provider)
{
    if (results.isEmpty())
        return;
    const auto lastOfProvider = std::find_if(_results.rbegin(), _results.rend(), [&provider](const UnifiedSearchResult &current) {
        return current.providerId == provider.id && current.type != UnifiedSearchResult::FetchMoreTrigger;
    });
    // With no result row of this provider there is no place to append to, and the page is dropped.
    if (lastOfProvider == _results.rend())
        return;
    // base() of a reverse iterator points one past the element found. With results in rows 0 to 4
    // and the fetching row at 5, the last result is row 4, so the new rows start at 5 and push the
    // fetching row down.
    const int first = int(std::distance(_results.begin(), lastOfProvider.base()));
    beginInsertRows(QModelIndex(), first, first + results.size() - 1);
    std::copy(results.begin(), results.end(), std::inserter(_results, _results.begin() + first));
    endInsertRows();
    // Only after the last page. Otherwise the row stays, and the next click uses the cursor that
    // parseResultsForProvider has just stored.
    if (!provider.isPaginated)
        removeFetchMoreTrigger(provider.id);
}

void UnifiedSearchResultsListModel::removeFetchMoreTrigger(const QString &providerId)
{
    const auto trigger = std::find_if(_results.rbegin(), _results.rend(), [&providerId](const UnifiedSearchResult &current) {
        return current.providerId == providerId && current.type == UnifiedSearchResult::FetchMoreTrigger;
    });
    if (trigger == _results.rend())
        return;
    // Here the row itself is wanted, hence the minus one: for a fetching row at the end of 6 rows,
    // base() is at 6 and the row is 5.
    const int row = int(std::distance(_results.begin(), trigger.base()) - 1);
    if (row <= 0)
        return;
    beginRemoveRows(QModelIndex(), row, row);
    _results.remove(row);
    endRemoveRows();
}

void UnifiedSearchResultsListModel::fetchMoreTriggerClicked(const QString &providerId)
{
    // Only one page is fetched at a time, and none while a search runs. A second click on the same
    // row therefore does not bring the same page twice.
    if (isSearchInProgress() || !_currentFetchMoreInProgressProviderId.isEmpty())
        return;
    // value() gives an empty provider for an unknown id without adding it to the container; the
    // test of the id below then ends the matter.
    const auto provider = _providers.value(providerId);
    if (!provider.id.isEmpty() && provider.id == providerId && provider.isPaginated) {
        _currentFetchMoreInProgressProviderId = providerId;
        emit currentFetchMoreInProgressProviderIdChanged();
        startSearchForProvider(providerId, provider.cursor);
    }
}

void UnifiedSearchResultsListModel::resultClicked(const QString &providerId, const QUrl &resourceUrl) const
{
    const QUrlQuery query(resourceUrl);
    const QString dir = query.queryItemValue(QStringLiteral("dir"), QUrl::ComponentFormattingOption::FullyDecoded);
    const QString fileName = query.queryItemValue(QStringLiteral("scrollto"), QUrl::ComponentFormattingOption::FullyDecoded);

    if (providerId.contains(QLatin1String("file"), Qt::CaseInsensitive) && !dir.isEmpty() && !fileName.isEmpty()) {
        if (!_accountState || !_accountState->account())
            return;
        const QString relativePath = dir + QLatin1Char('/') + fileName;
        const QString parentDir = QFileInfo(relativePath).path();
        // The server names the place: nothing climbing out of a folder is
        // followed, and what is opened must lie inside a synchronised folder.
        const bool climbs = relativePath.split(QRegularExpression(QStringLiteral("[/\\\\]"))).contains(QStringLiteral(".."));
        auto *folderMan = FolderMan::instance();
        // A path that climbs gives an empty list, so the loop is skipped and the link goes to the
        // browser.
        const QStringList localFiles = climbs || !folderMan ? QStringList()
                                                            : folderMan->findFileInLocalFolders(parentDir, _accountState->account());
        for (const QString &localFile : localFiles) {
            // Resolves symbolic links, so the comparison is made with the real place. It is empty
            // when the path does not exist, and then matches no folder below.
            const QString canonical = QFileInfo(localFile).canonicalFilePath();
            bool inside = false;
            for (Folder *folder : folderMan->map()) {
                const QString root = QFileInfo(folder->cleanPath()).canonicalFilePath();
                // The added slash keeps "/home/u/Docs2" from counting as inside "/home/u/Docs". An
                // empty root, from a folder that does not exist, has to be left out, since with
                // the slash it would match any absolute Unix path.
                if (!root.isEmpty() && (canonical == root || canonical.startsWith(root + QLatin1Char('/'))))
                    inside = true;
            }
            if (!inside)
                continue;
            qCInfo(lcUnifiedSearch) << "Opening file:" << localFile;
            QDesktopServices::openUrl(QUrl::fromLocalFile(localFile));
            // The first match inside a synchronised folder is enough; further copies in other
            // folders are not opened.
            return;
        }
    }
    // Reached for results that are not files, for file links without both query values, and for
    // places with no match in a synchronised folder.
    Utility::openBrowser(resourceUrl);
}

} // namespace VYC
