#pragma once

#include <QNetworkCookie>
#include <QNetworkCookieJar>

#include "syncexport.h"

namespace VYC {

// The cookie jar of one account's access manager. Its persistent, unexpired
// cookies are saved to and restored from one file per account. Owned by the
// account's access manager; lives on the GUI thread.
class SYNC_EXPORT CookieJar : public QNetworkCookieJar
{
    Q_OBJECT

public:
    CookieJar(QObject *parent = nullptr);

    QList<QNetworkCookie> cookiesForUrl(const QUrl &url) const override;
    bool setCookiesFromUrl(const QList<QNetworkCookie> &cookieList, const QUrl &url) override;

    // Drops session cookies and expired ones.
    void clearSessionCookies();

    // Replaces the file with the jar's persistent, unexpired cookies.
    bool save(const QString &fileName);
    // What save writes, taken from the jar here (on the jar's thread), and
    // the write itself, which may run on any thread.
    QByteArray contents() const;
    static bool writeFile(const QString &fileName, const QByteArray &contents);
    bool restore(const QString &fileName);

    using QNetworkCookieJar::allCookies;
    using QNetworkCookieJar::setAllCookies;

signals:
    void newCookiesForUrl(const QList<QNetworkCookie> &cookieList, const QUrl &url);

private:
    QList<QNetworkCookie> removeExpired(const QList<QNetworkCookie> &cookies) const;
};

}
