/*
 * Drives InvalidFilenameDialog as a user would, typing into its name field and clicking OK, and
 * checks the result in the widgets, in the server's file tree and request log, and on the local
 * disk. QtTest calls init and cleanup around every test function and data row, so each one runs
 * with its own server start, the account of alice and a synced folder. makeLocal puts the badly
 * named file on disk, while tree()->putFile puts one on the server. Tests that pass OnThisSystem
 * wait for the name field to be enabled before typing, because the dialog first asks the server
 * about permissions.
 */
#include <QtTest>

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "accountstatetesting.h"
#include "davtree.h"
#include "folder.h"
#include "invalidfilenamedialog.h"
#include "syncedfoldertesting.h"
#include "syncenginefixture.h"
#include "testserver.h"

using namespace VYC;
using namespace VYC::Test;

// The invalid file-name dialog against the test server over HTTP: the new
// name's checks, the permission check, and the rename on the server (never
// over an existing file) or on the local disk.
class TestInvalidFilenameDialog : public QObject, SyncedFolderFixture
{
    Q_OBJECT

    DavTree *tree() const { return _server->files(QStringLiteral("alice")); }
    // These three lookups go by object name. If a widget in the dialog gets another name,
    // findChild returns null and the tests dereference it.
    static QLineEdit *field(QDialog &d) { return d.findChild<QLineEdit *>(QStringLiteral("filenameLineEdit")); }
    static QLabel *error(QDialog &d) { return d.findChild<QLabel *>(QStringLiteral("errorLabel")); }
    static QPushButton *ok(QDialog &d) { return d.findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"))->button(QDialogButtonBox::Ok); }

    // The folder path and rel are joined without a separator, so the path has to end in a slash.
    // Parent directories are made first because opening a file doesn't create them. The file is
    // flushed and closed when f goes out of scope, before the caller uses the path.
    QString makeLocal(const QString &rel)
    {
        QDir().mkpath(QFileInfo(_folder->path() + rel).path());
        QFile f(_folder->path() + rel);
        f.open(QIODevice::WriteOnly);
        f.write("local");
        return _folder->path() + rel;
    }

private slots:
    void initTestCase() { setUpTestCase(); }

    void cleanupTestCase() { tearDownTestCase(); }

    void init()
    {
        startServer();
        // A failed check inside a helper returns from that helper alone, so init has to ask for
        // the failure and stop by itself.
        if (QTest::currentTestFailed())
            return;
        // The server has to know the user before the account connects with the same credentials.
        QVERIFY(_server->addUser(QStringLiteral("alice"), QStringLiteral("secret")));
        connectAccount(QStringLiteral("alice"), QStringLiteral("secret"));
        _folder = addFolder(QStringLiteral("Alice"));
        QVERIFY(_folder);
    }

    void cleanup() { stopServer(); }

    void newNamesAreChecked_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("okEnabled");
        QTest::addColumn<QString>("message");
        QTest::newRow("illegal character") << "plan:draft.txt" << false << "Filename contains illegal characters: :";
        // The bar occurs twice in this name but is listed once, and the characters come in order
        // of first appearance.
        QTest::newRow("several, in order") << "a|b<c|d.txt" << false << "Filename contains illegal characters: | <";
        QTest::newRow("acceptable") << "plan-final.txt" << true << "";
        QTest::newRow("unchanged") << "plan:final.txt" << false << "Filename contains illegal characters: :";
        QTest::newRow("trailing dot") << "notes." << false << "Filename contains illegal characters: ";
        // Spaces at either end give a warning but leave OK enabled, unlike the illegal characters
        // above.
        QTest::newRow("trailing space") << "notes.txt " << true << "Filename contains trailing spaces.";
        QTest::newRow("leading space") << " notes.txt" << true << "Filename contains leading spaces.";
    }

    void newNamesAreChecked()
    {
        QFETCH(QString, text);
        QFETCH(bool, okEnabled);
        QFETCH(QString, message);
        InvalidFilenameDialog dialog(_state->account(), _folder, makeLocal(QStringLiteral("plan:final.txt")),
            InvalidFilenameDialog::InvalidNamePlace::OnServer);
        QCOMPARE(field(dialog)->text(), QStringLiteral("plan:final.txt"));
        QVERIFY(field(dialog)->isEnabled());
        // QLineEdit emits textChanged when the text really differs. In the "unchanged" row the
        // field already holds plan:final.txt, so setting it again without the detour over x would
        // emit nothing.
        field(dialog)->setText(QStringLiteral("x"));
        field(dialog)->setText(text);
        QCOMPARE(ok(dialog)->isEnabled(), okEnabled);
        QCOMPARE(error(dialog)->text(), message);
    }

    void aFileMissingOnTheServerMayBeRenamed()
    {
        InvalidFilenameDialog dialog(_state->account(), _folder, makeLocal(QStringLiteral("a:b.txt")),
            InvalidFilenameDialog::InvalidNamePlace::OnThisSystem);
        // Read straight after construction, before the event loop can deliver the server's answer.
        QCOMPARE(error(dialog)->text(), QStringLiteral("Checking rename permissions …"));
        QVERIFY(!field(dialog)->isEnabled());
        QTRY_VERIFY(field(dialog)->isEnabled());
        QVERIFY(error(dialog)->text().isEmpty());
    }

    void renamesOnTheServerWithoutReplacing()
    {
        tree()->putFile(QStringLiteral("sub/a:b.txt"), "server");
        const QString path = makeLocal(QStringLiteral("sub/a:b.txt"));
        InvalidFilenameDialog dialog(_state->account(), _folder, path, InvalidFilenameDialog::InvalidNamePlace::OnThisSystem);
        QTRY_VERIFY(field(dialog)->isEnabled());
        QSignalSpy accepted(&dialog, &QDialog::accepted);
        // The trailing space is typed on purpose: the file must arrive on the server as
        // sub/a-b.txt, without it.
        field(dialog)->setText(QStringLiteral("a-b.txt "));
        ok(dialog)->click();
        QTRY_COMPARE(accepted.size(), 1);
        QVERIFY(tree()->find(QStringLiteral("sub/a-b.txt")));
        QVERIFY(!tree()->find(QStringLiteral("sub/a:b.txt")));
        LoggedRequest move;
        for (const auto &entry : _server->requestLog()) {
            if (entry.method == "MOVE")
                move = entry;
        }
        // In WebDAV, "Overwrite: F" makes the server refuse the MOVE if the target exists, which
        // also covers a file that appears after the dialog has looked for the new name.
        QCOMPARE(move.header("Overwrite"), QByteArray("F"));
        QVERIFY(QFile::exists(path)); // the local file waits for the next run
    }

    void anExistingNameOnTheServerIsRefused()
    {
        tree()->putFile(QStringLiteral("a:b.txt"), "server");
        tree()->putFile(QStringLiteral("taken.txt"), "other");
        InvalidFilenameDialog dialog(_state->account(), _folder, makeLocal(QStringLiteral("a:b.txt")),
            InvalidFilenameDialog::InvalidNamePlace::OnThisSystem);
        QTRY_VERIFY(field(dialog)->isEnabled());
        field(dialog)->setText(QStringLiteral("taken.txt"));
        ok(dialog)->click();
        QTRY_VERIFY(!ok(dialog)->isEnabled());
        QCOMPARE(error(dialog)->text(),
            QStringLiteral("Cannot rename file because a file with the same name does already exist on the server. Please pick another name."));
        QVERIFY(tree()->find(QStringLiteral("a:b.txt")));
    }

    void aServerErrorIsNotTakenForAFreeName()
    {
        tree()->putFile(QStringLiteral("a:b.txt"), "server");
        InvalidFilenameDialog dialog(_state->account(), _folder, makeLocal(QStringLiteral("a:b.txt")),
            InvalidFilenameDialog::InvalidNamePlace::OnThisSystem);
        QTRY_VERIFY(field(dialog)->isEnabled());
        // Added once the permission check is over and limited to PROPFIND on new.txt, so the
        // lookup of the new name is the request that fails. A 500 doesn't say whether the name is
        // free, so the dialog has to give up before sending a MOVE.
        _server->addFault(rule(QStringLiteral("PROPFIND .*/new\\.txt status=500")));
        field(dialog)->setText(QStringLiteral("new.txt"));
        ok(dialog)->click();
        QTRY_COMPARE(error(dialog)->text(), QStringLiteral("Could not rename file. Please make sure you are connected to the server."));
        for (const auto &entry : _server->requestLog())
            QVERIFY(entry.method != "MOVE");
        QVERIFY(tree()->find(QStringLiteral("a:b.txt")));
    }

    void aNameTheServerRefusedIsRenamedLocally()
    {
        const QString path = makeLocal(QStringLiteral("bad*name.txt"));
        InvalidFilenameDialog dialog(_state->account(), _folder, path, InvalidFilenameDialog::InvalidNamePlace::OnServer);
        QSignalSpy accepted(&dialog, &QDialog::accepted);
        // With OnServer the field can be filled at once, with no wait for a permission answer. The
        // file was never put on the server, so the rename has to happen on disk alone.
        field(dialog)->setText(QStringLiteral("good-name.txt"));
        ok(dialog)->click();
        QTRY_COMPARE(accepted.size(), 1);
        QVERIFY(!QFile::exists(path));
        QVERIFY(QFile::exists(_folder->path() + QStringLiteral("good-name.txt")));
        for (const auto &entry : _server->requestLog())
            QVERIFY(entry.method != "MOVE");
    }
};

// The dialog is a widget, so the test needs the full application object that QTEST_MAIN creates.
QTEST_MAIN(TestInvalidFilenameDialog)
#include "testinvalidfilenamedialog.moc"
