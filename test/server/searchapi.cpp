/*
 * Answers search requests with JSON built in memory. A GET for the provider list is answered from
 * the configured providers; a search goes to the first provider whose id matches, which either
 * hands out a slice of its scripted entries or, for the files provider without such entries, walks
 * the user's tree. Both kinds of search share one page envelope, whose cursor is a plain offset
 * into the full result. No state is kept between pages: each request collects its matches again,
 * so a tree changed in between shifts later pages.
 */
#include "searchapi.h"

#include <QUrl>

#include "davtree.h"

namespace VYC {

namespace {

const QString filesId = QStringLiteral("files");

// Depth first, a folder ahead of its contents; the start node itself is never tested. The
// collected pointers refer to the tree's own nodes, so use them before the tree changes.
void collectMatches(const DavTree *tree, const DavNode *node, const QString &term, QList<const DavNode *> *matches)
{
    for (const auto &child : node->children) {
        const DavNode *current = child.second.get();
        if (current->name.contains(term, Qt::CaseInsensitive))
            matches->append(current);
        if (current->isDir)
            collectMatches(tree, current, term, matches);
    }
}

// The cursor given here is where the next page starts, not the one the client asked for.
QJsonObject page(const QJsonArray &entries, int cursor, bool isPaginated)
{
    QJsonObject data;
    data.insert(QStringLiteral("name"), QString());
    data.insert(QStringLiteral("isPaginated"), isPaginated);
    data.insert(QStringLiteral("entries"), entries);
    data.insert(QStringLiteral("cursor"), cursor);
    return data;
}

} // namespace

SearchApi::SearchApi()
    : _providers({ filesProvider() })
{
}

SearchApi::Provider SearchApi::filesProvider()
{
    // Entries stay empty, which is what makes handle search the tree.
    Provider files;
    files.id = filesId;
    files.name = QStringLiteral("Files");
    files.order = 5;
    return files;
}

SearchApi::Answer SearchApi::handle(const QByteArray &method, const QString &endpoint, const QUrlQuery &query,
    const DavTree *tree, const QString &origin) const
{
    if (method != "GET")
        return { 405, QJsonObject(), QStringLiteral("Method not allowed") };
    if (endpoint == QLatin1String("providers")) {
        // Affects the list alone; searches by id still work.
        if (_providersFailStatus)
            return { _providersFailStatus, QJsonArray(), QStringLiteral("Providers are not available") };
        QJsonArray list;
        for (const auto &provider : _providers) {
            QJsonObject entry;
            entry.insert(QStringLiteral("id"), provider.id);
            entry.insert(QStringLiteral("name"), provider.name);
            entry.insert(QStringLiteral("order"), provider.order);
            list.append(entry);
        }
        return { 200, list, QString() };
    }
    // Split before the id is decoded, so an id holding "%2F" remains one part.
    const QStringList parts = endpoint.split(QLatin1Char('/'));
    if (parts.size() != 3 || parts.at(0) != QLatin1String("providers") || parts.at(2) != QLatin1String("search"))
        return { 404, QJsonObject(), QStringLiteral("Not found") };
    const QString id = QUrl::fromPercentEncoding(parts.at(1).toUtf8());
    const QString term = query.queryItemValue(QStringLiteral("term"), QUrl::FullyDecoded);
    // A missing or non-numeric cursor becomes 0, the first page.
    const int cursor = query.queryItemValue(QStringLiteral("cursor")).toInt();
    for (const auto &provider : _providers) {
        if (provider.id != id)
            continue;
        if (provider.failStatus)
            return { provider.failStatus, QJsonObject(), QStringLiteral("Search failed") };
        if (provider.id == filesId && provider.entries.isEmpty())
            return searchFiles(term, cursor, tree, origin);
        QJsonArray entries;
        // A pageSize of 0 or less puts all entries on one page. With 45 entries, size 20 and
        // cursor 20, entries 20 to 39 go out and the next cursor is 40.
        const int size = provider.pageSize > 0 ? provider.pageSize : int(provider.entries.size());
        for (int i = cursor; i < provider.entries.size() && i < cursor + size; ++i)
            entries.append(provider.entries.at(i));
        return { 200, page(entries, cursor + int(entries.size()), provider.isPaginated), QString() };
    }
    return { 404, QJsonObject(), QStringLiteral("Provider not found") };
}

SearchApi::Answer SearchApi::searchFiles(const QString &term, int cursor, const DavTree *tree, const QString &origin) const
{
    QList<const DavNode *> matches;
    // Every name contains the empty string, so an empty term would match the whole tree.
    if (tree && !term.isEmpty())
        collectMatches(tree, tree->root(), term, &matches);
    // The built-in default, whatever pageSize was passed to setProviders.
    const int pageSize = filesProvider().pageSize;
    QJsonArray entries;
    for (int i = cursor; i < matches.size() && i < cursor + pageSize; ++i) {
        const DavNode *node = matches.at(i);
        const QString path = tree->pathOf(node);
        // "/a/b.txt" gives "/a"; "/b.txt" gives an empty string, which becomes "/".
        QString dir = path.section(QLatin1Char('/'), 0, -2);
        if (!dir.startsWith(QLatin1Char('/')))
            dir.prepend(QLatin1Char('/'));
        QUrlQuery link;
        // Encoded first so that "&" or "%" in a name stays part of the value.
        link.addQueryItem(QStringLiteral("dir"), QString::fromUtf8(QUrl::toPercentEncoding(dir)));
        link.addQueryItem(QStringLiteral("scrollto"), QString::fromUtf8(QUrl::toPercentEncoding(node->name)));
        QJsonObject entry;
        entry.insert(QStringLiteral("title"), node->name);
        entry.insert(QStringLiteral("subline"), dir);
        entry.insert(QStringLiteral("resourceUrl"),
            QString(origin + QStringLiteral("/index.php/apps/files/?") + link.toString(QUrl::FullyEncoded)));
        entry.insert(QStringLiteral("thumbnailUrl"),
            node->isDir ? QString() : QStringLiteral("/index.php/core/preview?fileId=%1&x=32&y=32").arg(node->id));
        entry.insert(QStringLiteral("icon"), node->isDir ? QStringLiteral("icon-folder") : QStringLiteral("icon-filetype-text"));
        entry.insert(QStringLiteral("rounded"), false);
        entries.append(entry);
    }
    // With 45 matches and cursor 40, five entries go out and 45 < 45 ends the paging.
    const bool more = cursor + int(entries.size()) < matches.size();
    return { 200, page(entries, cursor + int(entries.size()), more), QString() };
}

} // namespace VYC
