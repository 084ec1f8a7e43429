/*
 * Drives the tray's search model through its public calls and checks the rows, roles and error
 * text it shows, together with the requests the test server logged. Each test scripts the server's
 * providers first, then sets a term, lets the typing pause and the replies run on the event loop,
 * and compares the outcome. Because those steps are asynchronous, the tests wait for state changes
 * instead of reading results right after a call. init() builds server, HTTP front end, account and
 * model in that order, and cleanup() takes them down in reverse. Icon selection is tested by
 * calling the model's static function directly, and clicks are caught by URL handlers, so no real
 * browser or file manager opens.
 */
#include <QtTest>

#include <QAbstractItemModelTester>
#include <QDesktopServices>
#include <QTemporaryDir>

#include "configfile.h"
#include "davtree.h"
#include "folder.h"
#include "folderman.h"
#include "httpfrontend.h"
#include "searchapi.h"
#include "syncedfoldertesting.h"
#include "testserver.h"
#include "tray/unifiedsearchresultslistmodel.h"
#include "urlrecorder.h"

using namespace VYC;
using namespace VYC::Test;

// The tray's server search against the test server over HTTP: the typing
// pause, providers asked once, results ordered per provider, paging,
// errors, icons, and what a click on a result opens.
namespace {

using Model = UnifiedSearchResultsListModel;

// Builds predictable server entries: entries("mail", 2) gives the titles "mail 00" and "mail 01"
// with the links /apps/mail/0 and /apps/mail/1. Several tests compare these exact strings, so a
// change of format here has to be followed there.
QJsonArray entries(const QString &prefix, int count)
{
    QJsonArray list;
    for (int i = 0; i < count; ++i) {
        QJsonObject entry;
        entry.insert(QStringLiteral("title"), QStringLiteral("%1 %2").arg(prefix).arg(i, 2, 10, QLatin1Char('0')));
        // The CRLF is deliberate: one test checks that it reaches the subline role unchanged.
        entry.insert(QStringLiteral("subline"), QStringLiteral("line\r\n%1").arg(i));
        // A path without scheme or host, so the model has to complete it with the account's server
        // before it can be opened.
        entry.insert(QStringLiteral("resourceUrl"), QStringLiteral("/apps/%1/%2").arg(prefix).arg(i));
        entry.insert(QStringLiteral("thumbnailUrl"), QString());
        entry.insert(QStringLiteral("icon"), QStringLiteral("icon-mail"));
        list.append(entry);
    }
    return list;
}

// The default page size of 20 is what the paging test counts on: 25 entries make one full page and
// one of 5. Fields that are not set here, such as failStatus, can be set by the caller on the
// returned value.
SearchApi::Provider scripted(const QString &id, const QString &name, int order, const QJsonArray &list, int pageSize = 20)
{
    SearchApi::Provider provider;
    provider.id = id;
    provider.name = name;
    provider.order = order;
    provider.entries = list;
    provider.pageSize = pageSize;
    return provider;
}

// Reads one role from the top-level rows in row order, so comparing the list checks order as well
// as content. Rows that offer more results are included, not only hits.
QStringList column(const QAbstractItemModel &model, int role)
{
    QStringList values;
    for (int row = 0; row < model.rowCount(); ++row)
        values << model.index(row, 0).data(role).toString();
    return values;
}

} // namespace

// Qt Test runs init() and cleanup() around every test and every data row, so no rows, log entries
// or providers carry over. Only the configuration folder and the shortened typing pause last for
// the whole run.
class TestUnifiedSearch : public QObject
{
    Q_OBJECT

    QTemporaryDir _confDir;
    // Holds the synchronised folder and the directory outside it for the click test; new for each
    // test.
    std::unique_ptr<QTemporaryDir> _work;
    std::unique_ptr<TestServer> _server;
    // Works on the raw pointer to _server, so it has to be gone before the server is.
    std::unique_ptr<HttpFrontEnd> _front;
    AccountStatePtr _state;
    // Built from a raw pointer to the account state, which therefore has to outlive it.
    std::unique_ptr<Model> _model;

    // Matches any part of the path, not the whole of it. "/search/providers" thus counts the list
    // request and each provider's search too: with two providers, a first search gives 1 + 2 = 3.
    QList<LoggedRequest> searchRequests(const QString &pathPart) const
    {
        QList<LoggedRequest> found;
        for (const auto &entry : _server->requestLog()) {
            if (entry.path.contains(pathPart))
                found << entry;
        }
        // Keeps the order of the log, so first() and last() on the result are the earliest and the
        // latest matching request.
        return found;
    }

    // Types the term and waits until every provider answered (or the
    // providers list failed).
    void searchFor(const QString &term)
    {
        // Has to exist before the term is set, or it could miss the change that marks the start of
        // the search.
        QSignalSpy progress(_model.get(), &Model::isSearchInProgressChanged);
        _model->setSearchTerm(term);
        QTRY_VERIFY(!_model->waitingForSearchTermEditEnd());
        // Progress has to change twice, on and off again. Testing only that no search is in
        // progress would also pass before the search began. An error ends the wait as well,
        // because a failed providers list starts no provider search.
        QTRY_VERIFY_WITH_TIMEOUT((progress.size() >= 2 && !_model->isSearchInProgress()) || !_model->errorString().isEmpty(), 10000);
    }

private slots:
    // Runs once before the first init(). Both settings are static, so they are in force for every
    // model created later.
    void initTestCase()
    {
        QVERIFY(ConfigFile::setConfDir(_confDir.path()));
        // Must stay well below the 300 ms that a later test waits to show that a cancelled search
        // sends nothing.
        Model::setTypingPauseForTests(100);
    }

    // The order matters: the user has to exist and the front end has to listen before the account
    // connects, and the model needs the finished account state.
    void init()
    {
        _work = std::make_unique<QTemporaryDir>();
        _server = std::make_unique<TestServer>();
        QVERIFY(_server->addUser(QStringLiteral("alice"), QStringLiteral("secret")));
        withoutPushChannel(*_server);
        _front = std::make_unique<HttpFrontEnd>(_server.get());
        QString error;
        // Port 0 leaves the choice of a free port to the system, so tests take the address from
        // url() and never assume one.
        QVERIFY2(_front->listen(0, &error), qPrintable(error));
        _state = connectedAccountState(*_server, _front->url(), QStringLiteral("alice"), QStringLiteral("secret"));
        _model = std::make_unique<Model>(_state.data());
        // Checks the model's signals and indexes during every insert, remove and reset, and
        // reports a violation as a failure of the running test. The model is its parent and
        // deletes it.
        new QAbstractItemModelTester(_model.get(), QAbstractItemModelTester::FailureReportingMode::QtTest, _model.get());
    }

    // Reverse order of creation, since the model points to the account state and the front end to
    // the server.
    void cleanup()
    {
        _model.reset();
        _state.reset();
        _front.reset();
        _server.reset();
        _work.reset();
    }

    // Typing in a burst sends one search per provider for the last term;
    // the providers are asked only once.
    void typingPauseSendsOneSearchPerProvider()
    {
        _server->files(QStringLiteral("alice"))->putFile(QStringLiteral("Docs/abc.txt"), "x");
        // The scripted provider returns its entries for any term, while the files provider really
        // looks for matching files. Order 3 places Mail ahead of Files in the results.
        _server->searchApi().setProviders({ SearchApi::filesProvider(), scripted(QStringLiteral("mail"), QStringLiteral("Mail"), 3, entries(QStringLiteral("mail"), 2)) });
        QSignalSpy waiting(_model.get(), &Model::waitingForSearchTermEditEndChanged);
        _model->setSearchTerm(QStringLiteral("a"));
        _model->setSearchTerm(QStringLiteral("ab"));
        _model->setSearchTerm(QStringLiteral("abc"));
        // The three terms were set without returning to the event loop, so no pause could run out
        // between them.
        QVERIFY(_model->waitingForSearchTermEditEnd());
        QTRY_VERIFY(!_model->waitingForSearchTermEditEnd());
        QTRY_VERIFY(!_model->isSearchInProgress());
        // Two scripted mail entries plus the one file that matches "abc".
        QTRY_COMPARE(_model->rowCount(), 3);

        // One request for the providers list and one search for each of the two providers, all of
        // which contain this path.
        QCOMPARE(searchRequests(QStringLiteral("/search/providers")).size(), 3);
        QCOMPARE(searchRequests(QStringLiteral("/search/providers/files/search")).size(), 1);
        QCOMPARE(searchRequests(QStringLiteral("/search/providers/mail/search")).size(), 1);
        const auto files = searchRequests(QStringLiteral("/search/providers/files/search")).first();
        // The terms "a" and "ab" were overtaken during the pause; only the last one may reach the
        // server.
        QCOMPARE(QUrlQuery(QString::fromUtf8(files.query)).queryItemValue(QStringLiteral("term")), QStringLiteral("abc"));
        QCOMPARE(column(*_model, Model::TitleRole), QStringList({ QStringLiteral("mail 00"), QStringLiteral("mail 01"), QStringLiteral("abc.txt") }));
        QCOMPARE(column(*_model, Model::ProviderNameRole).last(), QStringLiteral("Files"));

        // A new term searches again without asking for the providers.
        _server->clearRequestLog();
        searchFor(QStringLiteral("abd"));
        // Two searches and no list request: the model kept the providers from the first search.
        QCOMPARE(searchRequests(QStringLiteral("/search/providers")).size(), 2);
        // No file matches "abd", so only the two mail entries are left, and the earlier file row
        // must be gone.
        QCOMPARE(_model->rowCount(), 2);

        // Clearing the field ends the search at once and sends nothing.
        _server->clearRequestLog();
        _model->setSearchTerm(QStringLiteral("abx"));
        _model->setSearchTerm(QString());
        // Checked without running the event loop: an empty term has to stop the pause within the
        // call itself.
        QVERIFY(!_model->waitingForSearchTermEditEnd());
        QCOMPARE(_model->rowCount(), 0);
        // Three times the typing pause, so a timer still running for "abx" would have fired and
        // left a request in the log.
        QTest::qWait(300);
        QVERIFY(_server->requestLog().isEmpty());
    }

    // Results are grouped by provider order, then provider name, whatever
    // order the replies come in.
    void resultsFollowProviderOrderAndName()
    {
        // Zeta and Alpha share order 10 and are listed against the alphabet, so only sorting by
        // name puts Alpha first. The last two have order 0 and would lead the results if they were
        // not left out.
        _server->searchApi().setProviders({
            scripted(QStringLiteral("zeta"), QStringLiteral("Zeta"), 10, entries(QStringLiteral("z"), 1)),
            scripted(QStringLiteral("alpha"), QStringLiteral("Alpha"), 10, entries(QStringLiteral("a"), 1)),
            scripted(QStringLiteral("mid"), QStringLiteral("Mid"), 1, entries(QStringLiteral("m"), 1)),
            { QStringLiteral("parlo-message-current"), QStringLiteral("Current chat"), 0, entries(QStringLiteral("c"), 1) },
            { QStringLiteral("nameless"), QString(), 0, entries(QStringLiteral("n"), 1) },
        });
        // The first provider in the list answers last.
        _server->addFault(rule(QStringLiteral("GET /search/providers/mid/search delay=400")));
        searchFor(QStringLiteral("x"));
        // Mid replies about 400 ms late but has the lowest order, so its row has to be inserted
        // above rows that are already there.
        QCOMPARE(column(*_model, Model::ProviderNameRole), QStringList({ QStringLiteral("Mid"), QStringLiteral("Alpha"), QStringLiteral("Zeta") }));
        // This provider is skipped by its id and the next one for its empty name; neither is even
        // asked, so the result does not depend on filtering rows afterwards.
        QCOMPARE(searchRequests(QStringLiteral("parlo-message-current")).size(), 0);
        QCOMPARE(searchRequests(QStringLiteral("nameless")).size(), 0);
    }

    // A full first page offers "Load more results", which continues at the
    // cursor; a short page removes the row again. A short first page never
    // offers it.
    void loadMoreResultsPagesWithTheCursor()
    {
        // With pages of 20, mail fills its first page and has 5 entries left, while deck's 4
        // entries are a short page.
        _server->searchApi().setProviders({
            scripted(QStringLiteral("mail"), QStringLiteral("Mail"), 1, entries(QStringLiteral("mail"), 25)),
            scripted(QStringLiteral("deck"), QStringLiteral("Deck"), 2, entries(QStringLiteral("deck"), 4)),
        });
        searchFor(QStringLiteral("x"));
        // 20 mail entries, one row offering more, and 4 deck entries.
        QCOMPARE(_model->rowCount(), 25);
        const QStringList types = column(*_model, Model::TypeAsStringRole);
        QCOMPARE(types.count(QStringLiteral("FetchMoreTrigger")), 1);
        // The row closes its own provider's group: mail takes rows 0 to 19, so it stands at 20,
        // before deck.
        QCOMPARE(types.at(20), QStringLiteral("FetchMoreTrigger"));
        // The row carries the provider's id, which is what a click passes to
        // fetchMoreTriggerClicked().
        QCOMPARE(_model->index(20, 0).data(Model::ProviderIdRole).toString(), QStringLiteral("mail"));

        QSignalSpy fetching(_model.get(), &Model::currentFetchMoreInProgressProviderIdChanged);
        _model->fetchMoreTriggerClicked(QStringLiteral("mail"));
        // Set within the call, before any reply; it becomes empty again when the page has been
        // handled.
        QCOMPARE(_model->currentFetchMoreInProgressProviderId(), QStringLiteral("mail"));
        QTRY_VERIFY(_model->currentFetchMoreInProgressProviderId().isEmpty());
        const auto more = searchRequests(QStringLiteral("/search/providers/mail/search")).last();
        // The cursor of the second page equals the 20 entries already received.
        QCOMPARE(QUrlQuery(QString::fromUtf8(more.query)).queryItemValue(QStringLiteral("cursor")), QStringLiteral("20"));
        // 25 mail and 4 deck entries. The second page held only 5 of a possible 20, so the row
        // offering more is gone.
        QCOMPARE(_model->rowCount(), 29);
        QVERIFY(!column(*_model, Model::TypeAsStringRole).contains(QStringLiteral("FetchMoreTrigger")));
        QCOMPARE(_model->index(24, 0).data(Model::TitleRole).toString(), QStringLiteral("mail 24"));
        // The new entries went into mail's group and pushed deck down, instead of being appended
        // at the end.
        QCOMPARE(_model->index(25, 0).data(Model::TitleRole).toString(), QStringLiteral("deck 00"));

        // No trigger left: a click asks for nothing.
        _server->clearRequestLog();
        _model->fetchMoreTriggerClicked(QStringLiteral("mail"));
        QVERIFY(_model->currentFetchMoreInProgressProviderId().isEmpty());
        QVERIFY(_server->requestLog().isEmpty());
    }

    // Two kinds of failure have different texts: the providers list as a whole, and the search of
    // a single provider. Both name the term that was searched for.
    void failuresShowInTheErrorString()
    {
        _server->searchApi().setProvidersFailStatus(500);
        searchFor(QStringLiteral("x"));
        QTRY_VERIFY(_model->errorString().startsWith(QStringLiteral("Failed to fetch search providers for 'x'. Error: ")));
        // Each message ends with a line break, so counting line breaks further down counts
        // messages.
        QVERIFY(_model->errorString().endsWith(QLatin1Char('\n')));

        // The failed list is asked again after the next pause.
        _server->searchApi().setProvidersFailStatus(0);
        auto failing = scripted(QStringLiteral("mail"), QStringLiteral("Mail"), 1, entries(QStringLiteral("m"), 1));
        // Only mail fails; deck has to deliver its result all the same.
        failing.failStatus = 503;
        _server->searchApi().setProviders({ failing, scripted(QStringLiteral("deck"), QStringLiteral("Deck"), 2, entries(QStringLiteral("d"), 1)) });
        searchFor(QStringLiteral("y"));
        QTRY_VERIFY(_model->errorString().startsWith(QStringLiteral("Search has failed for 'y'. Error: ")));
        // Exactly one message: the one for 'x' was dropped with the new term, and deck added none.
        QCOMPARE(_model->errorString().count(QLatin1Char('\n')), 1);
        QCOMPARE(column(*_model, Model::ProviderIdRole), QStringList({ QStringLiteral("deck") }));

        // A new term clears the error.
        _model->setSearchTerm(QStringLiteral("z"));
        // Cleared by setting the term, without waiting for the typing pause or a reply.
        QVERIFY(_model->errorString().isEmpty());
    }

    // Entries that are not objects are skipped; a relative resource URL is
    // put on the account's server; line breaks stay for the view to fold.
    void entriesFromTheServerAreCheckedAndCompleted()
    {
        QJsonArray list = entries(QStringLiteral("mail"), 1);
        // An empty object is dropped too, although it is an object. Of the four elements in the
        // list, only the first and the last become rows.
        list.append(QJsonObject());
        list.append(QStringLiteral("not an object"));
        QJsonObject foreign;
        foreign.insert(QStringLiteral("title"), QStringLiteral("foreign"));
        foreign.insert(QStringLiteral("resourceUrl"), QStringLiteral("https://elsewhere.example/x"));
        foreign.insert(QStringLiteral("thumbnailUrl"), QStringLiteral("https://elsewhere.example/t.png"));
        list.append(foreign);
        _server->searchApi().setProviders({ scripted(QStringLiteral("mail"), QStringLiteral("Mail"), 1, list) });
        searchFor(QStringLiteral("x"));
        QCOMPARE(_model->rowCount(), 2);
        // Taken from the front end because the port differs from run to run; only the path is
        // replaced.
        QUrl expected = _front->url();
        expected.setPath(QStringLiteral("/apps/mail/0"));
        QCOMPARE(_model->index(0, 0).data(Model::ResourceUrlRole).toUrl(), expected);
        QCOMPARE(_model->index(0, 0).data(Model::SublineRole).toString(), QStringLiteral("line\r\n0"));
        QCOMPARE(_model->index(0, 0).data(Model::LightIconsRole).toString(), QStringLiteral(":/client/theme/black/email.svg"));
        QCOMPARE(_model->index(1, 0).data(Model::ResourceUrlRole).toUrl(), QUrl(QStringLiteral("https://elsewhere.example/x")));
        QCOMPARE(_model->index(0, 0).data(Model::LightImagePlaceholderRole).toString(), QStringLiteral(":/client/theme/black/email.svg"));
    }

    // The expected icons are one string, thumbnail first and fallback icon second, joined by ";"
    // when both exist. The flag tells whether the string starts with a resolved thumbnail.
    void iconsFromThumbnailAndFallbackIcon_data()
    {
        QTest::addColumn<QString>("thumbnail");
        QTest::addColumn<QString>("icon");
        QTest::addColumn<QString>("server");
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QString>("icons");
        QTest::addColumn<bool>("isThumbnail");
        // Port and sub-path are there on purpose: a path from the server starts at the host, so
        // the results keep :8443 but lose /sub.
        const QString s = QStringLiteral("https://cloud.example:8443/sub");
        QTest::newRow("nothing") << "" << "" << s << false << "" << false;
        // Without a server nothing can be completed or looked up: both strings come back as given,
        // and the flag stays false.
        QTest::newRow("no server") << "/t.png" << "icon-mail" << "" << false << "/t.png;icon-mail" << false;
        // The query has to survive as a query. Setting the whole string as a path would encode the
        // question mark.
        QTest::newRow("relative thumbnail with query")
            << "/index.php/core/preview?fileId=7&x=32" << "" << s << false
            << "https://cloud.example:8443/index.php/core/preview?fileId=7&x=32" << true;
        QTest::newRow("absolute thumbnail as it stands") << "https://other.example/t.png" << "" << s << false
                                                        << "https://other.example/t.png" << true;
        QTest::newRow("relative icon") << "" << "/apps/x/icon.svg" << s << true << "https://cloud.example:8443/apps/x/icon.svg" << false;
        // The dark flag selects the white set of theme files, otherwise the black one; it has no
        // effect on icons given as a URL.
        QTest::newRow("icon with a theme file") << "" << "icon-folder" << s << true << ":/client/theme/white/folder.svg" << false;
        // A name without a file of its own falls back to a general picture: email.svg here,
        // change.svg for names that do not speak of mail.
        QTest::newRow("icon without a theme file, mail") << "" << "icon-mailbox" << s << false << ":/client/theme/black/email.svg" << false;
        QTest::newRow("icon without a theme file, other") << "" << "icon-xyz" << s << false << ":/client/theme/black/change.svg" << false;
        QTest::newRow("name that is no icon-") << "" << "calendar" << s << false << ":/client/theme/black/change.svg" << false;
        QTest::newRow("icon url") << "" << "https://cdn.example/i.svg" << s << false << "https://cdn.example/i.svg" << false;
        QTest::newRow("both") << "/t.png" << "icon-folder" << s << false
                              << "https://cloud.example:8443/t.png;:/client/theme/black/folder.svg" << true;
    }

    void iconsFromThumbnailAndFallbackIcon()
    {
        QFETCH(QString, thumbnail);
        QFETCH(QString, icon);
        QFETCH(QString, server);
        QFETCH(bool, dark);
        QFETCH(QString, icons);
        QFETCH(bool, isThumbnail);
        const auto result = Model::iconsFromThumbnailAndFallbackIcon(thumbnail, icon, QUrl(server), dark);
        QCOMPARE(result.first, icons);
        QCOMPARE(result.second, isThumbnail);
    }

    // A file result opens the folder of its local copy only inside a
    // synchronised folder of the account; everything else goes to the
    // browser, and only over http(s).
    void clickingAResult_data()
    {
        QTest::addColumn<QString>("providerId");
        QTest::addColumn<QString>("query");
        // The query column normally holds only the query of a files link. With the prefix "link:"
        // the rest of it is a complete URL that replaces the server's.
        QTest::addColumn<QString>("opens"); // "local:<relative>" or "browser" or "nothing"
        QTest::newRow("synced file") << "files" << "dir=/Docs&scrollto=a.txt" << "local:Docs";
        QTest::newRow("file in the root") << "files" << "dir=/&scrollto=a.txt" << "local:";
        // The test never creates Gone on disk, so there is no local directory to open.
        QTest::newRow("not synced locally") << "files" << "dir=/Gone&scrollto=a.txt" << "browser";
        // Three steps up from Docs leave the synchronised folder, so the path must not be opened
        // locally.
        QTest::newRow("climbing out") << "files" << "dir=/Docs/../../..&scrollto=a.txt" << "browser";
        QTest::newRow("through a link to elsewhere") << "files" << "dir=/Out&scrollto=a.txt" << "browser";
        // Inner is an ordinary directory, but its parent is a link. Checking only the last part of
        // the path would miss that; the whole path has to be resolved.
        QTest::newRow("below a link to elsewhere") << "files" << "dir=/Out/Inner&scrollto=a.txt" << "browser";
        QTest::newRow("other provider") << "mail" << "dir=/Docs&scrollto=a.txt" << "browser";
        QTest::newRow("no scrollto") << "files" << "dir=/Docs" << "browser";
        // A whole link of the server's choosing, of a scheme that is no web page.
        QTest::newRow("javascript link") << "mail" << "link:javascript:alert(1)" << "nothing";
        QTest::newRow("file link") << "mail" << "link:file:///etc/passwd" << "nothing";
    }

    void clickingAResult()
    {
        QFETCH(QString, providerId);
        QFETCH(QString, query);
        QFETCH(QString, opens);
        FolderMan folderMan;
        // No sync run may interfere with the directories and the link that the test puts into the
        // folder.
        folderMan.setSyncEnabled(false);
        Folder *folder = addRootFolder(folderMan, _state.data(), _work->filePath(QStringLiteral("Alice")));
        QVERIFY(folder);
        QDir(folder->cleanPath()).mkpath(QStringLiteral("Docs"));
        // "Out" in the folder leads to a directory outside every folder.
        QVERIFY(QDir(_work->path()).mkpath(QStringLiteral("Elsewhere/Inner")));
        // By its text the link's path lies inside the folder, but its target is a sibling of the
        // folder, outside it.
        QVERIFY(QFile::link(_work->filePath(QStringLiteral("Elsewhere")), folder->cleanPath() + QStringLiteral("/Out")));
        UrlRecorder recorder;
        // Qt calls the recorder's slot by name instead of starting a program. The file and
        // javascript handlers are also there so that a link which must not open would be noticed.
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &recorder, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("http"), &recorder, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("javascript"), &recorder, "open");
        QUrl url = _front->url();
        url.setPath(QStringLiteral("/index.php/apps/files/"));
        url.setQuery(query);
        if (query.startsWith(QLatin1String("link:")))
            url = QUrl(query.mid(5));
        _model->resultClicked(providerId, url);
        // Removed before the first check, because a failing check returns at once and would leave
        // Qt with a pointer to the destroyed local recorder.
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("javascript"));
        if (opens == QLatin1String("nothing")) {
            QVERIFY(recorder.opened.isEmpty());
            folderMan.unloadAndDeleteAllFolders();
            return;
        }
        QCOMPARE(recorder.opened.size(), 1);
        if (opens == QLatin1String("browser")) {
            // The browser gets the link exactly as the result carried it.
            QCOMPARE(recorder.opened.first(), url);
        } else {
            // Cuts off "local:": "local:Docs" leaves "Docs", and "local:" leaves nothing, which
            // stands for the folder itself. The file named in scrollto is not part of what is
            // opened.
            const QString rel = opens.mid(6);
            const QString expected = rel.isEmpty() ? folder->cleanPath() : folder->cleanPath() + QLatin1Char('/') + rel;
            QCOMPARE(QDir::cleanPath(recorder.opened.first().toLocalFile()), QDir::cleanPath(expected));
        }
        folderMan.unloadAndDeleteAllFolders();
    }

    // The files provider of the test server finds the user's files and
    // links each to its folder.
    void filesProviderLinksToTheFolder()
    {
        // No providers are scripted here, so the server's default set answers. The lower-case term
        // below also shows that the match ignores case.
        _server->files(QStringLiteral("alice"))->putFile(QStringLiteral("Docs/Report.odt"), "x");
        searchFor(QStringLiteral("report"));
        QVERIFY2(_model->rowCount() == 1, qPrintable(_model->errorString()));
        const QUrl url = _model->index(0, 0).data(Model::ResourceUrlRole).toUrl();
        // These are the two query items that a click on a file result depends on. They are fully
        // decoded because a slash may arrive percent-encoded.
        QCOMPARE(QUrlQuery(url).queryItemValue(QStringLiteral("dir"), QUrl::FullyDecoded), QStringLiteral("/Docs"));
        QCOMPARE(QUrlQuery(url).queryItemValue(QStringLiteral("scrollto"), QUrl::FullyDecoded), QStringLiteral("Report.odt"));
        QVERIFY(_model->index(0, 0).data(Model::LightIconsIsThumbnailRole).toBool());
        // Compares only the start, since the preview's query items and a fallback icon may follow.
        QVERIFY(_model->index(0, 0).data(Model::LightIconsRole).toString().startsWith(_front->url().toString() + QStringLiteral("/index.php/core/preview?")));
    }
};

// Creates only a core application, so the test needs no display; widgets cannot be used in it.
QTEST_GUILESS_MAIN(TestUnifiedSearch)
#include "testunifiedsearch.moc"
