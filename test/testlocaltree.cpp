#include <QtTest>

#include "localtree.h"
#include "testfiles.h"

#include <QScopeGuard>

#include <cerrno>
#include <cstring>
#include <functional>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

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

    // How a folder of the tree is swapped for a link: to where it was moved
    // outside the tree, or, relative, to where it was moved inside it.
    enum class Swap { ToOutside, ToInside };
    // Whether the tree had opened the folder for an earlier change, and
    // kept its handle, before the swap.
    enum class Tree { Fresh, KeptAndUsed };
    // What another program does to the folder a removal works on.
    enum class Meddle {
        FolderInPlace, // another program's folder, holding a file, renamed to d/p
        EmptyFolderInPlace, // the same with an empty folder
        LinkInPlace, // d/p moved away and a link to another folder put there
        FileSaved, // a new file in d/p
        FileInPlace, // another file renamed onto d/p/f.txt
        FileWritten, // d/p/f.txt appended to in place
        LikeFileInPlace, // another file of f.txt's size and times renamed onto it
        FileRewrittenInItsSecond, // d/p/f.txt rewritten in place with as many bytes, its second kept
    };

    // A file whose open by name first swaps folder d: the moment between
    // the tree's own check and the QFile's open.
    class SwappingFile : public QFile
    {
    public:
        SwappingFile(const QString &name, std::function<void()> swap)
            : QFile(name)
            , _swap(std::move(swap))
        {
        }
        bool open(OpenMode mode) override
        {
            if (_swap) {
                _swap();
                _swap = nullptr;
            }
            return QFile::open(mode);
        }

    private:
        std::function<void()> _swap;
    };

private slots:
    // A folder of the tree moved out and linked back where it was, or moved
    // to another folder of the tree and linked there: nothing of the change
    // reaches the folder the link leads to, and the change fails saying
    // why. A tree that keeps its handles does the same with a handle it
    // kept from before the swap.
    void swappedFolderIsNeverFollowed_data()
    {
        QTest::addColumn<int>("op");
        QTest::addColumn<QString>("target"); // below the linked folder "d"
        QTest::addColumn<int>("swap");
        QTest::addColumn<int>("tree");

        const struct
        {
            const char *name;
            Op op;
            const char *target;
        } changes[] = {
            { "new file", Op::Create, "d/new.txt" },
            { "existing file emptied", Op::Create, "d/f.txt" },
            { "existing file appended to", Op::Append, "d/f.txt" },
            { "file removed", Op::Remove, "d/f.txt" },
            { "file renamed away", Op::RenameFrom, "d/f.txt" },
            { "file renamed into it", Op::RenameInto, "d/own.txt" },
            { "file replaced", Op::ReplaceInto, "d/f.txt" },
            { "file moved out over another", Op::ReplaceFrom, "d/f.txt" },
            { "folders made", Op::MakePath, "d/sub" },
            { "tree removed", Op::RemoveTree, "d/sub" },
            { "deeper tree removed", Op::RemoveTree, "d/sub/deeper" },
            { "empty folder removed", Op::RemoveEmptyFolder, "d/empty" },
            { "file copied into it", Op::CopyInto, "d/copy.txt" },
            { "time set", Op::SetTime, "d/f.txt" },
            { "permissions set", Op::SetPermissions, "d/f.txt" },
            { "moved to the trash", Op::MoveToTrash, "d/f.txt" },
        };
        for (const auto &change : changes) {
            for (const Swap swap : { Swap::ToOutside, Swap::ToInside }) {
                for (const Tree tree : { Tree::Fresh, Tree::KeptAndUsed }) {
                    QTest::addRow("%s, %s, %s", change.name, swap == Swap::ToOutside ? "link outside" : "link to t",
                        tree == Tree::Fresh ? "fresh" : "handles kept")
                        << int(change.op) << QString::fromLatin1(change.target) << int(swap) << int(tree);
                }
            }
        }
    }

    void swappedFolderIsNeverFollowed()
    {
        QFETCH(int, op);
        QFETCH(QString, target);
        QFETCH(int, swap);
        QFETCH(int, tree);

        QTemporaryDir root;
        QTemporaryDir outside;
        const QString d = root.path() + QStringLiteral("/d");
        makeFile(d + QStringLiteral("/f.txt"), "in d");
        makeFile(d + QStringLiteral("/sub/deeper/g.txt"), "in d too");
        QVERIFY(QDir().mkpath(d + QStringLiteral("/empty")));
        makeFile(root.path() + QStringLiteral("/e/own.txt"), "own");
        if (QTest::currentTestFailed())
            return;

        const LocalTree localTree(root.path(), Tree(tree) == Tree::Fresh ? LocalTree::Handles::Fresh : LocalTree::Handles::Kept);
        if (Tree(tree) == Tree::KeptAndUsed) {
            // Every folder of d is opened once, while it is d.
            LocalTree::EntryType type;
            for (const char *inD : { "d/f.txt", "d/sub/deeper", "d/sub/deeper/g.txt", "d/empty/x" })
                QVERIFY(localTree.entryType(root.path() + QLatin1Char('/') + QLatin1String(inD), &type));
        }
        // The link leads to the very folder d was: moved out, or moved to
        // t inside the tree and linked relative.
        const QString movedTo = Swap(swap) == Swap::ToOutside ? outside.path() + QStringLiteral("/d") : root.path() + QStringLiteral("/t");
        QVERIFY(QDir().rename(d, movedTo));
        QVERIFY(QFile::link(Swap(swap) == Swap::ToOutside ? movedTo : QStringLiteral("t"), d));
        const auto movedBefore = entriesBelow(movedTo);

        QString error;
        QVERIFY(!apply(localTree, Op(op), root.path() + QLatin1Char('/') + target, root.path() + QStringLiteral("/e"), &error));
        QCOMPARE(error, LocalTree::folderChangedError(d));
        QCOMPARE(entriesBelow(movedTo), movedBefore);
        QCOMPARE(readFile(root.path() + QStringLiteral("/e/own.txt")), QByteArray("own"));
        QVERIFY(QFileInfo(d).isSymLink());
    }

    // Paths that climb out of the tree with "..", to a file that is there:
    // nothing is reached.
    void pathClimbingOutIsRefused_data()
    {
        QTest::addColumn<QString>("path"); // relative to the tree
        QTest::newRow("parent of the root") << QStringLiteral("../x.txt");
        QTest::newRow("up from a folder") << QStringLiteral("a/../../x.txt");
        QTest::newRow("dot first") << QStringLiteral("./../x.txt");
        QTest::newRow("folder named by dot-dot") << QStringLiteral("a/..");
    }

    void pathClimbingOutIsRefused()
    {
        QFETCH(QString, path);
        QTemporaryDir base;
        const QString root = base.path() + QStringLiteral("/root");
        makeFile(base.path() + QStringLiteral("/x.txt"), "outside");
        makeFile(root + QStringLiteral("/a/y.txt"), "inside");
        if (QTest::currentTestFailed())
            return;
        const auto before = entriesBelow(base.path());
        const LocalTree tree(root);
        const QString target = root + QLatin1Char('/') + path;
        QString error;
        for (const Op op : { Op::Create, Op::Remove, Op::SetTime, Op::SetPermissions, Op::RemoveTree, Op::RemoveEmptyFolder }) {
            QVERIFY2(!apply(tree, op, target, root + QStringLiteral("/a"), &error), qPrintable(QString::number(int(op))));
            QVERIFY(!error.isEmpty());
        }
        QCOMPARE(entriesBelow(base.path()), before);
    }

    // A temporary file the run writes moves out with its folder when
    // another program swaps the folder meanwhile (the open handle keeps
    // writing into it): removing it by its path in the tree still removes
    // it, from where it went, and nothing else there.
    void ownFileMovedOutWithItsFolderIsRemoved_data()
    {
        QTest::addColumn<int>("swap");
        QTest::addColumn<int>("tree");
        QTest::newRow("outside, fresh") << int(Swap::ToOutside) << int(Tree::Fresh);
        QTest::newRow("outside, handles kept") << int(Swap::ToOutside) << int(Tree::KeptAndUsed);
        QTest::newRow("link to t, fresh") << int(Swap::ToInside) << int(Tree::Fresh);
        QTest::newRow("link to t, handles kept") << int(Swap::ToInside) << int(Tree::KeptAndUsed);
    }

    void ownFileMovedOutWithItsFolderIsRemoved()
    {
        QFETCH(int, swap);
        QFETCH(int, tree);
        QTemporaryDir root;
        QTemporaryDir outside;
        const QString d = root.path() + QStringLiteral("/d");
        makeFile(d + QStringLiteral("/f.txt"), "in d");
        if (QTest::currentTestFailed())
            return;
        const LocalTree localTree(root.path(), Tree(tree) == Tree::Fresh ? LocalTree::Handles::Fresh : LocalTree::Handles::Kept);
        // The folder's own time changes with the file made and removed.
        auto movedBefore = entriesBelow(d);
        movedBefore.remove(QStringLiteral("."));

        QFile tmp(d + QStringLiteral("/.f.txt.~1a2b"));
        QString error;
        QVERIFY2(localTree.openForWriting(&tmp, QIODevice::WriteOnly, &error), qPrintable(error));
        tmp.write("first half");
        const QString movedTo = Swap(swap) == Swap::ToOutside ? outside.path() + QStringLiteral("/d") : root.path() + QStringLiteral("/t");
        QVERIFY(QDir().rename(d, movedTo));
        QVERIFY(QFile::link(Swap(swap) == Swap::ToOutside ? movedTo : QStringLiteral("t"), d));
        tmp.write("second half");
        tmp.close();
        QVERIFY(QFileInfo::exists(movedTo + QStringLiteral("/.f.txt.~1a2b")));

        // The final rename refuses the swapped folder; the file goes.
        QVERIFY(!localTree.renameReplace(tmp.fileName(), d + QStringLiteral("/f.txt"), &error));
        QVERIFY(localTree.remove(tmp.fileName(), &error));
        QCOMPARE(QDir(movedTo).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList { QStringLiteral("f.txt") });
        QCOMPARE(readFile(movedTo + QStringLiteral("/f.txt")), QByteArray("in d"));
        // Only what the tree made itself: f.txt is not its own.
        QVERIFY(!localTree.remove(d + QStringLiteral("/f.txt"), &error));
        auto movedAfter = entriesBelow(movedTo);
        movedAfter.remove(QStringLiteral("."));
        QCOMPARE(movedAfter, movedBefore);
    }

    // The run's own file moved out with its folder, and another program's
    // file under its name there by the time the run removes it: that file
    // stays, also when the file system gave it the inode number of the
    // run's file, which it does for the next file made once a file is gone.
    void ownFileMovedOutIsRemovedOnlyWhileItIsThatFile_data()
    {
        QTest::addColumn<bool>("sameInode");
        QTest::newRow("another file put in its place") << false;
        QTest::newRow("another file given its inode number") << true;
    }

    void ownFileMovedOutIsRemovedOnlyWhileItIsThatFile()
    {
        QFETCH(bool, sameInode);
        QTemporaryDir root;
        QTemporaryDir outside;
        const QString d = root.path() + QStringLiteral("/d");
        makeFile(d + QStringLiteral("/f.txt"), "in d");
        if (QTest::currentTestFailed())
            return;
        const auto inodeOf = [](const QString &path) {
            struct stat st;
            return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? quint64(st.st_ino) : quint64(0);
        };
        if (sameInode) {
            // Whether this file system gives a removed file's number to the
            // next file made: the case can only be staged where it does.
            const QString probe = outside.path() + QStringLiteral("/probe");
            makeFile(probe, "1");
            const quint64 first = inodeOf(probe);
            QVERIFY(QFile::remove(probe));
            makeFile(probe, "2");
            const bool reused = inodeOf(probe) == first;
            QVERIFY(QFile::remove(probe));
            if (!reused)
                QSKIP("this file system does not give a removed file's inode number to the next file made");
        }

        const LocalTree localTree(root.path(), LocalTree::Handles::Kept);
        const QString own = d + QStringLiteral("/.f.txt.~1a2b");
        QFile tmp(own);
        QString error;
        QVERIFY2(localTree.openForWriting(&tmp, QIODevice::WriteOnly, &error), qPrintable(error));
        tmp.write("the run's");
        tmp.close();
        const QString movedTo = outside.path() + QStringLiteral("/d");
        QVERIFY(QDir().rename(d, movedTo));
        QVERIFY(QFile::link(movedTo, d));

        // The other program's file: made elsewhere and renamed over the
        // run's, or made there once the run's is gone.
        const QString there = movedTo + QStringLiteral("/.f.txt.~1a2b");
        if (sameInode) {
            QVERIFY(QFile::remove(there));
            makeFile(there, "another program's");
        } else {
            makeFile(movedTo + QStringLiteral("/theirs"), "another program's");
            QCOMPARE(::rename(QFile::encodeName(movedTo + QStringLiteral("/theirs")).constData(), QFile::encodeName(there).constData()), 0);
        }
        if (QTest::currentTestFailed())
            return;
        const auto movedBefore = entriesBelow(movedTo);

        QVERIFY(!localTree.remove(own, &error));
        QCOMPARE(entriesBelow(movedTo), movedBefore);
        QCOMPARE(readFile(there), QByteArray("another program's"));
    }

    // The folder swapped just as the file is opened by its name, for a link
    // to a folder holding a file of that name: the check fails, no file is
    // left made or emptied where the folder went, and nothing is written
    // where the link leads.
    void failedOpenLeavesNothingBehind_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("mode");
        QTest::newRow("new file") << QStringLiteral("new.txt") << int(QIODevice::WriteOnly);
        QTest::newRow("existing file") << QStringLiteral("f.txt") << int(QIODevice::WriteOnly);
        QTest::newRow("existing file appended to") << QStringLiteral("f.txt") << int(QIODevice::Append);
    }

    void failedOpenLeavesNothingBehind()
    {
        QFETCH(QString, name);
        QFETCH(int, mode);
        QTemporaryDir root;
        QTemporaryDir outside;
        const QString d = root.path() + QStringLiteral("/d");
        makeFile(d + QStringLiteral("/f.txt"), "in d");
        makeFile(outside.path() + QStringLiteral("/other/keep.txt"), "other");
        makeFile(outside.path() + QStringLiteral("/other/") + name, "another program's");
        if (QTest::currentTestFailed())
            return;
        const QString movedTo = outside.path() + QStringLiteral("/d");
        // A file made and removed again changes the folder's own time only.
        auto movedBefore = entriesBelow(d);
        movedBefore.remove(QStringLiteral("."));
        const auto otherBefore = entriesBelow(outside.path() + QStringLiteral("/other"));

        SwappingFile file(d + QLatin1Char('/') + name, [&]() {
            QVERIFY(QDir().rename(d, movedTo));
            QVERIFY(QFile::link(outside.path() + QStringLiteral("/other"), d));
        });
        QString error;
        QVERIFY(!LocalTree(root.path()).openForWriting(&file, QIODevice::OpenMode(mode), &error));
        QCOMPARE(error, LocalTree::folderChangedError(d));
        QVERIFY(!file.isOpen());
        auto movedAfter = entriesBelow(movedTo);
        movedAfter.remove(QStringLiteral("."));
        QCOMPARE(movedAfter, movedBefore);
        QCOMPARE(entriesBelow(outside.path() + QStringLiteral("/other")), otherBefore);
    }

    // A folder put in place of the one whose removal was decided, between
    // the look and the removal, is not the one to remove.
    void treeRemovalRefusesAnotherFolderInItsPlace()
    {
        QTemporaryDir root;
        const QString d = root.path() + QStringLiteral("/d");
        makeFile(d + QStringLiteral("/old.txt"), "old");
        if (QTest::currentTestFailed())
            return;
        const LocalTree tree(root.path());
        LocalTree::EntryType type;
        LocalTree::Identity looked;
        QVERIFY(tree.entryType(d, &type, nullptr, &looked));
        QCOMPARE(type, LocalTree::EntryType::Directory);

        QVERIFY(QDir().rename(d, root.path() + QStringLiteral("/d.old")));
        makeFile(d + QStringLiteral("/new.txt"), "saved meanwhile");
        QStringList errors;
        QVERIFY(!tree.removeRecursively(d, nullptr, &errors, &looked));
        QCOMPARE(errors, QStringList { LocalTree::folderChangedError(d) });
        QCOMPARE(readFile(d + QStringLiteral("/new.txt")), QByteArray("saved meanwhile"));

        // The folder that was looked at goes.
        QVERIFY(tree.removeRecursively(root.path() + QStringLiteral("/d.old"), nullptr, &errors, &looked));
        QVERIFY(!QFileInfo::exists(root.path() + QStringLiteral("/d.old")));
    }

    // A link where the folder to remove was: the link may go, what it
    // leads to stays, also when the link was what the caller looked at.
    void treeRemovalLeavesWhatALinkLeadsTo_data()
    {
        QTest::addColumn<bool>("looked");
        QTest::newRow("not looked at first") << false;
        QTest::newRow("looked at as it is") << true;
    }

    void treeRemovalLeavesWhatALinkLeadsTo()
    {
        QFETCH(bool, looked);
        QTemporaryDir root;
        QTemporaryDir outside;
        makeFile(outside.path() + QStringLiteral("/x/g.txt"), "outside");
        if (QTest::currentTestFailed())
            return;
        const QString d = root.path() + QStringLiteral("/d");
        QVERIFY(QFile::link(outside.path() + QStringLiteral("/x"), d));
        const auto outsideBefore = entriesBelow(outside.path());
        const LocalTree tree(root.path());
        LocalTree::Identity identity;
        LocalTree::EntryType type;
        QVERIFY(tree.entryType(d, &type, nullptr, &identity));
        QCOMPARE(type, LocalTree::EntryType::Link);

        QStringList errors;
        QVERIFY(!tree.removeRecursively(d, nullptr, &errors, looked ? &identity : nullptr));
        QCOMPARE(errors, QStringList { LocalTree::folderChangedError(d) });
        QCOMPARE(entriesBelow(outside.path()), outsideBefore);
    }

    // The removal shows every entry before it removes any; one to keep
    // keeps them all, and a folder judged whole is not looked into.
    void treeRemovalAsksBeforeRemovingAnything_data()
    {
        QTest::addColumn<QString>("keep"); // the entry judged Keep; empty: none
        QTest::addColumn<bool>("removed");
        QTest::newRow("nothing kept") << QString() << true;
        QTest::newRow("a file deep down") << QStringLiteral("d/a/b/deep.txt") << false;
        QTest::newRow("a folder") << QStringLiteral("d/a") << false;
        QTest::newRow("the folder itself") << QStringLiteral("d") << false;
        QTest::newRow("inside a folder judged whole") << QStringLiteral("d/whole/inner.txt") << true;
    }

    void treeRemovalAsksBeforeRemovingAnything()
    {
        QFETCH(QString, keep);
        QFETCH(bool, removed);
        QTemporaryDir root;
        makeFile(root.path() + QStringLiteral("/d/top.txt"), "1");
        makeFile(root.path() + QStringLiteral("/d/a/b/deep.txt"), "22");
        makeFile(root.path() + QStringLiteral("/d/whole/inner.txt"), "333");
        if (QTest::currentTestFailed())
            return;
        QVERIFY(QFile::link(QStringLiteral("top.txt"), root.path() + QStringLiteral("/d/a/link")));
        const auto before = entriesBelow(root.path());

        QMap<QString, QString> shown;
        int deletions = 0;
        const bool ok = LocalTree(root.path()).removeRecursively(
            root.path() + QStringLiteral("/d"), [&](const QString &, bool) { ++deletions; }, nullptr, nullptr,
            [&](const LocalTree::Entry &entry) {
                const QString relative = QDir(root.path()).relativeFilePath(entry.path);
                shown.insert(relative,
                    entry.isLink ? QStringLiteral("link") : entry.isDirectory ? QStringLiteral("dir") : QString::number(entry.size));
                if (relative == keep)
                    return LocalTree::Verdict::Keep;
                return relative == QStringLiteral("d/whole") ? LocalTree::Verdict::RemoveWithContents : LocalTree::Verdict::Remove;
            });
        QCOMPARE(ok, removed);
        QVERIFY(!shown.contains(QStringLiteral("d/whole/inner.txt")));
        if (removed) {
            QCOMPARE(shown,
                (QMap<QString, QString> { { QStringLiteral("d"), QStringLiteral("dir") }, { QStringLiteral("d/top.txt"), QStringLiteral("1") },
                    { QStringLiteral("d/a"), QStringLiteral("dir") }, { QStringLiteral("d/a/link"), QStringLiteral("link") },
                    { QStringLiteral("d/a/b"), QStringLiteral("dir") }, { QStringLiteral("d/a/b/deep.txt"), QStringLiteral("2") },
                    { QStringLiteral("d/whole"), QStringLiteral("dir") } }));
            QVERIFY(!QFileInfo::exists(root.path() + QStringLiteral("/d")));
        } else {
            QCOMPARE(deletions, 0);
            QCOMPARE(entriesBelow(root.path()), before);
        }
    }

    // A file system mounted inside the folder: a rename across it copies
    // under a name of the run's own and then renames, touches no user's
    // file of any name, and either happens or not at all.
    void renameAcrossFileSystems_data()
    {
        QTest::addColumn<bool>("replace");
        QTest::addColumn<bool>("fromReadOnly");
        QTest::newRow("rename") << false << false;
        QTest::newRow("replace") << true << false;
        QTest::newRow("rename, origin cannot go") << false << true;
        QTest::newRow("replace, origin cannot go") << true << true;
    }

    void renameAcrossFileSystems()
    {
        QFETCH(bool, replace);
        QFETCH(bool, fromReadOnly);
        QTemporaryDir root;
        const QString other = root.path() + QStringLiteral("/m");
        QVERIFY(QDir().mkpath(other));
        if (::mount("none", QFile::encodeName(other).constData(), "tmpfs", 0, nullptr) != 0)
            QSKIP("mounting a file system inside the folder needs privileges this run lacks");
        const auto unmount = qScopeGuard([&]() { ::umount2(QFile::encodeName(other).constData(), MNT_DETACH); });
        // The origin on the mounted one when it must stay, else the target.
        const QString fromDir = fromReadOnly ? other : root.path();
        const QString toDir = fromReadOnly ? root.path() : other;
        makeFile(fromDir + QStringLiteral("/a.txt"), "moved");
        makeFile(toDir + QStringLiteral("/.~a.txt.copy"), "a user's file");
        if (replace)
            makeFile(toDir + QStringLiteral("/a.txt"), "replaced");
        if (QTest::currentTestFailed())
            return;
        if (fromReadOnly)
            QVERIFY(::mount(nullptr, QFile::encodeName(other).constData(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0);
        const auto fromBefore = entriesBelow(fromDir);

        const LocalTree tree(root.path());
        QString error;
        const QString from = fromDir + QStringLiteral("/a.txt");
        const QString to = toDir + QStringLiteral("/a.txt");
        const bool ok = replace ? tree.renameReplace(from, to, &error) : tree.rename(from, to, &error);
        QCOMPARE(ok, !fromReadOnly);
        if (fromReadOnly) {
            QVERIFY(error.contains(QString::fromLocal8Bit(std::strerror(EROFS))));
            QCOMPARE(entriesBelow(fromDir), fromBefore);
        } else {
            QVERIFY(!QFileInfo::exists(from));
        }
        QStringList expected { QStringLiteral(".~a.txt.copy") };
        if (!fromReadOnly || replace)
            expected.append(QStringLiteral("a.txt"));
        // Nothing of the copy is left under another name.
        QCOMPARE(QDir(toDir).entryList(QDir::Files | QDir::Hidden, QDir::Name), expected);
        QCOMPARE(readFile(toDir + QStringLiteral("/.~a.txt.copy")), QByteArray("a user's file"));
        if (!fromReadOnly)
            QCOMPARE(readFile(to), QByteArray("moved"));
        else if (!replace)
            QVERIFY(!QFileInfo::exists(to));
    }

    // A folder is not renamed onto (or off) a file system mounted inside the
    // folder, nor copied over: both sides stay as they were, and the caller
    // learns EXDEV.
    void folderIsNotRenamedAcrossFileSystems_data()
    {
        QTest::addColumn<bool>("ontoTheMount");
        QTest::newRow("onto the mounted one") << true;
        QTest::newRow("off the mounted one") << false;
    }

    void folderIsNotRenamedAcrossFileSystems()
    {
        QFETCH(bool, ontoTheMount);
        QTemporaryDir root;
        const QString other = root.path() + QStringLiteral("/m");
        QVERIFY(QDir().mkpath(other));
        if (::mount("none", QFile::encodeName(other).constData(), "tmpfs", 0, nullptr) != 0)
            QSKIP("mounting a file system inside the folder needs privileges this run lacks");
        const auto unmount = qScopeGuard([&]() { ::umount2(QFile::encodeName(other).constData(), MNT_DETACH); });
        const QString fromDir = ontoTheMount ? root.path() + QStringLiteral("/a") : other;
        const QString toDir = ontoTheMount ? other : root.path() + QStringLiteral("/a");
        makeFile(fromDir + QStringLiteral("/sub/x.txt"), "x");
        makeFile(fromDir + QStringLiteral("/sub/deep/y.txt"), "y");
        QVERIFY(QDir().mkpath(toDir));
        if (QTest::currentTestFailed())
            return;
        const auto fromBefore = entriesBelow(fromDir);
        const auto toBefore = entriesBelow(toDir);

        const LocalTree tree(root.path());
        QString error;
        int err = 0;
        QVERIFY(!tree.rename(fromDir + QStringLiteral("/sub"), toDir + QStringLiteral("/sub"), &error, &err));
        QCOMPARE(err, EXDEV);
        QVERIFY2(error.contains(QString::fromLocal8Bit(std::strerror(EXDEV))), qPrintable(error));
        QCOMPARE(entriesBelow(fromDir), fromBefore);
        QCOMPARE(entriesBelow(toDir), toBefore);

        // A file beside it still goes across, with its time, and says so.
        makeFile(fromDir + QStringLiteral("/f.txt"), "f");
        const qint64 modTime = 1600000000;
        QVERIFY(tree.setModTime(fromDir + QStringLiteral("/f.txt"), modTime));
        QVERIFY(tree.rename(fromDir + QStringLiteral("/f.txt"), toDir + QStringLiteral("/f.txt"), &error, &err));
        QCOMPARE(err, 0);
        QCOMPARE(readFile(toDir + QStringLiteral("/f.txt")), QByteArray("f"));
        QCOMPARE(QFileInfo(toDir + QStringLiteral("/f.txt")).lastModified().toSecsSinceEpoch(), modTime);
    }

    // Another program changes the folder being removed after the judge saw
    // it: while the judge looks at d/q (d/p judged already), or while the
    // removal empties d (d/a.txt gone, d/p next). The removal takes only
    // what the judge saw, as it saw it: the entry saved or put in place
    // stays with every folder above it, and the removal names it.
    void treeRemovalTakesOnlyWhatItsJudgeSaw_data()
    {
        QTest::addColumn<int>("meddle");
        QTest::addColumn<QString>("when"); // the entry whose judging or removal it follows
        QTest::addColumn<QString>("unseen"); // what the removal names

        const struct
        {
            const char *name;
            Meddle meddle;
            const char *unseen;
        } rows[] = {
            { "folder put in place of a judged one", Meddle::FolderInPlace, "d/p" },
            { "empty folder put in place of a judged one", Meddle::EmptyFolderInPlace, "d/p" },
            { "link put in place of a judged folder", Meddle::LinkInPlace, "d/p" },
            { "file saved into a judged folder", Meddle::FileSaved, "d/p/new.txt" },
            { "file put in place of a judged one", Meddle::FileInPlace, "d/p/f.txt" },
            { "judged file written to", Meddle::FileWritten, "d/p/f.txt" },
            // Size and times tell these from the judged file no more.
            { "file of the same size and times put in place of a judged one", Meddle::LikeFileInPlace, "d/p/f.txt" },
            { "judged file rewritten with as many bytes in its second", Meddle::FileRewrittenInItsSecond, "d/p/f.txt" },
        };
        for (const auto &row : rows) {
            QTest::addRow("%s, while judged", row.name) << int(row.meddle) << QStringLiteral("judged d/q") << QString::fromLatin1(row.unseen);
            QTest::addRow("%s, while removed", row.name)
                << int(row.meddle) << QStringLiteral("removed d/a.txt") << QString::fromLatin1(row.unseen);
        }
        // Once d/p is listed for its removal: only its own removal sees it.
        QTest::newRow("file saved into a folder being emptied")
            << int(Meddle::FileSaved) << QStringLiteral("removed d/p/f.txt") << QStringLiteral("d/p/new.txt");
    }

    void treeRemovalTakesOnlyWhatItsJudgeSaw()
    {
        QFETCH(int, meddle);
        QFETCH(QString, when);
        QFETCH(QString, unseen);
        QTemporaryDir root;
        const QString d = root.path() + QStringLiteral("/d");
        const QString p = d + QStringLiteral("/p");
        makeFile(d + QStringLiteral("/a.txt"), "a");
        makeFile(p + QStringLiteral("/f.txt"), "f");
        makeFile(d + QStringLiteral("/q/h.txt"), "h");
        const QString f = p + QStringLiteral("/f.txt");
        // A time well inside its second, so that the rewrite keeps the
        // second and changes the rest.
        const auto setTime = [](const QString &path, const struct timespec &time) {
            const struct timespec times[2] = { time, time };
            QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW), 0);
        };
        const struct timespec judgedTime { 1700000000, 250000000 };
        setTime(f, judgedTime);
        const QString other = root.path() + QStringLiteral("/other");
        if (Meddle(meddle) == Meddle::FolderInPlace)
            makeFile(other + QStringLiteral("/keep.txt"), "another program's");
        else
            QVERIFY(QDir().mkpath(other));
        if (QTest::currentTestFailed())
            return;

        bool meddled = false;
        const auto meddleOnce = [&](const QString &relative) {
            if (meddled || relative != when.section(QLatin1Char(' '), 1))
                return;
            meddled = true;
            switch (Meddle(meddle)) {
            case Meddle::FolderInPlace:
            case Meddle::EmptyFolderInPlace:
                QVERIFY(QDir().rename(p, root.path() + QStringLiteral("/p.judged")));
                QVERIFY(QDir().rename(other, p));
                break;
            case Meddle::LinkInPlace:
                QVERIFY(QDir().rename(p, root.path() + QStringLiteral("/p.judged")));
                QVERIFY(QFile::link(other, p));
                break;
            case Meddle::FileSaved:
                makeFile(p + QStringLiteral("/new.txt"), "saved meanwhile");
                break;
            case Meddle::FileInPlace:
                makeFile(other + QStringLiteral("/f.txt"), "put in its place");
                QCOMPARE(::rename(QFile::encodeName(other + QStringLiteral("/f.txt")).constData(),
                             QFile::encodeName(p + QStringLiteral("/f.txt")).constData()),
                    0);
                break;
            case Meddle::FileWritten: {
                QFile file(f);
                QVERIFY(file.open(QIODevice::Append));
                file.write(" written meanwhile");
                break;
            }
            case Meddle::LikeFileInPlace:
                makeFile(other + QStringLiteral("/f.txt"), "g");
                setTime(other + QStringLiteral("/f.txt"), judgedTime);
                QCOMPARE(::rename(QFile::encodeName(other + QStringLiteral("/f.txt")).constData(), QFile::encodeName(f).constData()), 0);
                break;
            case Meddle::FileRewrittenInItsSecond: {
                QFile file(f);
                QVERIFY(file.open(QIODevice::ReadWrite));
                QCOMPARE(file.write("g"), qint64(1));
                file.close();
                setTime(f, { judgedTime.tv_sec, judgedTime.tv_nsec + 500000000 });
                break;
            }
            }
        };
        const bool whileJudged = when.startsWith(QLatin1String("judged"));
        QStringList errors;
        LocalTree::Entry named;
        const bool ok = LocalTree(root.path()).removeRecursively(
            d,
            [&](const QString &path, bool) {
                if (!whileJudged)
                    meddleOnce(QDir(root.path()).relativeFilePath(path));
            },
            &errors, nullptr,
            [&](const LocalTree::Entry &entry) {
                if (whileJudged)
                    meddleOnce(QDir(root.path()).relativeFilePath(entry.path));
                return LocalTree::Verdict::Remove;
            },
            &named);
        QVERIFY(meddled);
        QVERIFY(!ok);
        QCOMPARE(errors, QStringList());
        QCOMPARE(named.path, root.path() + QLatin1Char('/') + unseen);

        switch (Meddle(meddle)) {
        case Meddle::FolderInPlace:
            QCOMPARE(readFile(p + QStringLiteral("/keep.txt")), QByteArray("another program's"));
            break;
        case Meddle::EmptyFolderInPlace:
            QVERIFY(QFileInfo(p).isDir());
            break;
        case Meddle::LinkInPlace:
            QVERIFY(QFileInfo(p).isSymLink());
            break;
        case Meddle::FileSaved:
            QCOMPARE(readFile(p + QStringLiteral("/new.txt")), QByteArray("saved meanwhile"));
            break;
        case Meddle::FileInPlace:
            QCOMPARE(readFile(p + QStringLiteral("/f.txt")), QByteArray("put in its place"));
            break;
        case Meddle::FileWritten:
            QCOMPARE(readFile(f), QByteArray("f written meanwhile"));
            break;
        case Meddle::LikeFileInPlace:
        case Meddle::FileRewrittenInItsSecond:
            QCOMPARE(readFile(f), QByteArray("g"));
            break;
        }
        // What was judged and is still as it was shown goes.
        QVERIFY(!QFileInfo::exists(d + QStringLiteral("/q")));
        QVERIFY(!QFileInfo::exists(d + QStringLiteral("/a.txt")));
    }

    // A file system mounted on a folder inside the one removed is not part
    // of it: nothing on it goes, the removal of that folder fails, and the
    // rest goes.
    void treeRemovalStaysOnItsFileSystem_data()
    {
        QTest::addColumn<bool>("judged");
        QTest::newRow("unjudged") << false;
        QTest::newRow("judged") << true;
    }

    void treeRemovalStaysOnItsFileSystem()
    {
        QFETCH(bool, judged);
        QTemporaryDir root;
        const QString d = root.path() + QStringLiteral("/d");
        const QString mounted = d + QStringLiteral("/m");
        makeFile(d + QStringLiteral("/a.txt"), "a");
        QVERIFY(QDir().mkpath(mounted));
        if (::mount("none", QFile::encodeName(mounted).constData(), "tmpfs", 0, nullptr) != 0)
            QSKIP("mounting a file system inside the folder needs privileges this run lacks");
        const auto unmount = qScopeGuard([&]() { ::umount2(QFile::encodeName(mounted).constData(), MNT_DETACH); });
        makeFile(mounted + QStringLiteral("/on/it.txt"), "on another file system");
        if (QTest::currentTestFailed())
            return;
        const auto mountedBefore = entriesBelow(mounted);

        QStringList errors;
        const bool ok = LocalTree(root.path()).removeRecursively(d, nullptr, &errors, nullptr,
            judged ? [](const LocalTree::Entry &) { return LocalTree::Verdict::Remove; } : std::function<LocalTree::Verdict(const LocalTree::Entry &)>());
        QVERIFY(!ok);
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors.first().contains(QDir::toNativeSeparators(mounted)), qPrintable(errors.first()));
        QCOMPARE(entriesBelow(mounted), mountedBefore);
        QVERIFY(!QFileInfo::exists(d + QStringLiteral("/a.txt")));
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

    // A tree given its root held open: the root's parent renamed and
    // another folder put at the root's path, with the same names in it.
    // Every read and change goes to the folder held, now at its new place,
    // and nothing reaches the folder at the path; a file opened for writing
    // (which its QFile knows by its name) is refused instead, and nothing
    // is written anywhere. A tree that keeps its handles does the same with
    // handles it took before the move.
    void heldRootIsTheTreeWhateverTakesItsPath_data()
    {
        QTest::addColumn<int>("op"); // -1: the root listed, -2: a file read
        QTest::addColumn<QString>("target");
        QTest::addColumn<int>("tree");

        const struct
        {
            const char *name;
            int op;
            const char *target;
        } cases[] = {
            { "root listed", -1, "" },
            { "file read", -2, "d/f.txt" },
            { "new file", int(Op::Create), "d/new.txt" },
            { "existing file appended to", int(Op::Append), "d/f.txt" },
            { "file removed", int(Op::Remove), "d/f.txt" },
            { "file renamed away", int(Op::RenameFrom), "d/f.txt" },
            { "file renamed into it", int(Op::RenameInto), "d/own.txt" },
            { "file replaced", int(Op::ReplaceInto), "d/f.txt" },
            { "folders made", int(Op::MakePath), "d/sub" },
            { "tree removed", int(Op::RemoveTree), "d/sub" },
            { "empty folder removed", int(Op::RemoveEmptyFolder), "d/empty" },
            { "file copied into it", int(Op::CopyInto), "d/copy.txt" },
            { "time set", int(Op::SetTime), "d/f.txt" },
            { "permissions set", int(Op::SetPermissions), "d/f.txt" },
        };
        for (const auto &c : cases) {
            for (const Tree tree : { Tree::Fresh, Tree::KeptAndUsed }) {
                QTest::addRow("%s, %s", c.name, tree == Tree::Fresh ? "fresh" : "handles kept")
                    << c.op << QString::fromLatin1(c.target) << int(tree);
            }
        }
    }

    void heldRootIsTheTreeWhateverTakesItsPath()
    {
        QFETCH(int, op);
        QFETCH(QString, target);
        QFETCH(int, tree);

        QTemporaryDir base;
        const QString parent = base.path() + QStringLiteral("/p");
        const QString path = parent + QStringLiteral("/sync");
        const QString movedTo = base.path() + QStringLiteral("/p-away/sync");
        // The same names in both: only where a change lands tells them apart.
        for (const QString &folder : QStringList { path, base.path() + QStringLiteral("/other") }) {
            makeFile(folder + QStringLiteral("/d/f.txt"), folder.toUtf8());
            makeFile(folder + QStringLiteral("/d/sub/g.txt"), folder.toUtf8());
            QVERIFY(QDir().mkpath(folder + QStringLiteral("/d/empty")));
            makeFile(folder + QStringLiteral("/e/own.txt"), folder.toUtf8());
        }
        if (QTest::currentTestFailed())
            return;

        QString error;
        const LocalTree::RootPtr held = LocalTree::Root::open(path, &error);
        QVERIFY2(held, qPrintable(error));
        const LocalTree localTree(path, held, Tree(tree) == Tree::Fresh ? LocalTree::Handles::Fresh : LocalTree::Handles::Kept);
        if (Tree(tree) == Tree::KeptAndUsed) {
            LocalTree::EntryType type;
            for (const char *entry : { "d/f.txt", "d/sub/g.txt", "d/empty/x", "e/own.txt", "x" })
                QVERIFY(localTree.entryType(path + QLatin1Char('/') + QLatin1String(entry), &type));
        }
        QVERIFY(QDir().rename(parent, base.path() + QStringLiteral("/p-away")));
        QVERIFY(QDir().mkpath(parent));
        QVERIFY(QDir().rename(base.path() + QStringLiteral("/other"), path));
        QVERIFY(!held->isAt(path));
        QVERIFY(held->isAt(movedTo));
        const auto atPathBefore = entriesBelow(path);

        if (op == -1) {
            const int fd = localTree.openDirectoryForReading(path, &error);
            QVERIFY2(fd >= 0, qPrintable(error));
            struct stat st;
            QCOMPARE(::fstat(fd, &st), 0);
            ::close(fd);
            QCOMPARE((LocalTree::Identity { quint64(st.st_dev), quint64(st.st_ino) }), held->identity());
        } else if (op == -2) {
            struct stat st;
            const int fd = localTree.openFileForReading(path + QLatin1Char('/') + target, &st, &error);
            QVERIFY2(fd >= 0, qPrintable(error));
            char buffer[256];
            const ssize_t n = ::read(fd, buffer, sizeof(buffer));
            ::close(fd);
            QCOMPARE(QByteArray(buffer, int(qMax<ssize_t>(n, 0))), path.toUtf8());
        } else {
            const auto movedBefore = entriesBelow(movedTo);
            const bool byName = Op(op) == Op::Create || Op(op) == Op::Append;
            QCOMPARE(apply(localTree, Op(op), path + QLatin1Char('/') + target, path + QStringLiteral("/e"), &error), !byName);
            if (byName) {
                QCOMPARE(error, LocalTree::folderChangedError(path + QLatin1Char('/') + target));
                // Nothing made or written there (a folder's time aside).
                QCOMPARE(entriesBelow(movedTo).keys(), movedBefore.keys());
                QCOMPARE(readFile(movedTo + QStringLiteral("/d/f.txt")), path.toUtf8());
            } else {
                // Done in the folder held.
                QVERIFY2(entriesBelow(movedTo) != movedBefore, qPrintable(error));
            }
        }
        QCOMPARE(entriesBelow(path), atPathBefore);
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
