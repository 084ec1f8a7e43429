/*
 * Converts text from the command line and from a list file into URLs, proxy parts and folder
 * names, and brings the journal's black list in line with such a list. The URL functions are
 * separate steps that the caller combines. Failures show in a return value or in *opened, except
 * in selectiveSyncFixup, which just returns.
 */
#include "cmdsetup.h"

#include <QFile>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSet>

#include "sqldatabase.h"
#include "syncjournaldb.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcCmdSetup, "skarvelin.cmd.setup", QtInfoMsg)

bool serverUrlNamesDavPath(const QString &serverUrl)
{
    // Only the path counts: a host called "dav.example.org" or a password
    // containing "/dav" is no WebDAV path.
    const QString path = QUrl::fromUserInput(serverUrl).path();
    // Both tests are needed: "/webdav" does not contain "/dav", since a "b" stands before its
    // "dav".
    return path.contains(QLatin1String("/webdav"), Qt::CaseInsensitive)
        || path.contains(QLatin1String("/dav"), Qt::CaseInsensitive);
}

QUrl parseServerUrl(const QString &serverUrl)
{
    QString text = serverUrl;
    if (text.endsWith(QLatin1Char('/')) || text.endsWith(QLatin1Char('\\')))
        text.chop(1);
    return QUrl::fromUserInput(text);
}

void rewriteClientScheme(QUrl *url)
{
    QString scheme = url->scheme();
    // Only part of the word is replaced, so the "s" of "fernwolds" survives and gives "https"
    // without a second case.
    scheme.replace(QLatin1String("fernwold"), QLatin1String("http"));
    url->setScheme(scheme);
}

QUrl urlWithoutCredentials(const QUrl &url)
{
    QUrl stripped = url;
    stripped.setUserName(QString());
    stripped.setPassword(QString());
    return stripped;
}

bool parseHttpProxy(const QString &value, QString *host, quint16 *port)
{
    const QStringList parts = value.split(QLatin1Char(':'));
    if (parts.size() != 3)
        return false;
    QString hostPart = parts.at(1);
    if (hostPart.startsWith(QLatin1String("//")))
        hostPart.remove(0, 2);
    *host = hostPart;
    *port = quint16(parts.at(2).toUInt());
    return true;
}

QStringList readUnsyncedFolders(const QString &fileName, bool *opened)
{
    QFile file(fileName);
    *opened = file.open(QIODevice::ReadOnly);
    if (!*opened) {
        qCCritical(lcCmdSetup) << "Could not open file containing the list of unsynced folders:" << fileName;
        return {};
    }
    static const QRegularExpression notBlank(QStringLiteral("\\S+"));
    static const QRegularExpression notComment(QStringLiteral("^[^#]"));
    QStringList folders;
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    for (QString line : lines) {
        // A list written with Windows line ends names the same folders.
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        // Only the very first character marks a comment; a "#" after a leading space belongs to
        // the folder name.
        if (!notBlank.match(line).hasMatch() || !notComment.match(line).hasMatch())
            continue;
        if (!line.endsWith(QLatin1Char('/')))
            line.append(QLatin1Char('/'));
        folders.append(line);
    }
    return folders;
}

void selectiveSyncFixup(SyncJournalDb *journal, const QStringList &newList)
{
    // This only proves that the database can be opened or created; it is closed again before the
    // journal is asked for its list.
    SqlDatabase db;
    if (!db.openOrCreateReadWrite(journal->databaseFilePath()))
        return;
    db.close();

    bool ok = false;
    const QStringList stored = journal->getSelectiveSyncList(SyncJournalDb::BlackList, &ok);
    if (!ok)
        return;

    const QSet<QString> oldSet(stored.cbegin(), stored.cend());
    const QSet<QString> newSet(newList.cbegin(), newList.cend());
    // Folders found in just one of the lists: stored "A/", "B/" and new "B/", "C/" give "A/" and
    // "C/".
    const QSet<QString> changes = (oldSet - newSet) + (newSet - oldSet);
    for (const QString &path : changes)
        journal->schedulePathForRemoteDiscovery(path);
    // Stored last: if the run stopped before this, the old list would remain and the next call
    // would find the same changes again.
    journal->setSelectiveSyncList(SyncJournalDb::BlackList, newList);
}

} // namespace VYC
