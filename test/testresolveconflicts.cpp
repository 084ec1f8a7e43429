#include <QtTest>

#include <QAbstractItemModelTester>
#include <QMessageBox>
#include <QPushButton>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>

#include <algorithm>

#include "accountstatetesting.h"
#include "davtree.h"
#include "dialogwatcher.h"
#include "folder.h"
#include "messagecapture.h"
#include "syncconflictsmodel.h"
#include "quickitemtesting.h"
#include "syncedfoldertesting.h"
#include "systray.h"
#include "testserver.h"
#include "tray/activitylistmodel.h"
#include "tray/usermodel.h"

using namespace VYC;
using namespace VYC::Test;

// Resolving all conflicts at once: the model behind the dialog, the status
// band's button, and the real dialog under Xvfb, on conflicts made by
// editing files on both sides of a folder synchronised with the test server
// over HTTP.
namespace {

// What each side holds after both were edited: the local edit is short,
// the server's long, so the two sizes tell the sides apart.
const qint64 localEditTime = 1614834367; // Thu Mar 4 05:06:07 2021 UTC
const qint64 serverEditTime = 1657271411; // Fri Jul 8 09:10:11 2022 UTC
QByteArray localEdit(const QString &name)
{
    return "local " + name.toUtf8();
}
QByteArray serverEdit(const QString &name)
{
    return QByteArray(3000 - name.size(), 's') + name.toUtf8();
}
// A server edit of the local edit's size, saved in the same second: size and
// time cannot tell the two apart.
QByteArray sameSizedServerEdit(const QString &name)
{
    return "SERVE " + name.toUtf8();
}

void collect(QQuickItem *item, const QString &name, QList<QQuickItem *> &found)
{
    if (item->objectName() == name && item->isVisible())
        found << item;
    for (QQuickItem *child : item->childItems())
        collect(child, name, found);
}

QList<QQuickWindow *> openDialogs()
{
    return visibleWindowsNamed(QStringLiteral("resolveConflictsDialog"));
}

// The dialog's rows from top to bottom.
QList<QQuickItem *> rowsOf(QQuickWindow *dialog)
{
    QList<QQuickItem *> rows;
    collect(dialog->contentItem(), QStringLiteral("conflictDelegate"), rows);
    std::sort(rows.begin(), rows.end(),
        [](QQuickItem *a, QQuickItem *b) { return a->mapToScene(QPointF()).y() < b->mapToScene(QPointF()).y(); });
    return rows;
}

QQuickItem *side(QQuickItem *row, const char *name)
{
    return findAnyIn(row, QLatin1String(name));
}

QString textOf(QQuickItem *row, const char *sideName, const char *label)
{
    QQuickItem *item = findAnyIn(side(row, sideName), QLatin1String(label));
    return item ? item->property("text").toString() : QStringLiteral("<no %1>").arg(QLatin1String(label));
}

bool isChecked(QQuickItem *item)
{
    return item && item->property("checked").toBool();
}

} // namespace

class TestResolveConflicts : public QObject, public SyncedFolderFixture
{
    Q_OBJECT

    std::unique_ptr<QQmlApplicationEngine> _engine;
    QString _remote; // this test's server folder
    int _round = 0;
    bool _sameSizeAndTime = false; // how makeConflicts() edits the server's files

    DavTree *tree() const { return _server->files(QStringLiteral("alice")); }
    ActivityListModel *activities() const { return UserModel::instance()->currentUser()->getActivityModel(); }
    QString local(const QString &name) const { return _folder->cleanPath() + QLatin1Char('/') + name; }

    QByteArray localContent(const QString &name) const
    {
        QFile file(local(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // The conflict copies in the folder, by the name they were made for.
    QStringList conflictCopies() const
    {
        return QDir(_folder->cleanPath()).entryList({ QStringLiteral("* (conflicted copy *") }, QDir::Files, QDir::Name);
    }

    // The server's edit that makeConflicts() made of a file.
    QByteArray serverVersion(const QString &name) const
    {
        return _sameSizeAndTime ? sameSizedServerEdit(name) : serverEdit(name);
    }

    bool sync() { return SyncedFolderFixture::sync(_folder); }

    // Each file synchronised once, then edited here and on the server, and
    // synchronised again: one conflict copy per file with the local edit,
    // the server's edit under the file's own name.
    void makeConflicts(const QStringList &names)
    {
        const int listedBefore = activities()->allConflicts().size();
        for (const auto &name : names)
            tree()->putFile(_remote + QLatin1Char('/') + name, "base " + name.toUtf8());
        QVERIFY(sync());
        for (const auto &name : names) {
            QFile file(local(name));
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(localEdit(name));
            QVERIFY(file.flush());
            QVERIFY(file.setFileTime(QDateTime::fromSecsSinceEpoch(localEditTime), QFileDevice::FileModificationTime));
            file.close();
            tree()->putFile(_remote + QLatin1Char('/') + name, serverVersion(name),
                _sameSizeAndTime ? localEditTime : serverEditTime);
        }
        // A run looks here only at what the folder watcher reported since the
        // last one and takes every other file from the journal. The report
        // of an edit may come after the run (a busy machine reports late),
        // or not at all (an edit within a second of the run's own download
        // of the file repeats that report and is dropped): the run after the
        // edits reads the whole folder.
        _folder->slotNextSyncFullLocalDiscovery();
        QVERIFY(sync());
        QCOMPARE(conflictCopies().size(), names.size());
        // The run after lists each conflict copy as an unresolved conflict.
        QVERIFY(sync());
        QTRY_COMPARE(activities()->allConflicts().size(), listedBefore + names.size());
    }

    // Opens the dialog as the band does, for the activity list's conflicts.
    QQuickWindow *openDialog()
    {
        const int before = openDialogs().size();
        Systray::instance()->createResolveConflictsDialog(activities()->allConflicts());
        const auto dialogs = openDialogs();
        if (dialogs.size() != before + 1)
            return nullptr;
        QQuickWindow *dialog = dialogs.last();
        if (!QTest::qWaitForWindowExposed(dialog))
            return nullptr;
        return dialog;
    }

    void closeDialogs()
    {
        for (QQuickWindow *dialog : openDialogs())
            Systray::instance()->destroyDialog(dialog);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

private slots:
    void initTestCase()
    {
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        setUpTestCase();
        // One server for the whole run: each test has a server folder and
        // a synced folder of its own.
        startServerOverHttp(_server, _front);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(_server->addUser(QStringLiteral("alice"), QStringLiteral("secret")));
        // The account checks its connection for real, as the band offers
        // its buttons only to a connected account.
        auto account = Account::create();
        account->setUrl(_front->url());
        account->setDavUser(QStringLiteral("alice"));
        account->setCredentials(new HttpTestCredentials(QStringLiteral("alice"), QStringLiteral("secret")));
        _state = AccountStatePtr(new AccountState(account));
        _state->checkConnectivity();
        QTRY_VERIFY_WITH_TIMEOUT(_state->isConnected(), 20000);
        QCOMPARE(_state->connectionStatus(), ConnectionValidator::Connected);

        _engine = makeTrayEngine();
        UserModel::instance()->addUser(_state, true);
        Systray::instance()->slotCurrentUserChanged();
    }

    void cleanupTestCase()
    {
        tearDownTestCase();
        Systray::instance()->setTrayEngine(nullptr);
    }

    void init()
    {
        ++_round;
        _sameSizeAndTime = false;
        _work = std::make_unique<QTemporaryDir>();
        _folderMan = std::make_unique<FolderMan>();
        _folderMan->setSyncEnabled(false);
        _remote = QStringLiteral("/R%1").arg(_round);
        tree()->mkpath(_remote);
        _folder = addFolder(QStringLiteral("Sync%1").arg(_round), _remote);
        QVERIFY(_folder);
        // Rows of the previous test's folder are not this test's conflicts.
        activities()->slotRemoveAccount();
        _server->clearRequestLog();
    }

    void cleanup()
    {
        closeDialogs();
        _folderMan->unloadAndDeleteAllFolders();
        _folderMan.reset();
        _folder = nullptr;
        _work.reset();
    }

    // The model's rows: the file under its normal name and its conflict
    // copy as they are on disk; the same list again changes nothing; a row
    // whose folder is gone is empty and says why in the log.
    void modelShowsBothFilesOfEachConflict()
    {
        makeConflicts({ QStringLiteral("a.txt"), QStringLiteral("b.txt") });
        SyncConflictsModel model;
        new QAbstractItemModelTester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest, &model);
        QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
        ActivityList conflicts = activities()->allConflicts();
        model.setConflictActivities(conflicts);
        QCOMPARE(reset.size(), 1);
        QCOMPARE(model.rowCount(), 2);

        const QStringList copies = conflictCopies();
        for (int row = 0; row < 2; ++row) {
            const QModelIndex index = model.index(row);
            const QString name = model.data(index, SyncConflictsModel::ExistingFileName).toString();
            QVERIFY2(name == QLatin1String("a.txt") || name == QLatin1String("b.txt"), qPrintable(name));
            QCOMPARE(localContent(name), serverEdit(name));
            QCOMPARE(model.data(index, SyncConflictsModel::ExistingSize).toString(), QStringLiteral("2.93 KiB"));
            QCOMPARE(model.data(index, SyncConflictsModel::ConflictSize).toString(), QStringLiteral("11 bytes"));
            QCOMPARE(model.data(index, SyncConflictsModel::ExistingDate).toString(), QStringLiteral("Fri Jul 8 09:10:11 2022"));
            QCOMPARE(model.data(index, SyncConflictsModel::ConflictDate).toString(), QStringLiteral("Thu Mar 4 05:06:07 2021"));
            QCOMPARE(model.data(index, SyncConflictsModel::ExistingPreviewUrl).toUrl(),
                QUrl(QStringLiteral("image://tray-image-provider/:/fileicon") + local(name)));
            const QString copy = conflicts.at(row)._filePath;
            QVERIFY(copies.contains(copy));
            QVERIFY(copy.startsWith(QFileInfo(name).completeBaseName()));
            QCOMPARE(model.data(index, SyncConflictsModel::ConflictPreviewUrl).toUrl(),
                QUrl(QStringLiteral("image://tray-image-provider/:/fileicon") + local(copy)));
            QCOMPARE(model.data(index, SyncConflictsModel::ExistingSelected).toBool(), false);
            QCOMPARE(model.data(index, SyncConflictsModel::ConflictSelected).toBool(), false);
            QCOMPARE(model.data(index, Qt::UserRole + 100), QVariant());
        }
        QCOMPARE(model.roleNames().value(SyncConflictsModel::ExistingSelected), QByteArray("existingSelected"));
        QCOMPARE(model.roleNames().value(SyncConflictsModel::ConflictPreviewUrl), QByteArray("conflictPreviewUrl"));
        QCOMPARE(model.roleNames().value(Qt::DisplayRole), QByteArray("display"));

        // Only the two selection roles are written, and only as booleans.
        QVERIFY(!model.setData(model.index(0), QStringLiteral("x.txt"), SyncConflictsModel::ExistingFileName));
        QVERIFY(!model.setData(model.index(0), QStringLiteral("yes"), SyncConflictsModel::ExistingSelected));
        QCOMPARE(model.data(model.index(0), SyncConflictsModel::ExistingSelected).toBool(), false);
        QVERIFY(model.setData(model.index(0), true, SyncConflictsModel::ExistingSelected));
        QCOMPARE(model.data(model.index(0), SyncConflictsModel::ExistingSelected).toBool(), true);

        // The same list again keeps the rows and the choices.
        model.setConflictActivities(activities()->allConflicts());
        QCOMPARE(reset.size(), 1);
        QCOMPARE(model.data(model.index(0), SyncConflictsModel::ExistingSelected).toBool(), true);

        // A conflict of a folder that is gone.
        Activity orphan = conflicts.first();
        orphan._id = -99;
        orphan._folderAlias = QStringLiteral("removed folder");
        conflicts.append(orphan);
        MessageCapture capture;
        model.setConflictActivities(conflicts);
        QCOMPARE(reset.size(), 2);
        QCOMPARE(model.rowCount(), 3);
        QVERIFY(capture.contains(QStringLiteral("no Folder instance for \"removed folder\"")));
        const QModelIndex empty = model.index(2);
        QCOMPARE(model.data(empty, SyncConflictsModel::ExistingFileName).toString(), QString());
        QCOMPARE(model.data(empty, SyncConflictsModel::ExistingSize).toString(), QString());
        QCOMPARE(model.data(empty, SyncConflictsModel::ConflictDate).toString(), QString());
        QCOMPARE(model.data(empty, SyncConflictsModel::ConflictPreviewUrl).toUrl(), QUrl());
        // A new list starts with nothing chosen.
        QCOMPARE(model.data(model.index(0), SyncConflictsModel::ExistingSelected).toBool(), false);
    }

    // The boxes of the real dialog: clicks on "All local versions" ("L"),
    // "All server versions" ("S") and a row's local ("l<row>") or server
    // ("s<row>") box, and what every box shows afterwards.
    void boxesFollowEachOther_data()
    {
        QTest::addColumn<QString>("clicks");
        QTest::addColumn<bool>("allLocal");
        QTest::addColumn<bool>("allServer");
        QTest::addColumn<QString>("rowsLocal");
        QTest::addColumn<QString>("rowsServer");

        // The boxes for all rows.
        QTest::newRow("all local checks every local box") << "L" << true << false << "111" << "000";
        QTest::newRow("all server checks every server box") << "S" << false << true << "000" << "111";
        QTest::newRow("all local twice clears them again") << "L L" << false << false << "000" << "000";
        QTest::newRow("both sides are chosen independently") << "L S" << true << true << "111" << "111";
        // A row's box and the box for all.
        QTest::newRow("one row unchecked clears all local") << "L l1" << false << false << "101" << "000";
        QTest::newRow("that row checked again sets all local") << "L l1 l1" << true << false << "111" << "000";
        QTest::newRow("every row checked by hand sets all server") << "s0 s1 s2" << false << true << "000" << "111";
        QTest::newRow("two rows of three leave all server clear") << "s0 s2" << false << false << "000" << "101";
        QTest::newRow("all local after a row was unchecked") << "L l0 L" << true << false << "111" << "000";
        QTest::newRow("a row's server box leaves all local alone") << "L s1" << true << false << "111" << "010";
    }

    void boxesFollowEachOther()
    {
        QFETCH(QString, clicks);
        QFETCH(bool, allLocal);
        QFETCH(bool, allServer);
        QFETCH(QString, rowsLocal);
        QFETCH(QString, rowsServer);

        makeConflicts({ QStringLiteral("a.txt"), QStringLiteral("b.txt"), QStringLiteral("c.txt") });
        QQuickWindow *dialog = openDialog();
        QVERIFY(dialog);
        // Three conflicts read in the plural.
        QCOMPARE(findAnyIn(dialog->contentItem(), QStringLiteral("conflictsHeadline"))->property("text").toString(),
            QStringLiteral("3 files in conflict"));
        auto *model = dialog->findChild<SyncConflictsModel *>();
        QVERIFY(model);
        new QAbstractItemModelTester(model, QAbstractItemModelTester::FailureReportingMode::QtTest, model);
        QQuickItem *allLocalBox = findAnyIn(dialog->contentItem(), QStringLiteral("allLocalVersionsCheckBox"));
        QQuickItem *allServerBox = findAnyIn(dialog->contentItem(), QStringLiteral("allServerVersionsCheckBox"));
        QTRY_COMPARE(rowsOf(dialog).size(), 3);
        const auto rows = rowsOf(dialog);

        for (const QString &step : clicks.split(QLatin1Char(' '))) {
            if (step == QLatin1String("L")) {
                click(allLocalBox);
            } else if (step == QLatin1String("S")) {
                click(allServerBox);
            } else {
                const int row = step.mid(1).toInt();
                click(findAnyIn(side(rows.at(row), step.startsWith(QLatin1Char('l')) ? "localVersion" : "serverVersion"),
                    QStringLiteral("selectionCheckBox")));
            }
            if (QTest::currentTestFailed())
                return;
        }

        QCOMPARE(isChecked(allLocalBox), allLocal);
        QCOMPARE(isChecked(allServerBox), allServer);
        QCOMPARE(model->allExistingsSelected(), allLocal);
        QCOMPARE(model->allConflictingSelected(), allServer);
        for (int row = 0; row < 3; ++row) {
            const bool localChosen = rowsLocal.at(row) == QLatin1Char('1');
            const bool serverChosen = rowsServer.at(row) == QLatin1Char('1');
            QCOMPARE(isChecked(findAnyIn(side(rows.at(row), "localVersion"), QStringLiteral("selectionCheckBox"))), localChosen);
            QCOMPARE(isChecked(findAnyIn(side(rows.at(row), "serverVersion"), QStringLiteral("selectionCheckBox"))), serverChosen);
            QCOMPARE(model->data(model->index(row), SyncConflictsModel::ExistingSelected).toBool(), localChosen);
            QCOMPARE(model->data(model->index(row), SyncConflictsModel::ConflictSelected).toBool(), serverChosen);
        }
    }

    // The band offers "Resolve conflicts" once the activity list holds the
    // conflict rows of a real run; every click opens a new dialog, whose
    // "Local version" is this computer's edit and "Server version" the
    // server's; closing and cancelling end the dialogs and change nothing.
    void bandOpensADialogPerClick()
    {
        QQmlComponent component(_engine.get());
        component.setData("import QtQuick 2.15\nimport QtQuick.Window 2.15\nWindow {\n visible: true\n width: 450; height: 120\n"
                          " SyncStatus { anchors.fill: parent }\n}\n",
            QUrl(QStringLiteral("qrc:/qml/src/gui/tray/TestBand.qml")));
        std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow *>(component.create()));
        QVERIFY2(window, qPrintable(component.errorString()));
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QQuickItem *resolve = findAnyIn(window->contentItem(), QStringLiteral("resolveConflictsButton"));
        QQuickItem *syncNow = findAnyIn(window->contentItem(), QStringLiteral("syncNowButton"));
        QVERIFY(resolve && syncNow);
        QTRY_VERIFY(syncNow->isVisible());
        QVERIFY(!resolve->isVisible());

        makeConflicts({ QStringLiteral("notes.txt") });
        QTRY_VERIFY(resolve->isVisible());
        QVERIFY(!syncNow->isVisible());

        click(resolve);
        QTRY_COMPARE(openDialogs().size(), 1);
        QPointer<QQuickWindow> first = openDialogs().first();
        click(resolve);
        QTRY_COMPARE(openDialogs().size(), 2);
        QPointer<QQuickWindow> second = openDialogs().last() == first ? openDialogs().first() : openDialogs().last();
        QVERIFY(first != second);
        QVERIFY(QTest::qWaitForWindowExposed(first));
        QCOMPARE(first->title(), QStringLiteral("Solve sync conflicts"));
        QTRY_COMPARE(rowsOf(first).size(), 1);
        QQuickItem *row = rowsOf(first).first();
        QCOMPARE(findAnyIn(row, QStringLiteral("conflictFileName"))->property("text").toString(), QStringLiteral("notes.txt"));
        QCOMPARE(textOf(row, "localVersion", "versionLabel"), QStringLiteral("Local version"));
        QCOMPARE(textOf(row, "localVersion", "versionSize"), QStringLiteral("15 bytes"));
        QCOMPARE(textOf(row, "localVersion", "versionDate"), QStringLiteral("Thu Mar 4 05:06:07 2021"));
        QCOMPARE(textOf(row, "serverVersion", "versionLabel"), QStringLiteral("Server version"));
        QCOMPARE(textOf(row, "serverVersion", "versionSize"), QStringLiteral("2.93 KiB"));
        QCOMPARE(textOf(row, "serverVersion", "versionDate"), QStringLiteral("Fri Jul 8 09:10:11 2022"));

        // The window's close button, then "Cancel" with a box checked.
        first->close();
        QTRY_VERIFY(!first);
        QVERIFY(QTest::qWaitForWindowExposed(second));
        QTRY_COMPARE(rowsOf(second).size(), 1);
        click(findAnyIn(second->contentItem(), QStringLiteral("allServerVersionsCheckBox")));
        click(findAnyIn(second->contentItem(), QStringLiteral("resolveConflictsCancelButton")));
        QTRY_VERIFY(!second);
        QVERIFY(openDialogs().isEmpty());
        QCOMPARE(conflictCopies().size(), 1);
        QCOMPARE(localContent(QStringLiteral("notes.txt")), serverEdit(QStringLiteral("notes.txt")));
    }

    // "Resolve conflicts" carries out each row's choice on disk, and the
    // next run brings the server to the same state; also where the kept
    // local edit has the size and time of the server's version it replaces.
    void resolvingAppliesEachRowsChoice_data()
    {
        QTest::addColumn<bool>("sameSizeAndTime");
        QTest::newRow("edits of different size and time") << false;
        QTest::newRow("edits of the same size in the same second") << true;
    }

    void resolvingAppliesEachRowsChoice()
    {
        QFETCH(bool, sameSizeAndTime);
        _sameSizeAndTime = sameSizeAndTime;
        makeConflicts({ QStringLiteral("keep-local.txt"), QStringLiteral("keep-server.txt"), QStringLiteral("keep-both.txt"),
            QStringLiteral("undecided.txt") });
        QQuickWindow *dialog = openDialog();
        QVERIFY(dialog);
        QTRY_COMPARE(rowsOf(dialog).size(), 4);
        for (QQuickItem *row : rowsOf(dialog)) {
            const QString name = findAnyIn(row, QStringLiteral("conflictFileName"))->property("text").toString();
            if (name == QLatin1String("keep-local.txt") || name == QLatin1String("keep-both.txt"))
                click(findAnyIn(side(row, "localVersion"), QStringLiteral("selectionCheckBox")));
            if (name == QLatin1String("keep-server.txt") || name == QLatin1String("keep-both.txt"))
                click(findAnyIn(side(row, "serverVersion"), QStringLiteral("selectionCheckBox")));
        }
        // Keeping the server's file deletes the local edit, after asking.
        QStringList asked;
        DialogWatcher<QMessageBox> confirm([&asked](QMessageBox *box) {
            asked << box->text();
            box->button(QMessageBox::Yes)->click();
        });
        QPointer<QQuickWindow> guard(dialog);
        QSignalSpy scheduled(_folder, &Folder::scheduleRequested);
        click(findAnyIn(dialog->contentItem(), QStringLiteral("resolveConflictsAcceptButton")));
        QTRY_VERIFY(!guard);
        QCOMPARE(asked.size(), 1);
        QVERIFY2(asked.first().contains(QLatin1String("keep-server")), qPrintable(asked.first()));

        QCOMPARE(localContent(QStringLiteral("keep-local.txt")), localEdit(QStringLiteral("keep-local.txt")));
        QCOMPARE(localContent(QStringLiteral("keep-server.txt")), serverVersion(QStringLiteral("keep-server.txt")));
        QCOMPARE(localContent(QStringLiteral("keep-both.txt")), serverVersion(QStringLiteral("keep-both.txt")));
        QCOMPARE(localContent(QStringLiteral("keep-both_1.txt")), localEdit(QStringLiteral("keep-both.txt")));
        QCOMPARE(localContent(QStringLiteral("undecided.txt")), serverVersion(QStringLiteral("undecided.txt")));
        const QStringList copies = conflictCopies();
        QCOMPARE(copies.size(), 1);
        QVERIFY2(copies.first().startsWith(QLatin1String("undecided")), qPrintable(copies.first()));

        // The changed files ask for the next run, which uploads the kept
        // local edits and leaves the server's file alone.
        QTRY_VERIFY_WITH_TIMEOUT(!scheduled.isEmpty(), 10000);
        const QByteArray serverEtag = tree()->find(_remote + QStringLiteral("/keep-server.txt"))->etag;
        QVERIFY(sync());
        QCOMPARE(tree()->find(_remote + QStringLiteral("/keep-server.txt"))->etag, serverEtag);
        QCOMPARE(tree()->readFile(_remote + QStringLiteral("/keep-local.txt")), localEdit(QStringLiteral("keep-local.txt")));
        QCOMPARE(tree()->readFile(_remote + QStringLiteral("/keep-server.txt")), serverVersion(QStringLiteral("keep-server.txt")));
        QCOMPARE(tree()->readFile(_remote + QStringLiteral("/keep-both.txt")), serverVersion(QStringLiteral("keep-both.txt")));
        QCOMPARE(tree()->readFile(_remote + QStringLiteral("/keep-both_1.txt")), localEdit(QStringLiteral("keep-both.txt")));
        // Settled: the run after transfers nothing.
        _server->clearRequestLog();
        QVERIFY(sync());
        for (const auto &request : _server->requestLog())
            QVERIFY2(request.method != "PUT" && request.method != "GET", qPrintable(request.path));
        // Only the undecided conflict is still listed.
        QTRY_COMPARE(activities()->allConflicts().size(), 1);
        QVERIFY(activities()->allConflicts().first()._filePath.startsWith(QLatin1String("undecided")));
    }

    // A conflict whose folder was removed after the run is an empty row;
    // choosing a side for it does nothing, while the other rows are solved.
    void aRowWhoseFolderIsGoneIsNeverApplied()
    {
        makeConflicts({ QStringLiteral("kept.txt") });
        Folder *removed = _folder;
        const QString removedPath = removed->cleanPath();
        const QString removedCopy = removedPath + QLatin1Char('/') + conflictCopies().first();

        // A second folder with a conflict of its own.
        ++_round;
        _remote = QStringLiteral("/R%1").arg(_round);
        tree()->mkpath(_remote);
        _folder = addFolder(QStringLiteral("Sync%1").arg(_round), _remote);
        QVERIFY(_folder);
        makeConflicts({ QStringLiteral("other.txt") });
        const ActivityList conflicts = activities()->allConflicts();
        QCOMPARE(conflicts.size(), 2);
        _folderMan->removeFolder(removed);
        QVERIFY(QFileInfo::exists(removedCopy));

        // The dialog keeps the list it was opened with.
        MessageCapture capture;
        Systray::instance()->createResolveConflictsDialog(conflicts);
        QTRY_COMPARE(openDialogs().size(), 1);
        QQuickWindow *dialog = openDialogs().first();
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        QTRY_COMPARE(rowsOf(dialog).size(), 2);
        QVERIFY(capture.contains(QStringLiteral("no Folder instance for")));
        int emptyRows = 0;
        for (QQuickItem *row : rowsOf(dialog)) {
            const QString name = findAnyIn(row, QStringLiteral("conflictFileName"))->property("text").toString();
            if (name.isEmpty()) {
                ++emptyRows;
                QCOMPARE(textOf(row, "localVersion", "versionSize"), QString());
                QCOMPARE(textOf(row, "serverVersion", "versionDate"), QString());
            }
        }
        QCOMPARE(emptyRows, 1);

        click(findAnyIn(dialog->contentItem(), QStringLiteral("allLocalVersionsCheckBox")));
        QPointer<QQuickWindow> guard(dialog);
        click(findAnyIn(dialog->contentItem(), QStringLiteral("resolveConflictsAcceptButton")));
        QTRY_VERIFY(!guard);
        QVERIFY(QFileInfo::exists(removedCopy));
        QCOMPARE(QFile(removedPath + QStringLiteral("/kept.txt")).size(), serverEdit(QStringLiteral("kept.txt")).size());
        QVERIFY(conflictCopies().isEmpty());
        QCOMPARE(localContent(QStringLiteral("other.txt")), localEdit(QStringLiteral("other.txt")));
    }
};

QTEST_MAIN(TestResolveConflicts)
#include "testresolveconflicts.moc"
