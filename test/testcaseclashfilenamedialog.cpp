/*
 * Operates CaseClashFilenameDialog through its widgets and checks the outcome in three places: the
 * server's file tree, the local folder and the sync journal. For every test, init() starts a
 * server, connects an account, adds a synced folder and stages a clash in it; cleanup() stops the
 * server again. The dialog asks the server about the file when it opens and keeps its name field
 * disabled until the answer arrives, so tests wait for the field before they type. Results arrive
 * through the event loop, which is why the QTRY macros do the waiting.
 */
#include <QtTest>

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "accountstatetesting.h"
#include <QAbstractItemModelTester>
#include <QApplication>

#include "caseclashfilenamedialog.h"
#include "davtree.h"
#include "folder.h"
#include "progressdispatcher.h"
#include "syncedfoldertesting.h"
#include "syncenginefixture.h"
#include "syncjournaldb.h"
#include "testserver.h"
#include "tray/activitylistmodel.h"
#include "tray/user.h"

using namespace VYC;
using namespace VYC::Test;

// The case-clash dialog against the test server over HTTP: the two file
// panels, the new name's checks, the refusals, and the rename on the server
// that removes the tagged copy and its journal record.
class TestCaseClashFilenameDialog : public QObject, SyncedFolderFixture
{
    Q_OBJECT

    static constexpr auto tagged = "sub/photo (case clash from 2026-12-01 101500).jpg";

    // Looked up on every call and not kept, because init() starts a new server for each test.
    DavTree *tree() const { return _server->files(QStringLiteral("alice")); }
    // findChild() returns null when the object name or the widget type doesn't match, and the
    // callers use the result unchecked. Renaming a widget in the dialog therefore breaks these
    // tests.
    template <typename T>
    static T *child(QDialog &d, const char *name) { return d.findChild<T *>(QLatin1String(name)); }
    static QLineEdit *field(QDialog &d) { return child<QLineEdit>(d, "filenameLineEdit"); }
    static QLabel *error(QDialog &d) { return child<QLabel>(d, "errorLabel"); }
    static QDialogButtonBox *box(QDialog &d) { return child<QDialogButtonBox>(d, "buttonBox"); }
    static QPushButton *ok(QDialog &d) { return box(d)->button(QDialogButtonBox::Ok); }

    // Creates the parent directories, replaces any earlier content and returns the full path, or a
    // null string when the file can't be opened. The content is on disk when the caller continues,
    // because the QFile closes itself on return.
    QString writeLocal(const QString &rel, const QByteArray &content)
    {
        QDir().mkpath(QFileInfo(_folder->path() + rel).path());
        QFile f(_folder->path() + rel);
        if (!f.open(QIODevice::WriteOnly))
            return QString();
        f.write(content);
        return _folder->path() + rel;
    }

    // The state a sync run leaves after a clash: the server's sub/photo.jpg
    // stored locally under a tagged name beside the local sub/Photo.JPG.
    void makeClash()
    {
        // The contents differ in length on purpose: "server photo" has 12 bytes and "local" has 5,
        // which lets panelsShowTheExistingAndTheClashingFile() tell the two files apart by size.
        tree()->putFile(QStringLiteral("Docs/sub/photo.jpg"), "server photo");
        writeLocal(QStringLiteral("sub/Photo.JPG"), "local");
        writeLocal(QLatin1String(tagged), "server photo");
        // Both paths are relative to the folder: path is the tagged name on disk, initialBasePath
        // the name the file has on the server. The tests look at this record to see whether the
        // clash counts as resolved.
        ConflictRecord record;
        record.path = QByteArray(tagged);
        record.initialBasePath = "sub/photo.jpg";
        _folder->journalDb()->setCaseConflictRecord(record);
        // Drops the requests made during setup, so that later counts cover only what the test
        // itself causes.
        _server->clearRequestLog();
    }

    std::unique_ptr<CaseClashFilenameDialog> dialog()
    {
        // The first path is where the server's file would be stored locally, the second the tagged
        // copy actually on disk. As a local variable of the test, the returned dialog is destroyed
        // before cleanup() stops the server.
        return std::make_unique<CaseClashFilenameDialog>(_state->account(), _folder, _folder->path() + QStringLiteral("sub/photo.jpg"),
            _folder->path() + QLatin1String(tagged));
    }

    // Returns copies of the matching log entries in the order they were logged.
    QList<LoggedRequest> requests(const QByteArray &method) const
    {
        QList<LoggedRequest> found;
        for (const auto &entry : _server->requestLog()) {
            if (entry.method == method)
                found << entry;
        }
        return found;
    }

private slots:
    // Qt Test finds slots through the meta-object, which covers this class and its first base
    // only. The fixture is the second base, so its functions need these forwarding slots.
    void initTestCase() { setUpTestCase(); }

    void cleanupTestCase() { tearDownTestCase(); }

    // Runs before each test function and again before each data row, so no row sees the files or
    // the renames of another.
    void init()
    {
        startServer();
        // A check that fails inside a helper returns from that helper only, so the failure has to
        // be asked for here before going on without a working server.
        if (QTest::currentTestFailed())
            return;
        QVERIFY(_server->addUser(QStringLiteral("alice"), QStringLiteral("secret")));
        tree()->mkpath(QStringLiteral("Docs"));
        connectAccount(QStringLiteral("alice"), QStringLiteral("secret"));
        _folder = addFolder(QStringLiteral("Docs"), QStringLiteral("/Docs"));
        QVERIFY(_folder);
        // Has to come last: it writes below the folder's path and into the folder's journal, so
        // the folder must exist.
        makeClash();
    }

    void cleanup() { stopServer(); }

    void panelsShowTheExistingAndTheClashingFile()
    {
        auto d = dialog();
        QCOMPARE(child<QLabel>(*d, "existingFilename")->text(), QStringLiteral("Photo.JPG"));
        // The panel shows the plain server name, without the tag, while the time and size below it
        // are taken from the tagged copy.
        QCOMPARE(child<QLabel>(*d, "conflictingFilename")->text(), QStringLiteral("photo.jpg"));
        const QFileInfo copy(_folder->path() + QLatin1String(tagged));
        QCOMPARE(child<QLabel>(*d, "conflictingFileMtime")->text(), copy.lastModified().toString());
        // Formatted with the dialog's own locale, so the expected text follows the language of the
        // machine. 12 and 5 are the byte counts of the contents makeClash() wrote.
        QCOMPARE(child<QLabel>(*d, "conflictingFileSize")->text(), d->locale().formattedDataSize(12, 2, QLocale::DataSizeIecFormat));
        QCOMPARE(child<QLabel>(*d, "existingFileSize")->text(), d->locale().formattedDataSize(5, 2, QLocale::DataSizeIecFormat));
        QVERIFY(child<QLabel>(*d, "existingFileLink")->text().contains(QStringLiteral("Open existing file")));
        QVERIFY(child<QLabel>(*d, "conflictingFileLink")->text().contains(QStringLiteral("Open clashing file")));
        QCOMPARE(child<QLabel>(*d, "descriptionLabel")->text(),
            QStringLiteral("The file \"sub/photo.jpg\" could not be synced because of a case clash conflict with an existing file on this system."));
        QCOMPARE(field(*d)->text(), QStringLiteral("photo.jpg"));
        // Nothing may be typed before the server allowed the rename.
        QVERIFY(!field(*d)->isEnabled());
        // No event has been processed since the dialog was built, so the server's answer can't
        // have arrived yet. The QTRY below runs the event loop until it does.
        QVERIFY(!ok(*d)->isEnabled());
        QTRY_VERIFY(field(*d)->isEnabled());
        QVERIFY(ok(*d)->isEnabled());
    }

    void newNamesAreChecked_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("okEnabled");
        QTest::addColumn<QString>("message");
        // Typing the file's present name again is refused. Here and in the trailing dot row, the
        // message ends after the colon because there is no character to list.
        QTest::newRow("own name") << "photo.jpg" << false << "Filename contains illegal characters: ";
        // A change of letter case alone counts as a new name.
        QTest::newRow("other letter case") << "Photo.jpg" << true << "";
        // Each offending character is listed once, in order of first appearance: the bar comes
        // first, then the angle bracket, and the second bar adds nothing.
        QTest::newRow("illegal characters, in order") << "a|b<c|d.jpg" << false << "Filename contains illegal characters: | <";
        QTest::newRow("path separator") << "x/y.jpg" << false << "Filename contains illegal characters: /";
        QTest::newRow("trailing dot") << "photo." << false << "Filename contains illegal characters: ";
        // Spaces at the ends only cause a notice and OK stays enabled, since they are cut off for
        // the rename. A name of nothing but spaces leaves no name at all, so the last row keeps OK
        // disabled.
        QTest::newRow("leading space") << " pic.jpg" << true << "Filename contains leading spaces.";
        QTest::newRow("trailing space") << "pic.jpg " << true << "Filename contains trailing spaces.";
        QTest::newRow("both") << " pic.jpg " << true << "Filename contains leading and trailing spaces.";
        QTest::newRow("only spaces") << "   " << false << "Filename contains leading and trailing spaces.";
    }

    void newNamesAreChecked()
    {
        QFETCH(QString, text);
        QFETCH(bool, okEnabled);
        QFETCH(QString, message);
        auto d = dialog();
        QTRY_VERIFY(field(*d)->isEnabled());
        // The field already holds photo.jpg, and QLineEdit signals no change when the same text is
        // set again. Without this detour the "own name" row would never trigger the check.
        field(*d)->setText(QStringLiteral("x.jpg"));
        field(*d)->setText(text);
        QCOMPARE(ok(*d)->isEnabled(), okEnabled);
        QCOMPARE(error(*d)->text(), message);
    }

    void renameMovesTheServerFileAndRemovesTheTaggedCopy()
    {
        auto d = dialog();
        // The spies have to be connected before the click, or an early signal would be missed.
        QSignalSpy renamed(d.get(), &CaseClashFilenameDialog::successfulRename);
        QSignalSpy accepted(d.get(), &QDialog::accepted);
        QTRY_VERIFY(field(*d)->isEnabled());
        // The leading space is there to show that the name is trimmed: the path reported, the
        // server's tree and the MOVE destination all expect picture.jpg without it.
        field(*d)->setText(QStringLiteral(" picture.jpg"));
        ok(*d)->click();
        QTRY_COMPARE(accepted.size(), 1);
        // Checked without waiting: successfulRename must have been emitted by the time the dialog
        // is accepted.
        QCOMPARE(renamed.size(), 1);
        QCOMPARE(renamed.first().first().toString(), QStringLiteral("/Docs/sub/picture.jpg"));

        QVERIFY(tree()->find(QStringLiteral("Docs/sub/picture.jpg")));
        QVERIFY(!tree()->find(QStringLiteral("Docs/sub/photo.jpg")));
        const auto moves = requests("MOVE");
        QCOMPARE(moves.size(), 1);
        // In WebDAV, F forbids the server to replace an existing file at the destination. This
        // protects a file that appears there after the dialog has made its own check.
        QCOMPARE(moves.first().header("Overwrite"), QByteArray("F"));
        QVERIFY(moves.first().header("Destination").endsWith("/Docs/sub/picture.jpg"));

        // Only the tagged copy and its journal record go away; the user's own Photo.JPG has to
        // stay.
        QVERIFY(!QFile::exists(_folder->path() + QLatin1String(tagged)));
        QVERIFY(QFile::exists(_folder->path() + QStringLiteral("sub/Photo.JPG")));
        QVERIFY(_folder->journalDb()->caseClashConflictRecordPaths().isEmpty());
    }

    void aNameTakenOnTheServerIsRefused()
    {
        tree()->putFile(QStringLiteral("Docs/sub/taken.jpg"), "other");
        auto d = dialog();
        QSignalSpy accepted(d.get(), &QDialog::accepted);
        QTRY_VERIFY(field(*d)->isEnabled());
        field(*d)->setText(QStringLiteral("taken.jpg"));
        ok(*d)->click();
        QTRY_COMPARE(error(*d)->text(),
            QStringLiteral("Cannot rename file because a file with the same name already exists on the server. Please pick another name."));
        // The taken name is noticed before any MOVE is sent. Everything then has to be as before:
        // the other file's content, the tagged copy and the journal record.
        QVERIFY(requests("MOVE").isEmpty());
        QCOMPARE(accepted.size(), 0);
        QCOMPARE(tree()->find(QStringLiteral("Docs/sub/taken.jpg"))->content, QByteArray("other"));
        QVERIFY(QFile::exists(_folder->path() + QLatin1String(tagged)));
        QCOMPARE(_folder->journalDb()->caseClashConflictRecordPaths().size(), 1);
        // Another name is accepted again.
        field(*d)->setText(QStringLiteral("free.jpg"));
        QVERIFY(ok(*d)->isEnabled());
    }

    void aFailedMoveKeepsTheDialogAndTheCopy()
    {
        auto d = dialog();
        QSignalSpy accepted(d.get(), &QDialog::accepted);
        QTRY_VERIFY(field(*d)->isEnabled());
        // Added only after the permission answer has arrived, so the fault meets the rename and
        // not the opening of the dialog.
        _server->addFault(rule(QStringLiteral("MOVE .* status=500")));
        field(*d)->setText(QStringLiteral("picture.jpg"));
        ok(*d)->click();
        QTRY_COMPARE(error(*d)->text(), QStringLiteral("Could not rename file. Please make sure you are connected to the server."));
        QVERIFY(!ok(*d)->isEnabled());
        QCOMPARE(accepted.size(), 0);
        // The tagged copy and the record may go only after the server has confirmed the rename.
        // Removing them earlier would lose the local copy while the clash still exists.
        QVERIFY(tree()->find(QStringLiteral("Docs/sub/photo.jpg")));
        QVERIFY(QFile::exists(_folder->path() + QLatin1String(tagged)));
        QCOMPARE(_folder->journalDb()->caseClashConflictRecordPaths().size(), 1);
    }

    void withoutRenamePermissionOnlyNoIsOffered()
    {
        // Must be set before the dialog is built, because the dialog asks for the permissions when
        // it opens.
        tree()->find(QStringLiteral("Docs/sub/photo.jpg"))->permissions = QStringLiteral("G");
        auto d = dialog();
        QSignalSpy rejected(d.get(), &QDialog::rejected);
        // button() returns null while the box has no such button, so this waits until No has been
        // added.
        QTRY_VERIFY(box(*d)->button(QDialogButtonBox::No));
        QCOMPARE(error(*d)->text(),
            QStringLiteral("You don't have the permission to rename this file. Please ask the author of the file to rename it."));
        QVERIFY(!field(*d)->isEnabled());
        QVERIFY(!ok(*d)->isEnabled());
        box(*d)->button(QDialogButtonBox::No)->click();
        QCOMPARE(rejected.size(), 1);
        QVERIFY(requests("MOVE").isEmpty());
        QVERIFY(QFile::exists(_folder->path() + QLatin1String(tagged)));
    }
    void aCaseClashRowResolvesWithoutTouchingTheLocalFile()
    {
        // A case-insensitive file system finds the user's own file under the
        // server's name; the file at that name stands for it here.
        writeLocal(QStringLiteral("sub/photo.jpg"), "local");
        // Covers the whole way from a sync result to the rename: a finished item becomes a row in
        // the activity list, the row's default action opens the dialog, and the dialog resolves
        // the clash.
        User user(_state);
        ActivityListModel *model = user.getActivityModel();
        // Watches the model from before the first row is inserted and turns any broken model rule
        // into a test failure. Its parent is the user, which frees it at the end.
        new QAbstractItemModelTester(model, QAbstractItemModelTester::FailureReportingMode::QtTest, &user);
        auto item = SyncFileItemPtr::create();
        // The item carries only the server's name; the tagged copy that has to disappear in the
        // end is not mentioned in it.
        item->_file = item->_originalFile = QStringLiteral("sub/photo.jpg");
        item->_status = SyncFileItem::FileNameClash;
        item->_instruction = QUARN_INSTRUCTION_CASE_CLASH_CONFLICT;
        item->_direction = SyncFileItem::Down;
        item->_errorString = QStringLiteral("clash");
        // Stands in for a real sync run. The alias tells the receivers which folder the item
        // belongs to, and the row is expected as soon as emit returns.
        emit ProgressDispatcher::instance()->itemCompleted(_folder->alias(), item, ErrorCategory::GenericError);
        QCOMPARE(model->rowCount(), 1);
        QCOMPARE(model->activityList().first()._links.first()._verb, QByteArray("FIX_CONFLICT_LOCALLY"));

        model->slotTriggerDefaultAction(0);
        CaseClashFilenameDialog *d = nullptr;
        // The action hands back no pointer to the dialog it opens, so it is searched for among the
        // application's top-level windows.
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (auto *found = qobject_cast<CaseClashFilenameDialog *>(w))
                d = found;
        }
        QVERIFY(d);
        // The dialog deletes itself after a successful rename. QPointer turns null at that moment,
        // which serves as the end signal here; d must not be used after it.
        QPointer<CaseClashFilenameDialog> guard(d);
        QTRY_VERIFY(field(*d)->isEnabled());
        field(*d)->setText(QStringLiteral("picture.jpg"));
        ok(*d)->click();
        QTRY_VERIFY(!guard);

        QVERIFY(tree()->find(QStringLiteral("Docs/sub/picture.jpg")));
        QVERIFY(!QFile::exists(_folder->path() + QLatin1String(tagged)));
        QVERIFY(_folder->journalDb()->caseClashConflictRecordPaths().isEmpty());
        QVERIFY(QFile::exists(_folder->path() + QStringLiteral("sub/photo.jpg")));
        QVERIFY(QFile::exists(_folder->path() + QStringLiteral("sub/Photo.JPG")));
    }

    // The clashing copy named to the dialog is removed after the rename
    // only when it lies in the folder: a path that climbs out of it leaves
    // the file there untouched, and nothing in the folder changes.
    void aCopyPathOutsideTheFolderIsNeverDeleted_data()
    {
        QTest::addColumn<QString>("copy"); // relative to the folder
        // Both rows lead to the same file next to the folder; sub/../../outside.jpg goes down one
        // level and up two. Joined to the folder's path, both still begin with that path as text,
        // so a plain prefix comparison would take them for files inside it.
        QTest::newRow("beside the folder") << "../outside.jpg";
        QTest::newRow("through a subfolder") << "sub/../../outside.jpg";
    }

    void aCopyPathOutsideTheFolderIsNeverDeleted()
    {
        QFETCH(QString, copy);
        const QString outside = QDir::cleanPath(_folder->path() + QStringLiteral("../outside.jpg"));
        QFile file(outside);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("not the folder's");
        file.close();
        // Lists the folder without the entries whose names start with .sync_, because the
        // journal's files may change while the dialog works and would spoil the comparison.
        // erase() returns the next position, so the loop advances only when it keeps an entry.
        const auto withoutJournal = [this] {
            auto tree = localTree(_folder->path());
            for (auto it = tree.begin(); it != tree.end();)
                it = it.key().startsWith(QLatin1String(".sync_")) ? tree.erase(it) : std::next(it);
            return tree;
        };
        const auto before = withoutJournal();

        CaseClashFilenameDialog d(_state->account(), _folder, _folder->path() + QStringLiteral("sub/photo.jpg"), _folder->path() + copy);
        QSignalSpy accepted(&d, &QDialog::accepted);
        QTRY_VERIFY(field(d)->isEnabled());
        field(d)->setText(QStringLiteral("picture.jpg"));
        ok(d)->click();
        // Leaving the copy alone does not make the rename fail: the dialog is still accepted and
        // the file on the server has its new name.
        QTRY_COMPARE(accepted.size(), 1);
        QVERIFY(tree()->find(QStringLiteral("Docs/sub/picture.jpg")));

        QCOMPARE(readFile(outside), QByteArray("not the folder's"));
        // The snapshot includes the tagged copy from makeClash(), so that file has to survive too:
        // it is not the one named to the dialog.
        QCOMPARE(withoutJournal(), before);
        QFile::remove(outside);
    }
};

// Creates a full QApplication, which the dialog's widgets require.
QTEST_MAIN(TestCaseClashFilenameDialog)
#include "testcaseclashfilenamedialog.moc"
