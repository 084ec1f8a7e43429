// The selective-sync tree under Xvfb against the test server's HTTP front
// end: listing level by level with sizes, check states, the black list and
// the size estimate that follow them, and listings that fail or hold
// entries no tree item may be made of.
#include <QtTest>

#include <QLabel>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTreeWidget>

#include "guiutility.h"
#include "accountstatetesting.h"
#include "configfile.h"
#include "davtree.h"
#include "httpfrontend.h"
#include "labeltesting.h"
#include "selectivesyncdialog.h"
#include "testserver.h"

using namespace VYC;

namespace {
// The PROPFIND rules and log checks further down spell this user name out as "files/alice/", so a
// new name has to go into those strings too.
const QString userName = QStringLiteral("alice");
const QString password = QStringLiteral("secret");
}

// Each test function works on its own server, front end and account, built in init() and taken
// down in cleanup(). The widget is not part of init(): show() creates it, because the tests differ
// in the folder shown, the old black list and what the server holds at that moment.
class TestSelectiveSync : public QObject
{
    Q_OBJECT

    QTemporaryDir _confDir;
    // These four depend on each other from top to bottom: the front end serves _server, the
    // account uses the front end's URL, and the widget shows the account. cleanup() lets them go
    // from the bottom up.
    std::unique_ptr<TestServer> _server;
    std::unique_ptr<HttpFrontEnd> _front;
    AccountPtr _account;
    // Null until show() has run. tree(), loadingLabel() and root() go through this pointer, so
    // show() has to come first.
    std::unique_ptr<SelectiveSyncWidget> _widget;

    // The tree and the label are found by object name. If the widget's child is renamed,
    // findChild() returns null here, with no error at build time.
    QTreeWidget *tree() const { return _widget->findChild<QTreeWidget *>(QStringLiteral("selectiveSyncTree")); }
    QLabel *loadingLabel() const { return _widget->findChild<QLabel *>(QStringLiteral("selectiveSyncLoadingLabel")); }
    // Null while the tree holds no top-level item, as after a failed listing. Conditions that are
    // polled therefore test root() before they use it.
    QTreeWidgetItem *root() const { return tree()->topLevelItem(0); }

    // Finds a row by the names shown, one level per part: "Photos/2020" is the child "2020" of the
    // root's child "Photos". The result is null when a part is missing, which includes levels not
    // expanded yet. An empty path is split into one empty part and does not stand for the root.
    QTreeWidgetItem *item(const QString &path) const
    {
        QTreeWidgetItem *it = root();
        for (const auto &part : path.split(QLatin1Char('/'))) {
            QTreeWidgetItem *found = nullptr;
            // Testing `it` covers a tree without a root and a part not found in an earlier round:
            // the remaining parts then pass without a lookup and the result stays null.
            for (int i = 0; it && i < it->childCount(); ++i) {
                if (it->child(i)->text(0) == part)
                    found = it->child(i);
            }
            it = found;
        }
        return it;
    }

    // The names come in the order the rows have in the tree at this moment, so a sort shows in the
    // result.
    QStringList childNames(QTreeWidgetItem *parent) const
    {
        QStringList names;
        for (int i = 0; i < parent->childCount(); ++i)
            names << parent->child(i)->text(0);
        return names;
    }

    // A widget showing `folder`, with its first listing arrived.
    void show(const QString &folder, const QStringList &oldBlackList = {}, int expectedChildren = -1)
    {
        _widget = std::make_unique<SelectiveSyncWidget>(_account);
        _widget->show();
        QVERIFY(QTest::qWaitForWindowExposed(_widget.get()));
        _widget->setFolderInfo(folder, QStringLiteral("Root"), oldBlackList);
        // With the default of -1 nothing is waited for: the caller expects an empty tree or polls
        // for a row of its own.
        if (expectedChildren >= 0)
            QTRY_VERIFY(root() && root()->childCount() == expectedChildren);
    }

    // Opens a row and waits until its own listing has brought the children. The row must exist
    // already, so the levels above it have to be expanded first.
    void expand(const QString &path, int expectedChildren)
    {
        QTreeWidgetItem *it = item(path);
        QVERIFY(it);
        it->setExpanded(true);
        QTRY_COMPARE(it->childCount(), expectedChildren);
    }

    // A listing of the root in place of the server's own.
    void answerListingWith(const QStringList &hrefs)
    {
        // Builds a multistatus answer in which each href is a collection with status 200. The
        // hrefs are copied in unescaped: percent codes have to be in them already, and characters
        // that XML reserves would break the document.
        QByteArray body = "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\">";
        for (const auto &href : hrefs) {
            body += "<d:response><d:href>" + href.toUtf8()
                + "</d:href><d:propstat><d:prop><d:resourcetype><d:collection/></d:resourcetype></d:prop>"
                  "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
        }
        body += "</d:multistatus>";
        // The closing $ limits the rule to the listing of the root, and times=1 to a single
        // request. The body holds spaces, which separate the parts of a rule's text, so it is set
        // as a field afterwards.
        FaultRule r = rule(QStringLiteral("PROPFIND ^/remote.php/dav/files/alice/$ status=207 times=1 header=Content-Type:application/xml"));
        r.body = body;
        _server->addFault(r);
    }

private slots:
    void initTestCase()
    {
        // Sends the settings and the user's exclude list to a temporary directory. This has to
        // happen before the tests use a ConfigFile, or they would work on the settings of whoever
        // runs them.
        QVERIFY(ConfigFile::setConfDir(_confDir.path()));
    }

    void init()
    {
        _server = std::make_unique<TestServer>();
        QVERIFY(_server->addUser(userName, password));
        withoutPushChannel(*_server);
        DavTree *files = _server->files(userName);
        // The sizes below add up to the 3260 bytes from which the estimates are worked out: 2000
        // in Documents, 900 in Music, 100 + 200 in Photos, 50 in Photos2 and 10 in the root
        // itself.
        files->putFile(QStringLiteral("Documents/report.txt"), QByteArray(2000, 'd'));
        files->putFile(QStringLiteral("Music/song.ogg"), QByteArray(900, 'm'));
        files->putFile(QStringLiteral("Photos/2019/a.jpg"), QByteArray(100, 'a'));
        files->putFile(QStringLiteral("Photos/2020/b.jpg"), QByteArray(200, 'b'));
        // Begins with the name of its neighbour Photos, so a comparison by prefix that forgets the
        // slash would take one for the other.
        files->putFile(QStringLiteral("Photos2/c.jpg"), QByteArray(50, 'c'));
        // A file directly in the root belongs to no folder row: its 10 bytes count in the estimate
        // even when every folder is left out.
        files->putFile(QStringLiteral("readme.md"), QByteArray(10, 'r'));
        _front = std::make_unique<HttpFrontEnd>(_server.get());
        QString error;
        // Port 0 lets the system choose a free port, so the account can take its URL from the
        // front end only after this call.
        QVERIFY2(_front->listen(0, &error), qPrintable(error));
        _account = Account::create();
        _account->setUrl(_front->url());
        _account->setDavUser(userName);
        _account->setCredentials(new TestCredentials(userName, password));
        _account->setCapabilities(_server->capabilities().toVariantMap());
    }

    void cleanup()
    {
        // The reverse of init(): the widget uses the account and the front end points at the
        // server, so each goes before what it depends on.
        _widget.reset();
        _account.reset();
        _front.reset();
        _server.reset();
    }

    // The tip of a row names the server's folder as written, markup and all.
    void toolTipShowsTheServerNameAsWritten()
    {
        // No "<" (a name with it is never synchronised), but "&lt;" makes a
        // tip rich text as well.
        const QString name = QStringLiteral("Tom &lt;b&gt; &amp; Jerry");
        QVERIFY(_server->files(userName)->mkpath(name));
        show(QString());
        // Waits for the row itself rather than for a number of children. On failure the message
        // lists the names that did arrive.
        QTRY_VERIFY2(root() && item(name), qPrintable(root() ? childNames(root()).join(QLatin1Char('|')) : QString()));
        QTreeWidgetItem *it = item(name);
        // On the name, in the first column.
        const QPoint pos(tree()->columnViewportPosition(0) + tree()->columnWidth(0) / 2, tree()->visualItemRect(it).center().y());
        // Compared with the name character by character: a tip taken as rich text would show "<b>"
        // where the name has "&lt;b&gt;".
        QCOMPARE(Test::shownToolTip(tree()->viewport(), pos), name);
    }

    void listsLevelByLevelWithSizes()
    {
        show(QString(), {}, 4);
        QVERIFY(!loadingLabel()->isVisible());
        QCOMPARE(root()->text(0), QStringLiteral("Root"));
        // The root's own file readme.md gets no row; the tree offers folders.
        QCOMPARE(childNames(root()), (QStringList { QStringLiteral("Documents"), QStringLiteral("Music"), QStringLiteral("Photos"), QStringLiteral("Photos2") }));
        // Column 1 keeps the size twice: the number of bytes under Qt::UserRole, for sorting and
        // adding up, and a readable text.
        QCOMPARE(item(QStringLiteral("Music"))->data(1, Qt::UserRole).toLongLong(), 900);
        QCOMPARE(item(QStringLiteral("Music"))->text(1), QStringLiteral("900 B"));
        // The server's name, shown as written.
        QCOMPARE(item(QStringLiteral("Photos"))->toolTip(0), Utility::plainToolTip(QStringLiteral("Photos")));
        // Nothing below the first level until a folder is expanded.
        QCOMPARE(item(QStringLiteral("Photos"))->childCount(), 0);
        expand(QStringLiteral("Photos"), 2);
        // Column 0 keeps the folder's path under Qt::UserRole, with no slash at the end. Entries
        // of the black list do end in one.
        QCOMPARE(item(QStringLiteral("Photos/2020"))->data(0, Qt::UserRole).toString(), QStringLiteral("Photos/2020"));
        QCOMPARE(item(QStringLiteral("Photos/2020"))->data(1, Qt::UserRole).toLongLong(), 200);

        // By size: bytes, not the displayed text ("2 KB" sorts before "900 B").
        tree()->sortByColumn(1, Qt::AscendingOrder);
        // In bytes this is 50, 300, 900 and 2000; the 300 of Photos are those of its two
        // subfolders together.
        QCOMPARE(childNames(root()), (QStringList { QStringLiteral("Photos2"), QStringLiteral("Photos"), QStringLiteral("Music"), QStringLiteral("Documents") }));

        // Everything checked: nothing is left out, the whole size counts.
        QCOMPARE(_widget->createBlackList(), QStringList());
        QCOMPARE(_widget->estimatedSize(), qint64(3260));
    }

    void listingBelowASubfolder()
    {
        show(QStringLiteral("Photos"), {}, 2);
        QCOMPARE(childNames(root()), (QStringList { QStringLiteral("2019"), QStringLiteral("2020") }));
        item(QStringLiteral("2019"))->setCheckState(0, Qt::Unchecked);
        // Relative to the shown folder.
        QCOMPARE(_widget->createBlackList(), QStringList { QStringLiteral("2019/") });
    }

    // How a change of one check box spreads up and down the tree.
    void checkStatesPropagate()
    {
        show(QString(), {}, 4);
        expand(QStringLiteral("Photos"), 2);
        QTreeWidgetItem *photos = item(QStringLiteral("Photos"));

        // The change goes upwards: Photos now has one checked and one unchecked child and turns
        // partial, and so does the root above it.
        item(QStringLiteral("Photos/2019"))->setCheckState(0, Qt::Unchecked);
        QCOMPARE(photos->checkState(0), Qt::PartiallyChecked);
        QCOMPARE(root()->checkState(0), Qt::PartiallyChecked);
        QCOMPARE(_widget->createBlackList(), QStringList { QStringLiteral("Photos/2019/") });
        QCOMPARE(_widget->estimatedSize(), qint64(3260 - 100));

        // Checking the last unchecked child checks its folder again.
        item(QStringLiteral("Photos/2019"))->setCheckState(0, Qt::Checked);
        QCOMPARE(photos->checkState(0), Qt::Checked);
        QCOMPARE(_widget->createBlackList(), QStringList());

        // Unchecking a folder unchecks what lies below it.
        photos->setCheckState(0, Qt::Unchecked);
        QCOMPARE(item(QStringLiteral("Photos/2019"))->checkState(0), Qt::Unchecked);
        QCOMPARE(item(QStringLiteral("Photos/2020"))->checkState(0), Qt::Unchecked);
        // One entry is enough for the whole branch: the unchecked children are covered by their
        // folder and not listed again.
        QCOMPARE(_widget->createBlackList(), QStringList { QStringLiteral("Photos/") });

        // The root cannot be unchecked: it stays partial, everything below
        // is left out.
        root()->setCheckState(0, Qt::Unchecked);
        QCOMPARE(root()->checkState(0), Qt::PartiallyChecked);
        QCOMPARE(_widget->createBlackList(),
            (QStringList { QStringLiteral("Documents/"), QStringLiteral("Music/"), QStringLiteral("Photos/"), QStringLiteral("Photos2/") }));
        // Only the root's own file remains.
        QCOMPARE(_widget->estimatedSize(), qint64(10));
    }

    // What was left out before shows in the tree and stays in the list.
    void oldBlackListIsShownAndKept_data()
    {
        QTest::addColumn<QStringList>("old");
        // What oldBlackList() returns once the first listing is there, which can differ from the
        // list passed in.
        QTest::addColumn<QStringList>("oldAfterListing");
        QTest::addColumn<QStringList>("blackList");
        // An estimate of -1 means that the size is not known.
        QTest::addColumn<qint64>("estimate");
        const QStringList topLevel { QStringLiteral("Documents/"), QStringLiteral("Music/"), QStringLiteral("Photos/"), QStringLiteral("Photos2/") };
        // The single entry "/" stands for everything. As soon as the top-level folders are known
        // it is replaced by one entry for each of them, and what remains is the root's own 10
        // bytes.
        QTest::newRow("nothing selected") << QStringList { QStringLiteral("/") } << topLevel << topLevel << qint64(10);
        // Photos has not been listed, so the size of 2019 inside it is unknown and no estimate can
        // be made. The entry itself must survive although no row exists for it.
        QTest::newRow("below a folder never expanded")
            << QStringList { QStringLiteral("Photos/2019/") } << QStringList { QStringLiteral("Photos/2019/") }
            << QStringList { QStringLiteral("Photos/2019/") } << qint64(-1);
        QTest::newRow("a folder itself") << QStringList { QStringLiteral("Music/") } << QStringList { QStringLiteral("Music/") }
                                         << QStringList { QStringLiteral("Music/") } << qint64(3260 - 900);
    }
    void oldBlackListIsShownAndKept()
    {
        QFETCH(QStringList, old);
        QFETCH(QStringList, oldAfterListing);
        QFETCH(QStringList, blackList);
        QFETCH(qint64, estimate);
        show(QString(), old, 4);
        QCOMPARE(_widget->oldBlackList(), oldAfterListing);
        QCOMPARE(_widget->createBlackList(), blackList);
        QCOMPARE(_widget->estimatedSize(), estimate);
        for (const auto &entry : blackList) {
            // Takes the first part of the entry, the row on the top level: "Photos/2019/" gives
            // "Photos".
            QTreeWidgetItem *it = item(entry.section(QLatin1Char('/'), 0, 0));
            // One slash means that the entry is the top-level folder itself, so its box is empty.
            // "Photos/2019/" has two: something below is left out and the box is partial.
            QCOMPARE(it->checkState(0), entry.count(QLatin1Char('/')) == 1 ? Qt::Unchecked : Qt::PartiallyChecked);
        }
        // A name that only begins like an excluded folder is not inside it.
        QCOMPARE(item(QStringLiteral("Photos2"))->checkState(0), old.contains(QStringLiteral("/")) ? Qt::Unchecked : Qt::Checked);
    }

    // Folders that the user's exclude list matches are not offered, whether
    // the pattern names folders only ("name/") or any item, at any level.
    void excludedFoldersAreNotListed_data()
    {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QString>("expanded"); // empty: the root's children
        QTest::addColumn<QStringList>("children");
        QTest::newRow("folder pattern") << QStringLiteral("Music/") << QString()
                                        << QStringList { QStringLiteral("Documents"), QStringLiteral("Photos"), QStringLiteral("Photos2") };
        QTest::newRow("name pattern") << QStringLiteral("Music") << QString()
                                      << QStringList { QStringLiteral("Documents"), QStringLiteral("Photos"), QStringLiteral("Photos2") };
        QTest::newRow("folder wildcard") << QStringLiteral("Photo*/") << QString()
                                         << QStringList { QStringLiteral("Documents"), QStringLiteral("Music") };
        QTest::newRow("folder path below the root") << QStringLiteral("Photos/2019/") << QStringLiteral("Photos")
                                                    << QStringList { QStringLiteral("2020") };
        QTest::newRow("folder name below the root") << QStringLiteral("2020/") << QStringLiteral("Photos")
                                                    << QStringList { QStringLiteral("2019") };
        // A pattern has to match the whole name: "Musi/" leaves Music in the tree.
        QTest::newRow("other name") << QStringLiteral("Musi/") << QString()
                                    << QStringList { QStringLiteral("Documents"), QStringLiteral("Music"), QStringLiteral("Photos"), QStringLiteral("Photos2") };
    }
    void excludedFoldersAreNotListed()
    {
        QFETCH(QString, pattern);
        QFETCH(QString, expanded);
        QFETCH(QStringList, children);
        const QString userList = ConfigFile().excludeFile(ConfigFile::UserListScope);
        // Removes the list even when a check ends the test early. The directory is shared by the
        // whole run, and a list left behind would hide folders from later tests.
        const auto removeList = qScopeGuard([&] { QFile::remove(userList); });
        QFile list(userList);
        QVERIFY(list.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QVERIFY(list.write(pattern.toUtf8() + '\n') > 0);
        // Closing writes the pattern out before the widget is created and reads the list.
        list.close();

        // When a deeper folder is looked at, the pattern matches nothing on the top level, so the
        // usual four folders are expected there.
        const int topLevel = expanded.isEmpty() ? children.size() : 4;
        show(QString(), {}, topLevel);
        QTreeWidgetItem *parent = root();
        if (!expanded.isEmpty()) {
            expand(expanded, children.size());
            parent = item(expanded);
        }
        // The waits above end as soon as the number of rows is right. The pause gives an excluded
        // folder that arrives late the time to show up.
        QTest::qWait(100);
        QCOMPARE(childNames(parent), children);
        // An excluded folder is simply not offered; it must not turn up as the user's choice to
        // leave it out.
        QCOMPARE(_widget->createBlackList(), QStringList());
    }

    void expandingAPartialFolderShowsWhatWasLeftOut()
    {
        show(QString(), { QStringLiteral("Photos/2019/") }, 4);
        expand(QStringLiteral("Photos"), 2);
        QCOMPARE(item(QStringLiteral("Photos/2019"))->checkState(0), Qt::Unchecked);
        QCOMPARE(item(QStringLiteral("Photos/2020"))->checkState(0), Qt::Checked);
        // The list reads the same as before expanding, but now it comes from a real row that is
        // unchecked.
        QCOMPARE(_widget->createBlackList(), QStringList { QStringLiteral("Photos/2019/") });
        // Known now: everything but 2019.
        QCOMPARE(_widget->estimatedSize(), qint64(3260 - 100));
    }

    void estimateOfADeepSelection()
    {
        show(QString(), {}, 4);
        expand(QStringLiteral("Photos"), 2);
        // Clears the whole tree first, so that checking 2020 alone leaves a path of partial boxes
        // above it.
        root()->setCheckState(0, Qt::Unchecked);
        item(QStringLiteral("Photos/2020"))->setCheckState(0, Qt::Checked);
        QCOMPARE(item(QStringLiteral("Photos"))->checkState(0), Qt::PartiallyChecked);
        // Photos/2020 and the root's own file, counted once.
        QCOMPARE(_widget->estimatedSize(), qint64(200 + 10));
        // Photos is partial and therefore not listed itself; its unchecked child stands in the
        // list in its place.
        QCOMPARE(_widget->createBlackList(),
            (QStringList { QStringLiteral("Documents/"), QStringLiteral("Music/"), QStringLiteral("Photos/2019/"), QStringLiteral("Photos2/") }));
    }

    void emptyAndFailedListings_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("text");
        QTest::newRow("only files") << QStringLiteral("Music") << QString() << QStringLiteral("No subfolders currently on the server.");
        QTest::newRow("missing") << QStringLiteral("Gone") << QString() << QStringLiteral("No subfolders currently on the server.");
        QTest::newRow("server error") << QString() << QStringLiteral("PROPFIND ^/remote.php/dav/files/alice/$ status=500")
                                      << QStringLiteral("An error occurred while loading the list of sub folders.");
        // The status says multistatus but the body is no such document, which has to end in the
        // same message as a plain server error.
        QTest::newRow("not a listing") << QString() << QStringLiteral("PROPFIND ^/remote.php/dav/files/alice/$ status=207 body=<html>")
                                       << QStringLiteral("An error occurred while loading the list of sub folders.");
    }
    void emptyAndFailedListings()
    {
        QFETCH(QString, folder);
        QFETCH(QString, fault);
        QFETCH(QString, text);
        if (!fault.isEmpty())
            _server->addFault(rule(fault));
        show(folder);
        QTRY_COMPARE(loadingLabel()->text(), text);
        QVERIFY(loadingLabel()->isVisible());
        QVERIFY(!root());
        QCOMPARE(_widget->createBlackList(), QStringList());
        QCOMPARE(_widget->estimatedSize(), qint64(-1));
    }

    // Entries that are not subfolders of the listed folder, or whose names
    // could not be paths of it, never become items.
    void hostileListingEntriesAreLeftOut()
    {
        const QString base = QStringLiteral("/remote.php/dav/files/alice/");
        // Besides Good, the entries are the folder itself, a name with a backslash (%5C), one with
        // a NUL (%00), the parent, a path that resolves to files/bob, a folder of another user,
        // one two levels down, and the folder itself again as "./".
        answerListingWith({ base, base + QStringLiteral("Good/"), base + QStringLiteral("a%5Cb/"), base + QStringLiteral("nul%00x/"),
            base + QStringLiteral("../"), base + QStringLiteral("Good/../../bob/"), QStringLiteral("/remote.php/dav/files/bob/Other/"),
            base + QStringLiteral("Deep/Er/"), base + QStringLiteral("./") });
        show(QString(), {}, 1);
        QTest::qWait(100);
        QCOMPARE(childNames(root()), QStringList { QStringLiteral("Good") });
        QCOMPARE(_widget->createBlackList(), QStringList());
    }

    void encryptedFolderShowsNoSubfolders()
    {
        QJsonObject caps = _server->capabilities();
        caps.insert(QStringLiteral("end-to-end-encryption"), QJsonObject { { QStringLiteral("enabled"), true }, { QStringLiteral("api-version"), QStringLiteral("1.1") } });
        _server->setCapabilities(caps);
        // The account holds its own copy of the capabilities from init(), so the change has to be
        // handed to both sides.
        _account->setCapabilities(caps.toVariantMap());
        _server->files(userName)->find(QStringLiteral("Photos"))->encrypted = true;

        show(QString(), {}, 4);
        QVERIFY(item(QStringLiteral("Photos")));
        item(QStringLiteral("Photos"))->setExpanded(true);
        // True once the server has answered a listing of Photos. Without this wait the check for
        // no children would pass before the answer had come.
        const auto listed = [this] {
            for (const auto &r : _server->requestLog()) {
                if (r.method == "PROPFIND" && r.path.startsWith(QStringLiteral("/remote.php/dav/files/alice/Photos")) && r.status == 207)
                    return true;
            }
            return false;
        };
        QTRY_VERIFY(listed());
        // The log shows when the server answered, not when the widget has dealt with it; the pause
        // leaves time for wrong rows to appear.
        QTest::qWait(200);
        QCOMPARE(item(QStringLiteral("Photos"))->childCount(), 0);
        // Its sibling with a longer name is not affected.
        expand(QStringLiteral("Photos2"), 0);
    }

    void dialogForwardsTheResults()
    {
        SelectiveSyncDialog dialog(_account, QString(), { QStringLiteral("/") });
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Choose What to Sync"));
        dialog.show();
        auto *t = dialog.findChild<QTreeWidget *>(QStringLiteral("selectiveSyncTree"));
        QTRY_VERIFY(t->topLevelItem(0) && t->topLevelItem(0)->childCount() == 4);
        // The "/" passed to the dialog has been replaced by the four top-level folders, as in the
        // widget.
        QCOMPARE(dialog.oldBlackList().size(), 4);
        QCOMPARE(dialog.createBlackList(), dialog.oldBlackList());
        QCOMPARE(dialog.estimatedSize(), qint64(10));
        // The root is labelled with the folder given.
        QCOMPARE(t->topLevelItem(0)->text(0), QString());
    }
};

QTEST_MAIN(TestSelectiveSync)
#include "testselectivesync.moc"
