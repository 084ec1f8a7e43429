#include "cookiejar.h"

#include <QDataStream>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QNetworkCookie>

namespace VYC {

Q_LOGGING_CATEGORY(lcCookieJar, "skarvelin.sync.cookiejar", QtInfoMsg)

namespace {

const qint32 JAR_VERSION = 23;

// Cookie values are secrets: log lines name the cookies, never their values.
QStringList cookieNames(const QList<QNetworkCookie> &cookies)
{
    QStringList names;
    for (const auto &cookie : cookies)
        names.append(QString::fromUtf8(cookie.name()));
    return names;
}

}

CookieJar::CookieJar(QObject *parent)
    : QNetworkCookieJar(parent)
{
}

QList<QNetworkCookie> CookieJar::cookiesForUrl(const QUrl &url) const
{
    const auto cookies = QNetworkCookieJar::cookiesForUrl(url);
    qCDebug(lcCookieJar) << url.toString(QUrl::RemoveUserInfo) << "requests:" << cookieNames(cookies);
    return cookies;
}

bool CookieJar::setCookiesFromUrl(const QList<QNetworkCookie> &cookieList, const QUrl &url)
{
    if (QNetworkCookieJar::setCookiesFromUrl(cookieList, url)) {
        emit newCookiesForUrl(cookieList, url);
        return true;
    }
    return false;
}

void CookieJar::clearSessionCookies()
{
    setAllCookies(removeExpired(allCookies()));
}

bool CookieJar::save(const QString &fileName)
{
    const QFileInfo info(fileName);
    if (!info.dir().exists())
        info.dir().mkpath(QStringLiteral("."));

    qCDebug(lcCookieJar) << fileName;
    QFile file(fileName);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // Cookies authenticate the user: the file is for the owner's eyes only.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);

    const auto cookies = removeExpired(allCookies());
    QDataStream stream(&file);
    stream << JAR_VERSION;
    stream << static_cast<quint32>(cookies.size());
    for (const auto &cookie : cookies)
        stream << cookie.toRawForm(QNetworkCookie::Full);
    file.close();
    return stream.status() == QDataStream::Ok && file.error() == QFileDevice::NoError;
}

bool CookieJar::restore(const QString &fileName)
{
    QFile file(fileName);
    if (!file.exists() || !file.open(QIODevice::ReadOnly))
        return false;

    QDataStream stream(&file);
    QList<QNetworkCookie> list;
    qint32 version = 0;
    stream >> version;
    if (version == JAR_VERSION) {
        quint32 count = 0;
        stream >> count;
        for (quint32 i = 0; i < count && !stream.atEnd(); ++i) {
            QByteArray value;
            stream >> value;
            if (stream.status() != QDataStream::Ok)
                break;
            const auto newCookies = QNetworkCookie::parseCookies(value);
            if (newCookies.isEmpty() && !value.isEmpty())
                qCWarning(lcCookieJar) << "CookieJar: Unable to parse saved cookie:" << value.size() << "bytes";
            list.append(newCookies);
        }
    }
    setAllCookies(removeExpired(list));
    file.close();
    return true;
}

QList<QNetworkCookie> CookieJar::removeExpired(const QList<QNetworkCookie> &cookies) const
{
    QList<QNetworkCookie> updatedList;
    const auto now = QDateTime::currentDateTimeUtc();
    for (const auto &cookie : cookies) {
        if (!cookie.isSessionCookie() && cookie.expirationDate().toUTC() > now)
            updatedList.append(cookie);
    }
    return updatedList;
}

}
