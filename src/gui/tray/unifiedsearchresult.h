#pragma once

#include <QString>
#include <QUrl>
#include <limits>

namespace VYC {

// One search provider of the server, as its providers list names it, with
// the paging state of its latest search.
struct UnifiedSearchProvider
{
    QString id;
    QString name;
    qint32 cursor = -1; // the "cursor" of the last page received
    qint32 pageSize = -1; // the first page's cursor
    bool isPaginated = false; // more results can be fetched
    qint32 order = std::numeric_limits<qint32>::max(); // smaller sorts first
};

// One row of the search results: a found item, or a provider's
// "Load more results" row.
struct UnifiedSearchResult
{
    enum Type : quint8 {
        Default = 0,
        FetchMoreTrigger = 1,
    };

    QString title;
    QString subline;
    QString providerId;
    QString providerName;
    bool isRounded = false;
    qint32 order = std::numeric_limits<qint32>::max();
    QUrl resourceUrl;
    QString darkIcons; // ";"-separated icon sources for a dark theme
    QString lightIcons;
    bool darkIconsIsThumbnail = false;
    bool lightIconsIsThumbnail = false;
    Type type = Default;
};

} // namespace VYC
