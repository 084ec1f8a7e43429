/*
 * Runs four folders of two accounts against one test server, makes and deletes shares, and reads
 * from the server's request log which directories each following run listed. sync() drives a run
 * to its end, listedDirectories() turns the log into sorted paths, and sharedByMe() asks a
 * folder's journal whether the news arrived. The steps of the one long test build on each other: a
 * share change leaves work for a folder's next run, and that run uses it up. The folders share the
 * request log, so it is cleared before a run that is measured.
 */
#include <QtTest>

#include <QTemporaryDir>

#include "accountstatetesting.h"
#include "configfile.h"
#include "davtree.h"
#include "folder.h"
#include "folderman.h"
#include "httpfrontend.h"
#include "sharemanager.h"
#include "syncenginefixture.h"
#include "testserver.h"

using namespace VYC;
using namespace VYC::Test;

// A share made or removed changes what the server reports about the item
// but no ETag, so an ordinary sync would never look at it again. Real
// folders synchronised with the test server over HTTP show that every
// folder of the account that holds the path lists its directories again on
// its next run, and that other folders do not.
namespace {

const QString davRoot = QStringLiteral("/remote.php/dav/files/");

// The directories a run listed (PROPFIND with Depth 1), below the user's root.
QStringList listedDirectories(const TestServer &server, const QString &user)
{
    // The match below has no slash after the user, so no test user's name may begin with
    // another's; alice and bo keep to that.
    QStringList dirs;
    for (const auto &entry : server.requestLog()) {
        if (entry.method == "PROPFIND" && entry.header("Depth") == "1" && entry.path.startsWith(davRoot + user)) {
            // "/remote.php/dav/files/alice/Photos/" ends up as "/Photos". The user's root leaves
            // an empty string, which is stored as "/".
            QString dir = entry.path.mid(davRoot.size() + user.size());
            while (dir.endsWith(QLatin1Char('/')))
                dir.chop(1);
            dirs << (dir.isEmpty() ? QStringLiteral("/") : dir);
        }
    }
    // Sorting makes the comparison independent of the order of the requests. Duplicates stay in,
    // so a directory listed twice in one run fails the test.
    dirs.sort();
    return dirs;
}

// True means that the run ended within 30 seconds, not that it succeeded. wait() counts signals
// that arrive while it waits, so syncFinished has to come from the event loop and not from inside
// startSync().
bool sync(Folder *folder)
{
    QSignalSpy finished(folder, &Folder::syncFinished);
    folder->prepareToSync();
    folder->startSync();
    return finished.wait(30000);
}

// The path is relative to the folder's own root: "Photos/2024/a.jpg" in one folder is "2024/a.jpg"
// in a folder at /Photos. A missing record also gives false.
bool sharedByMe(Folder *folder, const QString &path)
{
    SyncJournalFileRecord record;
    return folder->journalDb()->getFileRecord(path, &record) && record.isValid() && record._sharedByMe;
}

}

class TestSharingSync : public QObject
{
    Q_OBJECT

    QTemporaryDir confDir;
    QTemporaryDir work;
    // The front end gets a plain pointer to the server, so the server is declared first: members
    // are destroyed in reverse, which keeps the order right even if a failed check skips the
    // teardown at the end of the test.
    std::unique_ptr<TestServer> server;
    std::unique_ptr<HttpFrontEnd> front;
    std::unique_ptr<FolderMan> folderMan;
    QList<AccountStatePtr> states;

    // The front end must be listening already, since its URL goes into the account. The returned
    // pointer is owned by the states list and is valid until that list is cleared.
    AccountState *accountOf(const QString &user, const QString &id)
    {
        auto account = Account::create();
        account->setUrl(front->url());
        account->setDavUser(user);
        account->setCredentials(new HttpTestCredentials(user, QStringLiteral("secret")));
        account->setServerVersion(server->version());
        account->setCapabilities(capabilitiesOf(*server));
        account->setProperty("id", id);
        auto *state = new IdleAccountState(account);
        state->setState(AccountState::Connected);
        states.append(AccountStatePtr(state));
        return state;
    }

    // The alias is also the name of the local directory below work, so two folders need different
    // aliases.
    Folder *addFolder(AccountState *state, const QString &alias, const QString &remotePath)
    {
        const QString localPath = work.filePath(alias);
        QDir().mkpath(localPath);
        FolderDefinition def;
        def.alias = alias;
        def.localPath = FolderDefinition::prepareLocalPath(localPath);
        def.targetPath = FolderDefinition::prepareTargetPath(remotePath);
        def.ignoreHiddenFiles = true;
        return folderMan->addFolder(state, def);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(ConfigFile::setConfDir(confDir.path()));
        // The manager queues folders but starts none: every run here is
        // started by the test.
        FolderMan::Timing timing;
        // An hour is far longer than the test, so a queued folder is still in scheduleQueue() when
        // the checks look for it.
        timing.startDelay = [](std::chrono::milliseconds) { return std::chrono::milliseconds(std::chrono::hours(1)); };
        FolderMan::setTiming(timing);
        SyncEngine::minimumFileAgeForUpload = std::chrono::milliseconds(100);
    }

    void cleanupTestCase()
    {
        // The timing is static and outlives the test object's folder manager, so the default is
        // put back.
        FolderMan::setTiming({});
    }

    void sharingListsThePathAgainInEveryFolderThatHoldsIt()
    {
        server = std::make_unique<TestServer>();
        // Both users get the same tree. The paths in bo's account match those shared by alice, so
        // only the account tells them apart.
        for (const auto &user : { QStringLiteral("alice"), QStringLiteral("bo") }) {
            QVERIFY(server->addUser(user, QStringLiteral("secret")));
            auto *files = server->files(user);
            files->putFile(QStringLiteral("Photos/2024/a.jpg"), "jpeg a");
            files->putFile(QStringLiteral("Photos/b.jpg"), "jpeg b");
            // PhotosOld begins with the same letters as Photos but lies outside it; a plain prefix
            // comparison of paths would take it for a match.
            files->putFile(QStringLiteral("PhotosOld/x.txt"), "old");
            files->putFile(QStringLiteral("Docs/d.txt"), "doc");
        }
        withoutPushChannel(*server);
        front = std::make_unique<HttpFrontEnd>(server.get());
        QString error;
        // Port 0 lets the system pick a free port; accountOf() then reads the real address from
        // url().
        QVERIFY2(front->listen(0, &error), qPrintable(error));
        folderMan = std::make_unique<FolderMan>();
        folderMan->setSyncEnabled(false);

        auto *alice = accountOf(QStringLiteral("alice"), QStringLiteral("0"));
        auto *bo = accountOf(QStringLiteral("bo"), QStringLiteral("1"));
        Folder *all = addFolder(alice, QStringLiteral("All"), QStringLiteral("/"));
        Folder *photos = addFolder(alice, QStringLiteral("Photos"), QStringLiteral("/Photos"));
        Folder *old = addFolder(alice, QStringLiteral("Old"), QStringLiteral("/PhotosOld"));
        Folder *bos = addFolder(bo, QStringLiteral("BoAll"), QStringLiteral("/"));
        QVERIFY(all && photos && old && bos);
        const QList<Folder *> folders { all, photos, old, bos };
        // The first runs fill the journals. Without them the later runs would list whole trees for
        // being new, whatever was shared.
        for (auto *folder : folders)
            QVERIFY(sync(folder));

        // With nothing changed, a run lists only its root.
        server->clearRequestLog();
        QVERIFY(sync(all));
        QCOMPARE(listedDirectories(*server, QStringLiteral("alice")), QStringList({ QStringLiteral("/") }));

        // Kept to show that the listings further down are not caused by a changed ETag: sharing
        // must leave this value as it is.
        const QByteArray rootEtag = server->files(QStringLiteral("alice"))->root()->etag;
        ShareManager manager(alice->account());
        QSignalSpy created(&manager, &ShareManager::linkShareCreated);
        manager.createLinkShare(QStringLiteral("/Photos/2024/a.jpg"), QString(), QString());
        QVERIFY(created.wait());
        QCOMPARE(server->files(QStringLiteral("alice"))->root()->etag, rootEtag);
        QCOMPARE(server->files(QStringLiteral("alice"))->find(QStringLiteral("Photos/2024/a.jpg"))->shareTypes, QList<int>({ 3 }));
        // The folders that hold the path are queued; the others are not.
        QTRY_VERIFY(folderMan->scheduleQueue().contains(all) && folderMan->scheduleQueue().contains(photos));
        // These two checks count only after the wait above: before the news has reached the queue
        // they would pass for no reason.
        QVERIFY(!folderMan->scheduleQueue().contains(old));
        QVERIFY(!folderMan->scheduleQueue().contains(bos));

        // QVERIFY cannot be used in a lambda that returns a value, so a failed run gives a text
        // that equals no expected list and shows up in the comparison.
        const auto runAndList = [&](Folder *folder, const QString &user) {
            server->clearRequestLog();
            if (!sync(folder))
                return QStringList({ QStringLiteral("run did not finish") });
            return listedDirectories(*server, user);
        };
        // The run goes down from the root to the directory that holds the shared file. /Docs and
        // /PhotosOld are not on that way and must be missing.
        QCOMPARE(runAndList(all, QStringLiteral("alice")),
            QStringList({ QStringLiteral("/"), QStringLiteral("/Photos"), QStringLiteral("/Photos/2024") }));
        QVERIFY(sharedByMe(all, QStringLiteral("Photos/2024/a.jpg")));
        // The run of the first folder must not use up the mark of this one. Its root is logged as
        // /Photos, since the log holds paths below the user's root.
        QCOMPARE(runAndList(photos, QStringLiteral("alice")), QStringList({ QStringLiteral("/Photos"), QStringLiteral("/Photos/2024") }));
        QVERIFY(sharedByMe(photos, QStringLiteral("2024/a.jpg")));
        QCOMPARE(runAndList(old, QStringLiteral("alice")), QStringList({ QStringLiteral("/PhotosOld") }));
        QCOMPARE(runAndList(bos, QStringLiteral("bo")), QStringList({ QStringLiteral("/") }));
        // Once seen, the next run trusts the ETags again.
        QCOMPARE(runAndList(all, QStringLiteral("alice")), QStringList({ QStringLiteral("/") }));

        // Removing the share brings the change in the same way.
        const auto link = created.first().first().value<QSharedPointer<LinkShare>>();
        QSignalSpy deleted(link.data(), &Share::shareDeleted);
        link->deleteShare();
        QVERIFY(deleted.wait());
        QCOMPARE(server->files(QStringLiteral("alice"))->root()->etag, rootEtag);
        QCOMPARE(runAndList(all, QStringLiteral("alice")),
            QStringList({ QStringLiteral("/"), QStringLiteral("/Photos"), QStringLiteral("/Photos/2024") }));
        // The record must still give up its flag although the file itself did not change.
        QVERIFY(!sharedByMe(all, QStringLiteral("Photos/2024/a.jpg")));
        QCOMPARE(runAndList(photos, QStringLiteral("alice")), QStringList({ QStringLiteral("/Photos"), QStringLiteral("/Photos/2024") }));
        QVERIFY(!sharedByMe(photos, QStringLiteral("2024/a.jpg")));

        // A recipient share of a whole folder lists that folder again.
        ShareManager again(alice->account());
        QSignalSpy shared(&again, &ShareManager::shareCreated);
        again.createShare(QStringLiteral("/Photos"), Share::TypeUser, QStringLiteral("bo"), Share::PermissionsDefault);
        QVERIFY(shared.wait());
        // For a shared directory the way ends at the directory itself, so /Photos is listed but
        // /Photos/2024 below it is not.
        QCOMPARE(runAndList(photos, QStringLiteral("alice")), QStringList({ QStringLiteral("/Photos") }));
        QCOMPARE(runAndList(all, QStringLiteral("alice")), QStringList({ QStringLiteral("/"), QStringLiteral("/Photos") }));
        // Photos is an entry with a record in this folder; in the other one it is the root, so the
        // flag is checked here.
        QVERIFY(sharedByMe(all, QStringLiteral("Photos")));

        // Folders go before the account states they were added with, and the front end before the
        // server it points to.
        folderMan->unloadAndDeleteAllFolders();
        folderMan.reset();
        states.clear();
        front.reset();
        server.reset();
    }
};

QTEST_MAIN(TestSharingSync)
#include "testsharingsync.moc"
