#include <QtTest>

#include "caseclashconflictsolver.h"
#include "syncenginefixture.h"

using namespace VYC;
using namespace VYC::Test;

// Renaming a case-clashing file on the server, against the test server.
// The local folder holds "Readme.txt" and the clash copy of the server's
// "README.txt".
namespace {

const QString clashCopyName = QStringLiteral("README (case clash from 2024-01-02 030405).txt");

bool hasMethod(const TestServer &server, const QByteArray &method)
{
    const auto log = server.requestLog();
    return std::any_of(log.cbegin(), log.cend(), [&](const LoggedRequest &r) { return r.method == method; });
}

} // namespace

class TestCaseClashSolver : public QObject
{
    Q_OBJECT

    std::unique_ptr<SyncFixture> fx;
    QString remoteFolder;

    QString remotePrefix() const { return remoteFolder == QStringLiteral("/") ? QString() : remoteFolder.mid(1); }

    std::unique_ptr<CaseClashConflictSolver> makeSolver()
    {
        return std::make_unique<CaseClashConflictSolver>(fx->local(QStringLiteral("README.txt")), fx->local(clashCopyName),
            remoteFolder, fx->localPath, fx->account, fx->journal.get());
    }

    void setUpClash(const QString &folder = QStringLiteral("/"))
    {
        remoteFolder = folder;
        fx.reset(new SyncFixture(folder));
        QVERIFY(fx->journal->open());
        fx->remote().putFile(remotePrefix() + QStringLiteral("README.txt"), "server upper");
        fx->remote().putFile(remotePrefix() + QStringLiteral("Readme.txt"), "server mixed");
        writeFile(fx->local(QStringLiteral("Readme.txt")), "server mixed");
        writeFile(fx->local(clashCopyName), "server upper");
        ConflictRecord record;
        record.path = clashCopyName.toUtf8();
        record.initialBasePath = "README.txt";
        fx->journal->setCaseConflictRecord(record);
        fx->server->clearRequestLog();
    }

    // Waits until the permission check has reported and returns allowedToRename.
    bool checkPermission(CaseClashConflictSolver &solver)
    {
        QSignalSpy changed(&solver, &CaseClashConflictSolver::allowedToRenameChanged);
        solver.checkIfAllowedToRename();
        if (!changed.wait(10000))
            return false;
        // The spaces check follows without another request.
        QCoreApplication::processEvents();
        return solver.allowedToRename();
    }

private slots:
    void cleanup() { fx.reset(); }

    void permissionCheck_data()
    {
        QTest::addColumn<QString>("permissions"); // empty: the file is missing
        QTest::addColumn<int>("faultStatus"); // 0: none, -1: no HTTP answer
        QTest::addColumn<bool>("allowed");
        QTest::addColumn<QString>("error");

        const QString noPermission = QStringLiteral("You don't have the permission to rename this file. Please ask the author of the file to rename it.");
        QTest::newRow("rename and move") << "RGDNVW" << 0 << true << QString();
        QTest::newRow("no rename") << "RGDVW" << 0 << false << noPermission;
        QTest::newRow("no move") << "RGDNW" << 0 << false << noPermission;
        QTest::newRow("not on the server") << QString() << 0 << true << QString();
        QTest::newRow("server error") << "RGDNVW" << 500 << false << QStringLiteral("Failed to fetch permissions with error 500");
        QTest::newRow("no answer") << "RGDNVW" << -1 << false << QStringLiteral("Failed to fetch permissions with error 0");
    }

    void permissionCheck()
    {
        QFETCH(QString, permissions);
        QFETCH(int, faultStatus);
        QFETCH(bool, allowed);
        QFETCH(QString, error);

        setUpClash();
        if (permissions.isEmpty())
            fx->remote().remove(fx->remote().find(QStringLiteral("README.txt")), nullptr);
        else
            fx->remote().find(QStringLiteral("README.txt"))->permissions = permissions;
        if (faultStatus != 0) {
            FaultRule rule;
            rule.method = "PROPFIND";
            rule.path = QRegularExpression(QStringLiteral("README\\.txt$"));
            if (faultStatus > 0)
                rule.status = faultStatus;
            else
                rule.transport.dropAfterBytes = 0;
            fx->server->addFault(rule);
        }

        auto solver = makeSolver();
        QCOMPARE(checkPermission(*solver), allowed);
        QCOMPARE(solver->errorString(), error);
    }

    void leadingOrTrailingSpacesForbidTheName_data()
    {
        QTest::addColumn<QString>("newName");
        QTest::addColumn<QString>("error");
        QTest::newRow("leading") << " a.txt" << "Filename contains leading spaces.";
        QTest::newRow("trailing") << "dir/a.txt " << "Filename contains trailing spaces.";
        QTest::newRow("both") << " a.txt " << "Filename contains leading and trailing spaces.";
    }

    void leadingOrTrailingSpacesForbidTheName()
    {
        QFETCH(QString, newName);
        QFETCH(QString, error);
        setUpClash();
        // The name is taken, so the solver keeps it and waits; the next
        // check then judges the name itself.
        fx->remote().putFile(newName, "taken");
        auto solver = makeSolver();
        QSignalSpy errorChanged(solver.get(), &CaseClashConflictSolver::errorStringChanged);
        solver->solveConflict(newName);
        QTRY_COMPARE(errorChanged.count(), 1);
        QVERIFY(!checkPermission(*solver));
        QCOMPARE(solver->errorString(), error);
    }

    void renameMovesTheServerFileAndDropsTheCopy_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::newRow("account root") << "/";
        QTest::newRow("server subfolder") << "/Team/";
    }

    void renameMovesTheServerFileAndDropsTheCopy()
    {
        QFETCH(QString, folder);
        setUpClash(folder);
        auto solver = makeSolver();
        QSignalSpy done(solver.get(), &CaseClashConflictSolver::done);
        QSignalSpy failed(solver.get(), &CaseClashConflictSolver::failed);
        solver->solveConflict(QStringLiteral("README-upper.txt"));
        QTRY_COMPARE(done.count() + failed.count(), 1);
        QCOMPARE(done.count(), 1);

        QCOMPARE(fx->remote().readFile(remotePrefix() + QStringLiteral("README-upper.txt")), QByteArray("server upper"));
        QVERIFY(!fx->remote().find(remotePrefix() + QStringLiteral("README.txt")));
        QCOMPARE(fx->remote().readFile(remotePrefix() + QStringLiteral("Readme.txt")), QByteArray("server mixed"));
        QVERIFY(!QFile::exists(fx->local(clashCopyName)));
        QVERIFY(QFile::exists(fx->local(QStringLiteral("Readme.txt"))));
        QVERIFY(fx->journal->caseClashConflictRecordPaths().isEmpty());

        const auto log = fx->server->requestLog();
        const auto move = std::find_if(log.cbegin(), log.cend(), [](const LoggedRequest &r) { return r.method == "MOVE"; });
        QVERIFY(move != log.cend());
        QCOMPARE((*move).header("Overwrite"), QByteArray("F"));
    }

    void takenNameIsRefusedAndNothingMoves()
    {
        setUpClash();
        fx->remote().putFile(QStringLiteral("other.txt"), "someone else's");
        auto solver = makeSolver();
        QSignalSpy done(solver.get(), &CaseClashConflictSolver::done);
        QSignalSpy failed(solver.get(), &CaseClashConflictSolver::failed);
        QSignalSpy errorChanged(solver.get(), &CaseClashConflictSolver::errorStringChanged);
        solver->solveConflict(QStringLiteral("other.txt"));
        QTRY_COMPARE(errorChanged.count(), 1);
        QCOMPARE(solver->errorString(),
            QStringLiteral("Cannot rename file because a file with the same name already exists on the server. Please pick another name."));
        QVERIFY(!solver->allowedToRename());
        QCOMPARE(done.count() + failed.count(), 0);
        QCOMPARE(fx->remote().readFile(QStringLiteral("other.txt")), QByteArray("someone else's"));
        QVERIFY(!hasMethod(*fx->server, "MOVE"));
        QVERIFY(QFile::exists(fx->local(clashCopyName)));
    }

    // Only a 404 proves that the new name is free; any other failure of the
    // check must not lead to a MOVE.
    void failedExistenceCheckNeverMoves_data()
    {
        QTest::addColumn<int>("faultStatus"); // -1: no HTTP answer
        QTest::newRow("server error") << 503;
        QTest::newRow("forbidden") << 403;
        QTest::newRow("no answer") << -1;
    }

    void failedExistenceCheckNeverMoves()
    {
        QFETCH(int, faultStatus);
        setUpClash();
        fx->remote().putFile(QStringLiteral("other.txt"), "someone else's");
        FaultRule rule;
        rule.method = "PROPFIND";
        rule.path = QRegularExpression(QStringLiteral("other\\.txt$"));
        if (faultStatus > 0)
            rule.status = faultStatus;
        else
            rule.transport.dropAfterBytes = 0;
        fx->server->addFault(rule);

        auto solver = makeSolver();
        QSignalSpy done(solver.get(), &CaseClashConflictSolver::done);
        QSignalSpy failed(solver.get(), &CaseClashConflictSolver::failed);
        solver->solveConflict(QStringLiteral("other.txt"));
        QTRY_COMPARE(done.count() + failed.count(), 1);
        QCOMPARE(failed.count(), 1);
        QVERIFY(!hasMethod(*fx->server, "MOVE"));
        QCOMPARE(fx->remote().readFile(QStringLiteral("other.txt")), QByteArray("someone else's"));
        QCOMPARE(fx->remote().readFile(QStringLiteral("README.txt")), QByteArray("server upper"));
        QVERIFY(QFile::exists(fx->local(clashCopyName)));
        QCOMPARE(fx->journal->caseClashConflictRecordPaths().size(), 1);
    }

    void missingSourceFails()
    {
        setUpClash();
        fx->remote().remove(fx->remote().find(QStringLiteral("README.txt")), nullptr);
        auto solver = makeSolver();
        QSignalSpy done(solver.get(), &CaseClashConflictSolver::done);
        QSignalSpy failed(solver.get(), &CaseClashConflictSolver::failed);
        solver->solveConflict(QStringLiteral("new.txt"));
        QTRY_COMPARE(failed.count(), 1);
        QCOMPARE(done.count(), 0);
        QVERIFY(QFile::exists(fx->local(clashCopyName)));
    }

    void failedMoveKeepsTheCopyAndTheRecord()
    {
        setUpClash();
        FaultRule rule;
        rule.method = "MOVE";
        rule.path = QRegularExpression(QStringLiteral("README\\.txt$"));
        rule.status = 502;
        fx->server->addFault(rule);
        auto solver = makeSolver();
        QSignalSpy done(solver.get(), &CaseClashConflictSolver::done);
        QSignalSpy failed(solver.get(), &CaseClashConflictSolver::failed);
        solver->solveConflict(QStringLiteral("new.txt"));
        QTRY_COMPARE(failed.count(), 1);
        QCOMPARE(done.count(), 0);
        QCOMPARE(solver->errorString(), QStringLiteral("Could not rename file. Please make sure you are connected to the server."));
        QVERIFY(QFile::exists(fx->local(clashCopyName)));
        QCOMPARE(fx->journal->caseClashConflictRecordPaths().size(), 1);
        QCOMPARE(fx->remote().readFile(QStringLiteral("README.txt")), QByteArray("server upper"));
    }
};

QTEST_GUILESS_MAIN(TestCaseClashSolver)
#include "testcaseclashsolver.moc"
