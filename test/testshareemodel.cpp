/*
 * Checks a sharee search model from the typed text to the rows, the requests and the error
 * signals. Before each test function or data row a new server with fixed recipients, a connected
 * account and a model are built, and they are taken down in reverse order afterwards. A test sets
 * a search text, lets the event loop run until the reply is in, and then compares flattened rows
 * with expected strings or reads the query items of the logged requests. Fault rules replace or
 * delay the reply where the normal one is not wanted. The registry directory and the theme value
 * in it are shared by the whole run, so a test that changes the theme puts it back.
 */
#include <QtTest>

#include <QAbstractItemModelTester>
#include <QGuiApplication>
#include <QPalette>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QTemporaryDir>

#include "accountstatetesting.h"
#include "filedetails/shareemodel.h"
#include "platform/registry.h"
#include "syncenginefixture.h"
#include "testserver.h"
#include "sharemanager.h"
#include "theme.h"
#include "trayqml.h"

using namespace VYC;
using namespace VYC::Test;

// The recipient search as the search field drives it, against the
// in-process test server: the text changes key by key, and the rows, the
// requests in the server's log and the errors are what the user would see.
namespace {

// Serves both as the filter for the request log and as the pattern of the fault rules, so both
// speak of the same endpoint.
const QString shareesApi = QStringLiteral("/ocs/v2.php/apps/files_sharing/api/v1/sharees");
const QString personalize = QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize");

// Keeps the order of the log, so last() is the newest search. The list is a snapshot, which is why
// the waiting macros call this again on each try.
QList<QUrlQuery> shareeRequests(const TestServer &server)
{
    QList<QUrlQuery> requests;
    for (const auto &entry : server.requestLog()) {
        if (entry.path == shareesApi)
            requests.append(QUrlQuery(QString::fromUtf8(entry.query)));
    }
    return requests;
}

void typeKeys(ShareeModel &model, const QString &text)
{
    // Starts at one character and ends with the whole text: "ann" is set as "a", "an" and "ann".
    for (int i = 1; i <= text.size(); ++i)
        model.setSearchString(text.left(i));
}

// Flattens each row to its display text, a bar and the type number, as in "Annex team (group)|1".
// One string list comparison then covers the order, the texts and the types at once.
QStringList rowTexts(const ShareeModel &model)
{
    QStringList rows;
    for (int row = 0; row < model.rowCount(); ++row) {
        const QModelIndex index = model.index(row);
        rows << model.data(index, Qt::DisplayRole).toString() + QLatin1Char('|') + model.data(index, ShareeModel::TypeRole).toString();
    }
    return rows;
}

// Wraps a recipient the way the block list takes it. The middle argument stays empty, so a match
// has to come from the recipient's id and type.
QVariant shareeVariant(const QString &shareWith, Sharee::Type type)
{
    return QVariant::fromValue(ShareePtr::create(shareWith, QString(), type));
}

// Builds a rule for GET requests to the sharee endpoint. With the default of -1 for times the
// tests use it for as long as they run; the tests about late replies pass 1 together with a delay,
// so that a single request is held back.
FaultRule answerSharees(int status, const QByteArray &body, int times = -1, int delayMs = 0)
{
    FaultRule rule;
    rule.method = "GET";
    // Anchored at both ends, so a longer path that merely contains the endpoint does not match.
    rule.path = QRegularExpression(QStringLiteral("^%1$").arg(shareesApi));
    rule.status = status;
    rule.body = body;
    rule.times = times;
    rule.transport.delayMs = delayMs;
    return rule;
}

}

// QtTest runs init() and cleanup() around every test function and around every row of a _data
// function, so no rows, requests or faults carry over from one case to the next.
class TestShareeModel : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestServer> server;
    AccountStatePtr accountState;
    std::unique_ptr<ShareeModel> model;
    // Lives as long as the test object, so the directory is there for all test functions and is
    // removed at the end.
    QTemporaryDir registryRoot;

    // A model with its tester, set up as the sharing page sets it up.
    void makeModel()
    {
        model = std::make_unique<ShareeModel>();
        // The model is the tester's parent, so the tester goes when the model is reset. It is
        // attached before the account state is set and therefore watches the model's signals from
        // the start; in QtTest mode a broken model rule fails the running test.
        new QAbstractItemModelTester(model.get(), QAbstractItemModelTester::FailureReportingMode::QtTest, model.get());
        model->setAccountState(accountState.data());
    }

private slots:
    void initTestCase()
    {
        qRegisterMetaType<ShareePtr>();
        qputenv("FERNWOLD_REGISTRY_ROOT", QFile::encodeName(registryRoot.path()));
        // The value 1 is the light theme, in which the icon tests expect black. It is written once
        // for the whole class, so iconFollowsDarkMode() has to write 1 again after its change to
        // 0.
        QVERIFY(Utility::registrySetKeyValue(HKEY_CURRENT_USER, personalize, QStringLiteral("AppsUseLightTheme"), REG_DWORD, 1));
    }

    void init()
    {
        server = std::make_unique<TestServer>();
        // The names are chosen around the text "ann": it is the whole name of one user, a part of
        // "Annika K." and "Jo Ann", and absent from "Alice A.", who shows up in no expected row.
        server->addUser(QStringLiteral("alice"), QStringLiteral("secret"), QStringLiteral("Alice A."));
        server->addUser(QStringLiteral("ann"), QStringLiteral("secret"), QStringLiteral("Ann"));
        server->addUser(QStringLiteral("annika"), QStringLiteral("secret"), QStringLiteral("Annika K."));
        server->addUser(QStringLiteral("joann"), QStringLiteral("secret"), QStringLiteral("Jo Ann"));
        server->sharingApi().addGroup(QStringLiteral("annex"), QStringLiteral("Annex team"));
        // The number is the share type that comes back at the end of the row text: 4 for this
        // address, 10 for the room and 6 for the lookup entry.
        server->sharingApi().addShareeEntry(QStringLiteral("emails"), 4, QStringLiteral("ann@example.org"), QStringLiteral("Ann"),
            QStringLiteral("ann@example.org"));
        server->sharingApi().addShareeEntry(QStringLiteral("rooms"), 10, QStringLiteral("r1"), QStringLiteral("Annual planning"));
        server->sharingApi().addShareeEntry(QStringLiteral("lookup"), 6, QStringLiteral("ann@far.example"), QStringLiteral("Ann Far"));
        auto *state = new IdleAccountState(accountFor(server.get()));
        // Set before the model gets the account, so the model starts out with a connected one.
        state->setState(AccountState::Connected);
        accountState = AccountStatePtr(state);
        makeModel();
    }

    void cleanup()
    {
        // The model goes first because it was handed a plain pointer to the account state. The
        // server goes last because the account was made for it.
        model.reset();
        accountState.reset();
        server.reset();
    }

    void typingSendsOneRequestPerPause()
    {
        QSignalSpy ready(model.get(), &ShareeModel::shareesReady);
        typeKeys(*model, QStringLiteral("ann"));
        // Each key empties the list at once.
        QCOMPARE(ready.count(), 3);
        QCOMPARE(model->rowCount(), 0);
        // The rows are already empty here, so the test waits for the log instead: three keys in
        // quick succession must lead to one request.
        QTRY_COMPARE(shareeRequests(*server).size(), 1);
        QTRY_VERIFY(model->rowCount() > 0);
        // Waits longer than one more search delay, so a second request from the earlier keys would
        // be in the log by the time it is counted.
        QTest::qWait(ShareeModel::searchDelayMs + 100);
        const auto requests = shareeRequests(*server);
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.first().queryItemValue(QStringLiteral("search")), QStringLiteral("ann"));
        QCOMPARE(requests.first().queryItemValue(QStringLiteral("itemType")), QStringLiteral("file"));
        QCOMPARE(requests.first().queryItemValue(QStringLiteral("lookup")), QStringLiteral("false"));

        // The same text again changes nothing; a pause and more keys ask again.
        model->setSearchString(QStringLiteral("ann"));
        QTest::qWait(ShareeModel::searchDelayMs + 100);
        QCOMPARE(shareeRequests(*server).size(), 1);
        // Set before typing, so the next request carries the new item type. The five texts from
        // "a" to "annik" again make one request, which brings the total to two.
        model->setShareItemIsFolder(true);
        typeKeys(*model, QStringLiteral("annik"));
        QTRY_COMPARE(shareeRequests(*server).size(), 2);
        QCOMPARE(shareeRequests(*server).last().queryItemValue(QStringLiteral("search")), QStringLiteral("annik"));
        QCOMPARE(shareeRequests(*server).last().queryItemValue(QStringLiteral("itemType")), QStringLiteral("folder"));
    }

    void clearingTheTextAsksNothing()
    {
        typeKeys(*model, QStringLiteral("a"));
        model->setSearchString(QString());
        // The first key may have started the delay. Waiting 200 ms beyond it shows that clearing
        // the text called the search off.
        QTest::qWait(ShareeModel::searchDelayMs + 200);
        QVERIFY(shareeRequests(*server).isEmpty());
        QCOMPARE(model->rowCount(), 0);
    }

    void rowsComeInTheServersGroupsThenExactMatches()
    {
        model->setSearchString(QStringLiteral("ann"));
        QTRY_VERIFY(model->rowCount() > 0);
        // Partial matches come first as users, groups and rooms, then the exact matches for "ann"
        // in the same manner, then the entry for the global search. "Ann Far" is missing because a
        // local search does not ask the lookup server.
        QCOMPARE(rowTexts(*model), QStringList({
                                       QStringLiteral("Annika K.|0"),
                                       QStringLiteral("Jo Ann|0"),
                                       QStringLiteral("Annex team (group)|1"),
                                       QStringLiteral("Annual planning (conversation)|10"),
                                       QStringLiteral("Ann|0"),
                                       QStringLiteral("Ann (ann@example.org) (email)|4"),
                                       QStringLiteral("Search globally|999"),
                                   }));
        const QModelIndex first = model->index(0);
        // The completer string adds the id to the name, so two recipients with the same name can
        // be told apart.
        QCOMPARE(model->data(first, ShareeModel::AutoCompleterStringMatchRole).toString(), QStringLiteral("Annika K. (annika)"));
        QCOMPARE(model->data(first, ShareeModel::ShareeRole).value<ShareePtr>()->shareWith(), QStringLiteral("annika"));
        QVERIFY(model->data(first, ShareeModel::IconRole).toString().isEmpty());
        // The last row is the entry for the global search. It has an icon, while the user in the
        // first row has none.
        QCOMPARE(model->data(model->index(model->rowCount() - 1), ShareeModel::IconRole).toString(),
            QStringLiteral("image://svgimage-custom-color/magnifying-glass.svg/black"));
        QCOMPARE(model->roleNames().value(ShareeModel::ShareeRole), QByteArray("sharee"));
    }

    void blockedRecipientsAreLeftOut()
    {
        // The e-mail address is blocked, not a user with the same text; an
        // entry without a recipient blocks nothing.
        model->setShareeBlocklist({ shareeVariant(QStringLiteral("ann@example.org"), Sharee::Email),
            shareeVariant(QStringLiteral("annika"), Sharee::Email), QVariant(), QVariant(42) });
        // Four variants went in; the empty one and the number hold no recipient and are dropped,
        // which leaves two.
        QCOMPARE(model->shareeBlocklist().size(), 2);
        model->setSearchString(QStringLiteral("ann"));
        QTRY_VERIFY(model->rowCount() > 0);
        QStringList rows = rowTexts(*model);
        QVERIFY(!rows.contains(QStringLiteral("Ann (ann@example.org) (email)|4")));
        // The blocked "annika" is of type Email and this row is a user, so the id alone is not
        // enough for a block.
        QVERIFY(rows.contains(QStringLiteral("Annika K.|0")));

        // A new block list takes a shown row out on its own.
        QSignalSpy removed(model.get(), &QAbstractItemModel::rowsRemoved);
        QSignalSpy reset(model.get(), &QAbstractItemModel::modelReset);
        QSignalSpy ready(model.get(), &ShareeModel::shareesReady);
        model->setShareeBlocklist({ shareeVariant(QStringLiteral("joann"), Sharee::User) });
        QCOMPARE(removed.count(), 1);
        // Arguments 1 and 2 of rowsRemoved are the first and last removed row; equal values mean
        // that a single row went.
        QCOMPARE(removed.first().at(1).toInt(), removed.first().at(2).toInt());
        QCOMPARE(reset.count(), 0);
        QCOMPARE(ready.count(), 1);
        const QStringList before = rows;
        rows = rowTexts(*model);
        QVERIFY(!rows.contains(QStringLiteral("Jo Ann|0")));
        // The new list no longer blocks the e-mail address, yet the count falls by exactly one,
        // from six to five: a row left out earlier does not come back without a new search.
        QCOMPARE(rows.size(), before.size() - 1);
    }

    void globalSearchAsksTheLookupServer_data()
    {
        QTest::addColumn<QString>("search");
        QTest::addColumn<QStringList>("rows");

        // "far" occurs only in the lookup entry and "zzz" nowhere, so in both cases the local
        // search that comes first finds no recipient.
        QTest::newRow("found") << QStringLiteral("far")
                               << QStringList({ QStringLiteral("Ann Far (remote)|6"), QStringLiteral("Global search results|1000") });
        QTest::newRow("nothing") << QStringLiteral("zzz") << QStringList({ QStringLiteral("No results found|1000") });
    }

    void globalSearchAsksTheLookupServer()
    {
        QFETCH(QString, search);
        QFETCH(QStringList, rows);

        // Without the global lookup the entry is not offered.
        model->setSearchString(search);
        QTRY_VERIFY(model->rowCount() > 0);
        QCOMPARE(rowTexts(*model).last(), QStringLiteral("Search globally|999"));
        QCOMPARE(model->rowCount(), 1);

        QSignalSpy mode(model.get(), &ShareeModel::lookupModeChanged);
        model->searchGlobally();
        // The old rows go at once, before the reply to the global search is in.
        QCOMPARE(model->rowCount(), 0);
        QTRY_COMPARE(shareeRequests(*server).size(), 2);
        QCOMPARE(shareeRequests(*server).last().queryItemValue(QStringLiteral("lookup")), QStringLiteral("true"));
        // After a global search the closing row has type 1000 instead of 999, and its text depends
        // on whether a recipient was found.
        QTRY_COMPARE(rowTexts(*model), rows);
        QCOMPARE(model->lookupMode(), ShareeModel::LookupMode::LocalSearch);
        // One change to the global mode when the search starts, and one back to local when its
        // reply has been taken.
        QCOMPARE(mode.count(), 2);

        // The next search is local again.
        model->setSearchString(search + QLatin1Char('x'));
        QTRY_COMPARE(shareeRequests(*server).size(), 3);
        QCOMPARE(shareeRequests(*server).last().queryItemValue(QStringLiteral("lookup")), QStringLiteral("false"));
        QTRY_COMPARE(rowTexts(*model), QStringList({ QStringLiteral("Search globally|999") }));
    }

    void failuresAreReported_data()
    {
        QTest::addColumn<int>("httpStatus");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");

        // The body is not JSON, so the code is the HTTP status and the message stays empty. In the
        // next case the message comes from the meta part of the reply.
        QTest::newRow("server error") << 500 << QByteArray("Internal error") << 500 << QString();
        QTest::newRow("OCS error") << 400
                                   << QByteArray("{\"ocs\":{\"meta\":{\"statuscode\":400,\"message\":\"Search term too short\"}}}") << 400
                                   << QStringLiteral("Search term too short");
    }

    void failuresAreReported()
    {
        QFETCH(int, httpStatus);
        QFETCH(QByteArray, body);
        QFETCH(int, code);
        QFETCH(QString, message);

        server->addFault(answerSharees(httpStatus, body));
        QSignalSpy errors(model.get(), &ShareeModel::displayErrorMessage);
        model->setSearchString(QStringLiteral("ann"));
        model->searchGlobally();
        // The request is already under way when searchGlobally() returns, so a global search does
        // not wait for the typing pause.
        QVERIFY(model->fetchOngoing());
        QVERIFY(errors.wait());
        QCOMPARE(errors.count(), 1);
        QCOMPARE(errors.first().at(0).toInt(), code);
        QCOMPARE(errors.first().at(1).toString(), message);
        QVERIFY(!model->fetchOngoing());
        QCOMPARE(model->rowCount(), 0);
        // A failed global search stays global for the next request.
        QCOMPARE(model->lookupMode(), ShareeModel::LookupMode::GlobalSearch);
    }

    // Replies that are not what the search should get give the entry alone
    // or recipients with empty members, never a crash.
    void oddRepliesGiveDefinedRows_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QStringList>("rows");

        const QString globally = QStringLiteral("Search globally|999");
        QTest::newRow("not JSON") << QByteArray("<html>") << QStringList({ globally });
        QTest::newRow("no data") << QByteArray("{\"ocs\":{\"meta\":{\"statuscode\":200}}}") << QStringList({ globally });
        QTest::newRow("group is not an array")
            << QByteArray("{\"ocs\":{\"meta\":{\"statuscode\":200},\"data\":{\"users\":{\"label\":\"x\"}}}}") << QStringList({ globally });
        // Both the number 7 and the empty object become a row with an empty name and type 0, so a
        // bad element still counts as a recipient.
        QTest::newRow("element without members")
            << QByteArray("{\"ocs\":{\"meta\":{\"statuscode\":200},\"data\":{\"users\":[7,{}]}}}") << QStringList({ QStringLiteral("|0"), QStringLiteral("|0"), globally });
        // The type is the text "4" and not a number, so it is read as 0 and the row is "E|0"
        // instead of "E|4".
        QTest::newRow("type as text") << QByteArray("{\"ocs\":{\"meta\":{\"statuscode\":200},\"data\":{\"emails\":[{\"label\":\"E\",\"value\":{\"shareWith\":\"e@x\",\"shareType\":\"4\"}}]}}}")
                                      << QStringList({ QStringLiteral("E|0"), globally });
        // Types 999 and 1000 belong to the model's own closing row. Recipients that carry them are
        // dropped, so X and Y are missing and Z stays.
        QTest::newRow("rows that claim the entry's types")
            << QByteArray("{\"ocs\":{\"meta\":{\"statuscode\":200},\"data\":{\"users\":[{\"label\":\"X\",\"value\":{\"shareType\":999}},"
                          "{\"label\":\"Y\",\"value\":{\"shareType\":1000}},{\"label\":\"Z\",\"value\":{\"shareType\":0}}]}}}")
            << QStringList({ QStringLiteral("Z|0"), globally });
    }

    void oddRepliesGiveDefinedRows()
    {
        QFETCH(QByteArray, body);
        QFETCH(QStringList, rows);

        server->addFault(answerSharees(200, body));
        model->setSearchString(QStringLiteral("x"));
        // The list is empty until the reply is in, so the comparison is repeated until the
        // expected rows appear.
        QTRY_COMPARE(rowTexts(*model), rows);
    }

    void olderRepliesNeverReplaceNewerRows()
    {
        // The answer to the first text takes longer than the one to the second.
        server->addFault(answerSharees(0, QByteArray(), 1, 1500));
        model->setSearchString(QStringLiteral("annika"));
        // Calling fetch() directly sends the request without the typing pause, so that both
        // searches are under way together.
        model->fetch();
        model->setSearchString(QStringLiteral("joann"));
        model->fetch();
        const QStringList newer({ QStringLiteral("Jo Ann|0"), QStringLiteral("Search globally|999") });
        QTRY_COMPARE(rowTexts(*model), newer);
        QTRY_COMPARE_WITH_TIMEOUT(shareeRequests(*server).size(), 2, 5000);
        QTRY_VERIFY(!model->fetchOngoing());
        // Lets deliveries that are still queued run before the last comparison, so a late change
        // of the rows would be seen.
        QCoreApplication::processEvents();
        QCOMPARE(rowTexts(*model), newer);
    }

    // Without an account state the model holds no rows, so what it reports
    // and what it then announces agree (the tester checks every signal): a
    // new block list, a change of theme and an answer that comes in after
    // the account went change nothing; the next search fills it again.
    void withoutAnAccountTheModelHoldsNoRows()
    {
        model->setSearchString(QStringLiteral("ann"));
        QTRY_VERIFY(model->rowCount() > 0);
        QSignalSpy removed(model.get(), &QAbstractItemModel::rowsRemoved);
        model->setAccountState(nullptr);
        QCOMPARE(model->rowCount(), 0);
        model->setShareeBlocklist({ shareeVariant(QStringLiteral("joann"), Sharee::User) });
        // The spy was set before the account went, so zero covers both steps: the rows did not
        // leave through rowsRemoved, and the block list found none to remove.
        QCOMPARE(removed.count(), 0);
        QCOMPARE(model->rowCount(), 0);

        // A reply on its way when the account goes is dropped.
        model->setAccountState(accountState.data());
        server->addFault(answerSharees(0, QByteArray(), 1, 800));
        model->setSearchString(QStringLiteral("annika"));
        model->fetch();
        QVERIFY(model->fetchOngoing());
        model->setAccountState(nullptr);
        // The first request is the one for "ann" above, the second the delayed one. Its fetch must
        // also come to an end without an account, or the model would stay busy.
        QTRY_COMPARE_WITH_TIMEOUT(shareeRequests(*server).size(), 2, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!model->fetchOngoing(), 5000);
        QCoreApplication::processEvents();
        QCOMPARE(model->rowCount(), 0);

        model->setAccountState(accountState.data());
        // Giving the account back does not bring the old rows back; that takes a new search.
        QCOMPARE(model->rowCount(), 0);
        // The text differs from the last one, because setting the same text again starts no
        // search. The entry for the global search is enough to make the count positive.
        model->setSearchString(QStringLiteral("joan"));
        QTRY_VERIFY(model->rowCount() > 0);
    }

    // Recipients are user ids and e-mail addresses: the log tells how many
    // came, never who.
    void repliesAreLoggedByCountOnly()
    {
        // Static because the message handler is a plain function pointer, so the lambda cannot
        // capture a local list. It is cleared first, since it outlives a single call.
        static QStringList messages;
        messages.clear();
        const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &message) {
            messages.append(message);
        });
        // The QtTest macros return from the function on failure, and the guard then puts the old
        // handler back. On the normal path this happens a second time with the same handler, which
        // changes nothing.
        const auto restore = qScopeGuard([previous] { qInstallMessageHandler(previous); });
        model->setSearchString(QStringLiteral("ann"));
        QTRY_VERIFY(model->rowCount() > 0);
        qInstallMessageHandler(previous);
        const QString all = messages.join(QLatin1Char('\n'));
        // Proves that the reply was logged and captured; without it the checks below would also
        // pass on an empty log.
        QVERIFY2(all.contains(QStringLiteral("Reply:")), qPrintable(all));
        for (const char *secret : { "ann@example.org", "annika", "joann", "Annika K." })
            QVERIFY2(!all.contains(QLatin1String(secret)), secret);
    }

    // QML creates the model, reads the recipient type's enumeration, and
    // carries shares and recipients in variants under their names.
    void qmlKnowsTheTypes()
    {
        // Comes before the component is compiled, because the import and the type names in the QML
        // text are looked up at that point.
        registerTrayQmlTypes();
        QQmlEngine engine;
        QQmlComponent component(&engine);
        component.setData("import QtQml 2.15\n"
                          "import com.skarvelin.desktopclient 1.0\n"
                          "QtObject {\n"
                          "    property ShareeModel model: ShareeModel { shareItemIsFolder: true }\n"
                          "    property int lookup: Sharee.LookupServerSearch\n"
                          "    property int results: Sharee.LookupServerSearchResults\n"
                          "    property int room: Sharee.Room\n"
                          "}\n",
            QUrl());
        // Declared after the engine, so the created object is destroyed before it.
        std::unique_ptr<QObject> root(component.create());
        QVERIFY2(root, qPrintable(component.errorString()));
        auto *created = root->property("model").value<ShareeModel *>();
        QVERIFY(created);
        QVERIFY(created->shareItemIsFolder());
        // The same numbers that end the closing rows in the other tests, here read through the
        // enumeration in QML.
        QCOMPARE(root->property("lookup").toInt(), 999);
        QCOMPARE(root->property("results").toInt(), 1000);
        QCOMPARE(root->property("room").toInt(), 10);

        // Both spellings must lead to the same type id, so that a variant is understood whether or
        // not a name is written with its namespace.
        QCOMPARE(QMetaType::type("VYC::ShareePtr"), qMetaTypeId<ShareePtr>());
        QCOMPARE(QMetaType::type("ShareePtr"), qMetaTypeId<ShareePtr>());
        QCOMPARE(QMetaType::type("VYC::SharePtr"), qMetaTypeId<SharePtr>());
        QVERIFY(QMetaType::type("VYC::Share::Permissions") != QMetaType::UnknownType);
    }

    void iconFollowsDarkMode()
    {
        // No recipient matches, so the entry for the global search is the only row and can be
        // watched alone.
        model->setSearchString(QStringLiteral("zzz"));
        QTRY_COMPARE(model->rowCount(), 1);
        const QModelIndex entry = model->index(0);
        QCOMPARE(model->data(entry, ShareeModel::IconRole).toString(), QStringLiteral("image://svgimage-custom-color/magnifying-glass.svg/black"));

        QSignalSpy changed(model.get(), &QAbstractItemModel::dataChanged);
        // Written before the palette changes, so the setting already says dark when the
        // application announces the new palette.
        QVERIFY(Utility::registrySetKeyValue(HKEY_CURRENT_USER, personalize, QStringLiteral("AppsUseLightTheme"), REG_DWORD, 0));
        const QPalette before = QGuiApplication::palette();
        QPalette dark = before;
        dark.setColor(QPalette::Window, Qt::black);
        QGuiApplication::setPalette(dark);
        QTRY_COMPARE(changed.count(), 1);
        // Both corners are the entry and the role list holds the icon role alone, so views need
        // not fetch anything else again.
        QCOMPARE(changed.first().at(0).toModelIndex(), entry);
        QCOMPARE(changed.first().at(1).toModelIndex(), entry);
        QCOMPARE(changed.first().at(2).value<QVector<int>>(), QVector<int>({ ShareeModel::IconRole }));
        QCOMPARE(model->data(entry, ShareeModel::IconRole).toString(), QStringLiteral("image://svgimage-custom-color/magnifying-glass.svg/white"));

        // Puts the light theme back for the tests that follow. The way back must be announced as
        // well, hence the second signal.
        QVERIFY(Utility::registrySetKeyValue(HKEY_CURRENT_USER, personalize, QStringLiteral("AppsUseLightTheme"), REG_DWORD, 1));
        QGuiApplication::setPalette(before);
        QTRY_COMPARE(changed.count(), 2);
    }
};

QTEST_MAIN(TestShareeModel)
#include "testshareemodel.moc"
