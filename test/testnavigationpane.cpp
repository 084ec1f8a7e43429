/*
 * Runs a real FolderMan and AccountManager against a local test server and checks what ends up in
 * the registry by reading it back. Before each test a fresh server, work directory and manager are
 * built, and afterwards they are torn down and the registry file is deleted, so tests share only
 * the directories and the environment set up at the start. Folder changes reach the registry with
 * a delay, so a test adds or removes folders, waits with settle() and only then reads.
 */
#include <QtTest>

#include <QTemporaryDir>

#include "accountmanager.h"
#include "accountstatetesting.h"
#include "configfile.h"
#include "folder.h"
#include "folderman.h"
#include "navigationpanehelper.h"
#include "platform/registry.h"
#include "syncenginefixture.h"
#include "testserver.h"

using namespace VYC;
using namespace VYC::Test;

// The navigation-pane entries of the folders in a registry store of the
// test's own: one registration per folder with its keys, values and title,
// following the folder list, the accounts and the setting.
namespace {

const QString nameSpaceKey = QStringLiteral(R"(Software\Microsoft\Windows\CurrentVersion\Explorer\Desktop\NameSpace)");

// The type is kept beside the data because REG_SZ and REG_EXPAND_SZ both read back as strings and
// could not be told apart by the data alone.
struct Value
{
    unsigned long type;
    QVariant data;
};

Value valueAt(const QString &key, const QString &name)
{
    Registry::Value v;
    // A failed read gives REG_NONE and an invalid QVariant, so a missing value fails a type
    // comparison and can also be tested for with isValid().
    if (Registry::readValue(HKEY_CURRENT_USER, key, name, &v) != RegistrySuccess)
        return { REG_NONE, QVariant() };
    return { v.type, v.data };
}

// The class ids registered as the program's own.
QStringList ownRegistrations()
{
    QStringList out;
    Utility::registryWalkSubKeys(HKEY_CURRENT_USER, nameSpaceKey, [&out](HKEY key, const QString &sub) {
        // Ownership is decided by the ApplicationName value alone, so entries of other programs
        // under the same key are left out.
        if (Utility::registryGetKeyValue(key, sub, QStringLiteral("ApplicationName")).toString() == QLatin1String("Brennova"))
            out << sub;
    });
    // Class ids are random, so callers sort their expected lists as well before comparing.
    out.sort();
    return out;
}

QString titleOf(const QUuid &clsid)
{
    return Utility::registryGetKeyValue(HKEY_CURRENT_USER, nameSpaceKey + QLatin1Char('\\') + clsid.toString(), QString()).toString();
}

} // namespace

class TestNavigationPane : public QObject
{
    Q_OBJECT

    QTemporaryDir confDir;
    QTemporaryDir registryDir;
    QTemporaryDir runtimeDir;
    std::unique_ptr<TestServer> server;
    // The account manager is a singleton that outlives each test, so the states are remembered
    // here for cleanup() to delete.
    QList<AccountState *> states;
    std::unique_ptr<FolderMan> folderMan;
    std::unique_ptr<QTemporaryDir> work;

    AccountState *addAccount(const QString &user)
    {
        server->addUser(user, QStringLiteral("secret"));
        auto account = accountFor(server.get(), user);
        auto *state = AccountManager::instance()->addAccount(account);
        states << state;
        return state;
    }

    Folder *addFolder(AccountState *state, const QString &alias, const QString &remotePath)
    {
        // The local directory is named after the alias, so folders within one test need different
        // aliases. The remote path is independent of it.
        const QString localPath = work->path() + QLatin1Char('/') + alias;
        QDir().mkpath(localPath);
        FolderDefinition def;
        def.alias = alias;
        def.localPath = FolderDefinition::prepareLocalPath(localPath);
        def.targetPath = FolderDefinition::prepareTargetPath(remotePath);
        return folderMan->addFolder(state, def);
    }

    // Waits out the pending update.
    void settle() { QTest::qWait(700); }

private slots:
    void initTestCase()
    {
        // Set before the first test creates a manager or touches the registry. encodeName gives
        // the 8-bit form of the path that qputenv takes.
        qputenv("FERNWOLD_REGISTRY_ROOT", QFile::encodeName(registryDir.path()));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtimeDir.path()));
        QVERIFY(ConfigFile::setConfDir(confDir.path()));
    }

    void init()
    {
        // The configuration directory is shared by all tests and one of them stores false, so the
        // setting is put back before the manager is created.
        ConfigFile().setShowInExplorerNavigationPane(true);
        server = std::make_unique<TestServer>();
        work = std::make_unique<QTemporaryDir>();
        folderMan = std::make_unique<FolderMan>();
        folderMan->setSyncEnabled(false);
    }

    void cleanup()
    {
        // Folders go before the account states they were added with, and the server goes last.
        // QtTest calls cleanup() after a failed test too, so nothing here depends on how far the
        // test got.
        folderMan->unloadAndDeleteAllFolders();
        folderMan.reset();
        for (auto *state : qAsConst(states))
            AccountManager::instance()->deleteAccount(state);
        states.clear();
        server.reset();
        work.reset();
        QFile::remove(Registry::hiveFilePath(RegistryHive::CurrentUser));
    }

    void entryHoldsTheValuesOfItsFolder()
    {
        auto *alice = addAccount(QStringLiteral("alice"));
        auto *folder = addFolder(alice, QStringLiteral("Docs"), QStringLiteral("/Shared/Docs"));
        // The class id is there as soon as the folder is added, before the delayed update has run.
        QVERIFY(!folder->navigationPaneClsid().isNull());
        settle();

        const QString clsid = folder->navigationPaneClsid().toString();
        // 32 hex digits, 4 hyphens and 2 braces make 38 characters.
        QCOMPARE(clsid.size(), 38);
        QCOMPARE(ownRegistrations(), QStringList{ clsid });
        const QString classKey = QStringLiteral(R"(Software\Classes\CLSID\)") + clsid;
        // Wow6432Node holds the classes seen by 32-bit programs, so both trees must carry the same
        // entry.
        const QString wowKey = QStringLiteral(R"(Software\Classes\Wow6432Node\CLSID\)") + clsid;
        const QString program = QDir::toNativeSeparators(QCoreApplication::applicationFilePath());
        struct Row
        {
            QString key;
            QString name;
            unsigned long type;
            QVariant data;
        };
        // Ten rows for each of the two class trees and three for the shell's own keys, 23 in all.
        // A row without a name stands for the default value of its key.
        QVector<Row> rows;
        for (const QString &key : { classKey, wowKey }) {
            rows << Row{ key, QString(), REG_SZ, QStringLiteral("Docs") }
                 << Row{ key + QStringLiteral(R"(\DefaultIcon)"), QString(), REG_SZ, program }
                 << Row{ key, QStringLiteral("System.IsPinnedToNameSpaceTree"), REG_DWORD, 1u }
                 << Row{ key, QStringLiteral("SortOrderIndex"), REG_DWORD, 0x41u }
                 << Row{ key + QStringLiteral(R"(\InProcServer32)"), QString(), REG_EXPAND_SZ, QStringLiteral(R"(%systemroot%\system32\shell32.dll)") }
                 << Row{ key + QStringLiteral(R"(\Instance)"), QStringLiteral("CLSID"), REG_SZ, QStringLiteral("{0E5AAE11-A475-4c5b-AB00-C66DE400274E}") }
                 << Row{ key + QStringLiteral(R"(\Instance\InitPropertyBag)"), QStringLiteral("Attributes"), REG_DWORD, 0x11u }
                 << Row{ key + QStringLiteral(R"(\Instance\InitPropertyBag)"), QStringLiteral("TargetFolderPath"), REG_SZ, folder->cleanPath() }
                 << Row{ key + QStringLiteral(R"(\ShellFolder)"), QStringLiteral("FolderValueFlags"), REG_DWORD, 0x28u }
                 << Row{ key + QStringLiteral(R"(\ShellFolder)"), QStringLiteral("Attributes"), REG_DWORD, 0xF080004Du };
        }
        rows << Row{ nameSpaceKey + QLatin1Char('\\') + clsid, QString(), REG_SZ, QStringLiteral("Docs") }
             << Row{ QStringLiteral(R"(Software\Microsoft\Windows\CurrentVersion\Explorer\HideDesktopIcons\NewStartPanel)"), clsid, REG_DWORD, 1u }
             << Row{ nameSpaceKey + QLatin1Char('\\') + clsid, QStringLiteral("ApplicationName"), REG_SZ, QStringLiteral("Brennova") };
        for (const auto &row : qAsConst(rows)) {
            const auto v = valueAt(row.key, row.name);
            // The type is checked first, which also catches a missing value. The message names the
            // row, as the loop checks them all on the same line.
            QVERIFY2(v.type == row.type, qPrintable(row.key + QLatin1Char(' ') + row.name));
            // Numbers are compared unsigned: 0xF080004D is 4034920525, more than a signed 32-bit
            // int can hold.
            if (row.type == REG_DWORD)
                QCOMPARE(v.data.toUInt(), row.data.toUInt());
            else
                QCOMPARE(v.data.toString(), row.data.toString());
        }
    }

    void titlesNameTheAccountOnceThereAreTwo()
    {
        auto *alice = addAccount(QStringLiteral("alice"));
        auto *docs = addFolder(alice, QStringLiteral("Docs"), QStringLiteral("/Docs"));
        auto *root = addFolder(alice, QStringLiteral("Root"), QStringLiteral("/"));
        settle();
        QCOMPARE(titleOf(docs->navigationPaneClsid()), QStringLiteral("Docs"));
        // A folder on the remote root has no last path segment to be named after, so it gets the
        // program's name.
        QCOMPARE(titleOf(root->navigationPaneClsid()), QStringLiteral("Brennova"));

        auto *bob = addAccount(QStringLiteral("bob"));
        auto *bobs = addFolder(bob, QStringLiteral("Bobs"), QStringLiteral("/Work"));
        settle();
        QCOMPARE(ownRegistrations().size(), 3);
        // Adding the second account retitles a folder that was not itself touched.
        QCOMPARE(titleOf(docs->navigationPaneClsid()), QStringLiteral("Docs - ") + alice->account()->displayName());
        // The title follows the remote path and not the alias: "Bobs" on /Work becomes "Work - "
        // and the display name.
        QCOMPARE(titleOf(bobs->navigationPaneClsid()), QStringLiteral("Work - ") + bob->account()->displayName());
    }

    void removedFoldersAndTheSwitchRemoveEntries()
    {
        // A registration of the program's left from an earlier run.
        const QString stale = QUuid::createUuid().toString();
        Utility::registrySetKeyValue(HKEY_CURRENT_USER, nameSpaceKey + QLatin1Char('\\') + stale, QStringLiteral("ApplicationName"), REG_SZ,
            QStringLiteral("Brennova"));
        // And one of another program, which stays.
        const QString foreign = QUuid::createUuid().toString();
        Utility::registrySetKeyValue(HKEY_CURRENT_USER, nameSpaceKey + QLatin1Char('\\') + foreign, QStringLiteral("ApplicationName"), REG_SZ,
            QStringLiteral("Other"));

        auto *alice = addAccount(QStringLiteral("alice"));
        auto *a = addFolder(alice, QStringLiteral("A"), QStringLiteral("/A"));
        auto *b = addFolder(alice, QStringLiteral("B"), QStringLiteral("/B"));
        settle();
        QStringList both{ a->navigationPaneClsid().toString(), b->navigationPaneClsid().toString() };
        both.sort();
        // An exact match also shows that the stale registration is gone, as it would be a third
        // id.
        QCOMPARE(ownRegistrations(), both);

        // Removed and added within 500 ms: nothing until the one update.
        const QString removed = b->navigationPaneClsid().toString();
        folderMan->removeFolder(b);
        auto *c = addFolder(alice, QStringLiteral("C"), QStringLiteral("/C"));
        // Read without waiting: the id of B is still registered and that of C is not yet.
        QCOMPARE(ownRegistrations(), both);
        settle();
        QStringList now{ a->navigationPaneClsid().toString(), c->navigationPaneClsid().toString() };
        now.sort();
        QCOMPARE(ownRegistrations(), now);
        // The class key and the desktop icon value lie outside the NameSpace key, so their removal
        // is checked separately.
        QVERIFY(!Utility::registryKeyExists(HKEY_CURRENT_USER, QStringLiteral(R"(Software\Classes\CLSID\)") + removed));
        QVERIFY(!valueAt(QStringLiteral(R"(Software\Microsoft\Windows\CurrentVersion\Explorer\HideDesktopIcons\NewStartPanel)"), removed).data.isValid());

        // Switched off: every registration of the program goes.
        folderMan->navigationPaneHelper().setShowInExplorerNavigationPane(false);
        // The folder loses its id at once, while the registry follows with the update.
        QVERIFY(a->navigationPaneClsid().isNull());
        settle();
        QCOMPARE(ownRegistrations(), QStringList());
        QVERIFY(Utility::registryKeyExists(HKEY_CURRENT_USER, nameSpaceKey + QLatin1Char('\\') + foreign));

        // On again: new class ids, registered afresh.
        folderMan->navigationPaneHelper().setShowInExplorerNavigationPane(true);
        settle();
        QCOMPARE(ownRegistrations().size(), 2);
        // The list now still holds the ids from before the switch.
        QVERIFY(!ownRegistrations().contains(now.first()));
    }

    void switchedOffFromTheStartRegistersNothing()
    {
        // init() has already built a manager with the setting on. It is replaced so that the new
        // one starts with the setting off.
        folderMan.reset();
        ConfigFile().setShowInExplorerNavigationPane(false);
        folderMan = std::make_unique<FolderMan>();
        auto *alice = addAccount(QStringLiteral("alice"));
        auto *folder = addFolder(alice, QStringLiteral("A"), QStringLiteral("/A"));
        // Waits although nothing is expected, so that a wrongly scheduled update would have had
        // time to write.
        settle();
        QVERIFY(folder->navigationPaneClsid().isNull());
        QCOMPARE(ownRegistrations(), QStringList());
    }
};

// Provides the application object whose event loop runs during the waits. The moc include is
// needed because the Q_OBJECT class is defined in a source file.
QTEST_MAIN(TestNavigationPane)
#include "testnavigationpane.moc"
