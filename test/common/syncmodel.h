#pragma once

// Random two-sided changes for whole-run tests, and the checks that must
// hold after every run: both sides equal, nothing written lost, the journal
// in step with both sides. Changes are drawn from a seeded generator and
// written down as text, so a failing seed can be read and replayed. Used on
// the test's main thread with a SyncFixture.

#include <QtTest>

#include <algorithm>
#include <cstdio>
#include <random>

#include "syncenginefixture.h"
#include "utility.h"

namespace VYC {
namespace Test {

    // Test output that the test framework's cap on warnings cannot swallow.
    inline void report(const QString &text)
    {
        std::fprintf(stdout, "%s\n", text.toUtf8().constData());
        std::fflush(stdout);
    }

    inline QString describeTree(const TreeContents &tree)
    {
        QStringList lines;
        for (auto it = tree.cbegin(); it != tree.cend(); ++it)
            lines.append(QStringLiteral("    %1 = %2").arg(it.key(), QString::fromUtf8(it.value().left(40))));
        return lines.join(QLatin1Char('\n'));
    }

    inline bool isConflictCopyPath(const QString &path)
    {
        return path.contains(QLatin1String("(conflicted copy")) || path.contains(QLatin1String("(case clash from"));
    }

    // The tree without conflict copies, and without folders that are only
    // kept for the conflict copies inside them. A folder that `other` (the
    // tree of the other side) holds as well is not kept for the copies: it
    // is synced, and may simply hold nothing but copies on this side.
    inline TreeContents withoutConflictCopies(const TreeContents &tree, const TreeContents &other = TreeContents())
    {
        QSet<QString> keptForCopies;
        QSet<QString> holdingOthers;
        for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
            const bool copy = isConflictCopyPath(it.key());
            const bool dir = it.key().endsWith(QLatin1Char('/'));
            for (int slash = it.key().indexOf(QLatin1Char('/')); slash >= 0 && slash < it.key().size() - 1;
                 slash = it.key().indexOf(QLatin1Char('/'), slash + 1)) {
                const QString ancestor = it.key().left(slash + 1);
                if (copy)
                    keptForCopies.insert(ancestor);
                else if (!dir)
                    holdingOthers.insert(ancestor);
            }
        }
        TreeContents out;
        for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
            if (isConflictCopyPath(it.key()))
                continue;
            if (keptForCopies.contains(it.key()) && !holdingOthers.contains(it.key()) && !other.contains(it.key()))
                continue;
            out.insert(it.key(), it.value());
        }
        return out;
    }

    // On a local disk that keeps letter case but ignores it, one folder
    // cannot hold two names that differ only in case. When the server holds
    // two such entries, the engine keeps here the one this side has and
    // reports the other as a case clash: a server file is kept here as a
    // case-clash copy, a server folder stays on the server only, until the
    // user renames one of them. The same holds while a folder here alone
    // takes the name. This is the server tree without that other entry
    // (and what it holds), in exactly that state: its name is free here,
    // the entry it clashes with is held alike on both sides (or here
    // alone), and a
    // file has its case-clash copy here. (While the clash lasts, the copy
    // is not refreshed when the server file changes: the server keeps the
    // newer version. A copy the user turned into a folder still stands for
    // the server file: the engine keeps what the user put there and does
    // not fetch the file again while the clash lasts.) `local` is without
    // conflict copies, `localWithCopies` with them.
    inline TreeContents withoutCaseClashedServerEntries(
        const TreeContents &server, const TreeContents &local, const TreeContents &localWithCopies)
    {
        if (!Utility::fsCasePreserving())
            return server;
        static const QRegularExpression copyMark(QStringLiteral(" \\(case clash from [^)]*\\)"));
        QStringList clashed;
        for (auto it = server.cbegin(); it != server.cend(); ++it) {
            const bool dir = it.key().endsWith(QLatin1Char('/'));
            const QString path = dir ? it.key().chopped(1) : it.key();
            if (local.contains(path) || local.contains(path + QLatin1Char('/')))
                continue;
            const int slash = path.lastIndexOf(QLatin1Char('/'));
            const QString parent = path.left(slash + 1);
            const QString name = path.mid(slash + 1);
            bool partnerHeldAlike = false;
            for (auto other = server.lowerBound(parent); other != server.cend() && other.key().startsWith(parent); ++other) {
                QString otherName = other.key().mid(parent.size());
                if (otherName.endsWith(QLatin1Char('/')))
                    otherName.chop(1);
                if (otherName.contains(QLatin1Char('/')) || otherName == name
                    || QString::compare(otherName, name, Qt::CaseInsensitive) != 0)
                    continue;
                if (local.contains(other.key()))
                    partnerHeldAlike = true;
            }
            // A folder here alone (kept for the conflict copies in it after
            // the server removed it) takes the name as well.
            for (auto other = localWithCopies.lowerBound(parent); other != localWithCopies.cend() && other.key().startsWith(parent);
                 ++other) {
                QString otherName = other.key().mid(parent.size());
                if (otherName.endsWith(QLatin1Char('/')))
                    otherName.chop(1);
                if (otherName.contains(QLatin1Char('/')) || otherName == name
                    || QString::compare(otherName, name, Qt::CaseInsensitive) != 0 || server.contains(other.key()))
                    continue;
                partnerHeldAlike = true;
            }
            if (!partnerHeldAlike)
                continue;
            if (!dir) {
                bool copyHere = false;
                for (auto copy = localWithCopies.lowerBound(parent); copy != localWithCopies.cend() && copy.key().startsWith(parent); ++copy) {
                    if (!copy.key().contains(QLatin1String("(case clash from")))
                        continue;
                    const QString unmarked = QString(copy.key()).remove(copyMark);
                    if (unmarked == path || unmarked == path + QLatin1Char('/'))
                        copyHere = true;
                }
                if (!copyHere)
                    continue;
            }
            clashed.append(path);
        }
        TreeContents out;
        for (auto it = server.cbegin(); it != server.cend(); ++it) {
            const bool under = std::any_of(clashed.cbegin(), clashed.cend(), [&](const QString &c) {
                return it.key() == c || it.key().startsWith(c + QLatin1Char('/'));
            });
            if (!under)
                out.insert(it.key(), it.value());
        }
        return out;
    }

    // File contents only (folders carry none).
    inline QSet<QByteArray> contentsOf(const TreeContents &tree)
    {
        QSet<QByteArray> out;
        for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
            if (!it.key().endsWith(QLatin1Char('/')))
                out.insert(it.value());
        }
        return out;
    }

    class RandomChanges
    {
    public:
        RandomChanges(SyncFixture &fx, quint32 seed)
            : _fx(fx)
            , _rng(seed)
            , _seed(seed)
        {
        }

        ~RandomChanges() { QObject::disconnect(_duringRunHook); }

        // Applies `count` random changes to the two sides; each is logged
        // before it is made.
        void apply(int count)
        {
            _writtenDuringRuns.clear();
            for (int i = 0; i < count; ++i) {
                applyOne();
                if (QTest::currentTestFailed())
                    return;
            }
        }

        // A run of changes on one file known to both sides: both edit it.
        void concurrentEdit()
        {
            const QStringList both = filesOnBothSides();
            if (both.isEmpty())
                return;
            const QString path = pick(both);
            writeLocal(path);
            writeRemote(path);
        }

        // Adds case-only renames of files and folders, and keeps names
        // apart that differ only in case, as on a file system that ignores
        // case. Off by default: a seed drawn without it stays as it was.
        void enableCaseRenames() { _caseRenames = true; }

        // Saves here at the wall clock, as an editor makes them: two saves
        // may share a second, also with the run that synced the first one.
        // Off by default: a seed drawn without it stays as it was.
        void enableWallClockSaves() { _wallClockSaves = true; }

        // Adds files saved here while the next run goes on, after discovery
        // listed their folder and before the run changes anything: such a
        // file must reach the server, also when the run removes its folder
        // because the server did. Off by default: a seed drawn without it
        // stays as it was.
        void enableWritesDuringRuns()
        {
            _writesDuringRuns = true;
            _duringRunHook = QObject::connect(_fx.engine.get(), &SyncEngine::aboutToPropagate, _fx.engine.get(),
                [this](SyncFileItemVector &) { writePendingDuringRun(); });
        }

        // The contents written during the runs since the last apply().
        const QSet<QByteArray> &writtenDuringRuns() const { return _writtenDuringRuns; }

        void note(const QString &line) { _log.append(line); }
        QStringList log() const { return _log; }
        quint32 seed() const { return _seed; }

    private:
        int roll(int n) { return std::uniform_int_distribution<int>(0, n - 1)(_rng); }

        template <typename T>
        T pick(const QList<T> &list) { return list.at(roll(list.size())); }

        QByteArray freshContent()
        {
            // Every write is unique, so each content names one write; sizes
            // vary so that some edits change the size and some do not.
            QByteArray c = "seed " + QByteArray::number(_seed) + " write " + QByteArray::number(++_writes);
            c += QByteArray(roll(3) * 7, '.');
            return c;
        }

        qint64 nextMtime() { return 1700000000 + 10 * ++_ticks; }

        // A save here. A time set well before the write is what a restore
        // leaves, and the engine lets the content decide then; a save's
        // time is no older than its change time. Each save gets a time of
        // its own, as the ticks give one, so that two saves never share a
        // second: past the engine's window for files still being written,
        // ahead of the clock by the tick.
        void saveLocal(const QString &path, const QByteArray &c)
        {
            const qint64 tick = nextMtime() - 1700000000;
            if (_wallClockSaves)
                writeFile(path, c);
            else
                writeFile(path, c, _savesFrom + tick);
        }
        const qint64 _savesFrom = QDateTime::currentSecsSinceEpoch() + 60;

        static QStringList dirsOf(const TreeContents &tree)
        {
            QStringList dirs { QString() };
            for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
                if (it.key().endsWith(QLatin1Char('/')))
                    dirs.append(it.key().chopped(1));
            }
            return dirs;
        }

        static QStringList filesOf(const TreeContents &tree)
        {
            QStringList files;
            for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
                if (!it.key().endsWith(QLatin1Char('/')))
                    files.append(it.key());
            }
            return files;
        }

        QStringList filesOnBothSides() const
        {
            const QStringList local = filesOf(localTree(_fx.localPath));
            const QStringList remoteFiles = filesOf(serverTree(_fx.remote()));
            const QSet<QString> remote(remoteFiles.cbegin(), remoteFiles.cend());
            QStringList both;
            for (const auto &f : local) {
                if (remote.contains(f) && !isConflictCopyPath(f))
                    both.append(f);
            }
            return both;
        }

        QString freshChildName(const TreeContents &tree, const QString &dir, bool folder)
        {
            static const char *fileNames[] = { "a.txt", "b.txt", "c.bin", "d", "e.md" };
            static const char *dirNames[] = { "A", "B", "C", "D" };
            for (int attempt = 0; attempt < 8; ++attempt) {
                const QString name = folder ? QString::fromLatin1(dirNames[roll(4)]) : QString::fromLatin1(fileNames[roll(5)]);
                const QString path = dir.isEmpty() ? name : dir + QLatin1Char('/') + name;
                if (!taken(tree, path))
                    return path;
            }
            return QString();
        }

        // With case renames on, a name equal but for case to anything on
        // either side is taken: the local file system could not hold both.
        // `except`: the entry being renamed (a folder with a trailing "/"),
        // when the other side holds one of the same type at that path.
        bool taken(const TreeContents &tree, const QString &path, const QString &except = QString()) const
        {
            if (!_caseRenames)
                return tree.contains(path) || tree.contains(path + QLatin1Char('/'));
            for (const TreeContents &side : { localTree(_fx.localPath), serverTree(_fx.remote()) }) {
                for (auto it = side.cbegin(); it != side.cend(); ++it) {
                    const QString key = it.key().endsWith(QLatin1Char('/')) ? it.key().chopped(1) : it.key();
                    if (it.key() != except && key.compare(path, Qt::CaseInsensitive) == 0)
                        return true;
                }
            }
            return false;
        }

        void caseRename(bool local, const QStringList &dirs, const QStringList &files)
        {
            const bool folder = dirs.size() > 1 && (files.isEmpty() || roll(3) == 0);
            if (!folder && files.isEmpty())
                return;
            const QString from = folder ? dirs.at(1 + roll(dirs.size() - 1)) : pick(files);
            const int slash = from.lastIndexOf(QLatin1Char('/'));
            const QString name = from.mid(slash + 1);
            const QString newName = name == name.toLower() ? name.toUpper() : name.toLower();
            const QString to = from.left(slash + 1) + newName;
            if (newName == name || isConflictCopyPath(from) || taken({}, to, folder ? from + QLatin1Char('/') : from))
                return;
            const QString side = QLatin1String(local ? "L" : "R");
            note(QStringLiteral("%1 case rename %2 -> %3").arg(side, from, to));
            if (local) {
                QVERIFY2(QDir().rename(_fx.local(from), _fx.local(to)), qPrintable(from + QStringLiteral(" -> ") + to));
            } else {
                DavTree &t = _fx.remote();
                QString error;
                QVERIFY2(t.move(t.find(from), slash < 0 ? t.root() : t.find(from.left(slash)), newName, &error), qPrintable(error));
            }
        }

        static QString join(const QString &dir, const QString &name) { return dir.isEmpty() ? name : dir + QLatin1Char('/') + name; }

        void writeLocal(const QString &path)
        {
            const QByteArray c = freshContent();
            note(QStringLiteral("L write %1 = %2").arg(path, QString::fromUtf8(c)));
            saveLocal(_fx.local(path), c);
        }

        void writeRemote(const QString &path)
        {
            const QByteArray c = freshContent();
            note(QStringLiteral("R write %1 = %2").arg(path, QString::fromUtf8(c)));
            QVERIFY2(_fx.remote().putFile(path, c, nextMtime()), qPrintable(path));
        }

        // Draws a new file for a folder that exists here; it is written when
        // the next run is about to propagate.
        void scheduleWriteDuringRun()
        {
            const TreeContents here = localTree(_fx.localPath);
            const TreeContents there = serverTree(_fx.remote());
            // Mostly into a folder, which the server may remove meanwhile.
            const QStringList dirs = dirsOf(here);
            const QString dir = dirs.size() > 1 && roll(4) != 0 ? dirs.at(1 + roll(dirs.size() - 1)) : pick(dirs);
            const QString path = freshChildName(here, dir, false);
            if (path.isEmpty() || there.contains(path) || there.contains(path + QLatin1Char('/'))
                || std::any_of(_pendingDuringRun.cbegin(), _pendingDuringRun.cend(),
                    [&](const QPair<QString, QByteArray> &w) { return w.first == path; })) {
                return;
            }
            const QByteArray c = freshContent();
            note(QStringLiteral("L write during the next run %1 = %2").arg(path, QString::fromUtf8(c)));
            _pendingDuringRun.append(qMakePair(path, c));
        }

        void writePendingDuringRun()
        {
            for (const auto &w : qAsConst(_pendingDuringRun)) {
                const QFileInfo target(_fx.local(w.first));
                // A later change of the same round may have taken the name
                // or the folder; the user would not save there then.
                if (target.exists() || target.isSymLink() || !target.dir().exists()) {
                    note(QStringLiteral("   (not written: %1 taken or its folder gone)").arg(w.first));
                    continue;
                }
                saveLocal(target.filePath(), w.second);
                _writtenDuringRuns.insert(w.second);
            }
            _pendingDuringRun.clear();
        }

        void applyOne()
        {
            if (_writesDuringRuns && roll(5) == 0) {
                scheduleWriteDuringRun();
                return;
            }
            const bool local = roll(2) == 0;
            const TreeContents tree = local ? localTree(_fx.localPath) : serverTree(_fx.remote());
            const QStringList dirs = dirsOf(tree);
            const QStringList files = filesOf(tree);
            const QString side = QLatin1String(local ? "L" : "R");
            if (_caseRenames && roll(4) == 0) {
                caseRename(local, dirs, files);
                return;
            }
            const int kind = roll(10);

            if (kind <= 2 || files.isEmpty()) { // new file, maybe in a new folder
                QString dir = pick(dirs);
                if (dir.count(QLatin1Char('/')) < 2 && roll(4) == 0) {
                    const QString sub = freshChildName(tree, dir, true);
                    if (!sub.isEmpty())
                        dir = sub;
                }
                const QString path = freshChildName(tree, dir, false);
                if (path.isEmpty())
                    return;
                local ? writeLocal(path) : writeRemote(path);
            } else if (kind <= 4) { // edit
                const QString path = pick(files);
                local ? writeLocal(path) : writeRemote(path);
            } else if (kind == 5) { // delete a file or a folder
                const bool folder = dirs.size() > 1 && roll(3) == 0;
                const QString path = folder ? dirs.at(1 + roll(dirs.size() - 1)) : pick(files);
                note(QStringLiteral("%1 delete %2").arg(side, path));
                if (local) {
                    const QFileInfo fi(_fx.local(path));
                    QVERIFY2(fi.isDir() ? QDir(fi.filePath()).removeRecursively() : QFile::remove(fi.filePath()), qPrintable(path));
                } else {
                    QString error;
                    QVERIFY2(_fx.remote().remove(_fx.remote().find(path), &error), qPrintable(error));
                }
            } else if (kind <= 7) { // rename or move a file or a folder
                const bool folder = dirs.size() > 1 && roll(3) == 0;
                const QString from = folder ? dirs.at(1 + roll(dirs.size() - 1)) : pick(files);
                QString targetDir = pick(dirs);
                if (folder && (targetDir == from || targetDir.startsWith(from + QLatin1Char('/'))))
                    targetDir = QString();
                const QString to = freshChildName(tree, targetDir, folder);
                if (to.isEmpty() || to == from)
                    return;
                note(QStringLiteral("%1 move %2 -> %3").arg(side, from, to));
                if (local) {
                    QVERIFY2(QDir().rename(_fx.local(from), _fx.local(to)), qPrintable(from + QStringLiteral(" -> ") + to));
                } else {
                    DavTree &t = _fx.remote();
                    const int slash = to.lastIndexOf(QLatin1Char('/'));
                    QString error;
                    QVERIFY2(t.move(t.find(from), slash < 0 ? t.root() : t.find(to.left(slash)), to.mid(slash + 1), &error),
                        qPrintable(error));
                }
            } else if (kind == 8 && dirs.size() > 1 && roll(2) == 0) { // a folder becomes a file
                const QString path = dirs.at(1 + roll(dirs.size() - 1));
                const QByteArray c = freshContent();
                note(QStringLiteral("%1 folder to file %2 = %3").arg(side, path, QString::fromUtf8(c)));
                if (local) {
                    QVERIFY(QDir(_fx.local(path)).removeRecursively());
                    saveLocal(_fx.local(path), c);
                } else {
                    QString error;
                    QVERIFY2(_fx.remote().remove(_fx.remote().find(path), &error), qPrintable(error));
                    QVERIFY(_fx.remote().putFile(path, c, nextMtime()));
                }
            } else if (kind == 8) { // a file becomes a folder holding one file
                const QString path = pick(files);
                note(QStringLiteral("%1 file to folder %2").arg(side, path));
                const QByteArray c = freshContent();
                note(QStringLiteral("%1 write %2/inner.txt = %3").arg(side, path, QString::fromUtf8(c)));
                if (local) {
                    QVERIFY(QFile::remove(_fx.local(path)));
                    saveLocal(_fx.local(path + QStringLiteral("/inner.txt")), c);
                } else {
                    QString error;
                    QVERIFY2(_fx.remote().remove(_fx.remote().find(path), &error), qPrintable(error));
                    QVERIFY(_fx.remote().putFile(path + QStringLiteral("/inner.txt"), c, nextMtime()));
                }
            } else { // both sides edit one file
                concurrentEdit();
            }
        }

        SyncFixture &_fx;
        std::mt19937 _rng;
        quint32 _seed;
        bool _caseRenames = false;
        bool _wallClockSaves = false;
        bool _writesDuringRuns = false;
        QMetaObject::Connection _duringRunHook;
        QList<QPair<QString, QByteArray>> _pendingDuringRun;
        QSet<QByteArray> _writtenDuringRuns;
        int _writes = 0;
        int _ticks = 0;
        QStringList _log;
    };

    // What must survive the next runs: every content written since the
    // last quiet state, and every file both sides hold unchanged at one
    // path. (A content both sides hold at different paths may go: one user
    // may remove one copy while the other overwrites the other.)
    inline QSet<QByteArray> contentsThatMustSurvive(const TreeContents &lastQuiet, const TreeContents &local, const TreeContents &server)
    {
        const QSet<QByteArray> before = contentsOf(lastQuiet);
        QSet<QByteArray> must;
        for (auto it = local.cbegin(); it != local.cend(); ++it) {
            if (!it.key().endsWith(QLatin1Char('/')) && server.value(it.key(), "<missing>") == it.value())
                must.insert(it.value());
        }
        for (const auto &c : contentsOf(local) + contentsOf(server)) {
            if (!before.contains(c))
                must.insert(c);
        }
        return must;
    }

    // The journal holds one row per path of the quiet tree, of the right
    // type and size and with the server's ETag, and no row for anything else.
    // `kept`: paths left out of the quiet tree that a side still holds
    // (conflict copies and the folders kept for them); they may have rows.
    inline void checkJournalAgrees(SyncFixture &fx, const TreeContents &quietTree, const QSet<QString> &kept = {})
    {
        QMap<QString, SyncJournalFileRecord> rows;
        QVERIFY(fx.journal->getFilesBelowPath(QByteArray(), [&](const SyncJournalFileRecord &rec) {
            rows.insert(rec.path(), rec);
        }));
        for (auto it = quietTree.cbegin(); it != quietTree.cend(); ++it) {
            const bool dir = it.key().endsWith(QLatin1Char('/'));
            const QString path = dir ? it.key().chopped(1) : it.key();
            QVERIFY2(rows.contains(path), qPrintable(QStringLiteral("no journal row for ") + path));
            const SyncJournalFileRecord rec = rows.take(path);
            QVERIFY2(rec.isDirectory() == dir, qPrintable(path));
            if (!dir)
                QVERIFY2(rec._fileSize == it.value().size(), qPrintable(path));
            const DavNode *node = fx.remote().find(path);
            QVERIFY2(node, qPrintable(path));
            // A folder above one kept only here may be marked to be listed
            // again, so that the kept folder goes once it may.
            if (dir && rec._etag == "_invalid_"
                && std::any_of(kept.cbegin(), kept.cend(), [&](const QString &k) { return k.startsWith(path + QLatin1Char('/')); }))
                continue;
            QVERIFY2(rec._etag == Utility::normalizeEtag(node->etag),
                qPrintable(QStringLiteral("%1: journal ETag %2, server %3").arg(path, QString::fromUtf8(rec._etag), QString::fromUtf8(node->etag))));
        }
        for (auto it = rows.cbegin(); it != rows.cend(); ++it)
            QVERIFY2(kept.contains(it.key()), qPrintable(QStringLiteral("journal row for a path neither side has: ") + it.key()));
    }

    // Quiet means quiet: one more run carries nothing over and leaves the
    // local tree as it is. It also brings into the journal the ETags of the
    // folders that the last run's own uploads changed.
    inline void checkNextRunIsQuiet(SyncFixture &fx, const TreeContents &quietLocal)
    {
        fx.server->clearRequestLog();
        QVERIFY2(fx.sync(), "a run without changes failed");
        QStringList sent;
        for (const auto &r : fx.server->requestLog()) {
            if (r.method != "PROPFIND")
                sent.append(QString::fromLatin1(r.method) + QLatin1Char(' ') + r.path);
        }
        QVERIFY2(sent.isEmpty(), qPrintable(QStringLiteral("a run without changes sent: ") + sent.join(QStringLiteral(", "))));
        const TreeContents after = withoutConflictCopies(localTree(fx.localPath), serverTree(fx.remote()));
        if (after != quietLocal)
            report(QStringLiteral("local tree after a run without changes:\n%1").arg(describeTree(after)));
        QCOMPARE(after, quietLocal);
    }

    // Runs until quiet and checks every invariant against the trees seen
    // just before the runs. Returns the new quiet tree. `writtenDuringRuns`:
    // contents saved here while the runs went on, which must survive too.
    inline TreeContents syncAndCheck(SyncFixture &fx, const TreeContents &lastQuiet, int maxRuns = 6,
        const QSet<QByteArray> *writtenDuringRuns = nullptr)
    {
        const TreeContents localBefore = localTree(fx.localPath);
        const TreeContents serverBefore = serverTree(fx.remote());
        const QSet<QByteArray> must = contentsThatMustSurvive(lastQuiet, localBefore, serverBefore);

        [&] { QVERIFY2(fx.syncUntilStable(maxRuns), "the runs did not reach a quiet state"); }();
        if (QTest::currentTestFailed()) {
            // The trees the runs started from show what they could not settle.
            report(QStringLiteral("local tree before the runs:\n%1\nserver tree before the runs:\n%2")
                       .arg(describeTree(localBefore), describeTree(serverBefore)));
            return {};
        }
        // A file saved while a run went on makes the folder watcher ask for
        // another run, as it would in the programs.
        if (writtenDuringRuns && !writtenDuringRuns->isEmpty()) {
            [&] { QVERIFY2(fx.syncUntilStable(maxRuns), "the runs after the writes did not reach a quiet state"); }();
            if (QTest::currentTestFailed())
                return {};
        }

        const TreeContents local = localTree(fx.localPath);
        const TreeContents server = serverTree(fx.remote());
        const TreeContents l = withoutConflictCopies(local, server);
        const TreeContents s = withoutCaseClashedServerEntries(withoutConflictCopies(server, local), l, local);
        [&] {
            if (l != s)
                report(QStringLiteral("local tree:\n%1\nserver tree:\n%2").arg(describeTree(l), describeTree(s)));
            QCOMPARE(l, s);
        }();
        if (QTest::currentTestFailed())
            return {};

        const QSet<QByteArray> now = contentsOf(local) + contentsOf(server);
        [&] {
            for (const auto &c : must + (writtenDuringRuns ? *writtenDuringRuns : QSet<QByteArray>()))
                QVERIFY2(now.contains(c), qPrintable(QStringLiteral("lost: ") + QString::fromUtf8(c)));
        }();
        if (QTest::currentTestFailed())
            return {};

        [&] { checkNextRunIsQuiet(fx, l); }();
        if (QTest::currentTestFailed())
            return {};

        QSet<QString> kept;
        for (const TreeContents *tree : { &local, &server }) {
            for (auto it = tree->cbegin(); it != tree->cend(); ++it) {
                if (!s.contains(it.key()))
                    kept.insert(it.key().endsWith(QLatin1Char('/')) ? it.key().chopped(1) : it.key());
            }
        }
        [&] { checkJournalAgrees(fx, s, kept); }();
        if (QTest::currentTestFailed())
            report(QStringLiteral("local tree:\n%1\nserver tree:\n%2").arg(describeTree(local), describeTree(server)));
        // A case-clash copy holds a server version, stored here because its
        // name clashes: it was synced as far as it can be. When the server
        // file goes or stops clashing, the copy goes too; that is the server
        // user's removal, not a loss. (A copy written to here afterwards
        // holds new content, which stays guarded.)
        TreeContents quiet = l;
        for (auto it = local.cbegin(); it != local.cend(); ++it) {
            if (it.key().contains(QLatin1String("(case clash from")))
                quiet.insert(it.key(), it.value());
        }
        return quiet;
    }

} // namespace Test
} // namespace VYC
