/*
 * Drives a real FolderCreationDialog through its widgets, then compares three things: what the
 * dialog displays, how often folderCreated was emitted, and what lies in the destination
 * directory. Qt Test calls init() before each test function and again before each data row, so no
 * case finds entries left by another. The widgets are looked up by object name, which ties these
 * tests to the names newFolderNameEdit, labelErrorMessage and buttonBox. Each dialog is shown and
 * waited for before it gets input, since focus and visibility are part of what is checked.
 */
#include <QtTest>

#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>

#include "dialogwatcher.h"
#include "foldercreationdialog.h"

using namespace VYC;

namespace {

// Literal lists in tests, as UTF-8.
QStringList names(std::initializer_list<const char *> list)
{
    QStringList out;
    for (const char *s : list)
        out << QString::fromUtf8(s);
    return out;
}

} // namespace

// The folder-creation dialog under Xvfb, over a temporary destination: the
// name it proposes, its live warning, and what OK leaves on disk.
class TestFolderCreationDialog : public QObject
{
    Q_OBJECT

    // The destination lies in a directory of its own, so that its parent
    // changes only through the dialog.
    std::unique_ptr<QTemporaryDir> outer;
    // Declared after outer, so at destruction it goes first, while the directory around it still
    // exists.
    std::unique_ptr<QTemporaryDir> dest;

    QLineEdit *edit(QDialog *d) { return d->findChild<QLineEdit *>(QStringLiteral("newFolderNameEdit")); }
    QLabel *error(QDialog *d) { return d->findChild<QLabel *>(QStringLiteral("labelErrorMessage")); }
    QPushButton *ok(QDialog *d)
    {
        return d->findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"))->button(QDialogButtonBox::Ok);
    }
    // Sorted by name, so that the result can be compared with a literal list. Without QDir::Hidden
    // in the filter, dot files are not listed.
    QStringList entries() const
    {
        return QDir(dest->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name);
    }

private slots:
    void init()
    {
        outer = std::make_unique<QTemporaryDir>();
        // Needs outer to be set already: the template is a path inside it, and the X's are
        // replaced to make the name unique.
        dest = std::make_unique<QTemporaryDir>(outer->filePath(QStringLiteral("dest-XXXXXX")));
    }

    void proposesAFreeName_data()
    {
        QTest::addColumn<QStringList>("existingDirs");
        QTest::addColumn<QStringList>("existingFiles");
        QTest::addColumn<QString>("proposal");
        QTest::newRow("empty") << QStringList() << QStringList() << QStringLiteral("New folder");
        QTest::newRow("taken twice") << names({ "New folder", "New folder (2)" }) << QStringList()
                                     << QStringLiteral("New folder (3)");
        // The lowest free number is expected, not one past the highest: with the plain name and
        // (3) taken, the proposal is (2), not (4).
        QTest::newRow("gap") << names({ "New folder", "New folder (3)" }) << QStringList()
                             << QStringLiteral("New folder (2)");
        // Only folders count as taken.
        QTest::newRow("file of that name") << QStringList() << names({ "New folder" })
                                           << QStringLiteral("New folder");
    }

    void proposesAFreeName()
    {
        QFETCH(QStringList, existingDirs);
        QFETCH(QStringList, existingFiles);
        QFETCH(QString, proposal);
        for (const auto &d : existingDirs)
            QVERIFY(QDir(dest->path()).mkdir(d));
        for (const auto &f : existingFiles) {
            // Opening for writing creates the empty file, and the end of the iteration closes it
            // before the dialog is made.
            QFile file(dest->filePath(f));
            QVERIFY(file.open(QIODevice::WriteOnly));
        }

        FolderCreationDialog dialog(dest->path());
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Create new folder"));
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QCOMPARE(edit(&dialog)->text(), proposal);
        QVERIFY(error(&dialog)->isHidden());
        // The proposal is selected in the focused edit: typing replaces it.
        QCOMPARE(dialog.focusWidget(), edit(&dialog));
        QCOMPARE(edit(&dialog)->selectedText(), proposal);
        QTest::keyClicks(edit(&dialog), QStringLiteral("Typed"));
        QCOMPARE(edit(&dialog)->text(), QStringLiteral("Typed"));
    }

    void okCreatesTheFolder()
    {
        // On the heap, because WA_DeleteOnClose makes the dialog delete itself when it closes.
        auto *dialog = new FolderCreationDialog(dest->path());
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        QPointer<FolderCreationDialog> guard(dialog);
        QSignalSpy created(dialog, &FolderCreationDialog::folderCreated);
        dialog->open();
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        edit(dialog)->setText(QStringLiteral("Reports 2024"));
        QTest::keyClick(edit(dialog), Qt::Key_Return);
        // The guard turns null once the dialog is destroyed. The deletion may wait for the event
        // loop, which QTRY_VERIFY keeps running. From here on dialog dangles, and only the spy and
        // the disk are looked at.
        QTRY_VERIFY(!guard);
        QCOMPARE(created.size(), 1);
        QCOMPARE(created.at(0).at(0).toString(), dest->path() + QStringLiteral("/Reports 2024"));
        QVERIFY(QFileInfo(dest->filePath(QStringLiteral("Reports 2024"))).isDir());
    }

    void takenNameWarnsAndKeepsTheDialogOpen()
    {
        QVERIFY(QDir(dest->path()).mkdir(QStringLiteral("Taken")));
        FolderCreationDialog dialog(dest->path());
        QSignalSpy created(&dialog, &FolderCreationDialog::folderCreated);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));

        // Cleared first, so that the typed name stands alone whether or not the proposal is still
        // selected.
        edit(&dialog)->clear();
        QTest::keyClicks(edit(&dialog), QStringLiteral("Taken"));
        QVERIFY(error(&dialog)->isVisible());
        QCOMPARE(error(&dialog)->text(), QStringLiteral("Folder already exists"));
        QTest::mouseClick(ok(&dialog), Qt::LeftButton);
        QVERIFY(dialog.isVisible());

        // Empty: no warning while typing, but OK finds the destination itself.
        edit(&dialog)->clear();
        QVERIFY(error(&dialog)->isHidden());
        QTest::mouseClick(ok(&dialog), Qt::LeftButton);
        QVERIFY(dialog.isVisible());
        QVERIFY(error(&dialog)->isVisible());
        // Covers both clicks on OK, the one with the taken name and the one with the empty name.
        QCOMPARE(created.size(), 0);
        QCOMPARE(entries(), names({ "Taken" }));
    }

    // Each name passes the live check, with no warning before OK, and fails only when the folder
    // is to be made. With notes.txt as a plain file, "notes.txt/x" has no folder to go into, and
    // "../escaped" would land in outer, beside the destination.
    void refusedCreationShowsTheErrorAndCloses_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("a file of that name") << QStringLiteral("notes.txt");
        QTest::newRow("a path out of the destination") << QStringLiteral("../escaped");
        QTest::newRow("a path into a subfolder") << QStringLiteral("notes.txt/x");
    }

    void refusedCreationShowsTheErrorAndCloses()
    {
        QFETCH(QString, name);
        QFile file(dest->filePath(QStringLiteral("notes.txt")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        // Taken before the dialog exists. A folder made through "../escaped" would appear as an
        // extra entry in the second listing.
        const QStringList parentBefore = QDir(dest->path() + QStringLiteral("/..")).entryList();

        QString shown;
        // Set up before the click on OK, since the box has to be answered while that click is
        // handled: the count is checked right after it, without waiting. Title and text are joined
        // with a bar so that one comparison covers both.
        DialogWatcher<QMessageBox> watcher([&](QMessageBox *box) {
            shown = box->windowTitle() + QLatin1Char('|') + box->text();
            box->button(QMessageBox::Ok)->click();
        });
        FolderCreationDialog dialog(dest->path());
        QSignalSpy created(&dialog, &FolderCreationDialog::folderCreated);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        edit(&dialog)->setText(name);
        QVERIFY(error(&dialog)->isHidden());
        QTest::mouseClick(ok(&dialog), Qt::LeftButton);

        QCOMPARE(watcher.shown(), 1);
        QCOMPARE(shown, QStringLiteral("Error|Could not create a folder! Check your write permissions."));
        QVERIFY(!dialog.isVisible());
        // The dialog ends as accepted even though no folder was made, so the result alone does not
        // tell a caller that one exists. The absence of folderCreated does.
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(created.size(), 0);
        QCOMPARE(entries(), names({ "notes.txt" }));
        QCOMPARE(QDir(dest->path() + QStringLiteral("/..")).entryList(), parentBefore);
    }

    void cancelCreatesNothing()
    {
        FolderCreationDialog dialog(dest->path());
        QSignalSpy created(&dialog, &FolderCreationDialog::folderCreated);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // Sent to the dialog itself, where QDialog treats Escape as a rejection.
        QTest::keyClick(&dialog, Qt::Key_Escape);
        QVERIFY(!dialog.isVisible());
        QCOMPARE(created.size(), 0);
        QVERIFY(entries().isEmpty());
    }
};

// The dialog needs a QApplication, which this macro creates when Qt Widgets is in use. The moc
// output is included below because the Q_OBJECT class is defined in a source file.
QTEST_MAIN(TestFolderCreationDialog)
#include "testfoldercreationdialog.moc"
