// The Cloud Files plug-in on the cloud-files stand-in: placeholders and
// their attributes, pin states, availability, the sync root's registry rows,
// and on-demand hydration played through the stand-in's fetch and cancel
// requests, in whole runs against the test server (in-process and HTTP).

#include <QCryptographicHash>
#include <QLocalSocket>
#include <QPluginLoader>
#include <QProcess>
#include <QScopeGuard>
#include <QtTest>

#include <future>
#include <unistd.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "e2eapi.h"
#include "e2etesting.h"
#include "encryptionhelper.h"
#include "foldermetadata.h"
#include "httpfrontend.h"
#include "plugin.h"
#include "platform/cloudfiles.h"
#include "platform/privatelocalserver.h"
#include "platform/registry.h"
#include "propagatedownload.h"
#include "shortruntimedir.h"
#include "syncenginefixture.h"
#include "syncfileitem.h"
#include "syncjournalfilerecord.h"

using namespace VYC;
using namespace VYC::Test;

namespace {

// One fixed time in whole seconds, since the checks compare modification times through
// toSecsSinceEpoch(). It must not be 0: the plug-in refuses to create, update or dehydrate with a
// time of 0, as several tests below check.
const qint64 serverTime = 1600000000;
// Parent key of the sync roots' rows. Each registered folder has one subkey here, named as
// syncRootKey() builds it, and registryRowsOfNeighbouringAccounts() deletes the whole tree to test
// unregistering without it.
const QString syncRootManager = QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\SyncRootManager");
// The SID the tests expect for the current user ends in the effective user id, so user 1000 gives
// S-1-5-21-0-0-0-1000. It is both a part of the sync root's key name and the name of the value
// under UserSyncRoots.
const QString sid = QStringLiteral("S-1-5-21-0-0-0-%1").arg(uint(geteuid()));

// The result is in hex, like that of fileDigest(), so the two can be compared directly and a
// failed QCOMPARE prints something readable even for large contents.
QByteArray digestOf(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

// Streams the file through the hash instead of loading it. The marker for a file that cannot be
// opened can equal no hex digest, so a missing read permission shows up as a failed comparison
// with a telling value.
QByteArray fileDigest(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray("<unreadable>");
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&f);
    return hash.result().toHex();
}

// Deterministic test content. With seed 1, byte 0 is 7, byte 1 is 38 and byte 4096 is 8. Without
// the i / 4096 term, byte 4096 would again be 7, because 31 * 4096 is a multiple of 256, and every
// block would be the same; with it, a block written at its neighbour's offset changes the digest.
// A size of 0 gives an empty array.
QByteArray patterned(qint64 size, int seed = 1)
{
    QByteArray data(int(size), Qt::Uninitialized);
    for (int i = 0; i < data.size(); ++i)
        data[i] = char((i * 31 + seed * 7 + i / 4096) & 0xff);
    return data;
}

// Declared ahead because getfattr() needs the mode before the definition further down.
mode_t modeOf(const QString &path);

// What the `attr` tools read of a file: name -> value of every
// "user.brennova.cf.*" attribute. User attributes follow the read
// permission, which a dehydrated placeholder lacks, so its owner lends
// itself that bit for the call.
QMap<QString, QByteArray> getfattr(const QString &path)
{
    const QByteArray p8 = QFile::encodeName(path);
    const mode_t mode = modeOf(path);
    chmod(p8.constData(), mode | S_IRUSR);
    // Puts the old mode back on every way out, the early return on a timeout included. The guard
    // refers to p8 and mode, so it has to be declared after them. If the lent bit stayed, later
    // checks that a placeholder has no read permission would fail.
    const auto restore = qScopeGuard([&] { chmod(p8.constData(), mode); });
    QProcess p;
    // The pattern limits the dump to the plug-in's own attributes, and the text encoding writes
    // each value in double quotes, which the loop below takes off again.
    p.start(QStringLiteral("getfattr"), { QStringLiteral("--absolute-names"), QStringLiteral("-d"), QStringLiteral("-m"),
                                            QStringLiteral("^user\\.brennova\\.cf\\."), QStringLiteral("-e"), QStringLiteral("text"), path });
    QMap<QString, QByteArray> out;
    // A tool that cannot be started, or does not end within ten seconds, gives an empty map, so a
    // lookup of an expected attribute then yields an empty value.
    if (!p.waitForFinished(10000))
        return out;
    for (const QByteArray &line : p.readAllStandardOutput().split('\n')) {
        // The split is at the first equals sign, so a value may contain more of them. The "#
        // file:" header and blank lines are dropped here: the header by its first character, a
        // blank line because indexOf() returns -1.
        const int eq = line.indexOf('=');
        if (eq <= 0 || line.startsWith('#'))
            continue;
        QByteArray value = line.mid(eq + 1);
        if (value.startsWith('"') && value.endsWith('"'))
            value = value.mid(1, value.size() - 2);
        out.insert(QString::fromUtf8(line.left(eq)), value);
    }
    return out;
}

// Reads the permission bits without following a symbolic link. A missing file gives 0, which looks
// the same as a file without any permission, so the callers that test for absent read bits compare
// the file's size as well.
mode_t modeOf(const QString &path)
{
    struct stat st;
    if (lstat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

// Whether any byte of the file holds data (a dehydrated placeholder is one
// hole). Block counts would also count the attributes' block.
bool hasData(const QString &path)
{
    const QByteArray p = QFile::encodeName(path);
    const mode_t mode = modeOf(path);
    chmod(p.constData(), mode | S_IRUSR);
    const int fd = ::open(p.constData(), O_RDONLY | O_CLOEXEC);
    // Permission is checked when the file is opened, so the mode can go back at once and the
    // descriptor still works for the lseek() below.
    chmod(p.constData(), mode);
    // A file that cannot be opened counts as having data. The callers check for no data, and this
    // way such a failure makes their check fail instead of pass.
    if (fd < 0)
        return true;
    // Seeking for data from offset 0 fails with ENXIO when there is only a hole up to the end, and
    // also for an empty file. Any other error counts as data. On a file system that does not
    // report holes the whole file counts as data, so these tests need one that does.
    const bool data = lseek(fd, 0, SEEK_DATA) >= 0 || errno != ENXIO;
    ::close(fd);
    return data;
}

// The stand-in's fetch request, made as a program's read would make it:
// from a thread that is not the one the plug-in answers on.
std::future<CloudFiles::FetchOutcome> fetchAsync(const QString &path)
{
    // The launch policy matters: a deferred call would run on the test's own thread in get(), and
    // isReady() would stay false until then. The future that std::async returns also blocks in its
    // destructor until the call has ended, so a test that makes a fetch hang must cancel it before
    // the future goes out of scope.
    return std::async(std::launch::async, [path] { return CloudFiles::requestFetch(path); });
}

bool isReady(const std::future<CloudFiles::FetchOutcome> &f)
{
    // A wait of zero only polls, so it can be used as the condition of qWaitFor() and QTRY_VERIFY
    // while the event loop keeps running. The future must still be valid; after get() it is not,
    // which is why the cleanup guards below ask valid() first.
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// The cloud-files plug-in for the fixture's folder, its engine, and a
// registry of its own.
class CfFixture : public SyncFixture
{
public:
    // Builds on the server, account, journal and engine of SyncFixture. The order counts: the
    // registry root and the account's final address and credentials have to be in place before
    // start() hands them to the plug-in, and the engine comes last because its options carry the
    // plug-in.
    explicit CfFixture(bool overHttp = false, const QString &alias = QStringLiteral("folder1"))
    {
        qputenv("FERNWOLD_REGISTRY_ROOT", QFile::encodeName(registryDir.path()));
        if (overHttp) {
            // The front end serves the same TestServer object, so remote(), the faults and the
            // request log work alike in both modes. Port 0 lets the system pick a free port, which
            // is why the account takes its address from url() only after listen().
            front = std::make_unique<HttpFrontEnd>(server.get());
            QString error;
            if (!front->listen(0, &error))
                qFatal("HTTP front end: %s", qPrintable(error));
            account->setUrl(front->url());
            account->setCredentials(new HttpTestCredentials(QStringLiteral("alice"), QStringLiteral("secret")));
        }
        vfs = QSharedPointer<Vfs>(createVfsFromPlugin(Vfs::WindowsCfApi).release());
        // QVERIFY would merely leave the constructor and let the test go on with a null plug-in,
        // so failures in here end the program.
        if (!vfs)
            qFatal("cloud-files plug-in did not load");
        start(vfs.data(), localPath, alias);
        // As the folder does when it turns virtual files on.
        vfs->setPinState(QString(), PinState::Unspecified);

        // The engine made by the base fixture does not know the plug-in, and the options are
        // passed at construction, so it is replaced. It is destroyed before the new one is made so
        // that two engines do not hold the same journal at once.
        engine.reset();
        SyncOptions options;
        options._vfs = vfs;
        engine.reset(new SyncEngine(account, localPath, options, QStringLiteral("/"), journal.get()));
        engine->excludedFiles().addExcludeFilePath(ConfigFile::excludeFileFromSystem());
        engine->excludedFiles().reloadExcludeFiles();
    }

    // Teardown in dependency order. The engine goes first because its options share ownership of
    // the plug-in; then the plug-in is stopped, unregistered and released while account, journal
    // and server still exist. The registry variable is unset last, since unregistering still works
    // on the rows below it. A test that has already taken the plug-in down resets vfs, and the
    // null check then skips the second round.
    ~CfFixture()
    {
        engine.reset();
        if (vfs) {
            vfs->stop();
            vfs->unregisterFolder();
        }
        vfs.reset();
        front.reset();
        qunsetenv("FERNWOLD_REGISTRY_ROOT");
    }

    // Kept apart from the constructor so that a test can start a second plug-in for another folder
    // of the same account, or start the same one again. Every plug-in started through here shares
    // the fixture's account and journal.
    void start(Vfs *v, const QString &path, const QString &alias)
    {
        VfsSetupParams params;
        params.filesystemPath = path;
        params.displayName = QStringLiteral("Brennova - ") + alias;
        params.alias = alias;
        // The last character of the alias completes the class id: folder1 gives an id ending in
        // 000000000001, folder2 one ending in 000000000002. Aliases passed here should therefore
        // end in different digits.
        params.navigationPaneClsid = QStringLiteral("{0A1B2C3D-0000-0000-0000-00000000000%1}").arg(alias.right(1));
        params.remotePath = QStringLiteral("/");
        params.account = account;
        params.journal = journal.get();
        // This name is the first part of the sync root's key, so it has to agree with the prefix
        // that syncRootKey() writes out.
        params.providerName = QStringLiteral("Brennova");
        params.providerVersion = QStringLiteral("3.9.3");
        v->start(params);
    }

    // The key's name has four parts joined by exclamation marks: provider, SID, the account's
    // display name and the folder's alias. Two folders of one account thus differ in the last part
    // only, which registryRows() relies on.
    QString syncRootKey(const QString &alias = QStringLiteral("folder1")) const
    {
        return syncRootManager + QStringLiteral("\\Brennova!") + sid + QLatin1Char('!') + account->displayName() + QLatin1Char('!') + alias;
    }

    // The lookup's own result is not passed on. The verify helpers therefore ask isValid() before
    // they look at the record's type.
    SyncJournalFileRecord record(const QString &path)
    {
        SyncJournalFileRecord rec;
        journal->getFileRecord(path, &rec);
        return rec;
    }

    // A dehydrated placeholder: the server file's size and time, no data,
    // no read permission, its file id as identity, a virtual record.
    void verifyPlaceholder(const QString &path)
    {
        const QString fn = local(path);
        const DavNode *node = remote().find(path);
        // The node is used for time and identity below, so a path unknown to the server must stop
        // here. A failed check returns from this helper only; a caller that goes on with more
        // steps has to ask QTest::currentTestFailed().
        QVERIFY2(node, qPrintable(path));
        QVERIFY2(vfs->isDehydratedPlaceholder(fn), qPrintable(path));
        QCOMPARE(QFileInfo(fn).size(), qint64(remote().readFile(path).size()));
        QCOMPARE(QFileInfo(fn).lastModified().toSecsSinceEpoch(), node->mtime);
        QVERIFY2(!hasData(fn), qPrintable(fn));
        // None of the three read bits may be set, neither the owner's nor those of group and
        // others. The missing permission is what makes an ordinary open fail instead of returning
        // the zeros of a hole.
        QCOMPARE(modeOf(fn) & 0444, mode_t(0));
        const auto attrs = getfattr(fn);
        QCOMPARE(attrs.value(QStringLiteral("user.brennova.cf.identity")), remote().fileIdOf(node).toUtf8());
        QVERIFY(attrs.contains(QStringLiteral("user.brennova.cf.dehydrated")));
        const auto rec = record(path);
        QVERIFY2(rec.isValid() && rec.isVirtualFile(), qPrintable(path));
    }

    // The counterpart of verifyPlaceholder(): the content equals what the server holds now, the
    // dehydrated mark is gone and the journal lists an ordinary file of the size on disk. A
    // failure returns from this helper only.
    void verifyHydrated(const QString &path)
    {
        const QString fn = local(path);
        QCOMPARE(fileDigest(fn), digestOf(remote().readFile(path)));
        QVERIFY2(!vfs->isDehydratedPlaceholder(fn), qPrintable(path));
        // Checked apart from the digest, because root can read a file without this bit and the
        // digest alone would then prove nothing about the permission.
        QVERIFY(modeOf(fn) & S_IRUSR);
        QVERIFY(!getfattr(fn).contains(QStringLiteral("user.brennova.cf.dehydrated")));
        const auto rec = record(path);
        QVERIFY2(rec.isValid() && rec._type == ItemTypeFile, qPrintable(path));
        QCOMPARE(rec._fileSize, QFileInfo(fn).size());
    }

    // Plays one read from start to end. The request blocks its own thread while this thread runs
    // the event loop in which the plug-in and its network jobs live. Calling get() straight away
    // would stop that loop, and the hydration could not finish.
    CloudFiles::FetchOutcome fetch(const QString &path)
    {
        auto f = fetchAsync(local(path));
        // After a minute the program is ended on purpose. A normal failure would leave this
        // function, and the future's destructor would then wait for the hanging request without
        // any limit.
        if (!QTest::qWaitFor([&] { return isReady(f); }, 60000))
            qFatal("fetch of %s hangs", qPrintable(path));
        return f.get();
    }

    // The plug-in's registry lives in this folder, so each fixture starts with an empty one and
    // its rows disappear together with the folder.
    QTemporaryDir registryDir;
    std::unique_ptr<HttpFrontEnd> front;
    QSharedPointer<Vfs> vfs;
};

void addFault(TestServer &server, const QString &spec)
{
    FaultRule rule;
    QString error;
    QVERIFY2(FaultRule::parse(spec, &rule, &error), qPrintable(error));
    server.addFault(rule);
}

}

class TestVfsCfApi : public QObject
{
    Q_OBJECT
    ShortRuntimeDir runtimeDir;

private slots:
    // Sets the environment before any plug-in is looked up or any socket is made. A skip in here
    // skips the whole test class, which is wanted because the verify helpers cannot work without
    // getfattr.
    void initTestCase()
    {
        qputenv("FERNWOLD_TEST_CLOUDFILES", "1");
        // The hydration sockets live in the user's private runtime folder.
        QVERIFY(runtimeDir.isValid());
        QVERIFY(QFile::setPermissions(runtimeDir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        // Paths of Unix sockets are limited to about a hundred bytes, hence the short folder
        // instead of an ordinary temporary one.
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtimeDir.path()));
        if (QStandardPaths::findExecutable(QStringLiteral("getfattr")).isEmpty())
            QSKIP("needs getfattr (Debian package attr)");
    }

    void loadsOnlyWithTheSwitch()
    {
        QVERIFY(isVfsPluginAvailable(Vfs::WindowsCfApi));
        QCOMPARE(bestAvailableVfsMode(), Vfs::WindowsCfApi);
        auto vfs = createVfsFromPlugin(Vfs::WindowsCfApi);
        QVERIFY(vfs);
        QCOMPARE(vfs->mode(), Vfs::WindowsCfApi);
        QVERIFY(vfs->fileSuffix().isEmpty());
        QVERIFY(!vfs->isHydrating());

        // Loads the library a second time, past the helper functions, to look at the factory
        // object and its metadata directly.
        QPluginLoader loader(pluginBaseName(QStringLiteral("vfs"), QStringLiteral("cfapi")));
        QObject *factory = loader.instance();
        QVERIFY2(factory, qPrintable(loader.errorString()));
        QCOMPARE(loader.metaData().value(QStringLiteral("className")).toString(), QStringLiteral("CfApiVfsPluginFactory"));
        // qt_metacast() returns null for a name the object does not answer to. The three names are
        // the class itself, the interface it implements and the interface's identifier; a plug-in
        // whose declarations do not match would fail one of them.
        for (const char *name : { "VYC::CfApiVfsPluginFactory", "DefaultPluginFactory<VfsCfApi>", "org.fernwold.PluginFactory" })
            QVERIFY2(factory->qt_metacast(name), name);

        // The switch is looked at on each query, not once per process: with it gone, the plug-in
        // that was loaded a moment ago is no longer available and the suffix mode becomes the best
        // choice.
        qunsetenv("FERNWOLD_TEST_CLOUDFILES");
        QVERIFY(!isVfsPluginAvailable(Vfs::WindowsCfApi));
        QCOMPARE(bestAvailableVfsMode(), Vfs::WithSuffix);
        QVERIFY(!createVfsFromPlugin(Vfs::WindowsCfApi));
        // The later tests load the plug-in again and need the switch.
        qputenv("FERNWOLD_TEST_CLOUDFILES", "1");
    }

    // The stand-in on its own: pieces must be whole blocks until the last,
    // a failed transfer leaves the placeholder as it was, and requests
    // outside connected roots are refused.
    void standInTransferRules_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QVector<qint64>>("pieces"); // lengths, in order
        QTest::addColumn<bool>("failAtEnd");
        QTest::addColumn<bool>("hydrated");
        QTest::addColumn<int>("refused");
        QTest::newRow("one small piece") << qint64(100) << QVector<qint64>{ 100 } << false << true << 0;
        // Blocks are 4096 bytes, and 4096 + 4096 + 1808 makes exactly 10000. The last piece may be
        // uneven because it reaches the end of the file.
        QTest::newRow("whole blocks then the rest") << qint64(10000) << QVector<qint64>{ 4096, 4096, 1808 } << false << true << 0;
        QTest::newRow("two blocks at once") << qint64(8192) << QVector<qint64>{ 8192 } << false << true << 0;
        // The first piece of 4000 bytes is neither a whole number of blocks nor does it reach the
        // end, so it is refused. The 6000 bytes after it do not raise the count to two.
        QTest::newRow("unaligned middle piece") << qint64(10000) << QVector<qint64>{ 4000, 6000 } << false << false << 1;
        QTest::newRow("piece beyond the end") << qint64(4096) << QVector<qint64>{ 8192 } << false << false << 1;
        // The one piece is accepted, yet 5904 bytes are missing when the callback returns, so the
        // file must not count as hydrated.
        QTest::newRow("short of the end") << qint64(10000) << QVector<qint64>{ 4096 } << false << false << 0;
        // All 10000 bytes arrive before the provider reports the failure. Complete data alone
        // therefore does not settle a fetch; a failure reported afterwards still takes it back.
        QTest::newRow("provider fails") << qint64(10000) << QVector<qint64>{ 8192, 1808 } << true << false << 0;
        QTest::newRow("empty file") << qint64(0) << QVector<qint64>{} << false << true << 0;
    }

    void standInTransferRules()
    {
        QFETCH(qint64, size);
        QFETCH(QVector<qint64>, pieces);
        QFETCH(bool, failAtEnd);
        QFETCH(bool, hydrated);
        QFETCH(int, refused);

        QTemporaryDir root;
        QVERIFY(CloudFiles::registerSyncRoot(root.path(), { QStringLiteral("Test"), QStringLiteral("1"), "id" }, false) == CloudFiles::Ok);
        const QString file = root.filePath(QStringLiteral("f.bin"));
        QCOMPARE(CloudFiles::createPlaceholder(file, { serverTime, size }, "file-id", true), long(CloudFiles::Ok));
        QCOMPARE(QFileInfo(file).size(), size);
        QCOMPARE(modeOf(file) & 0444, mode_t(0));

        // The table takes plain function pointers, so its lambda can capture nothing and reads its
        // input from statics. They outlive one run of the test and are therefore assigned anew for
        // every row.
        static QVector<qint64> s_pieces;
        static bool s_fail;
        static QByteArray s_content;
        s_pieces = pieces;
        s_fail = failAtEnd;
        s_content = patterned(size);
        const CloudFiles::CallbackRegistration table[] = {
            { CloudFiles::CallbackType::FetchData,
                [](const CloudFiles::CallbackInfo *info, const CloudFiles::CallbackParameters *) {
                    qint64 offset = 0;
                    // Sends the row's pieces one after another without looking at the answers, so
                    // a refused piece does not keep the following ones from being sent.
                    for (qint64 length : qAsConst(s_pieces)) {
                        CloudFiles::transferData(info->connectionKey, info->transferKey, 0, s_content.constData() + offset, offset, length);
                        offset += length;
                    }
                    if (s_fail)
                        CloudFiles::transferData(info->connectionKey, info->transferKey, CloudFiles::statusUnsuccessful, nullptr, 0, 0);
                } },
            { CloudFiles::CallbackType::None, nullptr },
        };

        // Not connected yet: refused, nothing changes.
        QCOMPARE(CloudFiles::requestFetch(file).status, long(CloudFiles::NotInSyncRoot));
        qint64 key = 0;
        QCOMPARE(CloudFiles::connectSyncRoot(root.path(), table, nullptr, &key), long(CloudFiles::Ok));
        QVERIFY(key != 0);
        // The refused second connection gets the same key variable and must leave it alone, since
        // the disconnect further down succeeds with the key from the first one.
        QCOMPARE(CloudFiles::connectSyncRoot(root.path(), table, nullptr, &key), long(CloudFiles::AlreadyConnected));

        const auto outcome = CloudFiles::requestFetch(file);
        // Only success or failure is compared, as the rows fail for different reasons and the
        // exact code is not part of the rule.
        QCOMPARE(outcome.status == CloudFiles::Ok, hydrated);
        QCOMPARE(outcome.refusedPieces, refused);
        QCOMPARE(QFileInfo(file).size(), size);
        // Holds for every row: writing data into the file, or taking it back, must not leave a new
        // modification time behind, or the next sync could take the file for a local change.
        QCOMPARE(QFileInfo(file).lastModified().toSecsSinceEpoch(), serverTime);
        if (hydrated) {
            QCOMPARE(fileDigest(file), digestOf(s_content));
            QCOMPARE(modeOf(file) & S_IRUSR, mode_t(S_IRUSR));
            QVERIFY(!(CloudFiles::attributes(file) & CloudFiles::AttributeDehydrated));
        } else {
            QVERIFY(!hasData(file));
            QCOMPARE(modeOf(file) & 0444, mode_t(0));
            QVERIFY(CloudFiles::attributes(file) & CloudFiles::AttributeDehydrated);
        }

        // A key is good for one disconnect, and 0 is no key at all; both misuses are answered with
        // NotConnected.
        QCOMPARE(CloudFiles::disconnectSyncRoot(key), long(CloudFiles::Ok));
        QCOMPARE(CloudFiles::disconnectSyncRoot(key), long(CloudFiles::NotConnected));
        QCOMPARE(CloudFiles::disconnectSyncRoot(0), long(CloudFiles::NotConnected));
        QCOMPARE(CloudFiles::unregisterSyncRoot(root.path()), long(CloudFiles::Ok));
    }

    // Identities of any length survive the round trip; pin states map
    // both ways.
    void placeholderIdentityAndPinStates_data()
    {
        QTest::addColumn<int>("idLength");
        QTest::newRow("short") << 8;
        QTest::newRow("65 characters") << 65;
        QTest::newRow("66 characters") << 66;
        QTest::newRow("1000 characters") << 1000;
    }

    // Works on local placeholders without any file on the server, so no sync runs here. The
    // identity is read back with the external tool, which shows what is really stored on disk.
    void placeholderIdentityAndPinStates()
    {
        QFETCH(int, idLength);
        CfFixture f;
        const QByteArray fileId(idLength, 'a');
        SyncFileItem item;
        item._file = QStringLiteral("long.txt");
        item._modtime = serverTime;
        item._size = 5000;
        item._fileId = fileId;
        QVERIFY(f.vfs->createPlaceholder(item));
        QCOMPARE(getfattr(f.local(item._file)).value(QStringLiteral("user.brennova.cf.identity")), fileId);
        QCOMPARE(*f.vfs->pinState(item._file), PinState::Inherited);

        // Each state is set over the one before it, so the round also shows that a new state
        // replaces the old one. It ends with Inherited, which is why a distinct state is set again
        // before the update below.
        for (PinState pin : { PinState::AlwaysLocal, PinState::OnlineOnly, PinState::Unspecified, PinState::Excluded, PinState::Inherited }) {
            QVERIFY(f.vfs->setPinState(item._file, pin));
            QCOMPARE(*f.vfs->pinState(item._file), pin);
        }
        // Updating keeps the pin state and takes the new time and size.
        QVERIFY(f.vfs->setPinState(item._file, PinState::OnlineOnly));
        // Changes time, size and identity together. The file has no data, so going from 5000 to
        // 6000 bytes only changes its length.
        QVERIFY(f.vfs->updateMetadata(f.local(item._file), serverTime + 5, 6000, fileId + "x"));
        QCOMPARE(*f.vfs->pinState(item._file), PinState::OnlineOnly);
        QCOMPARE(QFileInfo(f.local(item._file)).size(), qint64(6000));
        QCOMPARE(getfattr(f.local(item._file)).value(QStringLiteral("user.brennova.cf.identity")), fileId + "x");

        // A time of 0 is refused with an error text, before anything else is asked of the call.
        // Creating with such a time is refused as well and must leave no file behind.
        const auto bad = f.vfs->updateMetadata(f.local(item._file), 0, 6000, fileId);
        QVERIFY(!bad);
        QVERIFY(bad.error().startsWith(QStringLiteral("Could not update metadata due to invalid modification time for ")));
        item._modtime = 0;
        item._file = QStringLiteral("zero.txt");
        QVERIFY(!f.vfs->createPlaceholder(item));
        QVERIFY(!QFileInfo::exists(f.local(item._file)));
    }

    // A placeholder made in an online-only folder is online-only; in any
    // other folder it inherits. Converting a file that replaces a pinned
    // one keeps that pin.
    void pinInheritanceAndConversion()
    {
        CfFixture f;
        QDir(f.localPath).mkpath(QStringLiteral("online"));
        QDir(f.localPath).mkpath(QStringLiteral("plain"));
        // The folders already exist on disk; createPlaceholder() with the directory type turns
        // them into placeholders, which can then carry a pin state.
        for (const QString &dir : { QStringLiteral("online"), QStringLiteral("plain") }) {
            SyncFileItem d;
            d._file = dir;
            d._type = ItemTypeDirectory;
            d._modtime = serverTime;
            d._fileId = dir.toUtf8();
            QVERIFY(f.vfs->createPlaceholder(d));
        }
        // Set before the files are created, because a new placeholder looks at its folder's state
        // at the moment it is made.
        QVERIFY(f.vfs->setPinState(QStringLiteral("online"), PinState::OnlineOnly));
        for (const QString &path : { QStringLiteral("online/a.txt"), QStringLiteral("plain/a.txt") }) {
            SyncFileItem item;
            item._file = path;
            item._modtime = serverTime;
            item._size = 3;
            item._fileId = path.toUtf8();
            QVERIFY(f.vfs->createPlaceholder(item));
        }
        QCOMPARE(*f.vfs->pinState(QStringLiteral("online/a.txt")), PinState::OnlineOnly);
        QCOMPARE(*f.vfs->pinState(QStringLiteral("plain/a.txt")), PinState::Inherited);

        // A downloaded file replacing a pinned placeholder keeps its pin.
        QVERIFY(f.vfs->setPinState(QStringLiteral("plain/a.txt"), PinState::AlwaysLocal));
        // Repeats the end of a download: the content lies under a temporary name next to the file
        // it is about to replace, and is converted before any rename.
        writeFile(f.local(QStringLiteral("plain/.a.txt.tmp")), "new", serverTime);
        SyncFileItem item;
        item._file = QStringLiteral("plain/a.txt");
        item._modtime = serverTime;
        item._size = 3;
        item._fileId = "newid";
        // The third argument names the file being replaced, and its pin is copied to the file in
        // the first argument. That is why the next check reads the state of the temporary file.
        const auto converted = f.vfs->convertToPlaceholder(f.local(QStringLiteral("plain/.a.txt.tmp")), item, f.local(item._file));
        QVERIFY(converted);
        QCOMPARE(*f.vfs->pinState(QStringLiteral("plain/.a.txt.tmp")), PinState::AlwaysLocal);
        // Without a replaced file it inherits.
        writeFile(f.local(QStringLiteral("plain/b.txt")), "b", serverTime);
        // The item still describes plain/a.txt. The file that is converted is the one given by
        // path, and with no replaced file named there is no pin to take over.
        QVERIFY(f.vfs->convertToPlaceholder(f.local(QStringLiteral("plain/b.txt")), item, QString()));
        QCOMPARE(*f.vfs->pinState(QStringLiteral("plain/b.txt")), PinState::Inherited);
        QCOMPARE(readFile(f.local(QStringLiteral("plain/b.txt"))), QByteArray("b"));
        // A plain file is no placeholder and has no pin state.
        writeFile(f.local(QStringLiteral("plain/c.txt")), "c", serverTime);
        QVERIFY(!f.vfs->pinState(QStringLiteral("plain/c.txt")));

        // Dehydrating a plain file converts and dehydrates it at once; its
        // size and time stay.
        SyncFileItem plain;
        plain._file = QStringLiteral("plain/c.txt");
        plain._modtime = serverTime;
        plain._size = 1;
        plain._fileId = "cid";
        // Starts from an ordinary file with one byte of data. Afterwards the length is still 1 but
        // the byte is a hole, and the item's file id has become the identity.
        QVERIFY(f.vfs->dehydratePlaceholder(plain));
        QVERIFY(f.vfs->isDehydratedPlaceholder(f.local(plain._file)));
        QVERIFY(!hasData(f.local(plain._file)));
        QCOMPARE(QFileInfo(f.local(plain._file)).size(), qint64(1));
        QCOMPARE(QFileInfo(f.local(plain._file)).lastModified().toSecsSinceEpoch(), serverTime);
        QCOMPARE(getfattr(f.local(plain._file)).value(QStringLiteral("user.brennova.cf.identity")), QByteArray("cid"));

        // A time of 0 blocks dehydration as it blocks creation and update;
        // conversion does not look at it.
        writeFile(f.local(QStringLiteral("plain/d.txt")), "d", serverTime);
        SyncFileItem zero = plain;
        zero._file = QStringLiteral("plain/d.txt");
        zero._modtime = 0;
        const auto refused = f.vfs->dehydratePlaceholder(zero);
        // The refusal has to come before the content is touched, so the byte must still be
        // readable after it.
        QVERIFY(!refused);
        QVERIFY(refused.error().startsWith(QStringLiteral("Could not update metadata due to invalid modification time for ")));
        QCOMPARE(readFile(f.local(zero._file)), QByteArray("d"));
        QVERIFY(f.vfs->convertToPlaceholder(f.local(zero._file), zero, QString()));
        QCOMPARE(readFile(f.local(zero._file)), QByteArray("d"));
    }

    // Availability sums up the files below a folder together with the folder's pin state. The test
    // walks one folder from all dehydrated over mixed to online-only, and another from always
    // local to merely all hydrated.
    void availability()
    {
        CfFixture f;
        f.remote().putFile(QStringLiteral("mixed/a.txt"), "aaa", serverTime);
        f.remote().putFile(QStringLiteral("mixed/b.txt"), "bbb", serverTime);
        f.remote().putFile(QStringLiteral("local/c.txt"), "ccc", serverTime);
        f.remote().mkpath(QStringLiteral("empty"));
        QVERIFY(f.syncUntilStable());

        QCOMPARE(*f.vfs->availability(QStringLiteral("mixed")), VfsItemAvailability::AllDehydrated);
        // Hydrates one of the two files, which leaves the folder mixed.
        QCOMPARE(f.fetch(QStringLiteral("mixed/a.txt")).status, long(CloudFiles::Ok));
        QCOMPARE(*f.vfs->availability(QStringLiteral("mixed")), VfsItemAvailability::Mixed);

        // Setting the pin downloads nothing by itself; the content comes with the next sync, so
        // the state is checked after it.
        QVERIFY(f.vfs->setPinState(QStringLiteral("local"), PinState::AlwaysLocal));
        QVERIFY(f.syncUntilStable());
        f.verifyHydrated(QStringLiteral("local/c.txt"));
        QCOMPARE(*f.vfs->availability(QStringLiteral("local")), VfsItemAvailability::AlwaysLocal);
        // A file of its own state below the pinned folder makes it only
        // "all hydrated".
        writeFile(f.local(QStringLiteral("local/new.txt")), "new", serverTime);
        SyncFileItem item;
        item._file = QStringLiteral("local/new.txt");
        item._modtime = serverTime;
        item._size = 3;
        QVERIFY(f.vfs->convertToPlaceholder(f.local(item._file), item, QString()));
        QCOMPARE(*f.vfs->availability(QStringLiteral("local")), VfsItemAvailability::AllHydrated);

        QVERIFY(f.vfs->setPinState(QStringLiteral("mixed"), PinState::OnlineOnly));
        QVERIFY(f.syncUntilStable());
        QCOMPARE(*f.vfs->availability(QStringLiteral("mixed")), VfsItemAvailability::OnlineOnly);

        // A folder without any files has nothing to sum up, so the answer is an error and not one
        // of the states.
        const auto none = f.vfs->availability(QStringLiteral("empty"));
        QVERIFY(!none);
        QCOMPARE(none.error(), Vfs::AvailabilityError::ItemUnknown);
    }

    void wholeRuns_data()
    {
        QTest::addColumn<bool>("overHttp");
        QTest::newRow("in-process") << false;
        QTest::newRow("http") << true;
    }

    // New server files arrive as placeholders; a read hydrates one; pinning
    // a folder always-local hydrates it in the next run, online-only
    // dehydrates it again.
    void wholeRuns()
    {
        QFETCH(bool, overHttp);
        CfFixture f(overHttp);
        f.remote().putFile(QStringLiteral("a.txt"), "alpha", serverTime);
        // 307217 bytes are 75 whole blocks and 17 bytes more, so the download ends in an uneven
        // piece. The three files have different times, so a time given to the wrong placeholder
        // would be noticed.
        f.remote().putFile(QStringLiteral("dir/b.bin"), patterned(300 * 1024 + 17), serverTime + 10);
        f.remote().putFile(QStringLiteral("dir/sub/c.txt"), "gamma", serverTime + 20);

        QVERIFY(f.syncUntilStable());
        for (const QString &p : { QStringLiteral("a.txt"), QStringLiteral("dir/b.bin"), QStringLiteral("dir/sub/c.txt") }) {
            f.verifyPlaceholder(p);
            // The checks inside the helper return from the helper only, so the loop has to stop
            // the test itself.
            if (QTest::currentTestFailed())
                return;
        }
        // Opening a placeholder hydrates nothing; it cannot even be read.
        if (geteuid() != 0)
            QVERIFY(!QFile(f.local(QStringLiteral("a.txt"))).open(QIODevice::ReadOnly));

        // A read through the system.
        const auto outcome = f.fetch(QStringLiteral("dir/b.bin"));
        QCOMPARE(outcome.status, long(CloudFiles::Ok));
        f.verifyHydrated(QStringLiteral("dir/b.bin"));
        const qint64 size = 300 * 1024 + 17;
        qint64 offset = 0;
        // The pieces must follow each other from offset 0 without gap or overlap, and each one but
        // the last must be a whole number of blocks, which is the rule standInTransferRules() sets
        // out.
        for (int i = 0; i < outcome.pieces.size(); ++i) {
            const auto &piece = outcome.pieces.at(i);
            QCOMPARE(piece.offset, offset);
            if (i + 1 < outcome.pieces.size())
                QCOMPARE(piece.length % 4096, qint64(0));
            offset += piece.length;
        }
        QCOMPARE(offset, size);
        // There is one progress report fewer than there are pieces: a download handed over in a
        // single piece reports no progress.
        QCOMPARE(outcome.progress.size(), outcome.pieces.size() - 1);
        QVERIFY(!f.vfs->isHydrating());
        // Another sync after the read must take the hydrated file as unchanged, and neither upload
        // it nor turn it back into a placeholder.
        QVERIFY(f.syncUntilStable());
        f.verifyHydrated(QStringLiteral("dir/b.bin"));

        // Always local: the rest of the folder comes down with the run.
        QVERIFY(f.vfs->setPinState(QStringLiteral("dir"), PinState::AlwaysLocal));
        QVERIFY(f.syncUntilStable());
        f.verifyHydrated(QStringLiteral("dir/sub/c.txt"));
        // Lies outside the pinned folder, so the pin must not have reached it.
        f.verifyPlaceholder(QStringLiteral("a.txt"));

        // Online only: back to placeholders, the server keeps the content.
        QVERIFY(f.vfs->setPinState(QStringLiteral("dir"), PinState::OnlineOnly));
        QVERIFY(f.syncUntilStable());
        f.verifyPlaceholder(QStringLiteral("dir/b.bin"));
        f.verifyPlaceholder(QStringLiteral("dir/sub/c.txt"));
        // Giving up the local data must not reach the server as a deletion or as a change to an
        // emptied file.
        QCOMPARE(f.remote().readFile(QStringLiteral("dir/sub/c.txt")), QByteArray("gamma"));
    }

    // The sync root's rows exactly as written, one key per folder, gone
    // after unregistering; the shell extension's rows stay while another
    // folder of the account is registered.
    void registryRows()
    {
        CfFixture f;
        QTemporaryDir second;
        QVERIFY(second.isValid());

        // The rows are read back from the registry folder that the fixture set up before the
        // plug-in started.
        const QVariant flags = Utility::registryGetKeyValue(HKEY_LOCAL_MACHINE, f.syncRootKey(), QStringLiteral("Flags"));
        QCOMPARE(flags.toInt(), 34);
        QCOMPARE(Utility::registryGetKeyValue(HKEY_LOCAL_MACHINE, f.syncRootKey(), QStringLiteral("DisplayNameResource")).toString(),
            QStringLiteral("Brennova - folder1"));
        QCOMPARE(Utility::registryGetKeyValue(HKEY_LOCAL_MACHINE, f.syncRootKey(), QStringLiteral("IconResource")).toString(),
            QCoreApplication::applicationFilePath() + QStringLiteral(",0"));
        // The local path is stored one level deeper, in a value whose name is the user's SID, so
        // that the root can be told by its path and not only by the key's name.
        QCOMPARE(Utility::registryGetKeyValue(HKEY_LOCAL_MACHINE, f.syncRootKey() + QStringLiteral("\\UserSyncRoots\\"), sid).toString(),
            f.localPath);
        QCOMPARE(Utility::registryGetKeyValue(HKEY_LOCAL_MACHINE, f.syncRootKey(), QStringLiteral("CustomStateHandler")).toString(),
            QStringLiteral("{1E62D59A-6EA4-476C-B707-4A32E88ED822}"));
        QCOMPARE(Utility::registryGetKeyValue(HKEY_LOCAL_MACHINE, f.syncRootKey(), QStringLiteral("ThumbnailProvider")).toString(),
            QStringLiteral("{6FF9B5B6-389F-444A-9FDD-A286C36EA079}"));
        QCOMPARE(Utility::registryGetKeyValue(HKEY_LOCAL_MACHINE, f.syncRootKey(), QStringLiteral("NamespaceCLSID")).toString(),
            QStringLiteral("{0A1B2C3D-0000-0000-0000-000000000001}"));
        QStringList names;
        QCOMPARE(Registry::valueNames(HKEY_LOCAL_MACHINE, f.syncRootKey(), &names), long(RegistrySuccess));
        // The comparison covers the order as well, and an additional value in the key would fail
        // it too.
        QCOMPARE(names,
            QStringList({ QStringLiteral("Flags"), QStringLiteral("DisplayNameResource"), QStringLiteral("IconResource"),
                QStringLiteral("CustomStateHandler"), QStringLiteral("ThumbnailProvider"), QStringLiteral("NamespaceCLSID") }));

        // The shell extension: registered only when its library is there.
        const QString library = QCoreApplication::applicationDirPath() + QStringLiteral("/libCfApiShellExtensions.so");
        // The fixture has started its plug-in while no library was there, so nothing of the
        // extension may be registered yet.
        QVERIFY(!Utility::registryKeyExists(HKEY_CURRENT_USER, QStringLiteral("Software\\Classes\\AppID\\{E314A650-DCA4-416E-974E-18EA37C213EA}")));
        writeFile(library, QByteArray());
        auto secondVfs = createVfsFromPlugin(Vfs::WindowsCfApi);
        f.start(secondVfs.get(), second.path() + QLatin1Char('/'), QStringLiteral("folder2"));
        // Removed as soon as the second folder has started; otherwise the fixtures of later tests
        // would find it and register the extension too.
        QFile::remove(library);
        QVERIFY(Utility::registryKeyExists(HKEY_LOCAL_MACHINE, f.syncRootKey(QStringLiteral("folder2"))));
        const QString clsid = QStringLiteral("Software\\Classes\\CLSID\\{6FF9B5B6-389F-444A-9FDD-A286C36EA079}");
        QCOMPARE(Utility::registryGetKeyValue(HKEY_CURRENT_USER, clsid, QString()).toString(), QStringLiteral("Brennova Thumbnail Handler"));
        QCOMPARE(Utility::registryGetKeyValue(HKEY_CURRENT_USER, clsid + QStringLiteral("\\InprocServer32"), QString()).toString(), library);
        QCOMPARE(Utility::registryGetKeyValue(HKEY_CURRENT_USER, clsid + QStringLiteral("\\InprocServer32"), QStringLiteral("ThreadingModel"))
                     .toString(),
            QStringLiteral("Apartment"));

        // Unregistering one folder keeps the other's key and the extension.
        secondVfs->stop();
        // The second folder's plug-in registered the extension, but the first folder's key is
        // still there, so the class must survive this call.
        secondVfs->unregisterFolder();
        QVERIFY(!Utility::registryKeyExists(HKEY_LOCAL_MACHINE, f.syncRootKey(QStringLiteral("folder2"))));
        QVERIFY(Utility::registryKeyExists(HKEY_LOCAL_MACHINE, f.syncRootKey()));
        QVERIFY(Utility::registryKeyExists(HKEY_CURRENT_USER, clsid));

        // The last one takes both with it.
        f.vfs->stop();
        f.vfs->unregisterFolder();
        QVERIFY(!Utility::registryKeyExists(HKEY_LOCAL_MACHINE, f.syncRootKey()));
        QVERIFY(!Utility::registryKeyExists(HKEY_CURRENT_USER, clsid));
        QVERIFY(!CloudFiles::isSyncRootRegistered(f.localPath));
        // The folder is already stopped and unregistered, so the pointer is cleared to keep the
        // fixture's destructor from doing it again.
        f.vfs.reset();
    }

    // Keys of another account whose name begins with this account's are
    // walked but kept unless they name the same path; registering again
    // rewrites the rows; without the parent key unregistering still ends
    // the sync root.
    void registryRowsOfNeighbouringAccounts()
    {
        CfFixture f;
        auto other = Account::create();
        other->setUrl(QUrl(QStringLiteral("https://cloud.example.org")));
        other->setCredentials(new TestServerCredentials(f.server.get(), QStringLiteral("alice"), QStringLiteral("secret")));
        // A precondition for the whole test: only if one display name begins with the other does a
        // search for this account's keys also come across the other account's.
        QVERIFY(other->displayName().startsWith(f.account->displayName()));
        QTemporaryDir otherDir;
        auto otherVfs = createVfsFromPlugin(Vfs::WindowsCfApi);
        VfsSetupParams params;
        params.filesystemPath = otherDir.path() + QLatin1Char('/');
        params.alias = QStringLiteral("folder1");
        params.displayName = QStringLiteral("other");
        params.remotePath = QStringLiteral("/");
        params.account = other;
        params.journal = f.journal.get();
        params.providerName = QStringLiteral("Brennova");
        otherVfs->start(params);
        const QString otherKey = syncRootManager + QStringLiteral("\\Brennova!") + sid + QLatin1Char('!') + other->displayName()
            + QStringLiteral("!folder1");
        QVERIFY(Utility::registryKeyExists(HKEY_LOCAL_MACHINE, otherKey));

        // Registering again rewrites what was changed meanwhile.
        QVERIFY(Utility::registrySetKeyValue(HKEY_LOCAL_MACHINE, f.syncRootKey(), QStringLiteral("Flags"), REG_DWORD, 7));
        f.vfs->stop();
        f.start(f.vfs.data(), f.localPath, QStringLiteral("folder1"));
        QCOMPARE(Utility::registryGetKeyValue(HKEY_LOCAL_MACHINE, f.syncRootKey(), QStringLiteral("Flags")).toInt(), 34);

        f.vfs->stop();
        f.vfs->unregisterFolder();
        QVERIFY(!Utility::registryKeyExists(HKEY_LOCAL_MACHINE, f.syncRootKey()));
        // The other account's key was within reach of the search but belongs to another path, so
        // it has to stay.
        QVERIFY(Utility::registryKeyExists(HKEY_LOCAL_MACHINE, otherKey));
        QVERIFY(!CloudFiles::isSyncRootRegistered(f.localPath));

        // No registry rows at all: the sync root still goes.
        QVERIFY(Utility::registryDeleteKeyTree(HKEY_LOCAL_MACHINE, syncRootManager));
        QVERIFY(CloudFiles::isSyncRootRegistered(otherDir.path()));
        otherVfs->stop();
        otherVfs->unregisterFolder();
        QVERIFY(!CloudFiles::isSyncRootRegistered(otherDir.path()));
        f.vfs.reset();
    }

    // Each outcome of one hydration: the file, its journal record and the
    // answer to the system.
    void hydrationOutcomes_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<bool>("overHttp");
        // The situation picks the branch in hydrationOutcomes(). The last row, "outside", has no
        // branch of its own and falls through to the end of that function, as any misspelled name
        // would.
        QTest::newRow("complete") << QStringLiteral("complete") << false;
        QTest::newRow("complete over http") << QStringLiteral("complete") << true;
        QTest::newRow("file smaller than a block") << QStringLiteral("small file") << false;
        QTest::newRow("server error") << QStringLiteral("server error") << false;
        QTest::newRow("connection dropped mid-body") << QStringLiteral("dropped") << true;
        QTest::newRow("cancel during a slow download") << QStringLiteral("cancel") << false;
        QTest::newRow("cancel during a slow download over http") << QStringLiteral("cancel") << true;
        QTest::newRow("refused duplicate") << QStringLiteral("duplicate") << false;
        QTest::newRow("server file grew since the placeholder") << QStringLiteral("grew") << false;
        QTest::newRow("server file shrank since the placeholder") << QStringLiteral("shrank") << false;
        QTest::newRow("sockets cannot be made") << QStringLiteral("no sockets") << false;
        QTest::newRow("file unknown to the journal") << QStringLiteral("unknown") << false;
        QTest::newRow("file outside the folder") << QStringLiteral("outside") << false;
    }

    void hydrationOutcomes()
    {
        QFETCH(QString, situation);
        QFETCH(bool, overHttp);
        CfFixture f(overHttp);
        // 204805 bytes are 50 whole blocks and 5 bytes more, so a download can hand over several
        // pieces before something goes wrong.
        const QByteArray content = patterned(200 * 1024 + 5);
        f.remote().putFile(QStringLiteral("f.bin"), content, serverTime);
        QVERIFY(f.syncUntilStable());
        f.verifyPlaceholder(QStringLiteral("f.bin"));
        if (QTest::currentTestFailed())
            return;
        const QString fn = f.local(QStringLiteral("f.bin"));

        // The spies are attached after the first sync, so the counts cover the hydration under
        // test and nothing before it.
        QSignalSpy begin(f.vfs.data(), &Vfs::beginHydrating);
        QSignalSpy done(f.vfs.data(), &Vfs::doneHydrating);

        if (situation == QLatin1String("small file")) {
            // Less than a block: handed over in one piece at the end, with
            // no progress report.
            f.remote().putFile(QStringLiteral("small.txt"), "tiny content", serverTime);
            QVERIFY(f.syncUntilStable());
            const auto outcome = f.fetch(QStringLiteral("small.txt"));
            QCOMPARE(outcome.status, long(CloudFiles::Ok));
            QCOMPARE(outcome.pieces.size(), 1);
            QCOMPARE(outcome.pieces.first().length, qint64(12));
            QVERIFY(outcome.progress.isEmpty());
            f.verifyHydrated(QStringLiteral("small.txt"));
            return;
        }

        if (situation == QLatin1String("complete")) {
            const auto outcome = f.fetch(QStringLiteral("f.bin"));
            QCOMPARE(outcome.status, long(CloudFiles::Ok));
            f.verifyHydrated(QStringLiteral("f.bin"));
            QCOMPARE(begin.count(), 1);
            // The system may have its answer before the job has reported its end, so this signal
            // is waited for and not just counted.
            QTRY_COMPARE(done.count(), 1);
            return;
        }

        if (situation == QLatin1String("server error") || situation == QLatin1String("dropped")) {
            // Either the answer has an error status from the start, or the connection breaks
            // partway through the body, when some data may already have been passed on. Both have
            // to end the same way.
            addFault(*f.server, situation == QLatin1String("dropped") ? QStringLiteral("GET .*f\\.bin drop=70000")
                                                                       : QStringLiteral("GET .*f\\.bin status=500"));
            const auto outcome = f.fetch(QStringLiteral("f.bin"));
            QCOMPARE(outcome.status, long(CloudFiles::FetchFailed));
            // The end is signalled after a failure too, so whoever counts running hydrations gets
            // a matching end for the begin.
            QTRY_COMPARE(done.count(), 1);
            QVERIFY(!f.vfs->isHydrating());
            // Whatever arrived was taken back: still a clean placeholder.
            f.verifyPlaceholder(QStringLiteral("f.bin"));
            return;
        }

        if (situation == QLatin1String("grew") || situation == QLatin1String("shrank")) {
            // Content of another size than the placeholder's never makes a
            // hydrated file: cut off or with a gap, it would be corrupt.
            const qint64 placeholderTime = f.remote().find(QStringLiteral("f.bin"))->mtime;
            // The server file changes between the sync and the read: 213805 or 195805 bytes
            // instead of 204805. It keeps its time, so a comparison of times alone would not
            // notice.
            f.remote().putFile(QStringLiteral("f.bin"), patterned(content.size() + (situation == QLatin1String("grew") ? 9000 : -9000), 5),
                placeholderTime);
            const auto outcome = f.fetch(QStringLiteral("f.bin"));
            QCOMPARE(outcome.status, long(CloudFiles::FetchFailed));
            QTRY_VERIFY(!f.vfs->isHydrating());
            // The state is checked piece by piece, because verifyPlaceholder() compares with the
            // server's file, which now has another size.
            QVERIFY(!hasData(fn));
            QCOMPARE(QFileInfo(fn).size(), qint64(content.size()));
            QVERIFY(f.record(QStringLiteral("f.bin")).isVirtualFile());
            return;
        }

        if (situation == QLatin1String("no sockets")) {
            // The private folder of the sockets is taken by a file: the job
            // cannot listen, the callback cannot connect and gives up, and
            // the job still ends with its request.
            const QString runtime = QFileInfo(PrivateLocalServer::socketPath(QStringLiteral("x"))).absolutePath();
            QVERIFY(QDir().rename(runtime, runtime + QStringLiteral(".saved")));
            writeFile(runtime, "not a folder");
            // The later tests need working sockets, so the folder has to come back even when a
            // check in between fails.
            const auto restore = qScopeGuard([&] {
                QFile::remove(runtime);
                QDir().rename(runtime + QStringLiteral(".saved"), runtime);
            });
            const auto outcome = f.fetch(QStringLiteral("f.bin"));
            QCOMPARE(outcome.status, long(CloudFiles::FetchFailed));
            QTRY_VERIFY(!f.vfs->isHydrating());
            QTRY_COMPARE(done.count(), 1);
            // The job's class is matched by name through its meta object, as its type is not known
            // here. A finished job must not remain as a child of the plug-in.
            const auto children = f.vfs->findChildren<QObject *>();
            QVERIFY(std::none_of(children.cbegin(), children.cend(),
                [](const QObject *o) { return qstrcmp(o->metaObject()->className(), "VYC::HydrationJob") == 0; }));
            QVERIFY(!hasData(fn));
            QVERIFY(f.record(QStringLiteral("f.bin")).isVirtualFile());
            return;
        }

        if (situation == QLatin1String("cancel") || situation == QLatin1String("duplicate")) {
            addFault(*f.server, QStringLiteral("GET .*f\\.bin stall"));
            // Started without waiting, unlike f.fetch(), because the download hangs until this
            // test cancels it.
            auto first = fetchAsync(fn);
            // A failing check must not leave the hanging fetch behind.
            const auto release = qScopeGuard([&] {
                if (first.valid() && !isReady(first)) {
                    CloudFiles::requestCancel(fn);
                    if (!QTest::qWaitFor([&] { return isReady(first); }, 30000))
                        qWarning("the cancelled fetch did not end");
                }
            });
            // The download has started once the job's GET exists.
            QTRY_VERIFY(f.vfs->findChild<GETFileJob *>());
            if (situation == QLatin1String("duplicate")) {
                // A second read of a file that is already being hydrated fails without receiving
                // any data, and must neither end nor disturb the first one.
                const auto second = f.fetch(QStringLiteral("f.bin"));
                QCOMPARE(second.status, long(CloudFiles::FetchFailed));
                QVERIFY(second.pieces.isEmpty());
                QVERIFY(!isReady(first));
                QVERIFY(f.vfs->isHydrating());
            }
            // The cancel request also comes from a thread of its own, so this thread can go on
            // running the event loop while the two requests are settled.
            const auto cancel = std::async(std::launch::async, [fn] { return CloudFiles::requestCancel(fn); });
            QTRY_VERIFY_WITH_TIMEOUT(isReady(first), 30000);
            QCOMPARE(cancel.wait_for(std::chrono::seconds(5)), std::future_status::ready);
            const auto outcome = first.get();
            QCOMPARE(outcome.status, long(CloudFiles::FetchFailed));
            // The stalled download delivered nothing, so no piece may have been handed over.
            QVERIFY(outcome.pieces.isEmpty());
            QTRY_VERIFY(!f.vfs->isHydrating());
            // A fresh placeholder stands at the file's place.
            f.verifyPlaceholder(QStringLiteral("f.bin"));
            f.server->clearFaults();
            // With the server working again, a further run must not see the cancelled read as a
            // local change, nor download the file on its own account.
            QVERIFY(f.syncUntilStable());
            f.verifyPlaceholder(QStringLiteral("f.bin"));
            return;
        }

        if (situation == QLatin1String("unknown")) {
            // The placeholder on disk stays as it is; just the journal loses its record. The
            // request must then be turned down before a hydration is announced, so the begin
            // signal is not sent.
            QVERIFY(f.journal->deleteFileRecord(QStringLiteral("f.bin")));
            const auto outcome = f.fetch(QStringLiteral("f.bin"));
            QCOMPARE(outcome.status, long(CloudFiles::FetchFailed));
            QCOMPARE(begin.count(), 0);
            QVERIFY2(!hasData(fn), qPrintable(fn));
            return;
        }

        // A placeholder outside every connected root is not served at all.
        QTemporaryDir elsewhere;
        const QString other = elsewhere.filePath(QStringLiteral("x.bin"));
        QCOMPARE(CloudFiles::createPlaceholder(other, { serverTime, 10 }, "x", true), long(CloudFiles::Ok));
        QCOMPARE(CloudFiles::requestFetch(other).status, long(CloudFiles::NotInSyncRoot));
        QCOMPARE(begin.count(), 0);
    }

    // A file of an end-to-end encrypted folder hydrates to its plaintext,
    // decrypted with the key of its folder's metadata while it streams; a
    // content that fails its tag check, or a file the metadata does not
    // know, leaves the placeholder without data and still virtual.
    void encryptedHydration_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<bool>("overHttp");
        QTest::addColumn<qint64>("size");
        QTest::newRow("content") << QStringLiteral("content") << false << qint64(3 * 4096 + 100);
        QTest::newRow("content over http") << QStringLiteral("content") << true << qint64(300 * 1024 + 7);
        QTest::newRow("smaller than a block") << QStringLiteral("content") << false << qint64(11);
        QTest::newRow("empty file") << QStringLiteral("content") << false << qint64(0);
        QTest::newRow("ciphertext corrupted") << QStringLiteral("corrupted") << false << qint64(3 * 4096 + 100);
        QTest::newRow("ciphertext corrupted over http") << QStringLiteral("corrupted") << true << qint64(300 * 1024 + 7);
        QTest::newRow("tag corrupted") << QStringLiteral("bad tag") << false << qint64(3 * 4096 + 100);
        QTest::newRow("file missing from the metadata") << QStringLiteral("no entry") << false << qint64(5000);
        QTest::newRow("metadata missing") << QStringLiteral("no metadata") << false << qint64(5000);
    }

    // Builds an encrypted folder on the server by hand, syncs it to a placeholder with the plain
    // name, then damages one part of it and reads the file. The damage comes after the sync
    // because the placeholder has to exist first.
    void encryptedHydration()
    {
        QFETCH(QString, situation);
        QFETCH(bool, overHttp);
        QFETCH(qint64, size);
        CfFixture f(overHttp);
        f.server->mergeCapabilities(QJsonObject { { QStringLiteral("end-to-end-encryption"),
            QJsonObject { { QStringLiteral("enabled"), true }, { QStringLiteral("api-version"), QStringLiteral("1.2") } } } });
        // The account takes its own copy of the server's abilities, so it must be given them again
        // after the merge; otherwise the folder would not be treated as encrypted.
        f.account->setCapabilities(capabilitiesOf(*f.server));
        giveKeys(f.account);

        // The folder as another client leaves it: ciphertext and tag under
        // a random name, described by the folder's metadata.
        const QByteArray plain = patterned(size, 3);
        const QString encryptedName = QStringLiteral("0123456789abcdef0123456789abcdef");
        DavNode *folder = f.remote().mkpath(QStringLiteral("enc"));
        folder->encrypted = true;
        // The server's metadata is filed under the folder's numeric id, not under its path.
        const QByteArray folderId = QByteArray::number(folder->id);
        EncryptedFile entry;
        entry.fileKey = EncryptionHelper::generateRandom(16);
        entry.initializationVector = EncryptionHelper::generateRandom(16);
        entry.mimetype = "application/octet-stream";
        entry.encryptedName = encryptedName;
        entry.plainName = QStringLiteral("secret.bin");
        QTemporaryDir scratch;
        QFile in(scratch.filePath(QStringLiteral("plain")));
        QFile out(scratch.filePath(QStringLiteral("cipher")));
        QVERIFY(in.open(QIODevice::WriteOnly));
        in.write(plain);
        in.close();
        // Also fills in the entry's authentication tag, so it has to run before the entry is added
        // to the metadata. Both files are handed over closed, and the output must be closed again
        // afterwards for the open() below to succeed.
        QVERIFY(EncryptionHelper::fileEncryption(entry.fileKey, entry.initializationVector, &in, &out, entry.authenticationTag));
        QVERIFY(out.open(QIODevice::ReadOnly));
        QByteArray cipher = out.readAll();
        // The 16 bytes of the tag follow the ciphertext, so an empty file still takes up 16 bytes
        // on the server.
        QCOMPARE(cipher.size(), plain.size() + 16);
        f.remote().putFile(QStringLiteral("enc/") + encryptedName, cipher, serverTime);
        FolderMetadata metadata(f.account);
        metadata.addEncryptedFile(entry);
        const QByteArray document = metadata.encryptedMetadata();
        QVERIFY(!document.isEmpty());
        f.server->e2eApi().setMetadata(folderId, document);

        QVERIFY(f.syncUntilStable());
        const QString fn = f.local(QStringLiteral("enc/secret.bin"));
        QVERIFY2(f.vfs->isDehydratedPlaceholder(fn), qPrintable(fn));
        // The placeholder shows the size of the plaintext, 16 bytes less than the file on the
        // server, because that is how many bytes a program will read.
        QCOMPARE(QFileInfo(fn).size(), size);
        QCOMPARE(f.record(QStringLiteral("enc/secret.bin")).e2eMangledName(), QStringLiteral("enc/") + encryptedName);

        if (situation == QLatin1String("corrupted") || situation == QLatin1String("bad tag")) {
            // One flipped bit: in the ciphertext the plaintext before it is
            // handed over before the tag can be checked.
            const int at = situation == QLatin1String("bad tag") ? cipher.size() - 1 : cipher.size() - 16 - 50;
            cipher[at] = char(cipher.at(at) ^ 0x01);
            // Written back with its old time, so the content is the one thing that differs from
            // what the sync has seen.
            f.remote().putFile(QStringLiteral("enc/") + encryptedName, cipher, f.remote().find(QStringLiteral("enc/") + encryptedName)->mtime);
        } else if (situation == QLatin1String("no entry")) {
            // Leaves a metadata document that can be read but has no entry for the file, unlike
            // the next case, where the document itself is taken away.
            metadata.removeAllEncryptedFiles();
            f.server->e2eApi().setMetadata(folderId, metadata.encryptedMetadata());
        } else if (situation == QLatin1String("no metadata")) {
            f.server->e2eApi().setMetadata(folderId, QByteArray());
        }

        // The sync before has made requests of its own; the check at the end is about those of the
        // hydration alone.
        f.server->clearRequestLog();
        const auto outcome = f.fetch(QStringLiteral("enc/secret.bin"));
        QTRY_VERIFY(!f.vfs->isHydrating());
        const auto rec = f.record(QStringLiteral("enc/secret.bin"));
        if (situation == QLatin1String("content")) {
            QCOMPARE(outcome.status, long(CloudFiles::Ok));
            QVERIFY(!f.vfs->isDehydratedPlaceholder(fn));
            QCOMPARE(fileDigest(fn), digestOf(plain));
            QVERIFY(rec.isValid() && rec._type == ItemTypeFile);
            // The journal keeps the plaintext's size, not that of the encrypted file.
            QCOMPARE(rec._fileSize, size);
            return;
        }
        QCOMPARE(outcome.status, long(CloudFiles::FetchFailed));
        // No plaintext, verified or not, stays: a clean placeholder.
        QVERIFY2(f.vfs->isDehydratedPlaceholder(fn), qPrintable(fn));
        QVERIFY2(!hasData(fn), qPrintable(fn));
        QCOMPARE(QFileInfo(fn).size(), size);
        QCOMPARE(modeOf(fn) & 0444, mode_t(0));
        QVERIFY(rec.isValid() && rec.isVirtualFile());
        // Looks for a GET whose path holds the start of the random name. Requests for the metadata
        // do not contain it, so a match means that the ciphertext itself was fetched.
        const bool downloaded = std::any_of(f.server->requestLog().cbegin(), f.server->requestLog().cend(),
            [](const LoggedRequest &r) { return r.method == "GET" && r.path.contains(QLatin1String("0123456789abcdef")); });
        // Without the key the ciphertext is not even fetched.
        QCOMPARE(downloaded, situation == QLatin1String("corrupted") || situation == QLatin1String("bad tag"));
    }

    // A running program takes the system's requests from brennova-cfemu
    // on a socket that only its user can reach.
    void requestsFromTheTool()
    {
        // The tool is a separate program, found through this variable. Without it the test is
        // skipped.
        const QString tool = qEnvironmentVariable("BRENNOVA_CFEMU");
        if (tool.isEmpty())
            QSKIP("needs BRENNOVA_CFEMU");
        CfFixture f;
        f.remote().putFile(QStringLiteral("t.bin"), patterned(50000), serverTime);
        f.remote().putFile(QStringLiteral("slow.bin"), patterned(50000, 2), serverTime);
        QVERIFY(f.syncUntilStable());

        const QString socket = PrivateLocalServer::socketPath(QStringLiteral("cfemu"));
        QVERIFY(QFileInfo::exists(socket));
        QCOMPARE(modeOf(QFileInfo(socket).absolutePath()), mode_t(0700));

        // The tool is answered by this very process, so its end is awaited with the event loop
        // running; waitForFinished() would stop the loop that has to serve it. A tool still
        // running after a minute gives -1, which matches none of the exit codes expected below.
        auto run = [&](const QStringList &args, QByteArray *out) {
            QProcess p;
            p.start(tool, args);
            if (!QTest::qWaitFor([&] { return p.state() == QProcess::NotRunning; }, 60000))
                return -1;
            *out = p.readAllStandardOutput() + p.readAllStandardError();
            return p.exitCode();
        };
        QByteArray out;
        QCOMPARE(run({ QStringLiteral("hydrate"), f.local(QStringLiteral("t.bin")) }, &out), 0);
        QCOMPARE(out, QByteArray("ok\n"));
        f.verifyHydrated(QStringLiteral("t.bin"));

        // Outside the folder: refused with the stand-in's text.
        QCOMPARE(run({ QStringLiteral("hydrate"), QStringLiteral("/etc/hostname") }, &out), 1);
        QVERIFY2(out.contains("not inside a connected sync root"), out.constData());
        // The exit codes tell the cases apart: 0 for success, 1 for a request that was refused or
        // failed, 2 for a command the tool does not know.
        QCOMPARE(run({ QStringLiteral("frobnicate"), f.local(QStringLiteral("t.bin")) }, &out), 2);

        // A hydration that hangs, cancelled by a second call.
        addFault(*f.server, QStringLiteral("GET .*slow\\.bin stall"));
        // Started directly and not through run(), since it has to keep hanging in the background
        // while the second call cancels it.
        QProcess hydrate;
        hydrate.start(tool, { QStringLiteral("hydrate"), f.local(QStringLiteral("slow.bin")) });
        // The cancel must meet a running download, and the plug-in's GET job shows that there is
        // one.
        QTRY_VERIFY_WITH_TIMEOUT(f.vfs->findChild<GETFileJob *>(), 30000);
        QCOMPARE(run({ QStringLiteral("cancel"), f.local(QStringLiteral("slow.bin")) }, &out), 0);
        QTRY_COMPARE_WITH_TIMEOUT(hydrate.state(), QProcess::NotRunning, 30000);
        QCOMPARE(hydrate.exitCode(), 1);
        QTRY_VERIFY(!f.vfs->isHydrating());
        f.verifyPlaceholder(QStringLiteral("slow.bin"));
    }

    // Even with the socket file opened up, a process of another user is
    // dropped before the server reads a byte of it.
    void privateSocketsRefuseOtherUsers()
    {
        // Root is needed to start a process under another user id; the other two programs switch
        // the user and play the client.
        if (geteuid() != 0 || QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty()
            || !QFileInfo::exists(QStringLiteral("/usr/bin/python3")))
            QSKIP("needs root, setpriv and python3 to play another user");
        PrivateLocalServer server;
        QVERIFY(server.listenPrivately(QStringLiteral("peer-test")));
        // Counts the connections the server passes on. One that it drops by itself must not appear
        // here.
        QSignalSpy accepted(&server, &QLocalServer::newConnection);
        const QString socket = server.fullServerName();
        const QString dir = QFileInfo(socket).absolutePath();
        QCOMPARE(modeOf(dir), mode_t(0700));
        // Every folder on the way opened for the other user, as a careless
        // setup might leave them.
        const QString runtime = QFileInfo(dir).absolutePath();
        // Mode 0711 lets others pass through a folder without listing it, and connecting to a Unix
        // socket needs write permission on its file. With these modes the file system no longer
        // stops the other user, so the server's own check is what the test sees.
        chmod(QFile::encodeName(runtime).constData(), 0711);
        chmod(QFile::encodeName(dir).constData(), 0711);
        chmod(QFile::encodeName(socket).constData(), 0666);
        // The runtime folder is shared by all tests, and another one checks that the sockets'
        // folder has mode 0700.
        const auto restore = qScopeGuard([&] {
            chmod(QFile::encodeName(dir).constData(), 0700);
            chmod(QFile::encodeName(runtime).constData(), 0700);
        });

        QProcess other;
        // The client sends a request and prints "closed" when the connection ends without an
        // answer, whether as an end of data, a reset or a broken pipe, since the timing decides
        // which one it sees. Any reply prints "answered". Its wait of 20 seconds is shorter than
        // the 30 allowed below.
        other.start(QStringLiteral("setpriv"),
            { QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups"), QStringLiteral("/usr/bin/python3"),
                QStringLiteral("-c"),
                QStringLiteral("import socket,sys\n"
                               "s=socket.socket(socket.AF_UNIX)\n"
                               "s.connect(sys.argv[1])\n"
                               "s.settimeout(20)\n"
                               "try:\n"
                               "  s.sendall(b'hydrate /etc/hostname\\n')\n"
                               "  print('closed' if s.recv(100)==b'' else 'answered')\n"
                               "except (ConnectionResetError, BrokenPipeError):\n"
                               "  print('closed')\n"),
                socket });
        QTRY_COMPARE_WITH_TIMEOUT(other.state(), QProcess::NotRunning, 30000);
        QVERIFY2(other.readAllStandardOutput().trimmed() == "closed", other.readAllStandardError().constData());
        QCOMPARE(accepted.count(), 0);

        // The owner is served.
        QLocalSocket own;
        own.connectToServer(socket);
        // Client and server share this thread. The system completes the connection while the
        // server is merely listening; the server takes it up once the event loop runs, hence the
        // retrying check below.
        QVERIFY(own.waitForConnected(5000));
        QTRY_COMPARE(accepted.count(), 1);
    }

    // A folder that goes away while a hydration runs answers the system
    // first: the read fails, the placeholder stays, nothing is left waiting.
    void folderGoesAwayDuringHydration()
    {
        // The download is stalled, so the fetch is certain to be open while the folder is taken
        // down in the order the fixture's destructor uses.
        CfFixture f;
        f.remote().putFile(QStringLiteral("f.bin"), patterned(100000), serverTime);
        QVERIFY(f.syncUntilStable());
        addFault(*f.server, QStringLiteral("GET .*f\\.bin stall"));
        const QString fn = f.local(QStringLiteral("f.bin"));
        auto fetch = fetchAsync(fn);
        QTRY_VERIFY_WITH_TIMEOUT(f.vfs->findChild<GETFileJob *>(), 30000);

        // The engine's options share ownership of the plug-in, so it has to go first; otherwise
        // resetting vfs below would not destroy the plug-in, which is the case under test.
        f.engine.reset();
        f.vfs->stop();
        f.vfs->unregisterFolder();
        f.vfs.reset();
        QTRY_VERIFY_WITH_TIMEOUT(isReady(fetch), 30000);
        QCOMPARE(fetch.get().status, long(CloudFiles::FetchFailed));
        QVERIFY(!hasData(fn));
        // The journal belongs to the fixture and outlives the plug-in, so the record can still be
        // read.
        QVERIFY(f.record(QStringLiteral("f.bin")).isVirtualFile());

        // Requests after it are refused at once.
        QCOMPARE(CloudFiles::requestFetch(fn).status, long(CloudFiles::NotInSyncRoot));
    }

    // Many hydrations at once, some cancelled: the callback threads never
    // touch the plug-in's objects, and each file ends either complete or a
    // clean placeholder with a matching record.
    void stressManyHydrationsWithCancels()
    {
        CfFixture f;
        const int count = 24;
        // The sizes run from 20000 to 114277 bytes. The step of 4099 is three more than a block,
        // so the files end at different places within their last block. Content and time differ as
        // well, so data or times that end up in the wrong file are noticed.
        for (int i = 0; i < count; ++i)
            f.remote().putFile(QStringLiteral("s/f%1.bin").arg(i), patterned(20000 + i * 4099, i), serverTime + i);
        QVERIFY(f.syncUntilStable());

        // Every third file's download hangs, so its cancel always meets a
        // running transfer.
        for (int i = 0; i < count; i += 3)
            addFault(*f.server, QStringLiteral("GET .*/s/f%1\\.bin stall").arg(i));

        std::vector<std::future<CloudFiles::FetchOutcome>> fetches;
        // A failing check must not leave hanging fetches behind.
        const auto release = qScopeGuard([&] {
            for (int i = 0; i < int(fetches.size()); ++i) {
                if (fetches[size_t(i)].valid() && !isReady(fetches[size_t(i)]))
                    CloudFiles::requestCancel(f.local(QStringLiteral("s/f%1.bin").arg(i)));
            }
            if (!QTest::qWaitFor([&] { return std::all_of(fetches.begin(), fetches.end(), [](const auto &fut) { return !fut.valid() || isReady(fut); }); }, 30000))
                qWarning("fetches did not end");
        });
        for (int i = 0; i < count; ++i)
            fetches.push_back(fetchAsync(f.local(QStringLiteral("s/f%1.bin").arg(i))));
        for (int i = 0; i < count; i += 3) {
            const QString fn = f.local(QStringLiteral("s/f%1.bin").arg(i));
            // A cancel sent before the request has arrived would find nothing to cancel, and that
            // fetch would then hang until the timeout.
            QTRY_VERIFY_WITH_TIMEOUT(CloudFiles::isFetchRunning(fn), 30000);
            // This blocks the test's thread until the cancel returns, so the cancel must be able
            // to finish without the event loop running here.
            std::async(std::launch::async, [fn] { CloudFiles::requestCancel(fn); }).wait();
        }
        QTRY_VERIFY_WITH_TIMEOUT(std::all_of(fetches.begin(), fetches.end(), [](const auto &fut) { return isReady(fut); }), 60000);
        QTRY_VERIFY(!f.vfs->isHydrating());

        for (int i = 0; i < count; ++i) {
            const QString path = QStringLiteral("s/f%1.bin").arg(i);
            // Takes the result and leaves the future invalid, which the guard above allows for.
            const auto outcome = fetches[size_t(i)].get();
            if (i % 3 == 0) {
                QCOMPARE(outcome.status, long(CloudFiles::FetchFailed));
                f.verifyPlaceholder(path);
            } else {
                QCOMPARE(outcome.status, long(CloudFiles::Ok));
                f.verifyHydrated(path);
            }
            if (QTest::currentTestFailed())
                return;
        }
        f.server->clearFaults();
        // A last run over the mix of hydrated files and placeholders must settle, now that
        // downloads work again.
        QVERIFY(f.syncUntilStable());
    }
};

// Runs the tests with a plain core application, so no display is needed. The moc file is included
// below because the test class, with its Q_OBJECT macro, is defined in this source file and not in
// a header.
QTEST_GUILESS_MAIN(TestVfsCfApi)
#include "testvfscfapi.moc"
