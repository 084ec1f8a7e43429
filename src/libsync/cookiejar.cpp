/*
 * Keeps cookies in memory through QNetworkCookieJar and carries the persistent ones from one run
 * to the next in a binary file. Saving serialises the filtered cookies and puts the result in
 * place by a rename; restoring reads the same layout and replaces the whole list in memory.
 * Saving, restoring and clearing session cookies share one filter, so cookies without an expiry
 * date do not reach the file.
 */
#include "cookiejar.h"

#include <QDataStream>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QNetworkCookie>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "networkutil_p.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcCookieJar, "skarvelin.sync.cookiejar", QtInfoMsg)

namespace {

// Written first and compared on restore. A change to the layout in contents() needs a new number,
// so that restore() does not misread files in the old layout.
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
    // The base class returns true once at least one cookie is accepted, so the signal's list can
    // include cookies it rejected.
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
    return writeFile(fileName, contents());
}

// The layout is a 4-byte version, a 4-byte count, then each cookie as a length-prefixed byte
// array; an empty jar takes 8 bytes. Counting after the filter keeps the count equal to the
// entries that follow.
QByteArray CookieJar::contents() const
{
    const auto cookies = removeExpired(allCookies());
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream << JAR_VERSION;
    stream << static_cast<quint32>(cookies.size());
    for (const auto &cookie : cookies)
        stream << cookie.toRawForm(QNetworkCookie::Full);
    return bytes;
}

bool CookieJar::writeFile(const QString &fileName, const QByteArray &contents)
{
    const QFileInfo info(fileName);
    if (!info.dir().exists())
        info.dir().mkpath(QStringLiteral("."));

    qCDebug(lcCookieJar) << fileName;
    // Cookies authenticate the user: the file is for the owner's eyes only
    // from the moment it exists, whatever the umask (mkstemp makes it so).
    // The cookies go to a file of their own, on the disk before it takes
    // the jar's name: a save cut short leaves the previous jar whole, never
    // an emptied or half-written one.
    QByteArray temporary = QFile::encodeName(fileName) + ".XXXXXX";
    // mkostemp fills in the X characters in place, so the same buffer later names the file for
    // rename and unlink. Being beside the jar keeps it on the same file system, which rename
    // requires.
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        qCWarning(lcCookieJar) << "Cannot write cookies to" << fileName << std::strerror(errno);
        return false;
    }
    bool written = true;
    // write() may take only part of the data: of 100 bytes it may accept 60, and the next round
    // sends 40 from offset 60. An interrupted call is repeated without advancing.
    for (qint64 done = 0; written && done < contents.size();) {
        const ssize_t n = ::write(fd, contents.constData() + done, size_t(contents.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        written = n > 0;
        done += n > 0 ? n : 0;
    }
    // Saved before close(), which may overwrite errno.
    const int error = !written ? errno : ::fsync(fd) != 0 ? errno : 0;
    ::close(fd);
    if (error == 0 && ::rename(temporary.constData(), QFile::encodeName(fileName).constData()) == 0)
        return true;
    qCWarning(lcCookieJar) << "Cannot write cookies to" << fileName << std::strerror(error ? error : errno);
    ::unlink(temporary.constData());
    return false;
}

bool CookieJar::restore(const QString &fileName)
{
    QFile file(fileName);
    // Returning here leaves the cookies in memory untouched.
    if (!file.exists() || !file.open(QIODevice::ReadOnly))
        return false;

    QDataStream stream(&file);
    QList<QNetworkCookie> list;
    qint32 version = 0;
    stream >> version;
    // With another version the list stays empty, yet the jar is still replaced and the call
    // returns true.
    if (version == JAR_VERSION) {
        quint32 count = 0;
        stream >> count;
        // The count comes from the file, so the stream's end and status also stop the loop; a
        // truncated file yields the cookies read up to the break.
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
    // Filtered again because cookies may have expired since they were saved.
    setAllCookies(removeExpired(list));
    file.close();
    return true;
}

QList<QNetworkCookie> CookieJar::removeExpired(const QList<QNetworkCookie> &cookies) const
{
    QList<QNetworkCookie> updatedList;
    const auto now = QDateTime::currentDateTimeUtc();
    for (const auto &cookie : cookies) {
        // A session cookie has no expiry date to compare, so it is dropped as well; a cookie
        // expiring exactly now counts as expired.
        if (!cookie.isSessionCookie() && cookie.expirationDate().toUTC() > now)
            updatedList.append(cookie);
    }
    return updatedList;
}

}
