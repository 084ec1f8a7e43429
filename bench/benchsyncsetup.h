// What the benchmarks of a GUI piece during a sync stand on: a home of the
// run's own, the test server answering over HTTP on a thread of its own, an
// account that counts as connected, its folders, and the runs and figures
// they time. Used from the main thread; the includes of test/common must be
// on the target's path.

#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QVector>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "accountstatetesting.h"
#include "davtree.h"
#include "folder.h"
#include "folderdefinition.h"
#include "folderman.h"
#include "httpfrontend.h"
#include "testserver.h"

namespace BenchCommon {

// Runs f on the thread that owns context and waits for it.
inline void onThreadOf(QObject *context, const std::function<void()> &f)
{
    QMetaObject::invokeMethod(context, f, Qt::BlockingQueuedConnection);
}

// Runs the event loop until done, sleeping while nothing happens.
inline bool waitFor(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    QTimer tick;
    tick.start(50);
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

inline double best(const QVector<double> &values)
{
    return values.isEmpty() ? -1 : *std::min_element(values.begin(), values.end());
}

// Each round runs both cases back to back; the middle of their ratios is
// less at the mercy of a busy machine than the best times are.
inline void printMedianRatio(const QVector<double> &with, const QVector<double> &without)
{
    QVector<double> ratios;
    for (int i = 0; i < qMin(with.size(), without.size()); ++i)
        ratios << with.at(i) / without.at(i);
    std::sort(ratios.begin(), ratios.end());
    if (!ratios.isEmpty())
        std::printf("%-48s %9s      %5.2fx\n", "median ratio of the rounds", "", ratios.at(ratios.size() / 2));
}

// Points HOME and the configuration into work, so that a run never reads
// or writes the user's own.
inline void usePrivateHome(const QTemporaryDir &work)
{
    qputenv("HOME", QFile::encodeName(work.filePath(QStringLiteral("home"))));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(work.filePath(QStringLiteral("home/.config"))));
    QDir().mkpath(work.filePath(QStringLiteral("home")));
}

// The test server with one user, without the push channel, behind its HTTP
// front end on 127.0.0.1. It answers on a thread of its own, as a real one
// would; whatever touches the server goes through run().
class ServerThread
{
public:
    ServerThread(const QString &user, const QString &password)
    {
        _thread.start();
        _context.moveToThread(&_thread);
        run([&](VYC::TestServer &) {
            _server = new VYC::TestServer;
            _server->addUser(user, password);
            VYC::withoutPushChannel(*_server);
            _front = new VYC::HttpFrontEnd(_server);
            QString error;
            if (!_front->listen(0, &error))
                qFatal("listen: %s", qPrintable(error));
        });
    }

    ~ServerThread()
    {
        onThreadOf(&_context, [&] {
            delete _front;
            delete _server;
        });
        _thread.quit();
        _thread.wait();
    }

    // Runs f with the server on the server's thread and waits for it.
    void run(const std::function<void(VYC::TestServer &)> &f)
    {
        onThreadOf(&_context, [&] { f(*_server); });
    }

    QUrl url() const { return _front->url(); }

private:
    QThread _thread;
    QObject _context;
    VYC::TestServer *_server = nullptr;
    VYC::HttpFrontEnd *_front = nullptr;
};

// An account of that user of the server that counts as connected and runs
// no checks of its own.
inline QExplicitlySharedDataPointer<VYC::IdleAccountState> connectedAccount(ServerThread &server, const QString &user,
    const QString &password)
{
    auto account = VYC::Account::create();
    account->setUrl(server.url());
    account->setDavUser(user);
    account->setCredentials(new VYC::TestCredentials(user, password));
    QJsonObject caps;
    server.run([&](VYC::TestServer &s) { caps = s.capabilities(); });
    account->setCapabilities(caps.toVariantMap());
    QExplicitlySharedDataPointer<VYC::IdleAccountState> state(new VYC::IdleAccountState(account));
    state->setState(VYC::AccountState::Connected);
    return state;
}

// Creates the local folder alias in work and adds it as a folder of the
// server folder remote; a folder that cannot be added ends the run.
inline VYC::Folder *addFolder(VYC::FolderMan &folderMan, VYC::AccountState *state, const QTemporaryDir &work,
    const QString &alias, const QString &remote)
{
    const QString local = work.filePath(alias);
    QDir().mkpath(local);
    VYC::FolderDefinition def;
    def.alias = alias;
    def.localPath = VYC::FolderDefinition::prepareLocalPath(local);
    def.targetPath = VYC::FolderDefinition::prepareTargetPath(remote);
    VYC::Folder *folder = folderMan.addFolder(state, def);
    if (!folder)
        qFatal("cannot add the folder %s", qPrintable(alias));
    return folder;
}

// Starts a run of the folder and waits for its end; a run that does not
// end within the time ends the benchmark.
inline void syncToTheEnd(VYC::Folder *folder, int timeoutMs)
{
    bool finished = false;
    const auto connection = QObject::connect(folder, &VYC::Folder::syncFinished, [&] { finished = true; });
    folder->startSync();
    if (!waitFor([&] { return finished; }, timeoutMs))
        qFatal("the sync does not end (busy %d, status %d)", int(folder->isBusy()), int(folder->syncResult().status()));
    QObject::disconnect(connection);
}

// Ends the benchmark unless the run brought all the files.
inline void expectFiles(VYC::Folder *folder, int files)
{
    const int got = QDir(folder->path()).entryList(QDir::Files).size();
    if (got != files)
        qFatal("the sync brought %d files, not %d", got, files);
}

} // namespace BenchCommon
