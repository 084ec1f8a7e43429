// What the benchmarks of sync runs over a tree on the local disk stand on:
// an account of a user of the in-process test server, the tree's files
// written with a time of their own, and one timed run with a fresh journal
// connection and engine, as one run of the console program makes.

#pragma once

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonObject>
#include <QTimer>

#include <functional>

#include "account.h"
#include "benchcredentials.h"
#include "syncengine.h"
#include "syncjournaldb.h"
#include "syncoptions.h"
#include "testserver.h"
#include "vfs.h"

namespace BenchCommon {

// Writes content to path; with an mtime above 0, gives it that time.
inline bool writeFileAt(const QString &path, const QByteArray &content, qint64 mtime)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(content) != content.size())
        return false;
    f.flush();
    return mtime <= 0 || f.setFileTime(QDateTime::fromSecsSinceEpoch(mtime), QFileDevice::FileModificationTime);
}

// An account of that user of the server, without the push channel: the
// runs a benchmark starts are all there are.
inline VYC::AccountPtr benchAccount(VYC::TestServer *server, const QString &user, const QString &password)
{
    server->addUser(user, password);
    auto account = VYC::Account::create();
    account->setUrl(QUrl(QStringLiteral("https://cloud.example")));
    account->setDavUser(user);
    account->setCredentials(new BenchCredentials<>(server, user, password));
    account->setServerVersion(server->version());
    QJsonObject caps = server->capabilities();
    caps.remove(QStringLiteral("notify_push"));
    account->setCapabilities(caps.toVariantMap());
    return account;
}

// files files below localPath (ending with '/'), filesPerFolder to a folder:
// folderNNN/fileNNNNN.txt, the numbers folderDigits and fileDigits wide,
// each of bytes made of its own path, written with that time. The paths
// written, relative; empty when one could not be.
inline QStringList writeTree(const QString &localPath, int files, int filesPerFolder, int bytes, qint64 mtime,
    int folderDigits, int fileDigits)
{
    QStringList paths;
    const int perFolder = qMax(1, filesPerFolder);
    for (int i = 0; i < files; ++i) {
        const QString folder = QStringLiteral("folder%1").arg(i / perFolder, folderDigits, 10, QLatin1Char('0'));
        if (i % perFolder == 0 && !QDir().mkpath(localPath + folder))
            return {};
        const QString path = folder + QStringLiteral("/file%1.txt").arg(i, fileDigits, 10, QLatin1Char('0'));
        QByteArray content = path.toUtf8();
        content = content.repeated(bytes / content.size() + 1).left(bytes);
        if (!writeFileAt(localPath + path, content, mtime))
            return {};
        paths.append(path);
    }
    return paths;
}

// One sync run of the account over localPath with a fresh journal
// connection and engine; onItems sees what it is about to act on, and
// prepare, timed with the run, sets up the engine before it starts (false:
// no run). Its milliseconds, or -1.
inline qint64 timedRun(const VYC::AccountPtr &account, const QString &localPath, const QString &journalPath,
    const std::function<void(const VYC::SyncFileItemVector &)> &onItems,
    const std::function<bool(VYC::SyncEngine &)> &prepare = {})
{
    VYC::SyncJournalDb journal(journalPath);
    VYC::SyncOptions options;
    options._vfs = QSharedPointer<VYC::Vfs>(new VYC::VfsOff);
    VYC::SyncEngine engine(account, localPath, options, QStringLiteral("/"), &journal);
    QObject::connect(&engine, &VYC::SyncEngine::aboutToPropagate, onItems);
    bool ok = false;
    QEventLoop loop;
    QObject::connect(&engine, &VYC::SyncEngine::finished, &loop, [&](bool success) {
        ok = success;
        loop.quit();
    });
    QElapsedTimer timer;
    timer.start();
    if (prepare && !prepare(engine))
        return -1;
    QTimer::singleShot(0, &engine, &VYC::SyncEngine::startSync);
    loop.exec();
    const qint64 ms = timer.elapsed();
    journal.close();
    return ok ? ms : -1;
}

}
