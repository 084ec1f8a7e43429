#include <QtTest>

#include <QNetworkCookie>

#include "cookiejar.h"

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace VYC;

namespace {

// While set, every change of a file's mode fails, as on a file system that
// does not keep modes: a file is then left with the mode it was created with.
std::atomic<bool> refuseModeChanges { false };

// While not negative, the bytes writes may still put on the disk before it
// is full: a write beyond them fails with ENOSPC, as on a full disk.
std::atomic<qint64> bytesBeforeDiskFull { -1 };

template <typename Fn>
Fn nextDefinition(const char *name)
{
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}

// The test program's own chmod and fchmod stand in for the C library's, for
// Qt as well; they pass every call on unless refuseModeChanges is set.
extern "C" int chmod(const char *path, mode_t mode) noexcept
{
    if (refuseModeChanges) {
        errno = EPERM;
        return -1;
    }
    static const auto next = nextDefinition<int (*)(const char *, mode_t)>("chmod");
    return next(path, mode);
}

extern "C" int fchmod(int fd, mode_t mode) noexcept
{
    if (refuseModeChanges) {
        errno = EPERM;
        return -1;
    }
    static const auto next = nextDefinition<int (*)(int, mode_t)>("fchmod");
    return next(fd, mode);
}

extern "C" __attribute__((visibility("default"))) ssize_t write(int fd, const void *buffer, size_t count)
{
    static const auto next = nextDefinition<ssize_t (*)(int, const void *, size_t)>("write");
    const qint64 room = bytesBeforeDiskFull;
    if (room >= 0 && fd > 2) {
        if (room == 0) {
            errno = ENOSPC;
            return -1;
        }
        count = std::min<size_t>(count, size_t(room));
        const ssize_t written = next(fd, buffer, count);
        if (written > 0)
            bytesBeforeDiskFull -= written;
        return written;
    }
    return next(fd, buffer, count);
}

namespace {

int fileMode(const QString &path)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return st.st_mode & 07777;
}

QNetworkCookie cookie(const QByteArray &name, const QDateTime &expiry = QDateTime())
{
    QNetworkCookie c(name, "value-" + name);
    c.setDomain(QStringLiteral("cloud.example"));
    c.setPath(QStringLiteral("/"));
    if (expiry.isValid())
        c.setExpirationDate(expiry);
    return c;
}

QByteArray fileHeader(const QString &path, qint32 *version, quint32 *count)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    QDataStream s(&f);
    s >> *version >> *count;
    return f.readAll();
}

QStringList names(const QList<QNetworkCookie> &cookies)
{
    QStringList result;
    for (const auto &c : cookies)
        result.append(QString::fromUtf8(c.name()));
    result.sort();
    return result;
}

}

class TestCookieJar : public QObject
{
    Q_OBJECT

private slots:
    void saveAndRestoreKeepPersistentCookies()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("sub/dir/cookies.db"));
        const auto tomorrow = QDateTime::currentDateTimeUtc().addDays(1);

        CookieJar jar;
        jar.setAllCookies({ cookie("persistent", tomorrow), cookie("session"),
            cookie("expired", QDateTime::currentDateTimeUtc().addSecs(-10)) });
        QVERIFY(jar.save(path));
        QCOMPARE(QFile(path).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());

        qint32 version = 0;
        quint32 count = 0;
        fileHeader(path, &version, &count);
        QCOMPARE(version, 23);
        QCOMPARE(count, 1u);

        CookieJar restored;
        QVERIFY(restored.restore(path));
        QCOMPARE(names(restored.allCookies()), QStringList{ QStringLiteral("persistent") });
        QCOMPARE(restored.allCookies().first().value(), QByteArray("value-persistent"));
    }

    void cookieFileIsPrivateFromItsCreation()
    {
        // Whatever the umask, and even where the mode cannot be changed
        // afterwards, nobody but the user can ever open the file.
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("cookies.db"));
        CookieJar jar;
        jar.setAllCookies({ cookie("persistent", QDateTime::currentDateTimeUtc().addDays(1)) });

        const mode_t oldMask = ::umask(0);
        refuseModeChanges = true;
        const bool saved = jar.save(path);
        refuseModeChanges = false;
        ::umask(oldMask);
        QVERIFY(saved);
        QCOMPARE(fileMode(path), 0600);
    }

    void cookieFileLeftOpenToOthersIsMadePrivate()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("cookies.db"));
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.close();
        QVERIFY(::chmod(QFile::encodeName(path).constData(), 0644) == 0);

        CookieJar jar;
        jar.setAllCookies({ cookie("persistent", QDateTime::currentDateTimeUtc().addDays(1)) });
        QVERIFY(jar.save(path));
        QCOMPARE(fileMode(path), 0600);
        CookieJar restored;
        QVERIFY(restored.restore(path));
        QCOMPARE(names(restored.allCookies()), QStringList{ QStringLiteral("persistent") });
    }

    // A save cut short by a full disk, or the jar's file looked at from
    // another name while it is saved (a hard link, a program that has it
    // open): the file is replaced whole by the new jar, never emptied or
    // rewritten in place, and nothing is left beside it.
    void saveReplacesTheFileWhole_data()
    {
        QTest::addColumn<bool>("diskFull");
        QTest::newRow("saved") << false;
        QTest::newRow("disk full while saving") << true;
    }

    void saveReplacesTheFileWhole()
    {
        QFETCH(bool, diskFull);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("cookies.db"));
        const QString other = dir.filePath(QStringLiteral("other-name"));
        const auto tomorrow = QDateTime::currentDateTimeUtc().addDays(1);
        CookieJar jar;
        jar.setAllCookies({ cookie("first", tomorrow) });
        QVERIFY(jar.save(path));
        QFile before(path);
        QVERIFY(before.open(QIODevice::ReadOnly));
        const QByteArray firstBytes = before.readAll();
        before.close();
        QVERIFY(::link(QFile::encodeName(path).constData(), QFile::encodeName(other).constData()) == 0);

        QList<QNetworkCookie> many;
        for (int i = 0; i < 200; ++i)
            many.append(cookie("second-" + QByteArray::number(i), tomorrow));
        jar.setAllCookies(many);
        if (diskFull)
            bytesBeforeDiskFull = 100;
        const bool saved = jar.save(path);
        bytesBeforeDiskFull = -1;
        QCOMPARE(saved, !diskFull);

        CookieJar restored;
        QVERIFY(restored.restore(path));
        QCOMPARE(restored.allCookies().size(), diskFull ? 1 : 200);
        QFile linked(other);
        QVERIFY(linked.open(QIODevice::ReadOnly));
        QCOMPARE(linked.readAll(), firstBytes);
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 2);
        QCOMPARE(fileMode(path), 0600);
    }

    void onlySessionCookiesWriteAnEmptyList()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("cookies.db"));
        CookieJar jar;
        jar.setAllCookies({ cookie("a"), cookie("b") });
        QVERIFY(jar.save(path));
        qint32 version = 0;
        quint32 count = 99;
        const auto rest = fileHeader(path, &version, &count);
        QCOMPARE(version, 23);
        QCOMPARE(count, 0u);
        QVERIFY(rest.isEmpty());
    }

    void cookieExpiredSinceSavingIsNotRestored()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("cookies.db"));
        // Write the file by hand: one cookie already past its expiry.
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QDataStream s(&f);
        s << qint32(23) << quint32(2);
        s << cookie("old", QDateTime::currentDateTimeUtc().addSecs(-1)).toRawForm();
        s << cookie("fresh", QDateTime::currentDateTimeUtc().addDays(2)).toRawForm();
        f.close();

        CookieJar jar;
        QVERIFY(jar.restore(path));
        QCOMPARE(names(jar.allCookies()), QStringList{ QStringLiteral("fresh") });
    }

    void restoreOfOtherVersionEmptiesJar()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("cookies.db"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QDataStream s(&f);
        s << qint32(22) << quint32(1) << cookie("x", QDateTime::currentDateTimeUtc().addDays(1)).toRawForm();
        f.close();

        CookieJar jar;
        jar.setAllCookies({ cookie("before", QDateTime::currentDateTimeUtc().addDays(1)) });
        QVERIFY(jar.restore(path));
        QVERIFY(jar.allCookies().isEmpty());
    }

    void restoreOfMissingFileKeepsJar()
    {
        CookieJar jar;
        jar.setAllCookies({ cookie("kept", QDateTime::currentDateTimeUtc().addDays(1)) });
        QVERIFY(!jar.restore(QStringLiteral("/nonexistent/cookies.db")));
        QCOMPARE(names(jar.allCookies()), QStringList{ QStringLiteral("kept") });
    }

    void truncatedFileRestoresWhatIsThere()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("cookies.db"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QDataStream s(&f);
        // Claims three cookies but holds one, then garbage.
        s << qint32(23) << quint32(3) << cookie("one", QDateTime::currentDateTimeUtc().addDays(1)).toRawForm();
        f.write("\x00\x00", 2);
        f.close();

        CookieJar jar;
        QVERIFY(jar.restore(path));
        QCOMPARE(names(jar.allCookies()), QStringList{ QStringLiteral("one") });
    }

    void clearSessionCookiesKeepsPersistentOnes()
    {
        CookieJar jar;
        jar.setAllCookies({ cookie("session"), cookie("persistent", QDateTime::currentDateTimeUtc().addDays(1)) });
        jar.clearSessionCookies();
        QCOMPARE(names(jar.allCookies()), QStringList{ QStringLiteral("persistent") });
    }

    void acceptedCookiesAreAnnounced()
    {
        CookieJar jar;
        QSignalSpy spy(&jar, &CookieJar::newCookiesForUrl);
        const QUrl url(QStringLiteral("https://cloud.example/index.php"));
        QNetworkCookie c("sid", "1");
        QVERIFY(jar.setCookiesFromUrl({ c }, url));
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(1).toUrl(), url);
        QCOMPARE(jar.cookiesForUrl(url).size(), 1);

        // A cookie for another domain is refused and not announced.
        QNetworkCookie foreign("sid", "2");
        foreign.setDomain(QStringLiteral("other.example"));
        QVERIFY(!jar.setCookiesFromUrl({ foreign }, url));
        QCOMPARE(spy.count(), 1);
    }
};

QTEST_GUILESS_MAIN(TestCookieJar)
#include "testcookiejar.moc"
