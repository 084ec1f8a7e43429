/*
 * Starts a fresh in-process server for each test function and data row, drives the share code
 * against it, and reads the outcome from signals, the server's state and its request log. Replies
 * come from the server's own logic unless a test installs a fault rule, which answers matching
 * requests in its place. The helpers fetch(), createLink() and createUserShare() hide the
 * asynchronous round trip: they start a request, wait for its signal and return the object or
 * nothing. A slot ending in _data fills the table that its namesake reads with QFETCH. Spies have
 * to exist before the call they observe, and fault rules before the request they answer.
 */
#include <QtTest>

#include <QJsonArray>
#include <QJsonDocument>

#include "davtree.h"
#include "httpfrontend.h"
#include "logger.h"
#include "ocssharejob.h"
#include "sharemanager.h"
#include "syncenginefixture.h"
#include "testserver.h"

using namespace VYC;
using namespace VYC::Test;

// The share manager and the share objects against the in-process test
// server: what a listing turns into, how links, file drops and recipient
// shares are created under the server's rules, and that an edit changes an
// object only when the server confirms it.
namespace {

// Used both as a literal path and inside regular expressions: "^%1$" matches the collection, where
// listing and creation go, while "^%1/" matches the path of a single share, where edits and
// deletions go.
const QString sharesApi = QStringLiteral("/ocs/v2.php/apps/files_sharing/api/v1/shares");

// Wraps data in the reply envelope. An undefined value leaves the data member out altogether,
// while a null value writes "data":null, so tests can tell the two apart. The statuscode is the
// envelope's own and is independent of the HTTP status given to answerWith().
QByteArray listingBody(const QJsonValue &data, int statuscode = 200)
{
    QJsonObject meta { { QStringLiteral("status"), QStringLiteral("ok") }, { QStringLiteral("statuscode"), statuscode },
        { QStringLiteral("message"), QStringLiteral("OK") } };
    QJsonObject ocs { { QStringLiteral("meta"), meta } };
    if (!data.isUndefined())
        ocs.insert(QStringLiteral("data"), data);
    return QJsonDocument(QJsonObject { { QStringLiteral("ocs"), ocs } }).toJson(QJsonDocument::Compact);
}

// Builds a rule that answers requests of one method whose path matches the pattern. With times set
// to 1 the rule is spent after one request, which the deletion test uses to let its second attempt
// through to the server.
FaultRule answerWith(const QByteArray &method, const QString &pathPattern, int status, const QByteArray &body, int times = -1)
{
    FaultRule rule;
    rule.method = method;
    rule.path = QRegularExpression(pathPattern);
    rule.status = status;
    rule.body = body;
    rule.times = times;
    return rule;
}

// Makes the expected value a QString variant, the type the string properties deliver. S("") also
// matches a null QString, because QString compares null and empty as equal.
QVariant S(const char *text)
{
    return QString::fromUtf8(text);
}

// The keys are Qt property names that the test reads back through QObject::property(). A key given
// twice keeps its last value, and the checks run in key order, not in the order written.
QVariantMap checks(std::initializer_list<std::pair<const char *, QVariant>> pairs)
{
    QVariantMap map;
    for (const auto &pair : pairs)
        map.insert(QString::fromLatin1(pair.first), pair.second);
    return map;
}

// Text that does not parse gives an empty object instead of an error, so a typo in a row shows up
// as missing members.
QJsonObject element(const QByteArray &json)
{
    return QJsonDocument::fromJson(json).object();
}

// Compares the whole path, without the query, so requests to the collection and requests to one
// share beneath it are counted apart.
int countRequests(const TestServer &server, const QByteArray &method, const QString &path)
{
    int n = 0;
    for (const auto &entry : server.requestLog()) {
        if (entry.method == method && entry.path == path)
            ++n;
    }
    return n;
}

}

using ShareCall = std::function<void(Share *)>;
// Lets a test table carry the edit itself as a column. The macro specialises a template in the
// global namespace, which is why it stands outside the anonymous one.
Q_DECLARE_METATYPE(ShareCall)

class TestShareManager : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestServer> server;
    // Built on a raw pointer to the server and therefore dropped first in cleanup(). The helpers
    // read it when they are called, so a test may change its URL or replace it beforehand.
    AccountPtr account;

    // The shares of a path as the manager delivers them.
    QList<SharePtr> fetch(const QString &path)
    {
        // The manager lives only for this call. The shares outlast it because the list holds
        // shared pointers and is copied out before the spy goes away.
        ShareManager manager(account);
        QSignalSpy fetched(&manager, &ShareManager::sharesFetched);
        QSignalSpy failed(&manager, &ShareManager::serverError);
        manager.fetchShares(path);
        // wait() reports only a signal that arrives while it runs. If the listing was delivered
        // before that, wait() times out with false, and the isEmpty() test still accepts the
        // recorded one. Without any listing the result is an empty list, with the error's
        // arguments in the warning.
        if (!fetched.wait(5000) && fetched.isEmpty()) {
            qWarning() << "no listing:" << failed;
            return {};
        }
        return fetched.first().first().value<QList<SharePtr>>();
    }

    // Returns the object built from the creation reply, not one from a listing. Any other outcome,
    // such as a demand for a password, ends in a null pointer once the five seconds are over, so
    // callers check the result before using it.
    QSharedPointer<LinkShare> createLink(const QString &path, const QString &password = QString())
    {
        ShareManager manager(account);
        QSignalSpy created(&manager, &ShareManager::linkShareCreated);
        manager.createLinkShare(path, QString(), password);
        if (!created.wait(5000))
            return {};
        return created.first().first().value<QSharedPointer<LinkShare>>();
    }

    // A share with a user, as the next listing delivers it.
    QSharedPointer<UserGroupShare> createUserShare(const QString &path, const QString &user)
    {
        // The object announced by shareCreated is a plain Share, as recipientShareTakesTwoSteps()
        // shows, and has no setters for note or expiry. A listing builds a UserGroupShare for the
        // same share, so this creates first, then lists the path and picks the entry with the same
        // id.
        ShareManager manager(account);
        QSignalSpy created(&manager, &ShareManager::shareCreated);
        manager.createShare(path, Share::TypeUser, user, Share::PermissionsDefault);
        if (!created.wait(5000))
            return {};
        // The id is the link between the two objects. Position in the listing would not do, since
        // the path may already have other shares.
        const auto id = created.first().first().value<SharePtr>()->getId();
        for (const auto &share : fetch(path)) {
            if (share->getId() == id)
                return share.objectCast<UserGroupShare>();
        }
        // The share was created but the listing does not contain it. Null makes the caller's check
        // fail instead of handing it some other share.
        return {};
    }

private slots:
    // QSignalSpy stores signal arguments as QVariant, which needs these types known to the
    // meta-type system before the first spy is made.
    void initTestCase()
    {
        qRegisterMetaType<SharePtr>();
        qRegisterMetaType<QList<SharePtr>>();
        qRegisterMetaType<QSharedPointer<LinkShare>>();
    }

    // Runs before every test function and every data row, so shares, faults, capabilities and log
    // entries of one row cannot reach the next. alice owns the files and makes the shares; bo
    // serves as recipient and, in one test, as an outsider.
    void init()
    {
        server = std::make_unique<TestServer>();
        server->addUser(QStringLiteral("alice"), QStringLiteral("secret"), QStringLiteral("Alice A."));
        server->addUser(QStringLiteral("bo"), QStringLiteral("secret"), QStringLiteral("Bo B."));
        server->files(QStringLiteral("alice"))->mkpath(QStringLiteral("Photos/2024"));
        server->files(QStringLiteral("alice"))->putFile(QStringLiteral("Photos/2024/a.jpg"), "jpeg");
        account = accountFor(server.get());
    }

    // The account goes before the server it was made from. QtTest also calls this after a failed
    // check, so a test that returns early needs no tidying of its own for these two.
    void cleanup()
    {
        account.clear();
        server.reset();
    }

    // Feeds ten share types through one listing. Type 3 becomes a LinkShare; 0, 1, 4, 6 and 10
    // become UserGroupShare; 7, 12 and the unknown -1 stay plain Share. All ten entries have the
    // id "1" and all ten come back, so equal ids are not merged.
    void listingYieldsTheClassesInOrder()
    {
        QJsonArray data;
        // The sixth entry has the text "3" in place of the number. It reads as type 0 and so
        // yields a UserGroupShare, not a second link.
        for (const QJsonValue &type : { QJsonValue(3), QJsonValue(0), QJsonValue(7), QJsonValue(12), QJsonValue(-1),
                 QJsonValue(QStringLiteral("3")), QJsonValue(1), QJsonValue(4), QJsonValue(6), QJsonValue(10) })
            data.append(QJsonObject { { QStringLiteral("id"), QStringLiteral("1") }, { QStringLiteral("share_type"), type } });
        server->addFault(answerWith("GET", QStringLiteral("^%1$").arg(sharesApi), 200, listingBody(data)));

        const auto shares = fetch(QStringLiteral("/Photos"));
        QStringList classes;
        QList<int> types;
        for (const auto &share : shares) {
            classes << QString::fromLatin1(share->metaObject()->className());
            types << share->getShareType();
        }
        // metaObject() gives the class the object was created as, although the list's element type
        // is the base class.
        QCOMPARE(classes.join(QLatin1Char(' ')), QStringLiteral("VYC::LinkShare VYC::UserGroupShare VYC::Share VYC::Share VYC::Share "
                                                                "VYC::UserGroupShare VYC::UserGroupShare VYC::UserGroupShare "
                                                                "VYC::UserGroupShare VYC::UserGroupShare"));
        QCOMPARE(types, QList<int>({ 3, 0, 7, 12, -1, 0, 1, 4, 6, 10 }));
        // Every recipient share has its recipient, typed like the share.
        for (const auto &share : shares.mid(1)) {
            // The entries carry no recipient data at all, yet a recipient object is expected even
            // for type -1. The null check comes first because the next line dereferences the
            // pointer.
            QVERIFY(share->getShareWith());
            QCOMPARE(int(share->getShareWith()->type()), int(share->getShareType()));
        }
        QVERIFY(!shares.first()->getShareWith());
    }

    // Members are read by type: a member of another JSON type than expected
    // reads as empty, 0 or no date, never as a guess.
    void membersAreReadByTheirJsonType_data()
    {
        // The expected map names only the properties a row is about; anything else in the object
        // stays unchecked.
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QVariantMap>("expected");

        // The row's text is spliced in after a trailing comma, so it must not be empty or the
        // object would not parse. Rows about a missing member therefore pass a dummy "x":1.
        const auto link = [](const char *rest) -> QByteArray { return QByteArray("{\"share_type\":3,\"token\":\"abc\",") + rest + '}'; };
        const auto user = [](const char *rest) -> QByteArray { return QByteArray("{\"share_type\":0,") + rest + '}'; };

        // ids
        QTest::newRow("id as number") << link("\"id\":42") << checks({ { "id", S("42") } });
        // An id reads the same whether the server sends it as a number or as text, one of the
        // exceptions to strict reading by type.
        QTest::newRow("id as string") << link("\"id\":\"42\"") << checks({ { "id", S("42") } });
        QTest::newRow("id missing") << link("\"x\":1") << checks({ { "id", S("") } });
        // links
        QTest::newRow("url given") << link("\"url\":\"https://cloud.example/index.php/s/xyz\"")
                                   << checks({ { "link", QUrl(QStringLiteral("https://cloud.example/index.php/s/xyz")) } });
        // A null url is present and reads as an empty URL. The address is built from the token
        // only when the member is absent, as in the next row, although both objects carry the
        // token "abc".
        QTest::newRow("url null") << link("\"url\":null") << checks({ { "link", QUrl() } });
        QTest::newRow("url missing: from the token") << link("\"x\":1")
                                                     << checks({ { "link", QUrl(QStringLiteral("https://cloud.example/index.php/s/abc")) } });
        QTest::newRow("hide download 1") << link("\"hide_download\":1") << checks({ { "hideDownload", true } });
        QTest::newRow("hide download 0") << link("\"hide_download\":0") << checks({ { "hideDownload", false } });
        // The flag is read as a number, so the JSON boolean true counts as 0 and gives false.
        QTest::newRow("hide download true") << link("\"hide_download\":true") << checks({ { "hideDownload", false } });
        QTest::newRow("hide download missing") << link("\"x\":1") << checks({ { "hideDownload", false } });
        // For a link, the presence of a string in share_with marks a password, even an empty
        // string; null or absence means none. Recipient shares follow another rule, in the rows
        // further down: there the password member has to be a non-empty string.
        QTest::newRow("link password: empty string") << link("\"share_with\":\"\"") << checks({ { "isPasswordSet", true } });
        QTest::newRow("link password: null") << link("\"share_with\":null") << checks({ { "isPasswordSet", false } });
        QTest::newRow("link password: missing") << link("\"x\":1") << checks({ { "isPasswordSet", false } });
        // A link drops a numeric owner, while the recipient share below turns the number 5 into
        // the text "5". The two classes read the same member differently.
        QTest::newRow("link owner as number") << link("\"uid_owner\":5,\"displayname_owner\":6")
                                              << checks({ { "uidOwner", S("") }, { "ownerDisplayName", S("") } });
        // 5 is 1 + 4. The file drop test shows that 4 alone allows uploads without reading the
        // directory, so the 1 is what adds reading here. As the text "5" the value reads as 0 and
        // both answers are false.
        QTest::newRow("permissions 5") << link("\"permissions\":5")
                                       << checks({ { "publicCanUpload", true }, { "publicCanReadDirectory", true } });
        QTest::newRow("permissions as string") << link("\"permissions\":\"5\"")
                                               << checks({ { "publicCanUpload", false }, { "publicCanReadDirectory", false } });
        // A date is taken only with midnight as its time: "2025-03-01 00:00:00" gives 1 March, and
        // the same day at 12:00:00 in the next row gives no date.
        QTest::newRow("link expiry") << link("\"expiration\":\"2025-03-01 00:00:00\"") << checks({ { "expireDate", QDate(2025, 3, 1) } });
        QTest::newRow("expiry with a time of day") << link("\"expiration\":\"2025-03-01 12:00:00\"") << checks({ { "expireDate", QDate() } });
        QTest::newRow("note as number") << link("\"note\":7,\"name\":8,\"label\":9")
                                        << checks({ { "note", S("") }, { "name", S("") }, { "label", S("") } });
        // recipient shares
        QTest::newRow("user owner as number") << user("\"uid_owner\":5") << checks({ { "uidOwner", S("5") } });
        QTest::newRow("user password: empty") << user("\"password\":\"\"") << checks({ { "isPasswordSet", false } });
        QTest::newRow("user password: null") << user("\"password\":null") << checks({ { "isPasswordSet", false } });
        QTest::newRow("user password: hash") << user("\"password\":\"3|$x\"") << checks({ { "isPasswordSet", true } });
        QTest::newRow("user expiry") << user("\"expiration\":\"2025-03-01 00:00:00\",\"note\":\"hi\"")
                                     << checks({ { "expireDate", QDate(2025, 3, 1) }, { "note", S("hi") } });
        // Written without the link or user prefix because the type itself is under test: the text
        // "3" reads as 0.
        QTest::newRow("share type as text") << QByteArray("{\"share_type\":\"3\"}") << checks({ { "shareType", 0 } });
        // Type 7 gives a plain Share, which has no such property, so property() returns an invalid
        // QVariant. That differs from a variant holding a null QDate, which is what a class with
        // an unreadable expiry delivers.
        QTest::newRow("circle has no expiry") << QByteArray("{\"share_type\":7,\"expiration\":\"2025-03-01 00:00:00\"}")
                                              << checks({ { "expireDate", QVariant() } });
    }

    // Sends the one element through a complete listing, so the row covers the whole path from
    // reply to property and not just a parser.
    void membersAreReadByTheirJsonType()
    {
        QFETCH(QByteArray, json);
        QFETCH(QVariantMap, expected);

        server->addFault(answerWith("GET", QStringLiteral("^%1$").arg(sharesApi), 200, listingBody(QJsonArray { element(json) })));
        const auto shares = fetch(QStringLiteral("/Photos"));
        // Checked before the loop because first() on an empty list is not allowed.
        QCOMPARE(shares.size(), 1);
        for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
            const QVariant actual = shares.first()->property(it.key().toLatin1().constData());
            // The property holds an enum value and the table a plain int. Two variants of
            // different types might not compare equal, so both sides are turned into int.
            if (it.key() == QLatin1String("shareType"))
                QCOMPARE(actual.toInt(), it.value().toInt());
            else
                QCOMPARE(actual, it.value());
        }
    }

    // The address form changes between 7.0.3 and 8.0.0: the older version gets public.php with the
    // token as a query item, the newer ones index.php/s/ and the token. The last row shows that a
    // slash at the end of the account URL is not doubled.
    void tokenLinkFollowsTheServerVersion_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("accountUrl");
        QTest::addColumn<QString>("expected");

        QTest::newRow("old server") << QStringLiteral("7.0.3") << QStringLiteral("https://cloud.example/sub")
                                    << QStringLiteral("https://cloud.example/sub/public.php?service=files&t=abc");
        QTest::newRow("8.0.0") << QStringLiteral("8.0.0") << QStringLiteral("https://cloud.example/sub")
                               << QStringLiteral("https://cloud.example/sub/index.php/s/abc");
        QTest::newRow("current, account URL with slash") << QStringLiteral("27.1.2") << QStringLiteral("https://cloud.example/sub/")
                                                         << QStringLiteral("https://cloud.example/sub/index.php/s/abc");
    }

    void tokenLinkFollowsTheServerVersion()
    {
        QFETCH(QString, version);
        QFETCH(QString, accountUrl);
        QFETCH(QString, expected);

        // The server's version is set first because the account's copy is read back from it a few
        // lines on.
        server->setVersion(version);
        // The account URL's path is part of each request path, so the server and the fault rule
        // below both have to expect /sub in front of the API path.
        server->setPathPrefix(QStringLiteral("/sub"));
        account->setUrl(QUrl(accountUrl));
        account->setServerVersion(server->version());
        server->addFault(answerWith("GET", QStringLiteral("^/sub%1$").arg(sharesApi), 200,
            listingBody(QJsonArray { element("{\"share_type\":3,\"token\":\"abc\"}") })));
        const auto shares = fetch(QStringLiteral("/Photos"));
        QCOMPARE(shares.size(), 1);
        QCOMPARE(shares.first().objectCast<LinkShare>()->getLink().toString(), expected);
    }

    // Replies that are not what a listing should be give an empty list or
    // shares with empty members, never a crash.
    void oddListingsGiveDefinedResults_data()
    {
        // count is the number of shares expected from the reply. An unusable data member gives
        // none, but an array gives one share per element, even where the elements are a number and
        // a text.
        QTest::addColumn<int>("httpStatus");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("count");

        QTest::newRow("not JSON") << 200 << QByteArray("<html>") << 0;
        // The envelope's data member is left out here, not set to null.
        QTest::newRow("404 without data") << 404 << listingBody(QJsonValue(QJsonValue::Undefined), 404) << 0;
        QTest::newRow("data is an object") << 200 << listingBody(QJsonObject { { QStringLiteral("id"), 1 } }) << 0;
        QTest::newRow("element is not an object") << 200 << listingBody(QJsonArray { 1, QStringLiteral("x") }) << 2;
    }

    void oddListingsGiveDefinedResults()
    {
        QFETCH(int, httpStatus);
        QFETCH(QByteArray, body);
        QFETCH(int, count);

        server->addFault(answerWith("GET", QStringLiteral("^%1$").arg(sharesApi), httpStatus, body));
        const auto shares = fetch(QStringLiteral("/Photos"));
        // Compared before the ids, because the loop below checks nothing when the list is empty.
        QCOMPARE(shares.size(), count);
        for (const auto &share : shares)
            QVERIFY(share->getId().isEmpty());
    }

    // A successful creation always yields a share, however little the
    // reply says about it.
    // An accepted answer that names no share created nothing: it is the
    // server's error, never a share with an empty id; only the API's own
    // 403 asks for a password.
    void creationRepliesWithoutAShareAreErrors_data()
    {
        // link selects which of the two creation calls the row makes; the replies are meant for
        // the POST in both cases.
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("link");

        const QByteArray portal("<html><body>Log in to the network first</body></html>");
        // The HTTP status is the same 403 that goes with a demand for a password, but the body has
        // no API envelope, so it has to end as an error and not as linkShareRequiresPassword.
        QTest::newRow("link: 403 page of a proxy") << 403 << portal << true;
        QTest::newRow("link: 200 page of a login portal") << 200 << portal << true;
        QTest::newRow("link: empty body") << 200 << QByteArray() << true;
        QTest::newRow("link: no data") << 200 << listingBody(QJsonValue(QJsonValue::Undefined)) << true;
        QTest::newRow("link: data is an array") << 200 << listingBody(QJsonArray { 1 }) << true;
        // Everything but the id is there. Without an id the share could not be addressed later for
        // an edit or a deletion.
        QTest::newRow("link: no id") << 200 << listingBody(element("{\"share_type\":3,\"token\":\"abc\",\"path\":\"/Photos\"}")) << true;
        QTest::newRow("user: 200 page of a login portal") << 200 << portal << false;
        // An id given as an array is of no readable type and counts as missing, which is what
        // makes this an error; the other odd members alone are not what the row turns on.
        QTest::newRow("user: members of other types")
            << 200 << listingBody(element("{\"id\":[1],\"share_type\":\"0\",\"path\":5,\"share_with\":{}}")) << false;
    }

    void creationRepliesWithoutAShareAreErrors()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, link);

        // Matches POST only, so the GET that createShare() sends first is still answered by the
        // server itself.
        server->addFault(answerWith("POST", QStringLiteral("^%1$").arg(sharesApi), status, body));
        ShareManager manager(account);
        QSignalSpy linkCreated(&manager, &ShareManager::linkShareCreated);
        QSignalSpy created(&manager, &ShareManager::shareCreated);
        QSignalSpy needsPassword(&manager, &ShareManager::linkShareRequiresPassword);
        QSignalSpy failed(&manager, &ShareManager::serverError);
        if (link)
            manager.createLinkShare(QStringLiteral("/Photos"), QString(), QString());
        else
            manager.createShare(QStringLiteral("/Photos"), Share::TypeUser, QStringLiteral("bo"), Share::PermissionsDefault);
        // Waits for whichever outcome comes first. Adding up all four counts makes a wrong signal
        // end the wait at once, and the next check then shows that it was not the error.
        QTRY_COMPARE(linkCreated.count() + created.count() + needsPassword.count() + failed.count(), 1);
        QCOMPARE(failed.count(), 1);
        // The error carries the HTTP status even when that is 200, so the code alone does not tell
        // a caller that something failed. The message must therefore not be empty.
        QCOMPARE(failed.first().at(0).toInt(), status);
        QVERIFY(!failed.first().at(1).toString().isEmpty());
        // Exactly one POST: an unusable answer does not lead to a second attempt, which might
        // create a duplicate on a real server.
        QCOMPARE(countRequests(*server, "POST", sharesApi), 1);
        QVERIFY(server->sharingApi().shares().isEmpty());
    }

    // Uses the server's own answer, with no fault rule. The HTTP status really is 404, yet the
    // manager announces an empty listing and no error.
    void listingOfAMissingPathIsEmpty()
    {
        ShareManager manager(account);
        QSignalSpy fetched(&manager, &ShareManager::sharesFetched);
        QSignalSpy failed(&manager, &ShareManager::serverError);
        manager.fetchShares(QStringLiteral("/Nowhere"));
        QTRY_COMPARE(fetched.count(), 1);
        QCOMPARE(fetched.first().first().value<QList<SharePtr>>().size(), 0);
        QCOMPARE(failed.count(), 0);
        QCOMPARE(server->requestLog().last().status, 404);
    }

    // created tells whether a link is expected; where it is false the row expects a demand for a
    // password.
    void linkCreationFollowsTheServersPasswordRule_data()
    {
        QTest::addColumn<bool>("enforced");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("created");

        QTest::newRow("not enforced, none given") << false << QString() << true;
        QTest::newRow("enforced, none given") << true << QString() << false;
        QTest::newRow("enforced, given") << true << QStringLiteral("s3cret pw") << true;
    }

    void linkCreationFollowsTheServersPasswordRule()
    {
        QFETCH(bool, enforced);
        QFETCH(QString, password);
        QFETCH(bool, created);

        // %1 is filled with the bare word true or false, which makes it a JSON boolean. In quotes
        // it would be a string.
        server->mergeCapabilities(QJsonDocument::fromJson(QStringLiteral("{\"files_sharing\":{\"public\":{\"password\":{\"enforced\":%1}}}}")
                                                              .arg(enforced ? QStringLiteral("true") : QStringLiteral("false"))
                                                              .toUtf8())
                                      .object());
        ShareManager manager(account);
        QSignalSpy linkCreated(&manager, &ShareManager::linkShareCreated);
        QSignalSpy needsPassword(&manager, &ShareManager::linkShareRequiresPassword);
        QSignalSpy failed(&manager, &ShareManager::serverError);
        manager.createLinkShare(QStringLiteral("/Photos"), QStringLiteral("Holiday"), password);
        // One of three outcomes ends the wait. A missing password is its own signal and not a
        // server error, hence the check for zero failures in all rows.
        QTRY_COMPARE(linkCreated.count() + needsPassword.count() + failed.count(), 1);
        QCOMPARE(failed.count(), 0);

        // Taken once after the reply, so that both branches look at the same server state.
        const auto onServer = server->sharingApi().shares();
        if (!created) {
            QCOMPARE(needsPassword.count(), 1);
            QCOMPARE(needsPassword.first().first().toString(), QStringLiteral("Password protection for links is enforced"));
            QVERIFY(onServer.isEmpty());
            // Without a link the checks below would have nothing to read.
            return;
        }
        QCOMPARE(onServer.size(), 1);
        QCOMPARE(linkCreated.count(), 1);
        const auto link = linkCreated.first().first().value<QSharedPointer<LinkShare>>();
        // The token and the id are made up by the server, so the expected values are read from its
        // record and compared with what the client took from the reply.
        const QString token = onServer.first().value(QStringLiteral("token")).toString();
        QCOMPARE(link->getToken(), token);
        QCOMPARE(link->getLink(), QUrl(QStringLiteral("https://cloud.example/index.php/s/") + token));
        QCOMPARE(link->getName(), QStringLiteral("Holiday"));
        QCOMPARE(link->getPath(), QStringLiteral("/Photos"));
        QCOMPARE(link->isPasswordSet(), !password.isEmpty());
        QCOMPARE(link->getId(), onServer.first().value(QStringLiteral("id")).toString());
    }

    // Permission 4 is checked on both sides: in the object, and in the server's record to show
    // that the value was really sent. No reading of the directory is what separates this from a
    // link with permissions 5.
    void secureFileDropIsALinkThatTakesUploads()
    {
        ShareManager manager(account);
        QSignalSpy linkCreated(&manager, &ShareManager::linkShareCreated);
        manager.createSecureFileDropShare(QStringLiteral("/Photos"), QString(), QString());
        QTRY_COMPARE(linkCreated.count(), 1);
        const auto link = linkCreated.first().first().value<QSharedPointer<LinkShare>>();
        QCOMPARE(int(link->getPermissions()), 4);
        QVERIFY(link->getPublicCanUpload());
        QVERIFY(!link->getPublicCanReadDirectory());
        QCOMPARE(server->sharingApi().shares().size(), 1);
        QCOMPARE(server->sharingApi().shares().first().value(QStringLiteral("permissions")).toInt(), 4);
    }

    // Before a recipient share is created, the manager asks for the shares the user has received,
    // and only then sends the POST. Both go to the same path, so the test tells them apart by
    // method and query.
    void recipientShareTakesTwoSteps()
    {
        ShareManager manager(account);
        QSignalSpy created(&manager, &ShareManager::shareCreated);
        manager.createShare(QStringLiteral("/Photos/2024/a.jpg"), Share::TypeUser, QStringLiteral("bo"), Share::PermissionsDefault);
        QTRY_COMPARE(created.count(), 1);

        QStringList steps;
        for (const auto &entry : server->requestLog()) {
            // Requests to other paths are left out, so that the count below depends on the share
            // calls alone. Method, query and body are joined by spaces.
            if (entry.path.startsWith(sharesApi))
                steps << QString::fromLatin1(entry.method + ' ' + entry.query + ' ' + entry.body);
        }
        QCOMPARE(steps.size(), 2);
        // The space at the end comes from the joining: this GET has an empty body.
        QCOMPARE(steps.at(0), QStringLiteral("GET shared_with_me=true&format=json "));
        QVERIFY(steps.at(1).startsWith(QStringLiteral("POST format=json ")));
        // PermissionsDefault means that no permissions parameter is sent at all and the server
        // picks the value.
        QVERIFY(!steps.at(1).contains(QStringLiteral("permissions")));

        const auto share = created.first().first().value<SharePtr>();
        // The creation reply gives the base class even for a user share, unlike a listing.
        // createUserShare() fetches the share again for that reason.
        QCOMPARE(share->metaObject()->className(), "VYC::Share");
        QCOMPARE(share->getShareType(), Share::TypeUser);
        QCOMPARE(share->getShareWith()->shareWith(), QStringLiteral("bo"));
        QCOMPARE(share->getShareWith()->displayName(), QStringLiteral("Bo B."));
        QCOMPARE(server->sharingApi().shares().size(), 1);
    }

    // The rule fails the GET, the first of the two steps, so a POST would mean that the manager
    // carried on regardless of the error.
    void failedFirstStepCreatesNothing()
    {
        server->addFault(answerWith("GET", QStringLiteral("^%1$").arg(sharesApi), 500, QByteArray("down")));
        ShareManager manager(account);
        QSignalSpy created(&manager, &ShareManager::shareCreated);
        QSignalSpy failed(&manager, &ShareManager::serverError);
        manager.createShare(QStringLiteral("/Photos"), Share::TypeUser, QStringLiteral("bo"), Share::PermissionsDefault);
        QTRY_COMPARE(failed.count(), 1);
        QCOMPARE(failed.first().first().toInt(), 500);
        // A stray POST would come after the error signal, so the event loop gets a little time to
        // send it before its absence is checked.
        QTest::qWait(50);
        QCOMPARE(created.count(), 0);
        QCOMPARE(countRequests(*server, "POST", sharesApi), 0);
        QVERIFY(server->sharingApi().shares().isEmpty());
    }

    // The refusal comes from the server's sharing logic: the folder's permission string is
    // replaced, and no fault rule is involved. The message names the folder without its leading
    // slash.
    void resharingNeedsThePermission()
    {
        server->files(QStringLiteral("alice"))->find(QStringLiteral("Photos"))->permissions = QStringLiteral("GDNVCK");
        ShareManager manager(account);
        QSignalSpy failed(&manager, &ShareManager::serverError);
        manager.createShare(QStringLiteral("/Photos"), Share::TypeUser, QStringLiteral("bo"), Share::PermissionsDefault);
        QTRY_COMPARE(failed.count(), 1);
        QCOMPARE(failed.first().first().toInt(), 403);
        QCOMPARE(failed.first().at(1).toString(), QStringLiteral("You are not allowed to share Photos"));
        QVERIFY(server->sharingApi().shares().isEmpty());
    }

    // Each edit: the object keeps its value until the server confirms, then
    // takes the new one with its signal; a refused edit leaves it as it was
    // and reports the server's code and message.
    void editsTakeEffectWhenTheServerConfirms_data()
    {
        // edit holds the call and property the name under which its effect is read. doneSignal and
        // errorSignal are columns too, because they differ between rows.
        QTest::addColumn<bool>("onLink");
        QTest::addColumn<ShareCall>("edit");
        QTest::addColumn<QByteArray>("property");
        QTest::addColumn<QVariant>("newValue");
        QTest::addColumn<QByteArray>("doneSignal");
        QTest::addColumn<QByteArray>("errorSignal");

        // Relative to today, so that the date stays in the future whenever the test is run.
        const QDate soon = QDate::currentDate().addDays(3);
        // Turns a LinkShare setter that takes one text into a ShareCall. The inner parentheses are
        // needed because a call binds more tightly than ->*.
        const auto link = [](void (LinkShare::*setter)(const QString &), const QString &v) {
            return ShareCall([setter, v](Share *s) { (qobject_cast<LinkShare *>(s)->*setter)(v); });
        };
        // SIGNAL() produces the string form that QSignalSpy accepts for a signal chosen at run
        // time, including the code character it puts in front. A bare signature would be rejected.
        QTest::newRow("link name") << true << link(&LinkShare::setName, QStringLiteral("Team")) << QByteArray("name")
                                   << QVariant(QStringLiteral("Team")) << QByteArray(SIGNAL(nameSet())) << QByteArray(SIGNAL(serverError(int, QString)));
        QTest::newRow("link note") << true << link(&LinkShare::setNote, QStringLiteral("hi")) << QByteArray("note")
                                   << QVariant(QStringLiteral("hi")) << QByteArray(SIGNAL(noteSet())) << QByteArray(SIGNAL(serverError(int, QString)));
        QTest::newRow("link label") << true << link(&LinkShare::setLabel, QStringLiteral("L")) << QByteArray("label")
                                    << QVariant(QStringLiteral("L")) << QByteArray(SIGNAL(labelSet())) << QByteArray(SIGNAL(serverError(int, QString)));
        QTest::newRow("link hide download") << true << ShareCall([](Share *s) { qobject_cast<LinkShare *>(s)->setHideDownload(true); })
                                            << QByteArray("hideDownload") << QVariant(true) << QByteArray(SIGNAL(hideDownloadSet()))
                                            << QByteArray(SIGNAL(serverError(int, QString)));
        QTest::newRow("link expiry") << true << ShareCall([soon](Share *s) { qobject_cast<LinkShare *>(s)->setExpireDate(soon); })
                                     << QByteArray("expireDate") << QVariant(soon) << QByteArray(SIGNAL(expireDateSet()))
                                     << QByteArray(SIGNAL(serverError(int, QString)));
        // Permissions and password are set through the base class, so these rows need no cast, and
        // the same call serves the user share further down.
        QTest::newRow("link permissions") << true << ShareCall([](Share *s) { s->setPermissions(Share::Permissions(5)); })
                                          << QByteArray("permissions") << QVariant(5) << QByteArray(SIGNAL(permissionsSet()))
                                          << QByteArray(SIGNAL(serverError(int, QString)));
        // The text of the password cannot be compared, so the row watches isPasswordSet change
        // from false to true. A refusal arrives through passwordSetError, not through serverError
        // as in the other rows.
        QTest::newRow("link password") << true << ShareCall([](Share *s) { s->setPassword(QStringLiteral("pw")); })
                                       << QByteArray("isPasswordSet") << QVariant(true) << QByteArray(SIGNAL(passwordSet()))
                                       << QByteArray(SIGNAL(passwordSetError(int, QString)));
        QTest::newRow("user note") << false << ShareCall([](Share *s) { qobject_cast<UserGroupShare *>(s)->setNote(QStringLiteral("n")); })
                                   << QByteArray("note") << QVariant(QStringLiteral("n")) << QByteArray(SIGNAL(noteSet()))
                                   << QByteArray(SIGNAL(serverError(int, QString)));
        QTest::newRow("user expiry") << false << ShareCall([soon](Share *s) { qobject_cast<UserGroupShare *>(s)->setExpireDate(soon); })
                                     << QByteArray("expireDate") << QVariant(soon) << QByteArray(SIGNAL(expireDateSet()))
                                     << QByteArray(SIGNAL(serverError(int, QString)));
        QTest::newRow("user permissions") << false << ShareCall([](Share *s) { s->setPermissions(Share::Permissions(1)); })
                                          << QByteArray("permissions") << QVariant(1) << QByteArray(SIGNAL(permissionsSet()))
                                          << QByteArray(SIGNAL(serverError(int, QString)));
    }

    void editsTakeEffectWhenTheServerConfirms()
    {
        QFETCH(bool, onLink);
        QFETCH(ShareCall, edit);
        QFETCH(QByteArray, property);
        QFETCH(QVariant, newValue);
        QFETCH(QByteArray, doneSignal);
        QFETCH(QByteArray, errorSignal);

        // The permissions property is of a flags type, while the table holds a plain int.
        // Converting it makes 5 compare equal to 5; other values pass through unchanged.
        const auto normalised = [](const QVariant &v) {
            return v.userType() == qMetaTypeId<Share::Permissions>() ? QVariant(int(v.value<Share::Permissions>())) : v;
        };
        // Both passes make their own share, so the accepted edit does not start from an object
        // that has already been through a refusal.
        for (const bool refused : { true, false }) {
            const SharePtr share = onLink ? SharePtr(createLink(QStringLiteral("/Photos")))
                                          : SharePtr(createUserShare(QStringLiteral("/Photos"), QStringLiteral("bo")));
            QVERIFY(share);
            const QVariant before = normalised(share->property(property.constData()));
            // If the value were already the new one, neither "unchanged after refusal" nor
            // "changed after success" would prove anything.
            QVERIFY(before != newValue);
            server->clearFaults();
            // In the refused pass the PUT gets 400 from the rule, both as HTTP status and in the
            // envelope. Replacing "OK" gives the envelope a recognisable message, which has to
            // arrive in the signal.
            if (refused)
                server->addFault(answerWith("PUT", QStringLiteral("^%1/").arg(sharesApi), 400,
                    listingBody(QJsonValue(QJsonValue::Null), 400).replace("\"OK\"", "\"Not today\"")));
            // Made after the share was created and before the edit, so that the spies record the
            // edit alone.
            QSignalSpy done(share.data(), doneSignal.constData());
            QSignalSpy failed(share.data(), errorSignal.constData());
            edit(share.data());
            // Nothing changes before the answer.
            QCOMPARE(normalised(share->property(property.constData())), before);
            // Either signal ends the wait, so a refusal that is wrongly taken for success fails at
            // the next check and not by timing out.
            QTRY_COMPARE(done.count() + failed.count(), 1);
            if (refused) {
                QCOMPARE(failed.count(), 1);
                if (!failed.first().isEmpty()) {
                    QCOMPARE(failed.first().at(0).toInt(), 400);
                    QCOMPARE(failed.first().at(1).toString(), QStringLiteral("Not today"));
                }
                QCOMPARE(normalised(share->property(property.constData())), before);
            } else {
                QCOMPARE(done.count(), 1);
                QCOMPARE(normalised(share->property(property.constData())), newValue);
            }
            server->clearFaults();
        }
    }

    // The server's own rules refuse edits just like an injected fault.
    void serverRulesRefuseEdits()
    {
        // Passwords are mandatory and a link may expire at most 7 days ahead.
        server->mergeCapabilities(QJsonDocument::fromJson("{\"files_sharing\":{\"public\":{\"password\":{\"enforced\":true},\"expire_date\":{\"enabled\":true,\"enforced\":true,\"days\":7}}}}").object());
        const auto link = createLink(QStringLiteral("/Photos"), QStringLiteral("first pw"));
        QVERIFY(link);
        // No date was sent at creation, so the 7 days come from the server's rule and reach the
        // object through the reply.
        QCOMPARE(link->getExpireDate(), QDate::currentDate().addDays(7));

        QSignalSpy failed(link.data(), &Share::serverError);
        QSignalSpy expirySet(link.data(), &LinkShare::expireDateSet);
        // 30 days is past the limit of 7. The server answers 404, and the object has to keep the
        // date from creation.
        link->setExpireDate(QDate::currentDate().addDays(30));
        QTRY_COMPARE(failed.count(), 1);
        QCOMPARE(failed.first().at(0).toInt(), 404);
        QCOMPARE(failed.first().at(1).toString(), QStringLiteral("Cannot set expiration date more than 7 days in the future"));
        QCOMPARE(link->getExpireDate(), QDate::currentDate().addDays(7));
        QCOMPARE(expirySet.count(), 0);

        QSignalSpy passwordFailed(link.data(), &Share::passwordSetError);
        // A null password asks for the protection to be removed, which the rule forbids. The
        // refusal is 403, and both the object and the server's record must still show a password.
        link->setPassword(QString());
        QTRY_COMPARE(passwordFailed.count(), 1);
        QCOMPARE(passwordFailed.first().at(0).toInt(), 403);
        QVERIFY(link->isPasswordSet());
        QVERIFY(!server->sharingApi().passwordHash(link->getId()).isEmpty());
    }

    // sent is the date given to the setter and stored the one the object must hold afterwards;
    // they differ where the reply has a say.
    void expiryReplyDecidesTheStoredDate_data()
    {
        QTest::addColumn<QByteArray>("expiration"); // the reply's member, as JSON
        QTest::addColumn<QDate>("sent");
        QTest::addColumn<QDate>("stored");

        QTest::newRow("server's date") << QByteArray("\"2025-03-01 00:00:00\"") << QDate(2025, 2, 1) << QDate(2025, 3, 1);
        // With null in the reply the object falls back on the date it sent: 1 February in, 1
        // February stored. In the next row the date sent is itself empty, so the same reply leaves
        // none.
        QTest::newRow("null: the date sent") << QByteArray("null") << QDate(2025, 2, 1) << QDate(2025, 2, 1);
        QTest::newRow("cleared") << QByteArray("null") << QDate() << QDate();
        // A date that is present but not at midnight reads as no date. It does not fall back on
        // the date sent, as null does.
        QTest::newRow("another time of day") << QByteArray("\"2025-03-01 12:00:00\"") << QDate(2025, 2, 1) << QDate();
    }

    void expiryReplyDecidesTheStoredDate()
    {
        QFETCH(QByteArray, expiration);
        QFETCH(QDate, sent);
        QFETCH(QDate, stored);

        const auto link = createLink(QStringLiteral("/Photos"));
        QVERIFY(link);
        // The reply is put together by hand because expiration is JSON text with its own quotes,
        // or the bare word null.
        server->addFault(answerWith("PUT", QStringLiteral("^%1/").arg(sharesApi), 200,
            "{\"ocs\":{\"meta\":{\"statuscode\":200},\"data\":{\"expiration\":" + expiration + "}}}"));
        QSignalSpy set(link.data(), &LinkShare::expireDateSet);
        link->setExpireDate(sent);
        // The signal is expected in all rows, including the one that stores no date, so it
        // announces an answered edit and not a valid date.
        QVERIFY(set.wait());
        QCOMPARE(link->getExpireDate(), stored);
    }

    // The label is sent even when unchanged, but only a change is announced;
    // a name is announced either way.
    void unchangedTextsStillReachTheServer()
    {
        const auto link = createLink(QStringLiteral("/Photos"));
        QVERIFY(link);
        QSignalSpy labelSet(link.data(), &LinkShare::labelSet);
        QSignalSpy nameSet(link.data(), &LinkShare::nameSet);
        // Drops the POST from creation, so the log starts with the edits.
        server->clearRequestLog();
        link->setLabel(link->getLabel());
        link->setName(link->getName());
        // Two PUTs to the share's own path, one for the label and one for the name, show that
        // neither setter skips an unchanged value.
        QTRY_COMPARE(countRequests(*server, "PUT", sharesApi + QLatin1Char('/') + link->getId()), 2);
        QTRY_COMPARE(nameSet.count(), 1);
        QCOMPARE(labelSet.count(), 0);
        // A real change has to raise the signal, which shows that the zero above is due to the
        // unchanged text and not to a spy that hears nothing.
        link->setLabel(QStringLiteral("new"));
        QTRY_COMPARE(labelSet.count(), 1);
        QCOMPARE(link->getLabel(), QStringLiteral("new"));
    }

    // Differs from the label of a link: an unchanged expiry is settled on the spot, with the
    // signal but without a request.
    void sameExpiryOfARecipientShareSendsNothing()
    {
        const auto share = createUserShare(QStringLiteral("/Photos"), QStringLiteral("bo"));
        QVERIFY(share);
        server->clearRequestLog();
        QSignalSpy set(share.data(), &UserGroupShare::expireDateSet);
        share->setExpireDate(share->getExpireDate());
        // Checked without running the event loop, so the signal has to be emitted from within
        // setExpireDate() itself.
        QCOMPARE(set.count(), 1);
        // A request would be sent later from the event loop, so it gets time to appear before the
        // log is checked.
        QTest::qWait(50);
        QVERIFY(server->requestLog().isEmpty());
    }

    void deletingRemovesTheShareOnlyWhenTheServerDoes()
    {
        const auto link = createLink(QStringLiteral("/Photos"));
        QVERIFY(link);
        // The server also notes the share types on the shared folder itself. This entry has to go
        // with the share, which the last check confirms.
        QCOMPARE(server->files(QStringLiteral("alice"))->find(QStringLiteral("Photos"))->shareTypes, QList<int>({ 3 }));

        // Limited to one request: the first deletion gets 500, the second reaches the server's own
        // logic.
        server->addFault(answerWith("DELETE", QStringLiteral("^%1/").arg(sharesApi), 500, QByteArray("no"), 1));
        QSignalSpy deleted(link.data(), &Share::shareDeleted);
        QSignalSpy failed(link.data(), &Share::serverError);
        link->deleteShare();
        QVERIFY(failed.wait());
        QCOMPARE(deleted.count(), 0);
        QCOMPARE(server->sharingApi().shares().size(), 1);

        // The same object is used again, so a failed deletion leaves it usable for another try.
        link->deleteShare();
        QVERIFY(deleted.wait());
        QVERIFY(server->sharingApi().shares().isEmpty());
        QVERIFY(server->files(QStringLiteral("alice"))->find(QStringLiteral("Photos"))->shareTypes.isEmpty());
    }

    // An id from a listing that cannot stand as one path segment is never
    // sent: the edit reports an error and the server sees nothing.
    void idsThatAddressNoShareAreNotSent_data()
    {
        // As a path segment, "." and ".." are resolved away by URL rules, so a request for the
        // share ".." would address the parent of the collection. An empty id would leave just the
        // collection's path and a slash.
        QTest::addColumn<QString>("id");
        QTest::newRow("empty") << QString();
        QTest::newRow("dot") << QStringLiteral(".");
        QTest::newRow("dot dot") << QStringLiteral("..");
    }

    void idsThatAddressNoShareAreNotSent()
    {
        QFETCH(QString, id);

        // The server would not hand out such ids itself, so the listing is injected. Type 3 makes
        // the entry a LinkShare, which has the note setter used below.
        server->addFault(answerWith("GET", QStringLiteral("^%1$").arg(sharesApi), 200,
            listingBody(QJsonArray { QJsonObject { { QStringLiteral("id"), id }, { QStringLiteral("share_type"), 3 } } })));
        const auto shares = fetch(QStringLiteral("/Photos"));
        QCOMPARE(shares.size(), 1);
        const auto link = shares.first().objectCast<LinkShare>();
        // The listing's own GET is in the log by now and would spoil the final check that nothing
        // was sent.
        server->clearRequestLog();

        QSignalSpy failed(link.data(), &Share::serverError);
        QSignalSpy deleted(link.data(), &Share::shareDeleted);
        link->deleteShare();
        link->setNote(QStringLiteral("n"));
        // One error for the deletion and one for the note. The code is 0 because there is no HTTP
        // answer to take a status from.
        QTRY_COMPARE(failed.count(), 2);
        QCOMPARE(failed.first().at(0).toInt(), 0);
        QVERIFY(!failed.first().at(1).toString().isEmpty());
        QCOMPARE(deleted.count(), 0);
        QCOMPARE(link->getNote(), QString());
        QVERIFY(server->requestLog().isEmpty());
    }

    // Uses the job directly, with bo's account and the id of alice's link, because a share object
    // from createLink() would act through alice's account.
    void onlyTheOwnerChangesAShare()
    {
        const auto link = createLink(QStringLiteral("/Photos"));
        QVERIFY(link);
        auto other = accountFor(server.get(), QStringLiteral("bo"));
        auto *job = new OcsShareJob(other);
        // Connected before the request is started, so that the error cannot be missed.
        QSignalSpy failed(job, &OcsJob::ocsError);
        job->deleteShare(link->getId());
        QTRY_COMPARE(failed.count(), 1);
        QCOMPARE(failed.first().first().toInt(), 403);
        QCOMPARE(server->sharingApi().shares().size(), 1);
    }

    // Passwords, link tokens and link URLs never reach the log, whatever
    // the log rules let through.
    void secretsStayOutOfTheLog()
    {
        // Over HTTP, so that the access manager's request log is written too.
        HttpFrontEnd front(server.get());
        // Port 0 lets the system choose a free port; front.url() then supplies the real address
        // for the account.
        QString error;
        QVERIFY2(front.listen(0, &error), qPrintable(error));
        // Replaces the account from init(), so that createLink() and fetch() below also go over
        // HTTP.
        account = Account::create();
        account->setUrl(front.url());
        account->setCredentials(new HttpTestCredentials(QStringLiteral("alice"), QStringLiteral("secret")));
        account->setServerVersion(server->version());

        QTemporaryDir dir;
        const QString logFile = dir.filePath(QStringLiteral("brennova.log"));
        // The logger is a single object for the whole process, so these settings outlast the test
        // unless they are undone below. The rule "*=true" switches on every logging category, the
        // most talkative case.
        Logger::instance()->setLogFile(logFile);
        Logger::instance()->setLogFlush(true);
        Logger::instance()->setLogDebug(true);
        Logger::instance()->addLogRule({ QStringLiteral("*=true") });

        // Each step has its own password, so that a failed check names the step that leaked it.
        const QString linkPassword = QStringLiteral("Link-Secret-1");
        const QString changedPassword = QStringLiteral("Changed-Secret-2");
        auto link = createLink(QStringLiteral("/Photos"), linkPassword);
        QVERIFY(link);
        QSignalSpy passwordSet(link.data(), &Share::passwordSet);
        link->setPassword(changedPassword);
        QVERIFY(passwordSet.wait());
        // A refused change, whose warning quotes the reply.
        server->addFault(answerWith("PUT", QStringLiteral("^%1/").arg(sharesApi), 400,
            listingBody(QJsonObject { { QStringLiteral("token"), link->getToken() }, { QStringLiteral("url"), link->getLink().toString() } }, 400), 1));
        // The injected reply contains the link's token and URL, so a warning that quotes it
        // unfiltered would put both into the log.
        QSignalSpy failed(link.data(), &Share::passwordSetError);
        link->setPassword(QStringLiteral("Refused-Secret-3"));
        QVERIFY(failed.wait());
        // The link on the subfolder brings in another token and password. The listing after it
        // still returns one share, because it covers /Photos itself and not what lies below.
        const auto fileDrop = createLink(QStringLiteral("/Photos/2024"), QStringLiteral("Drop-Secret-4"));
        QVERIFY(fileDrop);
        const auto listed = fetch(QStringLiteral("/Photos"));
        QCOMPARE(listed.size(), 1);
        {
            ShareManager manager(account);
            QSignalSpy created(&manager, &ShareManager::shareCreated);
            // Covers the password of a recipient share, which goes through createShare() and not
            // through the link calls.
            manager.createShare(QStringLiteral("/Photos"), Share::TypeEmail, QStringLiteral("c@example.org"), Share::PermissionsDefault,
                QStringLiteral("Mail-Secret-5"));
            QVERIFY(created.wait());
        }

        // Undone before the log is examined: a failed check returns from the function at once and
        // would leave the settings on for whatever runs next.
        Logger::instance()->setLogDebug(false);
        Logger::instance()->removeLogRule({ QStringLiteral("*=true") });
        Logger::instance()->setLogFile(QString());
        QFile f(logFile);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray log = f.readAll();
        // Shows that the share requests were logged at all. With an empty log the checks below
        // would pass without proving anything.
        QVERIFY(log.contains("files_sharing"));
        // On failure the message quotes up to 400 bytes of the log, starting 300 before the find:
        // a hit at 500 shows bytes 200 to 599, and a hit at 100 starts from 0.
        for (const QString &secret : { linkPassword, changedPassword, QStringLiteral("Refused-Secret-3"), QStringLiteral("Drop-Secret-4"),
                 QStringLiteral("Mail-Secret-5"), link->getToken(), link->getLink().toString(), fileDrop->getToken() })
            QVERIFY2(!log.contains(secret.toUtf8()), qPrintable(secret + QStringLiteral(" in: ") + QString::fromUtf8(log.mid(qMax(0, log.indexOf(secret.toUtf8()) - 300), 400))));
    }
};

// Runs the tests with a QCoreApplication, which has the event loop the signals need but requires
// no display. The .moc include below is needed because the Q_OBJECT class is defined in a source
// file and not in a header.
QTEST_GUILESS_MAIN(TestShareManager)
#include "testsharemanager.moc"
