/*
 * Exercises the settling of a conflict between a local copy and a server version, first through
 * ConflictSolver alone and then through the widgets of ConflictDialog. The tests that touch files
 * build them in a fresh temporary directory, hand over absolute paths, trigger a solution and
 * compare what is left on disk with an expected listing. Where a message box has to be answered, a
 * DialogWatcher with a callback is set up before the call that opens the box, and it clicks the
 * button. The table from solutions_data() drives solutions(), while the other slots cover cases
 * that need their own setup.
 */
#include <QtTest>

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QToolButton>

#include "conflictdialog.h"
#include "conflictsolver.h"
#include "dialogwatcher.h"

using namespace VYC;

// The conflict solver's three solutions on real files, with its question
// and error boxes answered as a user would, and the conflict dialog's
// widgets under Xvfb.
namespace {

// Goes between stem and extension, as in "notes" + copyTag + ".txt". It begins with a space, which
// sorts before a dot, so in a sorted listing the copy comes ahead of notes.txt.
const QString copyTag = QStringLiteral(" (conflicted copy 2024-01-02 030405)");

// Creates missing parent directories too, which rows such as "v1.2/README" rely on. A failing
// QVERIFY leaves only this helper: the test is marked as failed, but the caller carries on.
void makeFile(const QString &path, const QByteArray &content, const QDateTime &mtime = QDateTime())
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(content);
    f.close();
    // The time is set after the content has been written and closed, so that no later write moves
    // it again. setFileTime() needs an open file, and ReadWrite opens it without truncating, where
    // WriteOnly would empty it.
    if (mtime.isValid()) {
        QVERIFY(f.open(QIODevice::ReadWrite));
        QVERIFY(f.setFileTime(mtime, QFileDevice::FileModificationTime));
    }
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    // A file that cannot be opened gives the same empty result as an empty file, so it appears in
    // a listing as "name=".
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Every file below dir with its content, as "name=content", sorted.
QStringList listing(const QString &dir)
{
    QStringList out;
    // Only files are listed, so a directory left empty does not show up. Hidden files are
    // included, so a stray one would make the comparison fail.
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        out << QDir(dir).relativeFilePath(path) + QLatin1Char('=') + QString::fromUtf8(readFile(path));
    }
    // The iterator promises no order. Expected lists must therefore be written in sorted order:
    // space, then dot, then underscore, as in "notes.txt" before "notes_1.txt".
    out.sort();
    return out;
}

// QMessageBox returns null for a button the box does not have, so ask only for one that it offers.
QAbstractButton *buttonOf(QMessageBox *box, QMessageBox::StandardButton which)
{
    return box->button(which);
}

} // namespace

class TestConflictDialog : public QObject
{
    Q_OBJECT

private slots:
    // Values must be streamed in the order and with the exact types of the columns. That is why
    // the enum is cast to int.
    void solutions_data()
    {
        QTest::addColumn<QStringList>("files"); // name=content, before
        QTest::addColumn<QString>("local"); // the conflict copy; empty: none given
        QTest::addColumn<QString>("remote");
        QTest::addColumn<int>("solution");
        QTest::addColumn<QString>("answer"); // of the question box: "yes", "no"
        QTest::addColumn<bool>("result");
        QTest::addColumn<QStringList>("after");

        const QString notesCopy = QStringLiteral("notes") + copyTag + QStringLiteral(".txt");
        // notes_1.txt is already taken, so the copy must become notes_2.txt and the older file
        // must keep its content.
        QTest::newRow("both: next free number")
            << QStringList{ QStringLiteral("notes.txt=server"), QStringLiteral("notes_1.txt=older"), notesCopy + QStringLiteral("=mine") }
            << notesCopy << QStringLiteral("notes.txt") << int(ConflictSolver::KeepBothVersions) << QString() << true
            << QStringList{ QStringLiteral("notes.txt=server"), QStringLiteral("notes_1.txt=older"), QStringLiteral("notes_2.txt=mine") };
        QTest::newRow("both: no extension")
            << QStringList{ QStringLiteral("README=server"), QStringLiteral("README") + copyTag + QStringLiteral("=mine") }
            << QString(QStringLiteral("README") + copyTag) << QStringLiteral("README") << int(ConflictSolver::KeepBothVersions) << QString() << true
            << QStringList{ QStringLiteral("README=server"), QStringLiteral("README_1=mine") };
        // The last dot of the whole path sits in the directory name. Splitting there would give
        // "v1_1.2/README" instead of "v1.2/README_1".
        QTest::newRow("both: a dot in the directory name stays")
            << QStringList{ QStringLiteral("v1.2/README=server"), QStringLiteral("v1.2/README") + copyTag + QStringLiteral("=mine") }
            << QString(QStringLiteral("v1.2/README") + copyTag) << QStringLiteral("v1.2/README") << int(ConflictSolver::KeepBothVersions)
            << QString() << true << QStringList{ QStringLiteral("v1.2/README=server"), QStringLiteral("v1.2/README_1=mine") };
        // "%1" is also a QString::arg() placeholder, so building the new name with arg() on the
        // file name could replace it. The stem "100%1" has to survive and gain "_1".
        QTest::newRow("both: a percent sign in the name stays")
            << QStringList{ QStringLiteral("100%1.txt=server"), QStringLiteral("100%1") + copyTag + QStringLiteral(".txt=mine") }
            << QString(QStringLiteral("100%1") + copyTag + QStringLiteral(".txt")) << QStringLiteral("100%1.txt")
            << int(ConflictSolver::KeepBothVersions) << QString() << true
            << QStringList{ QStringLiteral("100%1.txt=server"), QStringLiteral("100%1_1.txt=mine") };
        QTest::newRow("local: replaces the server version")
            << QStringList{ QStringLiteral("notes.txt=server"), notesCopy + QStringLiteral("=mine") } << notesCopy << QStringLiteral("notes.txt")
            << int(ConflictSolver::KeepLocalVersion) << QString() << true << QStringList{ QStringLiteral("notes.txt=mine") };
        QTest::newRow("server: confirmed, the copy goes")
            << QStringList{ QStringLiteral("notes.txt=server"), notesCopy + QStringLiteral("=mine") } << notesCopy << QStringLiteral("notes.txt")
            << int(ConflictSolver::KeepRemoteVersion) << QStringLiteral("yes") << true << QStringList{ QStringLiteral("notes.txt=server") };
        // A declined question counts as not solved, so the result is false.
        QTest::newRow("server: declined, nothing goes")
            << QStringList{ QStringLiteral("notes.txt=server"), notesCopy + QStringLiteral("=mine") } << notesCopy << QStringLiteral("notes.txt")
            << int(ConflictSolver::KeepRemoteVersion) << QStringLiteral("no") << false
            << QStringList{ notesCopy + QStringLiteral("=mine"), QStringLiteral("notes.txt=server") };
        // The server name is left empty here: deleting the local side must work without it.
        QTest::newRow("server: a directory goes with its tree")
            << QStringList{ QStringLiteral("d/a.txt=a"), QStringLiteral("d/sub/b.txt=b"), QStringLiteral("keep.txt=k") } << QStringLiteral("d")
            << QString() << int(ConflictSolver::KeepRemoteVersion) << QStringLiteral("yes") << true << QStringList{ QStringLiteral("keep.txt=k") };
        // Without a local name each solution value must return false, open no box and leave the
        // server file alone.
        for (int solution : { 0, 1, 2 }) {
            QTest::addRow("no local name, solution %d", solution)
                << QStringList{ QStringLiteral("notes.txt=server") } << QString() << QStringLiteral("notes.txt") << solution << QString() << false
                << QStringList{ QStringLiteral("notes.txt=server") };
        }
        // Here a name is given but no such file exists. This too must fail without a box, unlike a
        // move that is tried and fails.
        QTest::newRow("missing local version")
            << QStringList{ QStringLiteral("notes.txt=server") } << notesCopy << QStringLiteral("notes.txt") << int(ConflictSolver::KeepLocalVersion)
            << QString() << false << QStringList{ QStringLiteral("notes.txt=server") };
    }

    void solutions()
    {
        QFETCH(QStringList, files);
        QFETCH(QString, local);
        QFETCH(QString, remote);
        QFETCH(int, solution);
        QFETCH(QString, answer);
        QFETCH(bool, result);
        QFETCH(QStringList, after);

        QTemporaryDir dir;
        // The entry is split at its first "=": section 0 is the name and everything after it is
        // the content. Content may contain "=", a name may not.
        for (const auto &file : files)
            makeFile(dir.filePath(file.section(QLatin1Char('='), 0, 0)), file.section(QLatin1Char('='), 1).toUtf8());

        QStringList questions;
        // The text is recorded before the click, because the click closes the box. Any answer
        // other than "yes" presses No, so an unexpected question is declined and still counted.
        DialogWatcher<QMessageBox> watcher([&](QMessageBox *box) {
            questions << box->windowTitle() + QLatin1Char('|') + box->text();
            buttonOf(box, answer == QLatin1String("yes") ? QMessageBox::Yes : QMessageBox::No)->click();
        });

        // Looked up before exec(), since a confirmed deletion removes the directory. The check for
        // an empty name matters because filePath() of an empty name is the temporary directory
        // itself.
        const bool localIsDir = !local.isEmpty() && QFileInfo(dir.filePath(local)).isDir();
        ConflictSolver solver;
        // An empty name must reach the solver as empty and not as the path of the temporary
        // directory.
        solver.setLocalVersionFilename(local.isEmpty() ? QString() : dir.filePath(local));
        solver.setRemoteVersionFilename(remote.isEmpty() ? QString() : dir.filePath(remote));
        QCOMPARE(solver.exec(ConflictSolver::Solution(solution)), result);
        QCOMPARE(listing(dir.path()), after);

        // An empty answer column means that the row expects no box at all.
        if (answer.isEmpty()) {
            QCOMPARE(questions, QStringList());
        } else {
            QCOMPARE(questions.size(), 1);
            // The question shows the bare file name, without its directory.
            const QString name = QFileInfo(local).fileName();
            QCOMPARE(questions.first(), localIsDir
                    ? QStringLiteral("Confirm deletion|Do you want to delete the directory <i>%1</i> and all its contents permanently?").arg(name)
                    : QStringLiteral("Confirm deletion|Do you want to delete the file <i>%1</i> permanently?").arg(name));
        }
    }

    void readOnlyServerVersionIsStillReplaced()
    {
        QTemporaryDir dir;
        makeFile(dir.filePath(QStringLiteral("notes.txt")), "server");
        makeFile(dir.filePath(QStringLiteral("notes") + copyTag + QStringLiteral(".txt")), "mine");
        // Only the file loses its write permission. The directory stays writable, which is what
        // replacing an entry depends on under Unix, and the owner can still read the file for the
        // listing.
        QFile::setPermissions(dir.filePath(QStringLiteral("notes.txt")), QFile::ReadOwner);
        ConflictSolver solver;
        solver.setLocalVersionFilename(dir.filePath(QStringLiteral("notes") + copyTag + QStringLiteral(".txt")));
        solver.setRemoteVersionFilename(dir.filePath(QStringLiteral("notes.txt")));
        QVERIFY(solver.exec(ConflictSolver::KeepLocalVersion));
        QCOMPARE(listing(dir.path()), QStringList{ QStringLiteral("notes.txt=mine") });
    }

    void failedMoveIsShownAndChangesNothing()
    {
        QTemporaryDir dir;
        makeFile(dir.filePath(QStringLiteral("notes") + copyTag + QStringLiteral(".txt")), "mine");
        QStringList errors;
        DialogWatcher<QMessageBox> watcher([&](QMessageBox *box) {
            errors << box->windowTitle() + QLatin1Char('|') + box->text();
            box->button(QMessageBox::Ok)->click();
        });
        ConflictSolver solver;
        solver.setLocalVersionFilename(dir.filePath(QStringLiteral("notes") + copyTag + QStringLiteral(".txt")));
        // The target's directory does not exist.
        solver.setRemoteVersionFilename(dir.filePath(QStringLiteral("gone/notes.txt")));
        QVERIFY(!solver.exec(ConflictSolver::KeepLocalVersion));
        QCOMPARE(errors.size(), 1);
        // Only the fixed beginning is compared, and the text after the blank line is left open. On
        // failure the whole message is printed.
        QVERIFY2(errors.first().startsWith(QLatin1String("Error|Moving file failed:\n\n")), qPrintable(errors.first()));
        QCOMPARE(listing(dir.path()), QStringList{ QStringLiteral("notes") + copyTag + QStringLiteral(".txt=mine") });
    }

    // Setting the same name twice must signal once. The paths need not exist, because no solution
    // is run.
    void namesAreSignalledOnlyWhenTheyChange()
    {
        ConflictSolver solver;
        QSignalSpy local(&solver, &ConflictSolver::localVersionFilenameChanged);
        QSignalSpy remote(&solver, &ConflictSolver::remoteVersionFilenameChanged);
        solver.setLocalVersionFilename(QStringLiteral("/a"));
        solver.setLocalVersionFilename(QStringLiteral("/a"));
        solver.setRemoteVersionFilename(QStringLiteral("/b"));
        QCOMPARE(local.size(), 1);
        QCOMPARE(remote.size(), 1);
    }

    // --- The dialog ----------------------------------------------------

    void dialogShowsBothVersions()
    {
        QTemporaryDir dir;
        const QString base = dir.filePath(QStringLiteral("notes.txt"));
        const QString copy = dir.filePath(QStringLiteral("notes") + copyTag + QStringLiteral(".txt"));
        // The two times lie a day apart, so the local copy is clearly the newer version, which the
        // font weights below depend on.
        const QDateTime older = QDateTime::currentDateTime().addDays(-2);
        const QDateTime newer = QDateTime::currentDateTime().addDays(-1);
        makeFile(base, "server version", older);
        // 2048 bytes are exactly 2 KiB, so the size label has a round value to show.
        makeFile(copy, QByteArray(2048, 'x'), newer);

        ConflictDialog dialog;
        dialog.setBaseFilename(QStringLiteral("notes.txt"));
        dialog.setLocalVersionFilename(copy);
        dialog.setRemoteVersionFilename(base);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));

        QCOMPARE(dialog.windowTitle(), QStringLiteral("Sync Conflict"));
        QCOMPARE(dialog.findChild<QLabel *>(QStringLiteral("conflictMessage"))->text(), QStringLiteral("Conflicting versions of notes.txt."));
        auto *localMtime = dialog.findChild<QLabel *>(QStringLiteral("localVersionMtime"));
        auto *remoteMtime = dialog.findChild<QLabel *>(QStringLiteral("remoteVersionMtime"));
        // The expected time is read back from the file, because the file system may store it less
        // precisely than it was set.
        QCOMPARE(localMtime->text(), QFileInfo(copy).lastModified().toString());
        // On the Qt 5 scale 75 is bold and 50 is normal: the newer version stands out.
        QCOMPARE(localMtime->font().weight(), 75);
        QCOMPARE(remoteMtime->font().weight(), 50);
        QCOMPARE(dialog.findChild<QLabel *>(QStringLiteral("localVersionSize"))->text(), dialog.locale().formattedDataSize(2048, 2, QLocale::DataSizeIecFormat));
        QCOMPARE(dialog.findChild<QLabel *>(QStringLiteral("remoteVersionLink"))->text(),
            QStringLiteral("<a href='%1'>Open server version</a>").arg(QUrl::fromLocalFile(base).toString()));
        for (const char *name : { "localVersionButton", "remoteVersionButton" }) {
            auto *button = dialog.findChild<QToolButton *>(QString::fromLatin1(name));
            QVERIFY(!button->icon().isNull());
            QCOMPARE(button->toolTip(), QStringLiteral("Click to open the file"));
        }

        auto *localBox = dialog.findChild<QCheckBox *>(QStringLiteral("localVersionCheckBox"));
        auto *remoteBox = dialog.findChild<QCheckBox *>(QStringLiteral("remoteVersionCheckBox"));
        auto *ok = dialog.findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"))->button(QDialogButtonBox::Ok);
        QCOMPARE(ok->text(), QStringLiteral("Keep selected version"));
        QVERIFY(!ok->isEnabled());
        // The click lands near the left edge, on the box itself, since the middle of a wide check
        // box can lie beyond its clickable part. The clicks go from none to local, both, server
        // and back to none, and the button text must follow each step.
        QTest::mouseClick(localBox, Qt::LeftButton, {}, QPoint(5, localBox->height() / 2));
        QCOMPARE(ok->text(), QStringLiteral("Keep local version"));
        QTest::mouseClick(remoteBox, Qt::LeftButton, {}, QPoint(5, remoteBox->height() / 2));
        QCOMPARE(ok->text(), QStringLiteral("Keep both versions"));
        QTest::mouseClick(localBox, Qt::LeftButton, {}, QPoint(5, localBox->height() / 2));
        QCOMPARE(ok->text(), QStringLiteral("Keep server version"));
        QTest::mouseClick(remoteBox, Qt::LeftButton, {}, QPoint(5, remoteBox->height() / 2));
        QVERIFY(!ok->isEnabled());
        QCOMPARE(ok->text(), QStringLiteral("Keep selected version"));

        // Keeping both: the copy gets a number and the dialog closes.
        QTest::mouseClick(localBox, Qt::LeftButton, {}, QPoint(5, localBox->height() / 2));
        QTest::mouseClick(remoteBox, Qt::LeftButton, {}, QPoint(5, remoteBox->height() / 2));
        // The spy must exist before the click, because it records only signals emitted after its
        // creation.
        QSignalSpy accepted(&dialog, &QDialog::accepted);
        QTest::mouseClick(ok, Qt::LeftButton);
        QCOMPARE(accepted.size(), 1);
        QCOMPARE(listing(dir.path()), QStringList({ QStringLiteral("notes.txt=server version"), QStringLiteral("notes_1.txt=") + QString(2048, QLatin1Char('x')) }));
    }

    void declinedDeletionKeepsTheDialogOpen()
    {
        QTemporaryDir dir;
        const QString base = dir.filePath(QStringLiteral("notes.txt"));
        const QString copy = dir.filePath(QStringLiteral("notes") + copyTag + QStringLiteral(".txt"));
        makeFile(base, "server");
        makeFile(copy, "mine");
        ConflictDialog dialog;
        dialog.setBaseFilename(QStringLiteral("notes.txt"));
        dialog.setLocalVersionFilename(copy);
        dialog.setRemoteVersionFilename(base);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        auto *remoteBox = dialog.findChild<QCheckBox *>(QStringLiteral("remoteVersionCheckBox"));
        remoteBox->click();
        // The watcher is set up before OK is pressed, as that click leads to the question.
        DialogWatcher<QMessageBox> watcher([](QMessageBox *box) { box->button(QMessageBox::No)->click(); });
        dialog.findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"))->button(QDialogButtonBox::Ok)->click();
        // Polls for the count, so the box may also be dealt with after click() has returned.
        QTRY_COMPARE(watcher.shown(), 1);
        QVERIFY(dialog.isVisible());
        QCOMPARE(listing(dir.path()).size(), 2);
    }
};

// Creates the QApplication that the widgets need. The moc file is included below because the
// Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestConflictDialog)
#include "testconflictdialog.moc"
