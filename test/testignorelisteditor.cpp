#include <QtTest>

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>

#include <csignal>
#include <functional>
#include <sys/resource.h>

#include "accountstatetesting.h"
#include "configfile.h"
#include "dialogwatcher.h"
#include "folder.h"
#include "folderman.h"
#include "httpfrontend.h"
#include "ignorelisteditor.h"
#include "ignorelisttablewidget.h"
#include "settingstesting.h"
#include "syncedfoldertesting.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "testserver.h"

using namespace VYC;

// The exclude-list table and the global "Ignored Files Editor" under Xvfb:
// what they read from an exclude file, what they write back, and what OK
// does to the folders of a real account (their settings and journals).
namespace {

// Literal lists in tests, as UTF-8.
QStringList names(std::initializer_list<const char *> list)
{
    QStringList out;
    for (const char *s : list)
        out << QString::fromUtf8(s);
    return out;
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return "<unreadable>";
    return f.readAll();
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(content) == content.size();
}

// A table's rows as "pattern|deletable|editable", for comparing at a glance.
QStringList rowsOf(QTableWidget *table)
{
    QStringList rows;
    for (int r = 0; r < table->rowCount(); ++r) {
        const auto *pattern = table->item(r, 0);
        const auto *deletable = table->item(r, 1);
        rows << QStringLiteral("%1|%2|%3")
                    .arg(pattern->text(), deletable->checkState() == Qt::Checked ? QStringLiteral("del") : QStringLiteral("-"),
                        (pattern->flags() & Qt::ItemIsEnabled) ? QStringLiteral("rw") : QStringLiteral("ro"));
    }
    return rows;
}

const QString userName = QStringLiteral("alice");
const QString password = QStringLiteral("secret");

} // namespace

class TestIgnoreListEditor : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> work;
    std::unique_ptr<TestServer> server;
    std::unique_ptr<HttpFrontEnd> front;
    AccountStatePtr state;
    std::unique_ptr<FolderMan> folderMan;

    QString userList() const { return ConfigFile().excludeFile(ConfigFile::UserListScope); }

    QTableWidget *tableOf(QWidget *w) const { return w->findChild<QTableWidget *>(QStringLiteral("tableWidget")); }

    // Two folders whose journals each know one synced directory.
    QList<Folder *> addTwoFolders()
    {
        QList<Folder *> folders;
        for (const auto &name : { QStringLiteral("one"), QStringLiteral("two") }) {
            auto *f = Test::addRootFolder(*folderMan, state.data(), work->filePath(name));
            if (!f)
                return {};
            SyncJournalFileRecord dir;
            dir._path = "sub";
            dir._type = ItemTypeDirectory;
            dir._etag = "etag-1";
            dir._fileId = "1";
            dir._remotePerm = RemotePermissions::fromDbValue("RDNVCK");
            if (!f->journalDb()->setFileRecord(dir))
                return {};
            folders << f;
        }
        return folders;
    }

    QByteArray etagOfSub(Folder *f)
    {
        SyncJournalFileRecord rec;
        if (!f->journalDb()->getFileRecord(QByteArrayLiteral("sub"), &rec))
            return "<no record>";
        return rec._etag;
    }

private slots:
    void initTestCase()
    {
        FolderMan::Timing timing = FolderMan::timing();
        timing.timeSchedulerInterval = std::chrono::hours(1);
        FolderMan::setTiming(timing);
    }

    void init()
    {
        work = std::make_unique<QTemporaryDir>();
        QVERIFY(ConfigFile::setConfDir(work->filePath(QStringLiteral("config"))));
        server = std::make_unique<TestServer>();
        QVERIFY(server->addUser(userName, password));
        withoutPushChannel(*server);
        front = std::make_unique<HttpFrontEnd>(server.get());
        QString error;
        QVERIFY2(front->listen(0, &error), qPrintable(error));
        state = Test::connectedAccountState(*server, front->url(), userName, password);
        folderMan = std::make_unique<FolderMan>();
        folderMan->setSyncEnabled(false);
        folderMan->setEtagPollInterval(std::chrono::hours(1));
    }

    void cleanup()
    {
        folderMan.reset();
        state.reset();
        front.reset();
        server.reset();
        work.reset();
    }

    // The exclude file as the table reads and rewrites it.

    void readAndRewrite_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QStringList>("rows");
        QTest::addColumn<QByteArray>("rewritten");

        QTest::newRow("plain patterns") << QByteArray("*.tmp\nbuild/\n") << names({ "*.tmp|-|rw", "build/|-|rw" })
                                        << QByteArray("*.tmp\nbuild/\n");
        // The user's notes are theirs: they stay where they stood.
        QTest::newRow("comments and empty lines stay")
            << QByteArray("# my list\n\n*.tmp\n\n# end\n") << names({ "*.tmp|-|rw" })
            << QByteArray("# my list\n\n*.tmp\n\n# end\n");
        QTest::newRow("only comments") << QByteArray("# nothing yet\n") << QStringList() << QByteArray("# nothing yet\n");
        QTest::newRow("deletion allowed") << QByteArray("]*.bak\n") << names({ "*.bak|del|rw" })
                                          << QByteArray("]*.bak\n");
        QTest::newRow("last line without newline") << QByteArray("a\nlast one") << names({ "a|-|rw", "last one|-|rw" })
                                                   << QByteArray("a\nlast one\n");
        QTest::newRow("escaped hash stays escaped") << QByteArray("\\#notes\n") << names({ "\\#notes|-|rw" })
                                                    << QByteArray("\\#notes\n");
        QTest::newRow("non-ascii") << QByteArray("caf\xc3\xa9*\n") << QStringList({ QString::fromUtf8("caf\xc3\xa9*|-|rw") })
                                   << QByteArray("caf\xc3\xa9*\n");
        // A directive governs the line after it; without it the pattern
        // would apply to every client version.
        QTest::newRow("version directive kept with its line")
            << QByteArray("a\n#!version < 2.5.0\nold-*\nb\n") << names({ "a|-|rw", "old-*|-|rw", "b|-|rw" })
            << QByteArray("a\n#!version < 2.5.0\nold-*\nb\n");
        QTest::newRow("version directive with a deletable line")
            << QByteArray("#!version >= 3.0.0\n]new-*\n") << names({ "new-*|del|rw" })
            << QByteArray("#!version >= 3.0.0\n]new-*\n");
        QTest::newRow("directive over a comment")
            << QByteArray("#!version < 2.5.0\n# note\nkept\n") << names({ "kept|-|rw" })
            << QByteArray("#!version < 2.5.0\n# note\nkept\n");
        QTest::newRow("empty file") << QByteArray() << QStringList() << QByteArray();
    }

    void readAndRewrite()
    {
        QFETCH(QByteArray, file);
        QFETCH(QStringList, rows);
        QFETCH(QByteArray, rewritten);

        const QString path = work->filePath(QStringLiteral("list.lst"));
        QVERIFY(writeFile(path, file));
        IgnoreListTableWidget widget;
        widget.readIgnoreFile(path);
        QCOMPARE(rowsOf(tableOf(&widget)), rows);

        const QString out = work->filePath(QStringLiteral("out.lst"));
        widget.slotWriteIgnoreFile(out);
        QCOMPARE(readAll(out), rewritten);
    }

    // Rows the user adds or changes, written back.
    void editedRowsAreWritten()
    {
        IgnoreListTableWidget widget;
        auto *table = tableOf(&widget);
        widget.addPattern(QStringLiteral("#hash"), false, false);
        widget.addPattern(QStringLiteral("#hash-deletable"), true, false);
        widget.addPattern(QStringLiteral("fixed"), false, true);
        const int row = widget.addPattern(QStringLiteral("toggled"), false, false);
        table->item(row, 1)->setCheckState(Qt::Checked);

        const QString out = work->filePath(QStringLiteral("out.lst"));
        widget.slotWriteIgnoreFile(out);
        // A typed pattern that starts with "#" is escaped so that it is no
        // comment; read-only rows are never written.
        QCOMPARE(readAll(out), QByteArray("\\#hash\n]#hash-deletable\n]toggled\n"));

        IgnoreListTableWidget again;
        again.readIgnoreFile(out);
        QCOMPARE(rowsOf(tableOf(&again)),
            names({ "\\#hash|-|rw", "#hash-deletable|del|rw", "toggled|del|rw" }));
    }

    // A removed pattern's notes stay with the list, above the pattern that
    // followed it; a directive right above it governed it alone and goes.
    void removedPatternLeavesItsNotes_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<int>("row");
        QTest::addColumn<QByteArray>("rewritten");

        QTest::newRow("comment moves to the next pattern")
            << QByteArray("a\n# about b\nb\nc\n") << 1 << QByteArray("a\n# about b\nc\n");
        QTest::newRow("comment of the last pattern stays at the end")
            << QByteArray("a\n# about b\nb\n# end\n") << 1 << QByteArray("a\n# about b\n# end\n");
        QTest::newRow("directive goes with its pattern")
            << QByteArray("# old ones\n#!version < 2.5.0\nold-*\nnew\n") << 0 << QByteArray("# old ones\nnew\n");
    }

    void removedPatternLeavesItsNotes()
    {
        QFETCH(QByteArray, file);
        QFETCH(int, row);
        QFETCH(QByteArray, rewritten);

        const QString path = work->filePath(QStringLiteral("list.lst"));
        QVERIFY(writeFile(path, file));
        IgnoreListTableWidget widget;
        widget.readIgnoreFile(path);
        widget.show();
        QVERIFY(QTest::qWaitForWindowExposed(&widget));
        tableOf(&widget)->setCurrentCell(row, 0);
        QTest::mouseClick(widget.findChild<QPushButton *>(QStringLiteral("removePushButton")), Qt::LeftButton);
        QVERIFY(widget.slotWriteIgnoreFile(path));
        QCOMPARE(readAll(path), rewritten);
    }

    void missingFileAddsNothing()
    {
        IgnoreListTableWidget widget;
        widget.readIgnoreFile(work->filePath(QStringLiteral("absent.lst")));
        QCOMPARE(tableOf(&widget)->rowCount(), 0);
    }

    // Buttons: "Remove" only for an editable current row; "Add" asks.

    void buttons()
    {
        IgnoreListTableWidget widget;
        widget.setReadOnlyTooltip(QStringLiteral("provided by the system"));
        widget.show();
        QVERIFY(QTest::qWaitForWindowExposed(&widget));
        auto *table = tableOf(&widget);
        auto *remove = widget.findChild<QPushButton *>(QStringLiteral("removePushButton"));
        auto *removeAll = widget.findChild<QPushButton *>(QStringLiteral("removeAllPushButton"));
        auto *add = widget.findChild<QPushButton *>(QStringLiteral("addPushButton"));
        QVERIFY(table && remove && removeAll && add);
        QVERIFY(!remove->isEnabled());

        for (const auto &p : { "r1", "r2", "r3" })
            widget.addPattern(QString::fromLatin1(p), false, true);
        widget.addPattern(QStringLiteral("mine"), false, false);
        QCOMPARE(table->item(0, 0)->toolTip(), QStringLiteral("provided by the system"));
        QVERIFY(table->item(3, 0)->toolTip().isEmpty());

        table->setCurrentCell(0, 0);
        QVERIFY(!remove->isEnabled());
        table->setCurrentCell(3, 0);
        QVERIFY(remove->isEnabled());
        QTest::mouseClick(remove, Qt::LeftButton);
        QCOMPARE(rowsOf(table), names({ "r1|-|ro", "r2|-|ro", "r3|-|ro" }));
        // Only the fixed rows are left: nothing for "Remove all" to do.
        QVERIFY(!removeAll->isEnabled());

        // Typed patterns are appended; an empty answer or Cancel adds nothing.
        QString answer;
        bool accept = true;
        DialogWatcher<QInputDialog> watcher([&](QInputDialog *dialog) {
            QCOMPARE(dialog->windowTitle(), QStringLiteral("Add Ignore Pattern"));
            QCOMPARE(dialog->labelText(), QStringLiteral("Add a new ignore pattern:"));
            dialog->setTextValue(answer);
            accept ? dialog->accept() : dialog->reject();
        });
        answer = QStringLiteral("*.log");
        QTest::mouseClick(add, Qt::LeftButton);
        answer.clear();
        QTest::mouseClick(add, Qt::LeftButton);
        answer = QStringLiteral("cancelled");
        accept = false;
        QTest::mouseClick(add, Qt::LeftButton);
        QCOMPARE(watcher.shown(), 3);
        QCOMPARE(rowsOf(table), names({ "r1|-|ro", "r2|-|ro", "r3|-|ro", "*.log|-|rw" }));
        QVERIFY(removeAll->isEnabled());

        // "Remove all" empties the view, fixed rows included.
        QTest::mouseClick(removeAll, Qt::LeftButton);
        QCOMPARE(table->rowCount(), 0);
    }

    // The global editor.

    void editorShowsFixedRowsAndTheUserList()
    {
        QVERIFY(writeFile(userList(), "# mine\n*.part\n]desktop.ini\n"));
        IgnoreListEditor editor;
        QCOMPARE(editor.windowTitle(), QStringLiteral("Ignored Files Editor"));
        QCOMPARE(rowsOf(tableOf(&editor)),
            names({ ".quarn_journal.db*|-|ro", "._sync_*.db*|-|ro", ".sync_*.db*|-|ro", "*.part|-|rw", "desktop.ini|del|rw" }));
        const QString system = QDir::toNativeSeparators(ConfigFile().excludeFile(ConfigFile::SystemListScope));
        QCOMPARE(tableOf(&editor)->item(0, 0)->toolTip(),
            QStringLiteral("This entry is provided by the system at \"%1\" and cannot be modified in this view.").arg(system));
        // No folder: nothing hides hidden files.
        QVERIFY(editor.findChild<QCheckBox *>(QStringLiteral("syncHiddenFilesCheckBox"))->isChecked());
    }

    void okRewritesTheListAndRediscoversEveryFolder_data()
    {
        QTest::addColumn<bool>("syncHidden");
        QTest::newRow("sync hidden files") << true;
        QTest::newRow("ignore hidden files") << false;
    }

    void okRewritesTheListAndRediscoversEveryFolder()
    {
        QFETCH(bool, syncHidden);
        QVERIFY(writeFile(userList(), "# mine\n*.part\n"));
        const auto folders = addTwoFolders();
        QCOMPARE(folders.size(), 2);
        folderMan->setIgnoreHiddenFiles(true);

        auto *editor = new IgnoreListEditor;
        editor->setAttribute(Qt::WA_DeleteOnClose);
        QPointer<IgnoreListEditor> guard(editor);
        editor->show();
        QVERIFY(QTest::qWaitForWindowExposed(editor));
        auto *box = editor->findChild<QCheckBox *>(QStringLiteral("syncHiddenFilesCheckBox"));
        QVERIFY(!box->isChecked());
        box->setChecked(syncHidden);
        editor->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok)->click();
        QTRY_VERIFY(!guard);

        QCOMPARE(readAll(userList()), QByteArray("# mine\n*.part\n"));
        for (auto *f : folders) {
            QCOMPARE(f->ignoreHiddenFiles(), !syncHidden);
            QCOMPARE(etagOfSub(f), QByteArray("_invalid_"));
        }
        QCOMPARE(folderMan->scheduleQueue(), folders);
        // The switch is kept in the folders' settings too.
        const QByteArray cfg = settingsFileBytes();
        const QByteArray saved = "ignoreHiddenFiles=" + QByteArray(syncHidden ? "false" : "true");
        QCOMPARE(cfg.count(saved), 2);
    }

    void cancelChangesNothing()
    {
        const QByteArray original("# mine\n*.part\n");
        QVERIFY(writeFile(userList(), original));
        const auto folders = addTwoFolders();
        QCOMPARE(folders.size(), 2);

        IgnoreListEditor editor;
        editor.show();
        QVERIFY(QTest::qWaitForWindowExposed(&editor));
        editor.findChild<QCheckBox *>(QStringLiteral("syncHiddenFilesCheckBox"))->setChecked(false);
        QTest::mouseClick(editor.findChild<QPushButton *>(QStringLiteral("removeAllPushButton")), Qt::LeftButton);
        QTest::keyClick(&editor, Qt::Key_Escape);
        QVERIFY(!editor.isVisible());

        QCOMPARE(readAll(userList()), original);
        for (auto *f : folders) {
            QCOMPARE(f->ignoreHiddenFiles(), false);
            QCOMPARE(etagOfSub(f), QByteArray("etag-1"));
        }
        QVERIFY(folderMan->scheduleQueue().isEmpty());
    }

    void restoreDefaultsThenOkWritesTheSystemList()
    {
        QVERIFY(writeFile(userList(), "mine-only\n"));
        const QByteArray system = readAll(ConfigFile().excludeFile(ConfigFile::SystemListScope));
        QVERIFY(system.contains('\n'));

        IgnoreListEditor editor;
        editor.show();
        QVERIFY(QTest::qWaitForWindowExposed(&editor));
        auto *buttons = editor.findChild<QDialogButtonBox *>();
        buttons->button(QDialogButtonBox::RestoreDefaults)->click();
        const QStringList rows = rowsOf(tableOf(&editor));
        QCOMPARE(rows.mid(0, 3), names({ ".quarn_journal.db*|-|ro", "._sync_*.db*|-|ro", ".sync_*.db*|-|ro" }));
        QVERIFY(!rows.contains(QStringLiteral("mine-only|-|rw")));
        // Nothing is written before OK.
        QCOMPARE(readAll(userList()), QByteArray("mine-only\n"));

        buttons->button(QDialogButtonBox::Ok)->click();
        QCOMPARE(readAll(userList()), system.endsWith('\n') ? system : system + '\n');
    }

    // A write that stops part-way (here at a file-size limit, as on a full
    // disk) leaves the old list byte for byte and tells the user; the
    // global list and a folder's own list alike.
    void failedWriteKeepsTheOldList_data()
    {
        QTest::addColumn<bool>("globalList");
        QTest::newRow("global list, through the editor") << true;
        QTest::newRow("a folder's list, through its table") << false;
    }

    void failedWriteKeepsTheOldList()
    {
        QFETCH(bool, globalList);
        QByteArray old;
        for (int i = 0; old.size() < 710; ++i)
            old += QByteArray("pattern-number-") + QByteArray::number(i) + "-*.tmp\n";
        const QString path = globalList ? userList() : work->filePath(QStringLiteral("one/.sync-exclude.lst"));
        QVERIFY(writeFile(path, old));

        QString warning;
        DialogWatcher<QMessageBox> watcher([&](QMessageBox *box) {
            warning = box->windowTitle() + QLatin1Char('|') + box->text();
            box->button(QMessageBox::Ok)->click();
        });

        // Writing past 200 bytes fails with EFBIG instead of ending the process.
        const auto limitedWrite = [](const std::function<void()> &write) {
            struct rlimit saved {};
            QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
            const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
            struct rlimit limited = saved;
            limited.rlim_cur = 200;
            QCOMPARE(setrlimit(RLIMIT_FSIZE, &limited), 0);
            write();
            QCOMPARE(setrlimit(RLIMIT_FSIZE, &saved), 0);
            signal(SIGXFSZ, oldHandler);
        };

        QPointer<IgnoreListEditor> guard;
        std::unique_ptr<IgnoreListTableWidget> folderTable;
        if (globalList) {
            auto *editor = new IgnoreListEditor;
            editor->setAttribute(Qt::WA_DeleteOnClose);
            guard = editor;
            editor->show();
            QVERIFY(QTest::qWaitForWindowExposed(editor));
            editor->findChild<IgnoreListTableWidget *>()->addPattern(QStringLiteral("one-more"), false, false);
            limitedWrite([&] { editor->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok)->click(); });
            QTRY_COMPARE(watcher.shown(), 1);
            // The editor stays open with what was typed, so a second OK can
            // save it once the disk has room.
            QVERIFY(guard && editor->isVisible());
            QVERIFY(rowsOf(tableOf(editor)).contains(QStringLiteral("one-more|-|rw")));
        } else {
            // Kept until the warning was seen: the warning is its window's.
            folderTable = std::make_unique<IgnoreListTableWidget>();
            folderTable->readIgnoreFile(path);
            folderTable->addPattern(QStringLiteral("one-more"), false, false);
            limitedWrite([&] { QVERIFY(!folderTable->slotWriteIgnoreFile(path)); });
        }

        QTRY_COMPARE(watcher.shown(), 1);
        QCOMPARE(warning, QStringLiteral("Could not open file|Cannot write changes to \"%1\".").arg(path));
        QCOMPARE(readAll(path), old);
        // No temporary file is left beside the list.
        QCOMPARE(QDir(QFileInfo(path).absolutePath()).entryList(QDir::Files | QDir::Hidden).filter(QFileInfo(path).fileName()),
            QStringList{ QFileInfo(path).fileName() });

        // Without the limit the same save goes through whole.
        if (globalList) {
            QVERIFY(guard);
            guard->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok)->click();
            QTRY_VERIFY(!guard);
        } else {
            IgnoreListTableWidget widget;
            widget.readIgnoreFile(path);
            widget.addPattern(QStringLiteral("one-more"), false, false);
            QVERIFY(widget.slotWriteIgnoreFile(path));
        }
        QCOMPARE(readAll(path), old + "one-more\n");
        QCOMPARE(watcher.shown(), 1);
    }

    void unwritableListWarnsAndStillAppliesTheRest()
    {
        // A folder where the list should be: no one can write it, root
        // included.
        QVERIFY(writeFile(userList() + QStringLiteral("/inside.txt"), "untouched"));
        const auto folders = addTwoFolders();
        QCOMPARE(folders.size(), 2);
        folderMan->setIgnoreHiddenFiles(false);

        QString warning;
        DialogWatcher<QMessageBox> watcher([&](QMessageBox *box) {
            warning = box->windowTitle() + QLatin1Char('|') + box->text();
            box->button(QMessageBox::Ok)->click();
        });
        // Opened as the settings window opens it: deleted on close.
        auto *editor = new IgnoreListEditor;
        editor->setAttribute(Qt::WA_DeleteOnClose);
        QPointer<IgnoreListEditor> guard(editor);
        editor->show();
        QVERIFY(QTest::qWaitForWindowExposed(editor));
        editor->findChild<QCheckBox *>(QStringLiteral("syncHiddenFilesCheckBox"))->setChecked(false);
        editor->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok)->click();

        QTRY_COMPARE(watcher.shown(), 1);
        QCOMPARE(warning, QStringLiteral("Could not open file|Cannot write changes to \"%1\".").arg(userList()));
        QCOMPARE(readAll(userList() + QStringLiteral("/inside.txt")), QByteArray("untouched"));
        // Still open: the user can cancel or try again.
        QVERIFY(guard && editor->isVisible());
        editor->close();
        QTRY_VERIFY(!guard);
        for (auto *f : folders) {
            QCOMPARE(f->ignoreHiddenFiles(), true);
            QCOMPARE(etagOfSub(f), QByteArray("_invalid_"));
        }
        QCOMPARE(folderMan->scheduleQueue(), folders);
    }
};

QTEST_MAIN(TestIgnoreListEditor)
#include "testignorelisteditor.moc"
