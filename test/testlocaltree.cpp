#include <QtTest>

#include "localtree.h"
#include "testfiles.h"

using namespace VYC;
using namespace VYC::TestFiles;

// The local changes of a run reach their target only through the folder's
// own folders as they are at the moment of the change.
class TestLocalTree : public QObject
{
    Q_OBJECT

    enum class Op {
        Create,
        Append,
        Remove,
        RenameFrom,
        RenameInto,
        ReplaceInto,
        ReplaceFrom,
        MakePath,
        RemoveTree,
        RemoveEmptyFolder,
        CopyInto,
        SetTime,
        SetPermissions,
        MoveToTrash,
    };

    // Runs one change on `target` (or from/to it) in the tree; e holds a
    // file of the tree's own for the changes that need a second name.
    static bool apply(const LocalTree &tree, Op op, const QString &target, const QString &e, QString *error)
    {
        switch (op) {
        case Op::Create: {
            QFile f(target);
            const bool ok = tree.openForWriting(&f, QIODevice::WriteOnly, error);
            if (ok)
                f.write("written by the run");
            return ok;
        }
        case Op::Append: {
            QFile f(target);
            const bool ok = tree.openForWriting(&f, QIODevice::Append, error);
            if (ok)
                f.write("appended by the run");
            return ok;
        }
        case Op::Remove:
            return tree.remove(target, error);
        case Op::RenameFrom:
            return tree.rename(target, e + QStringLiteral("/taken.txt"), error);
        case Op::RenameInto:
            return tree.rename(e + QStringLiteral("/own.txt"), target, error);
        case Op::ReplaceInto:
            return tree.renameReplace(e + QStringLiteral("/own.txt"), target, error);
        case Op::ReplaceFrom:
            return tree.renameReplace(target, e + QStringLiteral("/own.txt"), error);
        case Op::MakePath:
            return tree.makePath(target + QStringLiteral("/a/b"), error);
        case Op::RemoveTree: {
            QStringList errors;
            const bool ok = tree.removeRecursively(target, nullptr, &errors);
            *error = errors.join(QStringLiteral(", "));
            return ok;
        }
        case Op::RemoveEmptyFolder:
            return tree.removeEmptyDirectory(target, error);
        case Op::CopyInto:
            return tree.copy(e + QStringLiteral("/own.txt"), target, error);
        case Op::SetTime:
            return tree.setModTime(target, 1000000000, error);
        case Op::SetPermissions:
            return tree.setPermissions(target, QFileDevice::ReadOwner, error);
        case Op::MoveToTrash:
            return tree.moveToTrash(target, error);
        }
        return false;
    }

private slots:
    // A folder of the tree moved out and linked back where it was (or
    // swapped for a link to any folder outside): nothing of the change
    // reaches the outside folder, and the change fails saying why.
    void swappedFolderIsNeverFollowed_data()
    {
        QTest::addColumn<int>("op");
        QTest::addColumn<QString>("target"); // below the linked folder "d"

        QTest::newRow("new file") << int(Op::Create) << QStringLiteral("d/new.txt");
        QTest::newRow("existing file emptied") << int(Op::Create) << QStringLiteral("d/f.txt");
        QTest::newRow("existing file appended to") << int(Op::Append) << QStringLiteral("d/f.txt");
        QTest::newRow("file removed") << int(Op::Remove) << QStringLiteral("d/f.txt");
        QTest::newRow("file renamed away") << int(Op::RenameFrom) << QStringLiteral("d/f.txt");
        QTest::newRow("file renamed into it") << int(Op::RenameInto) << QStringLiteral("d/own.txt");
        QTest::newRow("file replaced") << int(Op::ReplaceInto) << QStringLiteral("d/f.txt");
        QTest::newRow("file moved out over another") << int(Op::ReplaceFrom) << QStringLiteral("d/f.txt");
        QTest::newRow("folders made") << int(Op::MakePath) << QStringLiteral("d/sub");
        QTest::newRow("tree removed") << int(Op::RemoveTree) << QStringLiteral("d/sub");
        QTest::newRow("deeper tree removed") << int(Op::RemoveTree) << QStringLiteral("d/sub/deeper");
        QTest::newRow("empty folder removed") << int(Op::RemoveEmptyFolder) << QStringLiteral("d/empty");
        QTest::newRow("file copied into it") << int(Op::CopyInto) << QStringLiteral("d/copy.txt");
        QTest::newRow("time set") << int(Op::SetTime) << QStringLiteral("d/f.txt");
        QTest::newRow("permissions set") << int(Op::SetPermissions) << QStringLiteral("d/f.txt");
        QTest::newRow("moved to the trash") << int(Op::MoveToTrash) << QStringLiteral("d/f.txt");
    }

    void swappedFolderIsNeverFollowed()
    {
        QFETCH(int, op);
        QFETCH(QString, target);

        QTemporaryDir root;
        QTemporaryDir outside;
        makeFile(outside.path() + QStringLiteral("/d/f.txt"), "outside");
        makeFile(outside.path() + QStringLiteral("/d/sub/deeper/g.txt"), "outside too");
        QVERIFY(QDir().mkpath(outside.path() + QStringLiteral("/d/empty")));
        makeFile(root.path() + QStringLiteral("/e/own.txt"), "own");
        if (QTest::currentTestFailed())
            return;
        QVERIFY(QFile::link(outside.path() + QStringLiteral("/d"), root.path() + QStringLiteral("/d")));
        const auto outsideBefore = entriesBelow(outside.path());

        const LocalTree tree(root.path());
        QString error;
        QVERIFY(!apply(tree, Op(op), root.path() + QLatin1Char('/') + target, root.path() + QStringLiteral("/e"), &error));
        QCOMPARE(error, LocalTree::folderChangedError(root.path() + QStringLiteral("/d")));
        QCOMPARE(entriesBelow(outside.path()), outsideBefore);
        QCOMPARE(readFile(root.path() + QStringLiteral("/e/own.txt")), QByteArray("own"));
        QVERIFY(QFileInfo(root.path() + QStringLiteral("/d")).isSymLink());
    }

    // A folder deeper down that another program swaps for a link or a file
    // while the tree is emptied is never descended into: the link or file
    // goes, what it points to stays.
    void removalOfATreeDoesNotFollowAFolderSwappedMeanwhile_data()
    {
        QTest::addColumn<bool>("file");
        QTest::newRow("swapped for a link") << false;
        QTest::newRow("swapped for a file") << true;
    }

    void removalOfATreeDoesNotFollowAFolderSwappedMeanwhile()
    {
        QFETCH(bool, file);
        QTemporaryDir root;
        QTemporaryDir outside;
        makeFile(outside.path() + QStringLiteral("/x/g.txt"), "outside");
        makeFile(root.path() + QStringLiteral("/d/p/f.txt"), "f");
        makeFile(root.path() + QStringLiteral("/d/q/h.txt"), "h");
        if (QTest::currentTestFailed())
            return;
        const auto outsideBefore = entriesBelow(outside.path());

        // At the first removal, inside one of the two folders, the other
        // one is swapped: it was listed as a folder, and is none by now.
        QString swapped;
        QStringList removed;
        const bool ok = LocalTree(root.path()).removeRecursively(root.path() + QStringLiteral("/d"),
            [&](const QString &path, bool) {
                removed.append(QDir(root.path()).relativeFilePath(path));
                if (!swapped.isEmpty())
                    return;
                swapped = root.path() + (path.contains(QStringLiteral("/p/")) ? QStringLiteral("/d/q") : QStringLiteral("/d/p"));
                QDir(swapped).removeRecursively();
                if (file)
                    makeFile(swapped, "now a file");
                else
                    QFile::link(outside.path() + QStringLiteral("/x"), swapped);
            });
        QVERIFY(ok);
        QVERIFY(!QFileInfo::exists(root.path() + QStringLiteral("/d")));
        QVERIFY(removed.contains(QDir(root.path()).relativeFilePath(swapped)));
        QCOMPARE(entriesBelow(outside.path()), outsideBefore);
    }

    // The entry itself being a link: writes never go through it; a rename
    // or removal takes the link, never its target.
    void linkAtTheNameIsNotFollowed_data()
    {
        QTest::addColumn<int>("op");
        QTest::addColumn<bool>("succeeds");
        QTest::newRow("write") << int(Op::Create) << false;
        QTest::newRow("append") << int(Op::Append) << false;
        QTest::newRow("time") << int(Op::SetTime) << true;
        QTest::newRow("permissions") << int(Op::SetPermissions) << false;
        QTest::newRow("remove") << int(Op::Remove) << true;
        QTest::newRow("replace") << int(Op::ReplaceInto) << true;
        QTest::newRow("copy onto") << int(Op::CopyInto) << false;
    }

    void linkAtTheNameIsNotFollowed()
    {
        QFETCH(int, op);
        QFETCH(bool, succeeds);
        QTemporaryDir root;
        QTemporaryDir outside;
        makeFile(outside.path() + QStringLiteral("/f.txt"), "outside");
        makeFile(root.path() + QStringLiteral("/e/own.txt"), "own");
        if (QTest::currentTestFailed())
            return;
        const QString link = root.path() + QStringLiteral("/e/link.txt");
        QVERIFY(QFile::link(outside.path() + QStringLiteral("/f.txt"), link));
        const auto outsideBefore = entriesBelow(outside.path());

        QString error;
        QCOMPARE(apply(LocalTree(root.path()), Op(op), link, root.path() + QStringLiteral("/e"), &error), succeeds);
        QCOMPARE(entriesBelow(outside.path()), outsideBefore);
    }

    // The changes do what they say inside the tree, also for paths the tree
    // is given with or without its trailing slash.
    void changesInsideTheTreeWork()
    {
        QTemporaryDir root;
        const LocalTree tree(root.path());
        const QString base = root.path() + QLatin1Char('/');
        QString error;
        QVERIFY2(tree.makePath(base + QStringLiteral("a/b"), &error), qPrintable(error));
        QFile f(base + QStringLiteral("a/b/f.txt"));
        QVERIFY2(tree.openForWriting(&f, QIODevice::WriteOnly, &error), qPrintable(error));
        f.write("one");
        f.close();
        QVERIFY2(tree.openForWriting(&f, QIODevice::Append, &error), qPrintable(error));
        f.write("two");
        f.close();
        QCOMPARE(readFile(base + QStringLiteral("a/b/f.txt")), QByteArray("onetwo"));
        QVERIFY2(tree.setModTime(f.fileName(), 1600000000, &error), qPrintable(error));
        QCOMPARE(QFileInfo(f.fileName()).lastModified().toSecsSinceEpoch(), qint64(1600000000));
        QVERIFY2(tree.copy(f.fileName(), base + QStringLiteral("a/copy.txt"), &error), qPrintable(error));
        QVERIFY(!tree.copy(f.fileName(), base + QStringLiteral("a/copy.txt"), &error));
        QVERIFY2(tree.rename(base + QStringLiteral("a/copy.txt"), base + QStringLiteral("a/moved.txt"), &error), qPrintable(error));
        QVERIFY(!tree.rename(base + QStringLiteral("a/moved.txt"), f.fileName(), &error));
        QCOMPARE(readFile(f.fileName()), QByteArray("onetwo"));
        makeFile(base + QStringLiteral("a/new.txt"), "new");
        QVERIFY2(tree.renameReplace(base + QStringLiteral("a/new.txt"), f.fileName(), &error), qPrintable(error));
        QCOMPARE(readFile(f.fileName()), QByteArray("new"));
        QStringList removed;
        QVERIFY(tree.removeRecursively(base + QStringLiteral("a"), [&](const QString &path, bool isDir) {
            removed.append(QDir(base).relativeFilePath(path) + (isDir ? QStringLiteral("/") : QString()));
        }));
        removed.sort();
        QCOMPARE(removed, QStringList({ QStringLiteral("a/"), QStringLiteral("a/b/"), QStringLiteral("a/b/f.txt"), QStringLiteral("a/moved.txt") }));
        QVERIFY(!QFileInfo::exists(base + QStringLiteral("a")));
        QVERIFY(!tree.remove(base + QStringLiteral("../x"), &error));
    }
};

QTEST_GUILESS_MAIN(TestLocalTree)
#include "testlocaltree.moc"
