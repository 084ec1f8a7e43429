#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QUrlQuery>

namespace VYC {

class DavTree;

// The test server's unified search: the list of search providers and one
// search per provider, with a cursor for the next page. The provider
// "files" searches the user's tree by name; other providers are scripted by
// tests (their entries, paging and failures). Owned by TestServer; lives on
// its thread.
class SearchApi
{
public:
    struct Provider
    {
        QString id;
        QString name;
        int order = 0;
        // Scripted providers only: every entry the provider knows, served
        // in pages of pageSize; "isPaginated" is sent as set here.
        QJsonArray entries;
        int pageSize = 20;
        bool isPaginated = true;
        // Non-zero: the search answers with this status instead.
        int failStatus = 0;
    };

    struct Answer
    {
        int ocsStatus = 200;
        QJsonValue data;
        QString message;
    };

    SearchApi();

    // endpoint: the path after "/ocs/v2.php/search/"; origin: scheme, host,
    // port and path prefix of the request, for the links in the answers.
    Answer handle(const QByteArray &method, const QString &endpoint, const QUrlQuery &query, const DavTree *tree,
        const QString &origin) const;

    QList<Provider> providers() const { return _providers; }
    void setProviders(const QList<Provider> &providers) { _providers = providers; }
    // Non-zero: the providers list answers with this status.
    void setProvidersFailStatus(int status) { _providersFailStatus = status; }
    static Provider filesProvider();

private:
    Answer searchFiles(const QString &term, int cursor, const DavTree *tree, const QString &origin) const;

    QList<Provider> _providers;
    int _providersFailStatus = 0;
};

} // namespace VYC
