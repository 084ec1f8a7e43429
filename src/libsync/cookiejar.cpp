#include "cookiejar.h"

#include <QDataStream>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QNetworkCookie>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "networkutil_p.h"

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
    qCDebug(lcCookieJar) << NetworkUtil::loggableUrl(url) << "requests:" << cookieNames(cookies);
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
    // Cookies authenticate the user: the file is for the owner's eyes only
    // from the moment it exists, whatever the umask. Narrowing the mode after
    // creating it would leave a moment in which others may open it, and keep
    // the file readable for good when the narrowing fails. A file left from
    // an older build is narrowed before anything is written into it.
    const int fd = ::open(QFile::encodeName(fileName).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        qCWarning(lcCookieJar) << "Cannot write cookies to" << fileName << std::strerror(errno);
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || ((st.st_mode & 0077) != 0 && ::fchmod(fd, 0600) != 0)) {
        qCWarning(lcCookieJar) << "Cannot make the cookie file private" << fileName << std::strerror(errno);
        ::close(fd);
        return false;
    }
    QFile file;
    if (!file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }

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
