/*
 * Exercises the folder list of the account page from end to end: a FolderStatusModel over folders
 * of a test account, its view and its delegate, against a server started for the test. Typically a
 * test adds folders, builds the model with showPage and expands a row; the model then sends a
 * PROPFIND, and the answer becomes the child rows. The effects are read back from the model's rows
 * and roles, from the server's request log and from the journal database. Where the place of
 * painted text matters, a recording paint device takes the screen's part. Listings, sync runs and
 * view layouts end asynchronously, so the tests wait for them through the event loop.
 */
#include <QtTest>

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QFileIconProvider>
#include <QPaintEngine>
#include <QPainter>
#include <QScopeGuard>
#include <QScreen>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QToolTip>
#include <QVBoxLayout>

#include <sqlite3.h>

#include "accountsettings.h"
#include "accountstatetesting.h"
#include "davtree.h"
#include "faultysqlitevfs.h"
#include "folder.h"
#include "folderman.h"
#include "folderstatusdelegate.h"
#include "folderstatusmodel.h"
#include "guiutility.h"
#include "folderstatusview.h"
#include "httpfrontend.h"
#include "messagecapture.h"
#include "networkjobs.h"
#include "progressdispatcher.h"
#include "quarn_exclude.h"
#include "syncedfoldertesting.h"
#include "syncengine.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "clientsideencryption.h"
#include "testserver.h"
#include "xmlnamespaces.h"

using namespace VYC;

// The account page's folder list: the model over real folders of an
// account on the test server's HTTP front end, shown in the view through
// the delegate under Xvfb. Listings are checked in the server's request
// log, selective-sync lists in the journal files.
namespace {

const QString userName = QStringLiteral("alice");
const QString password = QStringLiteral("secret");

// A list of the folder's journal read by the sqlite3 program, sorted. The
// journal holds its file exclusively, so it is closed first; it opens again
// on its next use.
QStringList journalList(Folder *f, int type)
{
    // The path is taken before the close, so it does not depend on an open journal. A program that
    // does not start or does not end within ten seconds yields a marker entry, so even a
    // comparison with an empty list fails instead of passing by accident.
    const QString dbPath = f->journalDb()->databaseFilePath();
    f->journalDb()->close();
    QProcess p;
    p.start(QStringLiteral("sqlite3"),
        { dbPath, QStringLiteral("SELECT path FROM selectivesync WHERE type=%1 ORDER BY path;").arg(type) });
    if (!p.waitForFinished(10000))
        return { QStringLiteral("<sqlite3 failed>") };
    // An empty table prints nothing, and skipping empty parts turns that into an empty list rather
    // than a list with one empty string. Expected lists must be written in the query's order: a1/
    // comes before a10/, because the slash sorts before the digit 0.
    return QString::fromUtf8(p.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Directories of the journal whose next run lists them again on the server.
QStringList journalInvalidEtags(Folder *f)
{
    // Directory paths in this table carry no trailing slash, unlike the selective-sync entries:
    // the folder a1/ of the lists is a1 here.
    const QString dbPath = f->journalDb()->databaseFilePath();
    f->journalDb()->close();
    QProcess p;
    p.start(QStringLiteral("sqlite3"),
        { dbPath, QStringLiteral("SELECT path FROM metadata WHERE md5='_invalid_' ORDER BY path;") });
    if (!p.waitForFinished(10000))
        return { QStringLiteral("<sqlite3 failed>") };
    return QString::fromUtf8(p.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Listings of the server folder /A of alice.
int propfinds(const TestServer &server, const QString &path = QStringLiteral("/remote.php/dav/files/alice/A/"))
{
    // A request counts if it names exactly this path with Depth 1, so listings of subfolders leave
    // the number alone. Listings made by a sync run do match; a test that runs syncs and needs the
    // tree's own requests uses treeListings.
    int n = 0;
    for (const auto &e : server.requestLog())
        n += e.method == "PROPFIND" && e.header("Depth") == "1" && e.path == path ? 1 : 0;
    return n;
}

// Listings of /A of alice for the tree, not those of a sync run, which
// ask for the entries' ETags as well.
int treeListings(const TestServer &server)
{
    int n = 0;
    for (const auto &e : server.requestLog()) {
        // The body tells who asked: a request that names getetag is taken as a sync run's and adds
        // nothing. One listing for the tree and one by a run thus give 1 here and 2 from
        // propfinds.
        n += e.method == "PROPFIND" && e.header("Depth") == "1" && e.path == QLatin1String("/remote.php/dav/files/alice/A/")
                && !e.body.contains("getetag")
            ? 1
            : 0;
    }
    return n;
}

// A multistatus answer for the listing of /A of alice: the listed
// directory, then one collection per href given (already encoded).
QByteArray listingBody(const QStringList &childHrefs)
{
    const QByteArray base = "/remote.php/dav/files/alice/A/";
    // The hrefs go into the XML as they are, so callers must pass them percent-encoded and free of
    // characters that XML reserves.
    QByteArray body = "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\" xmlns:vy=\"" + QByteArray(XmlNamespaces::vy)
        + "\">";
    const auto entry = [](const QByteArray &href, bool withSize) -> QByteArray {
        return "<d:response><d:href>" + href
            + "</d:href><d:propstat><d:prop><d:resourcetype><d:collection/></d:resourcetype>"
            + (withSize ? QByteArray("<vy:size>5</vy:size>") : QByteArray())
            + "<vy:permissions>RGDNVCK</vy:permissions></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
    };
    body += entry(base, true);
    // A child whose href contains nosize gets no size property, and its row must then show the
    // bare name. The others report 5 bytes, which the model shows as (5 B).
    for (const auto &h : childHrefs)
        body += entry(h.toUtf8(), !h.contains(QLatin1String("nosize")));
    body += "</d:multistatus>";
    return body;
}

// A folder model whose first folder reports error lines, as a failed
// run would leave them.
class WithErrors : public FolderStatusModel
{
public:
    // Number of error lines the first row reports, 0 for none. It is a plain field that signals no
    // change, so set it before a view or a size hint reads the row.
    int lines = 0;
    QVariant data(const QModelIndex &index, int role) const override
    {
        // An invalid index classifies as RootFolder too, but its row is -1, so the row check keeps
        // it out. With lines at 2 the answer is two messages, numbered 0 and 1; other rows and
        // roles fall through to the real model.
        if (role == ErrorMessagesRole && classify(index) == RootFolder && index.row() == 0) {
            QStringList l;
            for (int n = 0; n < lines; ++n)
                l << QStringLiteral("error %1, a long message that the row shows whole, on as many lines as it takes").arg(n);
            return l;
        }
        return FolderStatusModel::data(index, role);
    }
};

// A paint device that keeps where each text was drawn and in what font,
// and nothing else.
class TextRecorder : public QImage
{
public:
    // One drawn text item in device coordinates. A message broken over several lines arrives as
    // several entries, in drawing order, and the tests pick entries by their index.
    struct Text
    {
        QString text;
        QRectF box; // from the ascent above the baseline to the descent below
        QFont font;
    };

    // The engine receives a pointer back to this device, into whose list it writes, so the two
    // belong together for their whole life.
    explicit TextRecorder(const QSize &size)
        : QImage(size, QImage::Format_ARGB32_Premultiplied)
        , _engine(this)
    {
        // Fonts measure as on the screen the delegate measures them for.
        const QScreen *screen = QGuiApplication::primaryScreen();
        // Dots per inch become dots per metre by dividing by 0.0254 metres an inch: 96 dpi gives
        // 3779.5, rounded to 3780. With another resolution the recorded boxes would not fit a row
        // height that was measured for the screen.
        setDotsPerMeterX(qRound(screen->logicalDotsPerInchX() / 0.0254));
        setDotsPerMeterY(qRound(screen->logicalDotsPerInchY() / 0.0254));
    }

    // QPainter asks the device for its engine. Handing out the recording one instead of the
    // image's raster engine keeps the pixels untouched. The method is const but returns a pointer
    // to a non-const engine, hence the mutable member.
    QPaintEngine *paintEngine() const override { return &_engine; }

    // Filled by the engine as text is drawn. Nothing empties it, so each painting needs a new
    // recorder.
    QVector<Text> texts;

private:
    class Engine : public QPaintEngine
    {
    public:
        // Claiming all features makes QPainter pass its calls on instead of emulating what an
        // engine lacks, so text arrives as text items with untransformed positions.
        explicit Engine(TextRecorder *device)
            : QPaintEngine(QPaintEngine::AllFeatures)
            , _device(device)
        {
        }
        // QPainter does not paint on an engine whose begin returns false.
        bool begin(QPaintDevice *) override { return true; }
        bool end() override { return true; }
        void updateState(const QPaintEngineState &) override { }
        void drawPixmap(const QRectF &, const QPixmap &, const QRectF &) override { }
        void drawImage(const QRectF &, const QImage &, const QRectF &, Qt::ImageConversionFlags) override { }
        void drawPath(const QPainterPath &) override { }
        void drawPolygon(const QPointF *, int, PolygonDrawMode) override { }
        void drawPolygon(const QPoint *, int, PolygonDrawMode) override { }
        void drawTextItem(const QPointF &p, const QTextItem &item) override
        {
            // Metrics are taken for this device, so they follow the resolution set in its
            // constructor. The item's point lies on the baseline in logical coordinates; the
            // combined transform turns it into device coordinates, so text drawn after a translate
            // is recorded where it lands.
            const QFontMetricsF fm(item.font(), _device);
            const QPointF baseline = painter()->combinedTransform().map(p);
            // An item that reports no width is measured from its text, so it still gets a box that
            // the overlap checks can use.
            const qreal width = item.width() > 0 ? item.width() : fm.horizontalAdvance(item.text());
            // The box hangs on the baseline: with the baseline at y 20, ascent 12 and descent 3 it
            // starts at y 8 and is 15 high. The width is not transformed, which fits as long as
            // the painter moves its origin but does not scale.
            _device->texts.append({ item.text(), QRectF(baseline.x(), baseline.y() - fm.ascent(), width, fm.ascent() + fm.descent()),
                item.font() });
        }
        Type type() const override { return QPaintEngine::User; }

    private:
        TextRecorder *_device;
    };

    mutable Engine _engine;
};

} // namespace

// One fixture serves all tests: init builds it before each test function and data row, cleanup
// takes it down. The members build on each other in the order server, front end, account, account
// state, folder manager, page, so a new member needs its proper place in both functions. View,
// model and delegate are plain pointers because the page owns them as its children.
class TestFolderStatusModel : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> work;
    std::unique_ptr<TestServer> server;
    std::unique_ptr<HttpFrontEnd> front;
    AccountPtr account;
    // Passed on as a plain pointer to folders and model, so this reference is dropped only after
    // the page and the folder manager are gone.
    QExplicitlySharedDataPointer<IdleAccountState> state;
    std::unique_ptr<FolderMan> folderMan;
    std::unique_ptr<QWidget> page;
    FolderStatusView *view = nullptr;
    FolderStatusModel *model = nullptr;
    FolderStatusDelegate *delegate = nullptr;
    // Watches the model for broken index and signal contracts; empty when the test chose
    // Tester::Off.
    std::unique_ptr<QAbstractItemModelTester> tester;
    // Collects the log messages of the running test, so a test can look for a text or demand that
    // painting raised no warning.
    std::unique_ptr<MessageCapture> log;

    // The live tree the server answers from: a folder made here shows in the next listing, with no
    // request needed to create it.
    DavTree &remote() const { return *server->files(userName); }

    Folder *addFolder(const QString &alias, const QString &remotePath)
    {
        // The alias doubles as the directory name inside the temporary directory, which the test
        // of a moved folder relies on when it renames f. Folders added after showPage need a
        // resetFolders for their rows to appear, as in topLevelOfAnAccount.
        return Test::addSyncedFolder(*folderMan, state.data(), work->filePath(alias), remotePath);
    }

    // The model tester walks every node and so lists the whole server tree:
    // the tests of the model's contract use it, those of lazy listing and
    // of Apply do not, for they must see folders that were never listed.
    enum class Tester { Walks, Off };

    // The page as the account page builds it: the model made without a
    // parent, given its account, then parented to the page.
    void showPage(Tester withTester)
    {
        model = new FolderStatusModel;
        model->setAccountState(state.data());
        model->setParent(page.get());
        // Created before the view is attached, so it sees the changes from the first expansion on
        // and reports a broken contract as a failure of the running test.
        if (withTester == Tester::Walks)
            tester = std::make_unique<QAbstractItemModelTester>(model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        view->setModel(model);
        view->setItemDelegate(delegate);
        // Without this connection a suggested row would stay closed; the test of undecided folders
        // counts on b1 opening by itself.
        connect(model, &FolderStatusModel::suggestExpand, view, &QTreeView::expand);
        page->show();
        // The view may leave a listing to its next layout, so the window has to be on screen
        // before a test expands rows. A failed check leaves this helper only, and the calling test
        // goes on.
        QVERIFY(QTest::qWaitForWindowExposed(page.get()));
    }

    // Whether the row's listing ended: listed, or failed with its error row.
    // No running job is not enough: a view with a layout pending only notes
    // the expansion and asks for the listing at its next layout.
    bool listingEnded(const QModelIndex &index) const
    {
        const auto *info = model->infoForIndex(index);
        // A null info counts as not ended. Once the job is gone, the two flags tell how it went,
        // so a caller that needs child rows still has to look at _fetched or at the rows
        // themselves.
        return info && !info->_fetchingJob && (info->_fetched || info->_hasError);
    }

    // Expands the row in the view and waits for its listing to end.
    void expandAndWait(const QModelIndex &index)
    {
        // Persistent, because rows may be inserted or removed while the event loop runs, and a
        // plain index could then name another row.
        const QPersistentModelIndex row(index);
        QVERIFY(model->infoForIndex(row));
        view->expand(row);
        // Ends on an error row as well as on a finished listing. Tests of failures use that; the
        // others compare the children afterwards.
        QTRY_VERIFY(listingEnded(row));
    }

    QStringList childNames(const QModelIndex &parent, int role = Qt::DisplayRole) const
    {
        // Takes the rows the model holds now and asks for no listing, so an unlisted folder gives
        // an empty list. A role that a row does not answer gives an empty string, as the title
        // does for the add-folder row.
        QStringList names;
        for (int i = 0; i < model->rowCount(parent); ++i)
            names << model->index(i, 0, parent).data(role).toString();
        return names;
    }

    // The empty path names the folder's own top row. It is looked up anew on each call, so it is
    // right after resetFolders too, where an index kept from before would not be.
    QModelIndex rootOf(Folder *f) const { return model->indexForPath(f, QString()); }

    // Paints the view's rows now; painting logs nothing.
    void paintWithoutWarnings()
    {
        // Clearing first limits the check to what this painting logs. The grab paints at once
        // rather than at the next paint event, so the warnings are there when it returns.
        log->clear();
        const QPixmap shot = view->viewport()->grab();
        QVERIFY(!shot.isNull());
        QVERIFY2(log->warnings().isEmpty(), qPrintable(log->warnings().join(QLatin1Char('\n'))));
    }

private slots:
    void initTestCase()
    {
        // Sizes are compared as text, such as 2 KB, so their format must not depend on the
        // machine's locale.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        FolderMan::Timing timing = FolderMan::timing();
        // An hour is longer than a test lasts, so runs come from the tests and not from the
        // scheduler's timer. The timing is static and applies to the folder managers that init
        // makes later.
        timing.timeSchedulerInterval = std::chrono::hours(1);
        FolderMan::setTiming(timing);
        // Files written by a test are old enough to upload at once. The value is shared by all
        // tests, so those that need a waiting file raise it and set it back.
        SyncEngine::minimumFileAgeForUpload = std::chrono::milliseconds(0);
    }

    void init()
    {
        // Comes first so that messages from building the rest of the fixture are captured as well.
        log = std::make_unique<MessageCapture>(MessageCapture::Echo::On);
        work = std::make_unique<QTemporaryDir>();
        Test::startServerOverHttp(server, front);
        // A failed check inside the helper returns from the helper only. The lines below need the
        // server and its front end, so init has to stop by itself.
        if (QTest::currentTestFailed())
            return;
        QVERIFY(server->addUser(userName, password, QStringLiteral("Alice A.")));
        account = Account::create();
        account->setUrl(front->url());
        account->setDavUser(userName);
        account->setCredentials(new TestCredentials(userName, password));
        // Taken from the server object directly, without a request. Tests copy this map, change
        // the encryption entry and set it again.
        account->setCapabilities(server->capabilities().toVariantMap());
        state = QExplicitlySharedDataPointer<IdleAccountState>(new IdleAccountState(account));
        state->setState(AccountState::Connected);
        folderMan = std::make_unique<FolderMan>();
        // With syncing off, scheduled folders stay in the queue, where tests can inspect them.
        // Tests that want the queue to run switch it on; startSync on a folder works either way.
        folderMan->setSyncEnabled(false);
        folderMan->setEtagPollInterval(std::chrono::hours(1));

        page = std::make_unique<QWidget>();
        page->resize(600, 500);
        auto *layout = new QVBoxLayout(page.get());
        view = new FolderStatusView(page.get());
        view->setObjectName(QStringLiteral("_folderList"));
        view->setHeaderHidden(true);
        layout->addWidget(view);
        delegate = new FolderStatusDelegate;
        // A view does not take ownership of its delegate, so the page is made its parent and
        // deletes it.
        delegate->setParent(page.get());

        // The server's tree below /A: folders in an order no sort keeps,
        // one that the exclude rules leave out, files that are no rows.
        for (const auto &dir : { "A/b1/deep/x", "A/a10", "A/A2", "A/a1", "A/skipme", "A/empty" })
            QVERIFY(remote().mkpath(QString::fromLatin1(dir)));
        // These 2048 bytes make a1 show as 2 KB. Together the entries give six rows below /A: a1,
        // A2, a10, b1, empty and skipme. The deeper b1/deep/x serves the tests that open a second
        // level.
        remote().putFile(QStringLiteral("A/a1/data.bin"), QByteArray(2048, 'x'));
        remote().putFile(QStringLiteral("A/file.txt"), "not a folder");
    }

    void cleanup()
    {
        // Users go before what they use: the tester points at the model, the page owns model and
        // view, and these work on the manager's folders. The front end goes before its server, the
        // temporary directory after the folders that live in it, and the log last, so it still
        // catches messages from the teardown.
        tester.reset();
        page.reset();
        // Deleted along with the page. Not every test calls showPage, so the pointer is null until
        // one does; view and delegate are set anew by init.
        model = nullptr;
        folderMan.reset();
        state.reset();
        account.clear();
        front.reset();
        server.reset();
        work.reset();
        log.reset();
    }

    // Rows, roles and flags of the top level.

    void topLevelOfAnAccount_data()
    {
        QTest::addColumn<bool>("connected");
        QTest::newRow("connected") << true;
        QTest::newRow("disconnected") << false;
    }

    void topLevelOfAnAccount()
    {
        QFETCH(bool, connected);
        // Set before the page is built, so the model starts out in this state instead of hearing
        // of a change.
        state->setState(connected ? AccountState::Connected : AccountState::Disconnected);
        showPage(Tester::Walks);

        // No folders: only the add-folder row, without an expander.
        QCOMPARE(model->rowCount(), 1);
        const auto add = model->index(0, 0);
        QCOMPARE(model->classify(add), FolderStatusModel::AddButton);
        QCOMPARE(add.data(FolderStatusModel::AddButtonRole).toBool(), true);
        QVERIFY(!model->hasChildren(add));
        QCOMPARE(add.data(Qt::ToolTipRole).toString(),
            connected ? QStringLiteral("Click this button to add a folder to synchronize.")
                      : QStringLiteral("You need to be connected to add a folder"));
        // Without a connection the row stays in the list but is disabled. ItemNeverHasChildren is
        // there in both cases, which matches the missing expander.
        QCOMPARE(model->flags(add), connected ? Qt::ItemIsEnabled | Qt::ItemNeverHasChildren : Qt::ItemNeverHasChildren);
        // The invalid index, parent of the top level, falls into the same class as the folder
        // rows. Code that classifies an index therefore has to look at its row or validity as
        // well.
        QCOMPARE(model->classify(QModelIndex()), FolderStatusModel::RootFolder);

        // Titles that differ in letter case only are ordered ignoring it.
        QVERIFY(remote().mkpath(QStringLiteral("beta")));
        QVERIFY(remote().mkpath(QStringLiteral("Alpha")));
        auto *beta = addFolder(QStringLiteral("one"), QStringLiteral("/beta"));
        auto *alpha = addFolder(QStringLiteral("two"), QStringLiteral("/Alpha"));
        QVERIFY(beta && alpha);
        // The folders came after the model was built, so the tree must be rebuilt. Rows go by
        // title and not by the order of adding: Alpha, added second under the alias two, comes
        // first, and the add-folder row with its empty title stays last.
        model->resetFolders();
        QCOMPARE(model->rowCount(), 3);
        QCOMPARE(childNames(QModelIndex(), FolderStatusModel::FolderTitleRole),
            QStringList({ QStringLiteral("Alpha"), QStringLiteral("beta"), QString() }));

        const auto root = model->index(0, 0);
        QCOMPARE(model->classify(root), FolderStatusModel::RootFolder);
        // Folder rows are enabled but neither selectable nor checkable, unlike the subfolder rows
        // below them.
        QCOMPARE(model->flags(root), Qt::ItemIsEnabled);
        QVERIFY(model->hasChildren(root));
        QCOMPARE(root.data(FolderStatusModel::FolderAliasRole).toString(), QStringLiteral("two"));
        QCOMPARE(root.data(FolderStatusModel::FolderRemotePathRole).toString(), QStringLiteral("/Alpha"));
        QCOMPARE(root.data(FolderStatusModel::FolderPathRole).toString(), alpha->shortGuiLocalPath());
        QCOMPARE(root.data(FolderStatusModel::AccountConnectedRole).toBool(), connected);
        QCOMPARE(root.data(FolderStatusModel::SyncModeTextRole).toString(), QStringLiteral("Synchronizing with local folder"));
        QCOMPARE(root.data(FolderStatusModel::ConflictMessagesRole).toStringList(), QStringList());
        QCOMPARE(root.data(FolderStatusModel::InfoMessagesRole).toStringList(), QStringList());
        QVERIFY(!root.data(Qt::EditRole).isValid());
        QVERIFY(!qvariant_cast<QIcon>(root.data(FolderStatusModel::StatusIconRole)).isNull());
        const QString tip = root.data(Qt::ToolTipRole).toString();
        // The text before the path describes the folder's state. Connected, just the path at the
        // end is pinned down; disconnected, the whole tip is known.
        QVERIFY2(tip.endsWith(QLatin1Char('\n') + alpha->path()), qPrintable(tip));
        if (!connected)
            QCOMPARE(tip, QStringLiteral("Signed out\n") + alpha->path());

        // The view shows every row through the delegate without a warning.
        paintWithoutWarnings();
    }

    void noAccountStateNoFlags()
    {
        // This model never got an account state, and flags has to cope with that. The expected
        // answer is the same whether or not index(0, 0) is valid here.
        FolderStatusModel bare;
        QCOMPARE(bare.flags(bare.index(0, 0)), Qt::ItemFlags());
    }

    // Listing subfolders on demand.

    void listingAsksForThePropertiesOnce_data()
    {
        QTest::addColumn<bool>("e2e");
        QTest::newRow("without encryption") << false;
        QTest::newRow("with encryption") << true;
    }

    void listingAsksForThePropertiesOnce()
    {
        QFETCH(bool, e2e);
        // Only the encryption entry is replaced, the server's other capabilities stay. The version
        // is the same in both data rows, so the enabled flag alone decides whether encryption is
        // available.
        QVariantMap caps = server->capabilities().toVariantMap();
        QVariantMap e2eCaps;
        e2eCaps[QStringLiteral("enabled")] = e2e;
        e2eCaps[QStringLiteral("api-version")] = QStringLiteral("1.2");
        caps[QStringLiteral("end-to-end-encryption")] = e2eCaps;
        account->setCapabilities(caps);
        QCOMPARE(account->capabilities().clientSideEncryptionAvailable(), e2e);

        auto *f = addFolder(QStringLiteral("f"), QStringLiteral("/A"));
        showPage(Tester::Off);
        // Requests made before the expansion are dropped, so the count of 1 below belongs to the
        // expansion.
        server->clearRequestLog();
        // Slow enough to see the job the model runs.
        server->addFault(rule(QStringLiteral("PROPFIND ^/remote.php/dav/files/alice/A/$ delay=300")));
        view->expand(rootOf(f));
        auto *info = model->infoForIndex(rootOf(f));
        // The view asks for the listing at once or at its next layout.
        QTRY_VERIFY(info->_fetchingJob);
        // The timeout can be read only while the job exists; the delay of 300 ms keeps the job in
        // flight for this check. The expected limit is one minute.
        QCOMPARE(info->_fetchingJob->timeoutMsec(), qint64(60000));
        QTRY_VERIFY(info->_fetched);

        QCOMPARE(propfinds(*server), 1);
        const auto log = server->requestLog();
        // Dereferencing the result is fine without a check for the end, because the count above
        // has just found an entry with this path.
        const auto request = *std::find_if(log.begin(), log.end(),
            [](const LoggedRequest &e) { return e.path == QStringLiteral("/remote.php/dav/files/alice/A/"); });
        QCOMPARE(request.method, QByteArray("PROPFIND"));
        QCOMPARE(request.header("Depth"), QByteArray("1"));
        const QByteArray body = request.body;
        for (const QByteArray &name : { QByteArray("resourcetype"), QByteArray("size"), QByteArray("permissions"), QByteArray("fileid") })
            QVERIFY2(body.contains(name), body.constData());
        QVERIFY(body.contains(XmlNamespaces::vy));
        // The encryption property and its namespace must be in the request exactly when the
        // account can encrypt. The first data row would fail if they were always asked for.
        QCOMPARE(body.contains("is-encrypted"), e2e);
        QCOMPARE(body.contains(XmlNamespaces::zv), e2e);

        // Expanding again lists nothing again.
        view->collapse(rootOf(f));
        view->expand(rootOf(f));
        // A listing started by mistake needs a moment to reach the request log; without the wait
        // the count would be read too early to show it.
        QTest::qWait(50);
        QCOMPARE(propfinds(*server), 1);
    }

    void childrenAreSortedFilteredAndNamed_data()
    {
        QTest::addColumn<QString>("pattern");
        QTest::newRow("any entry") << QStringLiteral("skipme");
        // The listed folder does not exist locally: it is still a folder.
        QTest::newRow("folders only") << QStringLiteral("skipme/");
    }

    void childrenAreSortedFilteredAndNamed()
    {
        QFETCH(QString, pattern);
        auto *f = addFolder(QStringLiteral("f"), QStringLiteral("/A"));
        // The pattern is in place before the page asks for a listing, so the first rows are
        // filtered already.
        f->syncEngine().excludedFiles().addManualExclude(pattern);
        f->syncEngine().excludedFiles().reloadExcludeFiles();
        showPage(Tester::Walks);
        const auto root = rootOf(f);
        expandAndWait(root);

        // Names are ordered without regard to case and with digits read as numbers, so A2 stands
        // between a1 and a10. Ignoring case alone would give a1, a10, A2, and byte order would put
        // A2 first. The pattern removes skipme, and file.txt is no directory.
        QCOMPARE(childNames(root, FolderStatusModel::FolderPathRole),
            QStringList({ f->path() + QStringLiteral("a1/"), f->path() + QStringLiteral("A2/"),
                f->path() + QStringLiteral("a10/"), f->path() + QStringLiteral("b1/"), f->path() + QStringLiteral("empty/") }));
        // The sizes the server lists; an empty folder shows its 0 bytes.
        QCOMPARE(model->index(0, 0, root).data().toString(), QStringLiteral("a1 (2 KB)"));
        QCOMPARE(model->index(4, 0, root).data().toString(), QStringLiteral("empty (0 B)"));
        QCOMPARE(model->index(0, 0, root).data(Qt::ToolTipRole).toString(), QStringLiteral("<qt>a1 (2 KB)</qt>"));
        const auto a1 = model->index(0, 0, root);
        QCOMPARE(model->classify(a1), FolderStatusModel::SubFolder);
        QCOMPARE(model->flags(a1), Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
        QVERIFY(!a1.data(FolderStatusModel::FileIdRole).toByteArray().isEmpty());
        // The file id role hands on the number of the server's tree node as decimal digits.
        QCOMPARE(a1.data(FolderStatusModel::FileIdRole).toByteArray(),
            QByteArray::number(remote().find(QStringLiteral("A/a1"))->id));
        // Whether this folder has children is unknown until it is listed, so an expander is
        // acceptable while _fetched is false. Once listed, it must have none.
        QVERIFY(!model->hasChildren(model->index(4, 0, root)) || !model->infoForIndex(model->index(4, 0, root))->_fetched);

        // indexForPath finds listed rows with and without a trailing slash.
        const auto b1 = model->indexForPath(f, QStringLiteral("b1"));
        QCOMPARE(b1, model->index(3, 0, root));
        QCOMPARE(model->indexForPath(f, QStringLiteral("b1/")), b1);
        QVERIFY(!model->indexForPath(f, QStringLiteral("skipme")).isValid());
        QVERIFY(!model->indexForPath(nullptr, QString()).isValid());

        // A second level, and its row paths stay inside the folder.
        expandAndWait(b1);
        // The lookup works on rows that exist, so b1 had to be listed before b1/deep can be found.
        const auto deep = model->indexForPath(f, QStringLiteral("b1/deep"));
        QVERIFY(deep.isValid());
        QCOMPARE(model->parent(deep), b1);
        QCOMPARE(deep.data(FolderStatusModel::FolderPathRole).toString(), f->path() + QStringLiteral("b1/deep/"));
    }

    void checkStatesComeFromTheBlackList_data()
    {
        QTest::addColumn<QStringList>("blackList");
        QTest::addColumn<QList<int>>("states"); // a1, A2, a10, b1, empty, skipme

        // The short names keep the table readable. The states stand in the order of the rows, and
        // skipme is among them because this test sets no exclude pattern.
        const int U = Qt::Unchecked, P = Qt::PartiallyChecked, C = Qt::Checked;
        QTest::newRow("nothing excluded") << QStringList() << QList<int>{ C, C, C, C, C, C };
        QTest::newRow("whole folder") << QStringList{ QStringLiteral("/") } << QList<int>{ U, U, U, U, U, U };
        QTest::newRow("one child") << QStringList{ QStringLiteral("a10/") } << QList<int>{ C, C, U, C, C, C };
        // Excluding b1/deep/ makes b1 partial: b1 itself is still synchronized, something below it
        // is not. The state follows from the list entry alone, as b1 is not listed in this test.
        QTest::newRow("a grandchild") << QStringList{ QStringLiteral("b1/deep/") } << QList<int>{ C, C, C, P, C, C };
    }

    void checkStatesComeFromTheBlackList()
    {
        QFETCH(QStringList, blackList);
        QFETCH(QList<int>, states);
        auto *f = addFolder(QStringLiteral("f"), QStringLiteral("/A"));
        // Rows take their check states from the journal when they are listed, so the list must be
        // written before the expansion.
        f->journalDb()->setSelectiveSyncList(SyncJournalDb::BlackList, blackList);
        showPage(Tester::Off);
        const auto root = rootOf(f);
        QCOMPARE(root.data(Qt::CheckStateRole), QVariant()); // roots have no check box
        expandAndWait(root);
        QList<int> got;
        for (int i = 0; i < model->rowCount(root); ++i)
            got << model->index(i, 0, root).data(Qt::CheckStateRole).toInt();
        QCOMPARE(got, states);
    }

    void undecidedFoldersAreMarkedAndStaleEntriesLeave()
    {
        auto *f = addFolder(QStringLiteral("f"), QStringLiteral("/A"));
        // One entry is a direct child, one lies a level deeper, and the two gone entries name
        // nothing that the server has.
        f->journalDb()->setSelectiveSyncList(SyncJournalDb::UndecidedList,
            { QStringLiteral("a1/"), QStringLiteral("b1/deep/"), QStringLiteral("gone/"), QStringLiteral("gone/below/") });
        showPage(Tester::Off);
        // The spies are connected before the first expansion because both signals come with the
        // listing.
        QSignalSpy expand(model, &FolderStatusModel::suggestExpand);
        QSignalSpy dirty(model, &FolderStatusModel::dirtyChanged);
        const auto root = rootOf(f);
        expandAndWait(root);

        const auto a1 = model->indexForPath(f, QStringLiteral("a1"));
        QCOMPARE(a1.data(Qt::ForegroundRole).value<QColor>(), QColor(Qt::red));
        QVERIFY(!model->indexForPath(f, QStringLiteral("A2")).data(Qt::ForegroundRole).isValid());
        // The folder holding a new big folder is offered for expansion.
        QVERIFY(!expand.isEmpty());
        // The suggestion names b1, the parent, because b1/deep has no row yet at this point.
        QCOMPARE(expand.first().first().toModelIndex(), model->indexForPath(f, QStringLiteral("b1")));
        // Entries no listed folder claims are gone from the journal.
        QCOMPARE(dirty.count(), 1);
        QCOMPARE(journalList(f, SyncJournalDb::UndecidedList),
            QStringList({ QStringLiteral("a1/"), QStringLiteral("b1/deep/") }));
        // The view took the suggestion: the deeper folder is listed and red.
        QTRY_VERIFY(model->indexForPath(f, QStringLiteral("b1/deep")).isValid());
        const auto deep = model->indexForPath(f, QStringLiteral("b1/deep"));
        QCOMPARE(deep.data(Qt::ForegroundRole).value<QColor>(), QColor(Qt::red));
        // Opening the undecided folder itself keeps it undecided.
        expandAndWait(deep);
        QVERIFY(model->infoForIndex(deep)->_fetched);
        // Still the one signal from the listing that dropped the stale entries. Listing b1 and
        // deep has removed nothing more from the journal.
        QCOMPARE(dirty.count(), 1);
        QCOMPARE(journalList(f, SyncJournalDb::UndecidedList), QStringList({ QStringLiteral("a1/"), QStringLiteral("b1/deep/") }));
    }

    void slowListingShowsTheFetchingRow_data()
    {
        QTest::addColumn<int>("delay");
        QTest::addColumn<bool>("labelShown");
        QTest::newRow("fast") << 0 << false;
        // 1600 ms is long enough for the label to be due. The fast row adds no fault rule, so the
        // answer is there before that.
        QTest::newRow("slow") << 1600 << true;
    }

    void slowListingShowsTheFetchingRow()
    {
        QFETCH(int, delay);
        QFETCH(bool, labelShown);
        auto *f = addFolder(QStringLiteral("f"), QStringLiteral("/A"));
        if (delay)
            server->addFault(rule(QStringLiteral("PROPFIND ^/remote.php/dav/files/alice/A/$ delay=%1").arg(delay)));
        showPage(Tester::Walks);
        const auto root = rootOf(f);
        QStringList seen;
        // Caught at insertion, because the label row is gone once the listing arrives and a later
        // look at the rows would miss it. In the fast case it must not appear even briefly.
        connect(model, &QAbstractItemModel::rowsInserted, this, [&](const QModelIndex &parent, int first, int) {
            if (model->classify(model->index(first, 0, parent)) == FolderStatusModel::FetchLabel)
                seen << model->index(first, 0, parent).data().toString();
        });
        view->expand(root);
        QTRY_VERIFY_WITH_TIMEOUT(model->infoForIndex(root)->_fetched, 10000);
        // Past the time the label would have been looked at.
        QTest::qWait(1200);
        QCOMPARE(seen, labelShown ? QStringList{ QStringLiteral("Fetching folder list from server …") } : QStringList());
        // The six folders and nothing else: the fetching row has made way for them.
        QCOMPARE(model->rowCount(root), 6);
        QCOMPARE(model->classify(model->index(0, 0, root)), FolderStatusModel::SubFolder);
    }

    void failedListing_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<bool>("errorRow");
        // A folder the server does not have counts as listed and empty, without an error row. A
        // 503, or a 207 whose body is no multistatus, counts as a failure and gets one.
        QTest::newRow("not found") << QStringLiteral("status=404") << false;
        QTest::newRow("server error") << QStringLiteral("status=503") << true;
        QTest::newRow("not a listing") << QStringLiteral("status=207 body=nonsense header=Content-Type:application/xml") << true;
    }

    void failedListing()
    {
        QFETCH(QString, fault);
        QFETCH(bool, errorRow);
        auto *f = addFolder(QStringLiteral("f"), QStringLiteral("/A"));
        server->addFault(rule(QStringLiteral("PROPFIND ^/remote.php/dav/files/alice/A/$ ") + fault));
        showPage(Tester::Walks);
        const auto root = rootOf(f);
        view->expand(root);
        // A failed listing sets _hasError and not _fetched, so waiting for _fetched alone would
        // time out in the error cases.
        QTRY_VERIFY(listingEnded(root));
        auto *info = model->infoForIndex(root);
        if (!errorRow) {
            QVERIFY(info->_fetched);
            QCOMPARE(model->rowCount(root), 0);
            QVERIFY(!model->hasChildren(root));
            return;
        }
        QCOMPARE(model->rowCount(root), 1);
        const auto label = model->index(0, 0, root);
        QCOMPARE(model->classify(label), FolderStatusModel::FetchLabel);
        QCOMPARE(model->flags(label), Qt::ItemIsEnabled | Qt::ItemNeverHasChildren);
        const QString text = label.data().toString();
        QVERIFY2(text.startsWith(QStringLiteral("Error while loading the list of folders from the server.\n")), qPrintable(text));
        // The first line is fixed text; what follows the first line break must be the stored error
        // string, unchanged.
        QCOMPARE(text.mid(text.indexOf(QLatin1Char('\n')) + 1), info->_lastErrorString);
        if (fault.startsWith(QLatin1String("status=503")))
            QVERIFY2(text.contains(QLatin1String("Service Unavailable")), qPrintable(text));

        // Expanding again does not list again; resetAndFetch does.
        const int before = propfinds(*server);
        // After a failure the row refuses further fetches, so opening and closing it does not send
        // the same request again and again. The wait of 100 ms below gives a wrong request time to
        // reach the log.
        QVERIFY(!model->canFetchMore(root));
        view->collapse(root);
        view->expand(root);
        QTest::qWait(100);
        QCOMPARE(propfinds(*server), before);
        server->clearFaults();
        // Replaces the error row by a new listing of the same row. The row's info stays in use,
        // which is why the pointer taken earlier still serves below. The fault has to be cleared
        // first or this listing would fail as well.
        model->resetAndFetch(root);
        QTRY_VERIFY(info->_fetched);
        QCOMPARE(propfinds(*server), before + 1);
        QCOMPARE(model->rowCount(root), 6);
        QCOMPARE(model->classify(model->index(0, 0, root)), FolderStatusModel::SubFolder);
    }

    void answerAfterARebuildIsIgnored()
    {
        auto *f = addFolder(QStringLiteral("f"), QStringLiteral("/A"));
        // The first listing answers late, any later one at once.
        server->addFault(rule(QStringLiteral("PROPFIND ^/remote.php/dav/files/alice/A/$ delay=600 times=1")));
        showPage(Tester::Walks);
        view->expand(rootOf(f));
        QTRY_VERIFY(model->infoForIndex(rootOf(f))->_fetchingJob);
        // The user unchecks everything, then the page rebuilds the tree.
        model->setData(rootOf(f), Qt::Unchecked, Qt::CheckStateRole);
        QVERIFY(model->isDirty());
        // Drops the old tree along with its unapplied choice while the first request is still
        // under way. If the late answer were still used, its rows could bring the unchecked state
        // back.
        model->resetFolders();
        QVERIFY(!model->isDirty());
        // The rebuilt root starts as partial and does not inherit the unchecked state of the old
        // one.
        QCOMPARE(model->infoForIndex(rootOf(f))->_checked, Qt::PartiallyChecked);
        view->expand(rootOf(f));
        // Both answers arrive; the tree holds the second one's rows once,
        // with the check states of the rebuilt tree.
        QTRY_COMPARE_WITH_TIMEOUT(propfinds(*server), 2, 10000);
        // Longer than the delay of 600 ms, so the late answer has arrived before the rows are
        // counted. If it were used as well, the six folders would appear twice.
        QTest::qWait(800);
        QCOMPARE(model->rowCount(rootOf(f)), 6);
        for (int i = 0; i < 6; ++i)
            QCOMPARE(model->index(i, 0, rootOf(f)).data(Qt::CheckStateRole).toInt(), int(Qt::Checked));
        // The late answer met no check of the model's own.
        QVERIFY2(!log->contains(QStringLiteral("parentInfo->")), qPrintable(log->warnings().join(QLatin1Char('\n'))));
    }

    // Hostile answers: entries that are no child of the listed folder.
    void hostileListingEntriesBecomeNoRows_data()
    {
        // Each data row pairs the hrefs of the answer with the names expected in the list. Names
        // have to be judged after decoding: %2E%2E is two dots and %2F a slash, so the encoded
        // form must be refused like the plain one.
        QTest::addColumn<QStringList>("hrefs");
        QTest::addColumn<QStringList>("rows");
        const QString base = QStringLiteral("/remote.php/dav/files/alice/A/");
        QTest::newRow("good one, no size") << QStringList{ base + QStringLiteral("nosize/") } << QStringList{ QStringLiteral("nosize") };
        QTest::newRow("dot") << QStringList{ base + QStringLiteral("./"), base + QStringLiteral("ok/") } << QStringList{ QStringLiteral("ok (5 B)") };
        QTest::newRow("dot dot") << QStringList{ base + QStringLiteral("../"), base + QStringLiteral("%2E%2E/") } << QStringList();
        QTest::newRow("encoded slash") << QStringList{ base + QStringLiteral("x%2Fy/") } << QStringList();
        QTest::newRow("backslash") << QStringList{ base + QStringLiteral("x%5Cy/"), base + QStringLiteral("%5C/") } << QStringList();
        QTest::newRow("nul") << QStringList{ base + QStringLiteral("x%00y/") } << QStringList();
        QTest::newRow("another folder") << QStringList{ QStringLiteral("/remote.php/dav/files/alice/B/"),
            QStringLiteral("/remote.php/dav/files/bob/A/c/") } << QStringList();
        QTest::newRow("grandchild") << QStringList{ base + QStringLiteral("b1/deep/") } << QStringList();
        QTest::newRow("empty name") << QStringList{ base + QStringLiteral("/") } << QStringList();
    }

    void hostileListingEntriesBecomeNoRows()
    {
        QFETCH(QStringList, hrefs);
        QFETCH(QStringList, rows);
        auto *f = addFolder(QStringLiteral("f"), QStringLiteral("/A"));
        FaultRule r;
        r.method = "PROPFIND";
        // The pattern ends with the slash after A, so requests for the rows made up here still go
        // to the server's real tree.
        r.path = QRegularExpression(QStringLiteral("^/remote.php/dav/files/alice/A/$"));
        r.status = 207;
        r.body = listingBody(hrefs);
        r.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/xml; charset=utf-8")));
        server->addFault(r);
        showPage(Tester::Walks);
        const auto root = rootOf(f);
        expandAndWait(root);
        // An empty expectation rules out an error row too: the answer as a whole is a valid
        // listing, and just the single entries are passed over.
        QCOMPARE(childNames(root), rows);
        for (int i = 0; i < model->rowCount(root); ++i) {
            const QString path = model->index(i, 0, root).data(FolderStatusModel::FolderPathRole).toString();
            // Checks the rows that were let through. Their local path has to lie inside the
            // folder, because an entry leading out of it would point at files that do not belong
            // to the account.
            QVERIFY2(path.startsWith(f->path()) && !path.contains(QLatin1String("..")), qPrintable(path));
        }
    }

    // Encrypted folders: listed under the server's names, shown under their
    // own, marked by a lock; without the private key they cannot be read.
    void encryptedFolders_data()
    {
        QTest::addColumn<bool>("onlyPublicKey");
        QTest::newRow("keys loaded") << false;
        QTest::newRow("only the public key") << true;
    }

    void encryptedFolders()
    {
        QFETCH(bool, onlyPublicKey);
        QVariantMap caps = server->capabilities().toVariantMap();
        caps[QStringLiteral("end-to-end-encryption")] = QVariantMap{ { QStringLiteral("enabled"), true },
            { QStringLiteral("api-version"), QStringLiteral("1.2") } };
        account->setCapabilities(caps);
        QVERIFY(remote().mkpath(QStringLiteral("A/4F3A9C/77AB")));
        // The server knows both directories by these names and marks them as encrypted. The clear
        // name Secret appears nowhere on the server; it comes from the journal record written
        // below.
        remote().find(QStringLiteral("A/4F3A9C"))->encrypted = true;
        remote().find(QStringLiteral("A/4F3A9C/77AB"))->encrypted = true;
        if (onlyPublicKey) {
            const QByteArray publicKey = "-----BEGIN PUBLIC KEY-----\n"
                "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQCzwM0jC8QxOBfzO1Drn9JjAkfO\n"
                "xsRbtdWW/BvlPUCGDFiwBP4qFw0/LLJhePYmPjlFqLWCr5Es1XP/XZPOFKo44CxJ\n"
                "SgO2ctaNDF8hn+FaGM8asiiwZfeiGbz5Z96gZpRrPrUvlALgylT/P1EjE1AzcKPD\n"
                "qX8ho2wd7xwos4uCWwIDAQAB\n"
                "-----END PUBLIC KEY-----\n";
            // Only this data row sets a key. With a public key and no private one the content
            // cannot be decrypted, and the row is expected to say so by a suffix, a broken lock
            // and a foreground colour.
            account->e2e()->_publicKey = QSslKey(publicKey, QSsl::Rsa, QSsl::Pem, QSsl::PublicKey);
            QVERIFY(!account->e2e()->_publicKey.isNull());
            account->e2e()->_privateKey.clear();
        }
        auto *f = addFolder(QStringLiteral("f"), QStringLiteral("/A"));
        // The last run knew the encrypted folder under its clear name.
        SyncJournalFileRecord rec;
        // The record ties the clear name to the server's name 4F3A9C and must be in the journal
        // before the listing. The inner folder 77AB gets no record, so it appears under the
        // server's name.
        rec._path = "Secret";
        rec._type = ItemTypeDirectory;
        rec._e2eMangledName = "4F3A9C";
        rec._encryptionStatus = EncryptionStatusEnums::JournalDbEncryptionStatus::Encrypted;
        rec._etag = "e";
        rec._fileId = "1";
        QVERIFY(f->journalDb()->setFileRecord(rec).isValid());
        showPage(Tester::Walks);
        const auto root = rootOf(f);
        expandAndWait(root);

        const auto secret = model->indexForPath(f, QStringLiteral("Secret"));
        QVERIFY(secret.isValid());
        // The clear name takes the place of the server's name in lookups as well; the folder must
        // not be reachable under both.
        QVERIFY(!model->indexForPath(f, QStringLiteral("4F3A9C")).isValid());
        QCOMPARE(secret.data(FolderStatusModel::FolderPathRole).toString(), f->path() + QStringLiteral("Secret/"));
        // QIcon offers no comparison, so icons are rendered at 16 by 16 pixels and compared as
        // images.
        const auto image = [](const QVariant &icon) { return qvariant_cast<QIcon>(icon).pixmap(16, 16).toImage(); };
        const QString expectedName = onlyPublicKey ? QStringLiteral("Secret (0 B) - Could not decrypt!") : QStringLiteral("Secret (0 B)");
        QCOMPARE(secret.data().toString(), expectedName);
        QCOMPARE(image(secret.data(Qt::DecorationRole)),
            image(QIcon(onlyPublicKey ? QStringLiteral(":/client/theme/lock-broken.svg") : QStringLiteral(":/client/theme/lock-https.svg"))));
        QCOMPARE(secret.data(Qt::ForegroundRole).isValid(), onlyPublicKey);
        // Plain folders beside it keep the folder icon.
        QCOMPARE(image(model->indexForPath(f, QStringLiteral("a1")).data(Qt::DecorationRole)),
            image(QFileIconProvider().icon(QFileIconProvider::Folder)));

        // Its own listing goes to the server's name.
        expandAndWait(secret);
        // Rows and local paths speak of Secret, but the request has to go to 4F3A9C. A request for
        // the clear name would ask for a folder the server does not have.
        QCOMPARE(propfinds(*server, QStringLiteral("/remote.php/dav/files/alice/A/4F3A9C/")), 1);
        QCOMPARE(propfinds(*server, QStringLiteral("/remote.php/dav/files/alice/A/Secret/")), 0);
        const auto inner = model->index(0, 0, secret);
        // The encrypted parent Secret is enough for this to hold, whatever the state of the inner
        // folder itself.
        QVERIFY(model->isAnyAncestorEncrypted(inner));
        // Below an encrypted folder the child does not repeat the warning.
        QCOMPARE(inner.data().toString(), QStringLiteral("77AB (0 B)"));
    }

    void unreadableJournalLeavesTheFolderEmpty()
    {
        Test::FaultySqliteVfs vfs;
        auto *f = addFolder(QStringLiteral("f"), QStringLiteral("/A"));
        f->journalDb()->setSelectiveSyncList(SyncJournalDb::BlackList, { QStringLiteral("a1/") });
        showPage(Tester::Walks);
        const auto root = rootOf(f);
        // Closing after the list was written makes the listing open and read the file anew, so it
        // meets the failing reads instead of an open connection.
        f->journalDb()->close();
        vfs.failReads(SQLITE_IOERR);
        expandAndWait(root);
        // Reads work again from here, so the journal is usable for whatever follows, the teardown
        // included.
        vfs.failReads(SQLITE_OK);
        QVERIFY(log->contains(QStringLiteral("Could not retrieve selective sync info from journal")));
        // The row counts as listed but shows nothing. Rows built without the black list would
        // present a1 as checked, although the journal excludes it.
        QVERIFY(model->infoForIndex(root)->_fetched);
        QCOMPARE(model->rowCount(root), 0);
        // One folder row and the add-folder row: the failure stays below the folder and does not
        // disturb the top level.
        QCOMPARE(model->rowCount(), 2);
    }

    // Events that list a folder again: new keys (heard once, however often
    // the tree was rebuilt) and a new big folder found by a run.
    void eventsListTheFolderAgain_data()
    {
        QTest::addColumn<bool>("newKeys");
        QTest::newRow("keys initialised") << true;
        QTest::newRow("new big folder") << false;
    }

    void eventsListTheFolderAgain()
    {
        QFETCH(bool, newKeys);
        auto *f = addFolder(QStringLiteral("f"), QStringLiteral("/A"));
        showPage(Tester::Off);
        // Rebuilding the tree twice more makes a signal connection that piles up with each rebuild
        // visible as extra listings.
        model->resetFolders();
        model->resetFolders();
        const auto root = rootOf(f);
        expandAndWait(root);
        const int before = propfinds(*server);
        QSignalSpy expand(model, &FolderStatusModel::suggestExpand);
        QSignalSpy dirty(model, &FolderStatusModel::dirtyChanged);
        // Listings of other rows must be over too, because the check after the signal counts the
        // model's jobs of any folder.
        QTRY_COMPARE(model->findChildren<LsColJob *>().size(), 0);
        // Either signal is sent by hand, with no new keys or run behind it. The model reacts
        // during the emit, so its job can be counted right afterwards without waiting.
        if (newKeys)
            emit account->e2e()->initializationFinished(false);
        else
            emit f->newBigFolderDiscovered(QStringLiteral("a1/"));
        // One listing started, not one per rebuild of the tree.
        QCOMPARE(model->findChildren<LsColJob *>().size(), 1);
        QTRY_VERIFY(model->infoForIndex(root)->_fetched);
        QTest::qWait(100);
        QCOMPARE(propfinds(*server), before + 1);
        QCOMPARE(model->rowCount(root), 6);
        // New keys suggest no expansion and leave dirtyChanged silent. For the big folder a1/ the
        // row to open is the root, since that is where a1 appears.
        QCOMPARE(expand.count(), newKeys ? 0 : 1);
        QCOMPARE(dirty.count(), newKeys ? 0 : 1);
        if (!newKeys)
            QCOMPARE(expand.first().first().toModelIndex(), root);
    }

    void listedAnewAfterEachRunThatChangedFolders_data()
    {
        QTest::addColumn<bool>("fileWaits");
        QTest::newRow("all synced") << false;
        QTest::newRow("a file waits for its age") << true;
    }

    // With the pointer resting on the open tree, folders come on the server
    // one at a time, each taken by a run of its own: every such run lists
    // the tree anew, also when the run leaves a file that waits for its age
    // (the folder then reads as waiting at once); a run that changed no
    // folder does not.
    void listedAnewAfterEachRunThatChangedFolders()
    {
        QFETCH(bool, fileWaits);
        auto *f = addFolder(QStringLiteral("f"), QStringLiteral("/A"));
        const FolderMan::Timing timingBefore = FolderMan::timing();
        const auto fileAge = SyncEngine::minimumFileAgeForUpload;
        // Both values are static and would carry over into later tests. The guard sets them back
        // on an early return from a failed check as well.
        auto restore = qScopeGuard([&] {
            FolderMan::setTiming(timingBefore);
            SyncEngine::minimumFileAgeForUpload = fileAge;
        });
        FolderMan::Timing timing = timingBefore;
        // Removes the pause between scheduling a folder and its start, whatever delay is asked
        // for.
        timing.startDelay = [](std::chrono::milliseconds) { return std::chrono::milliseconds(0); };
        FolderMan::setTiming(timing);
        folderMan->setSyncEnabled(true);
        // The run's result as it ended: a folder whose files wait reads as
        // waiting again right after.
        SyncResult ended;
        // Sends the folder through the queue and waits until it is idle. The checks return from
        // the lambda only, hence the look at currentTestFailed after each call. The result is
        // copied from the signal, because the folder's own may have changed by the time it is
        // idle.
        const auto run = [&] {
            QSignalSpy finished(f, &Folder::syncFinished);
            folderMan->scheduleFolder(f);
            QVERIFY(finished.wait(30000));
            ended = finished.first().first().value<SyncResult>();
            QTRY_VERIFY(!f->isBusy());
        };
        // Brings the local folder up to date first, so that a structure change in a later run
        // comes from the folder added for it.
        run();
        if (QTest::currentTestFailed())
            return;
        if (fileWaits) {
            // Every file saved is too young to go up from now on.
            SyncEngine::minimumFileAgeForUpload = std::chrono::hours(1);
        }
        showPage(Tester::Off);
        // Persistent, because listing anew moves rows about while the test keeps using this one.
        const QPersistentModelIndex root = rootOf(f);
        expandAndWait(root);
        // The pointer rests on the folder's row, its tool tip open, with the
        // helpers the account page gives its folder list.
        auto *cursorChanger = new MouseCursorChanger(view);
        cursorChanger->folderList = view;
        cursorChanger->model = model;
        view->setMouseTracking(true);
        view->setAttribute(Qt::WA_Hover, true);
        view->installEventFilter(cursorChanger);
        new ToolTipUpdater(view);
        const QPoint onRow = view->visualRect(root).center();
        // Cursor position, mouse move and help event together make up a resting pointer. The help
        // event is sent directly, so the tool tip does not depend on a hover delay.
        QCursor::setPos(view->viewport()->mapToGlobal(onRow));
        QTest::mouseMove(view->viewport(), onRow);
        QHelpEvent tip(QEvent::ToolTip, onRow, view->viewport()->mapToGlobal(onRow));
        QCoreApplication::sendEvent(view->viewport(), &tip);
        QTRY_VERIFY(QToolTip::isVisible());

        // Repeated, since listing anew after one run does not prove that the next run does it too.
        // Each round must add exactly one listing.
        for (int n = 0; n < 4; ++n) {
            const QString name = QStringLiteral("new%1").arg(n);
            QVERIFY(remote().mkpath(QStringLiteral("A/") + name));
            if (fileWaits) {
                QFile young(f->path() + QStringLiteral("young%1.txt").arg(n));
                QVERIFY(young.open(QIODevice::WriteOnly));
                young.write("draft");
            }
            // Read just before the run. The run's own listing of /A asks for ETags and is left out
            // by treeListings, so the difference is what the tree asked for.
            const int before = treeListings(*server);
            run();
            if (QTest::currentTestFailed())
                return;
            QVERIFY(ended.folderStructureWasChanged());
            QTRY_VERIFY2(model->indexForPath(f, name).isValid(), qPrintable(childNames(root).join(QLatin1Char(','))));
            QTRY_VERIFY(listingEnded(root));
            QCOMPARE(treeListings(*server), before + 1);
        }

        // A run that changed no folder leaves the tree as it is.
        remote().putFile(QStringLiteral("A/a1/more.bin"), "more");
        const int before = treeListings(*server);
        // The new file gives the run something to do, but no folder comes or goes. A persistent
        // index becomes invalid when its row is removed, so a valid a1 at the end shows that the
        // rows were not taken out and put back.
        const QPersistentModelIndex a1 = model->indexForPath(f, QStringLiteral("a1"));
        run();
        if (QTest::currentTestFailed())
            return;
        QVERIFY(!ended.folderStructureWasChanged());
        QCOMPARE(model->findChildren<LsColJob *>().size(), 0);
        QCOMPARE(treeListings(*server), before);
        QVERIFY(a1.isValid());
    }

    // Check states and writing them back.

    void checkStatesPropagate()
    {
        auto *f = addFolder(QStringLiteral("f"), QStringLiteral("/A"));
        showPage(Tester::Off);
        const auto root = rootOf(f);
        expandAndWait(root);
        // The test needs a row on the second level, so b1 is listed too. After that no rows come
        // or go, and plain indexes stay usable.
        const auto b1 = model->indexForPath(f, QStringLiteral("b1"));
        expandAndWait(b1);
        const auto deep = model->indexForPath(f, QStringLiteral("b1/deep"));
        const auto a1 = model->indexForPath(f, QStringLiteral("a1"));
        const auto state = [](const QModelIndex &i) { return i.data(Qt::CheckStateRole).toInt(); };
        QSignalSpy dirty(model, &FolderStatusModel::dirtyChanged);

        // Unchecking the only grandchild: its parent follows, the root is partial.
        QVERIFY(model->setData(deep, Qt::Unchecked, Qt::CheckStateRole));
        QCOMPARE(state(deep), int(Qt::Unchecked));
        // Partial rather than unchecked, although deep is the only row below it: b1 itself stays
        // synchronized, with any files that lie directly in it.
        QCOMPARE(state(b1), int(Qt::PartiallyChecked));
        QVERIFY(model->isDirty());
        // Checking it again makes the parent whole again.
        QVERIFY(model->setData(deep, Qt::Checked, Qt::CheckStateRole));
        QCOMPARE(state(b1), int(Qt::Checked));

        // Unchecking a partial node unchecks its subtree.
        model->setData(deep, Qt::Unchecked, Qt::CheckStateRole);
        model->setData(b1, Qt::Unchecked, Qt::CheckStateRole);
        QCOMPARE(state(deep), int(Qt::Unchecked));
        // Checking a node checks its whole subtree.
        model->setData(b1, Qt::Checked, Qt::CheckStateRole);
        QCOMPARE(state(deep), int(Qt::Checked));

        // Unchecking everything at the top, then checking one child.
        model->setData(root, Qt::Unchecked, Qt::CheckStateRole);
        QCOMPARE(state(a1), int(Qt::Unchecked));
        QCOMPARE(state(deep), int(Qt::Unchecked));
        model->setData(a1, Qt::Checked, Qt::CheckStateRole);
        // One of six children is checked, so the root can be neither fully checked nor unchecked.
        // The root offers no check state through its role, hence the look at its info.
        QCOMPARE(model->infoForIndex(root)->_checked, Qt::PartiallyChecked);
        // Checking the root checks everything.
        model->setData(root, Qt::Checked, Qt::CheckStateRole);
        for (const auto &i : { a1, b1, deep })
            QCOMPARE(state(i), int(Qt::Checked));

        // The same state again still marks the model dirty.
        QSignalSpy changed(model, &QAbstractItemModel::dataChanged);
        const int before = dirty.count();
        // Setting the state a row already has succeeds and counts as an edit. A single dataChanged
        // is expected, for the check state alone, since neither parent nor children change.
        QVERIFY(model->setData(a1, Qt::Checked, Qt::CheckStateRole));
        QCOMPARE(dirty.count(), before + 1);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed.first().at(2).value<QVector<int>>(), QVector<int>{ Qt::CheckStateRole });
    }

    void applyWritesTheListsAndSchedulesTheChanges()
    {
        auto *f = addFolder(QStringLiteral("f"), QStringLiteral("/A"));
        // A first run so the journal knows the directories.
        {
            QSignalSpy finished(f, &Folder::syncFinished);
            // Started directly, past the queue that init switched off. Without this run there
            // would be no directory records in the journal that Apply could mark for a new
            // listing.
            f->startSync();
            QVERIFY(finished.wait(30000));
        }
        f->journalDb()->setSelectiveSyncList(SyncJournalDb::BlackList, { QStringLiteral("a10/") });
        f->journalDb()->setSelectiveSyncList(SyncJournalDb::UndecidedList, { QStringLiteral("empty/") });
        // This entry names no row of the tree. Apply adds to the white list, so it has to be there
        // afterwards too.
        f->journalDb()->setSelectiveSyncList(SyncJournalDb::WhiteList, { QStringLiteral("old/") });
        showPage(Tester::Off);
        const auto root = rootOf(f);
        expandAndWait(root);

        // a10 is synchronised again, a1 no longer; empty was undecided and stays checked.
        model->setData(model->indexForPath(f, QStringLiteral("a10")), Qt::Checked, Qt::CheckStateRole);
        model->setData(model->indexForPath(f, QStringLiteral("a1")), Qt::Unchecked, Qt::CheckStateRole);
        QSignalSpy queued(folderMan.get(), &FolderMan::scheduleQueueChanged);
        model->slotApplySelectiveSync();

        // The black list follows the ticks: a10/ leaves and a1/ enters. The white list gains a10/,
        // which is wanted again, and empty/, which was undecided and is settled by staying
        // checked. It is not marked for a new listing, because it was not excluded before.
        QCOMPARE(journalList(f, SyncJournalDb::BlackList), QStringList{ QStringLiteral("a1/") });
        QCOMPARE(journalList(f, SyncJournalDb::WhiteList),
            QStringList({ QStringLiteral("a10/"), QStringLiteral("empty/"), QStringLiteral("old/") }));
        QCOMPARE(journalList(f, SyncJournalDb::UndecidedList), QStringList());
        // Exactly the changed folders are listed again by the next run.
        QCOMPARE(journalInvalidEtags(f), QStringList({ QStringLiteral("a1"), QStringLiteral("a10") }));
        QCOMPARE(folderMan->scheduleQueue(), QList<Folder *>{ f });
        // The tree starts afresh.
        QVERIFY(!model->isDirty());
        // Apply rebuilds the tree, so the folder is unlisted again and indexes from before must
        // not be used.
        QCOMPARE(model->rowCount(rootOf(f)), 0);

        // Applying again without a change schedules nothing.
        folderMan->setSyncEnabled(true);
        // An empty queue means that the run was taken up; its end is awaited next. That run lists
        // a1 and a10 again, so no invalid ETag is left for the check after the second Apply.
        QTRY_VERIFY(folderMan->scheduleQueue().isEmpty());
        QSignalSpy finished(f, &Folder::syncFinished);
        QVERIFY(finished.wait(30000));
        folderMan->setSyncEnabled(false);
        // Needed for the second Apply to have rows to compare. On an unlisted folder it would keep
        // the black list as it is and the test would prove less.
        expandAndWait(rootOf(f));
        queued.clear();
        model->slotApplySelectiveSync();
        QCOMPARE(journalList(f, SyncJournalDb::BlackList), QStringList{ QStringLiteral("a1/") });
        QCOMPARE(journalInvalidEtags(f), QStringList());
        QVERIFY(folderMan->scheduleQueue().isEmpty());
    }

    void applyStopsARunningSyncFirst()
    {
        auto *f = addFolder(QStringLiteral("f"), QStringLiteral("/A"));
        showPage(Tester::Off);
        expandAndWait(rootOf(f));
        model->setData(model->indexForPath(f, QStringLiteral("a1")), Qt::Unchecked, Qt::CheckStateRole);
        // The run hangs in its downloads.
        server->addFault(rule(QStringLiteral("GET ^/remote.php/dav/files/alice/A/ delay=8000")));
        QSignalSpy finished(f, &Folder::syncFinished);
        f->startSync();
        // The page's own listings go to the same folders: wait for the run
        // itself to reach its downloads.
        QTRY_COMPARE_WITH_TIMEOUT(f->syncResult().status(), SyncResult::SyncRunning, 10000);
        QVERIFY(f->isBusy());
        QElapsedTimer t;
        t.start();
        model->slotApplySelectiveSync();
        // The downloads hang for 8000 ms, so an end within 4000 ms shows that Apply stopped the
        // run instead of waiting for it.
        QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty(), 4000);
        QVERIFY2(t.elapsed() < 4000, "the run went on to its end");
        QVERIFY(!QFileInfo::exists(f->path() + QStringLiteral("a1/data.bin")));
        // The stopped run was started with the old lists, so the folder has to be queued again to
        // take up the new one.
        QCOMPARE(folderMan->scheduleQueue(), QList<Folder *>{ f });
        QCOMPARE(journalList(f, SyncJournalDb::BlackList), QStringList{ QStringLiteral("a1/") });
    }

    void applyWithAnUnlistedFolderOnlyClearsItsUndecidedList()
    {
        auto *f = addFolder(QStringLiteral("f"), QStringLiteral("/A"));
        f->journalDb()->setSelectiveSyncList(SyncJournalDb::BlackList, { QStringLiteral("a10/") });
        f->journalDb()->setSelectiveSyncList(SyncJournalDb::UndecidedList, { QStringLiteral("empty/") });
        showPage(Tester::Off);
        // The folder has no rows and so no ticks to write. The black list stays as the journal had
        // it and no run is queued, but the undecided entries are settled all the same.
        model->slotApplySelectiveSync();
        QCOMPARE(journalList(f, SyncJournalDb::BlackList), QStringList{ QStringLiteral("a10/") });
        QCOMPARE(journalList(f, SyncJournalDb::UndecidedList), QStringList());
        QVERIFY(folderMan->scheduleQueue().isEmpty());
    }

    // A folder never listed on the page keeps what the black list says
    // below it: excluding it whole on Apply would have the next run delete
    // its other files.
    void applyKeepsANeverListedFolderAsItWas()
    {
        // Lies directly in b1, beside the excluded b1/deep/. This is the file that would vanish if
        // Apply wrote b1/ as a whole.
        remote().putFile(QStringLiteral("A/b1/keep.txt"), "keep");
        auto *f = addFolder(QStringLiteral("f"), QStringLiteral("/A"));
        f->journalDb()->setSelectiveSyncList(SyncJournalDb::BlackList, { QStringLiteral("b1/deep/") });
        // Starts the folder directly, because syncing is off and a run that Apply schedules stays
        // in the queue. It first waits until the folder is idle, as an earlier run may not be
        // wound up yet.
        const auto runOnce = [f] {
            QTRY_VERIFY(!f->isBusy());
            QSignalSpy finished(f, &Folder::syncFinished);
            f->startSync();
            QVERIFY(finished.wait(30000));
        };
        runOnce();
        QVERIFY(QFileInfo::exists(f->path() + QStringLiteral("b1/keep.txt")));
        QVERIFY(!QFileInfo::exists(f->path() + QStringLiteral("b1/deep")));

        showPage(Tester::Off);
        expandAndWait(rootOf(f));
        const auto b1 = model->indexForPath(f, QStringLiteral("b1"));
        QCOMPARE(b1.data(Qt::CheckStateRole).toInt(), int(Qt::PartiallyChecked));
        // The precondition of the test: b1 is partial by its black-list entry alone and has no
        // child rows. Apply finds nothing below it to read, so it has to carry b1/deep/ over from
        // the journal.
        QVERIFY(!model->infoForIndex(b1)->_fetched);
        QVERIFY(model->setData(model->indexForPath(f, QStringLiteral("a10")), Qt::Unchecked, Qt::CheckStateRole));
        model->slotApplySelectiveSync();

        QCOMPARE(journalList(f, SyncJournalDb::BlackList), QStringList({ QStringLiteral("a10/"), QStringLiteral("b1/deep/") }));
        runOnce();
        QCOMPARE(f->syncResult().status(), SyncResult::Success);
        // The run after Apply removes a10, which was unticked, and must leave b1 with its file in
        // place.
        QVERIFY(QFileInfo::exists(f->path() + QStringLiteral("b1/keep.txt")));
        QVERIFY(!QFileInfo::exists(f->path() + QStringLiteral("b1/deep")));
        QVERIFY(!QFileInfo::exists(f->path() + QStringLiteral("a10")));
    }

    // Rows listed again before Apply show what the user chose, and Apply
    // writes it: nothing the user unticked comes back ticked.
    void unappliedChoicesSurviveAListingAgain_data()
    {
        QTest::addColumn<QString>("event");
        QTest::newRow("new big folder") << QStringLiteral("big folder");
        QTest::newRow("keys initialised") << QStringLiteral("keys");
        QTest::newRow("a run changed the folders") << QStringLiteral("run");
    }

    void unappliedChoicesSurviveAListingAgain()
    {
        QFETCH(QString, event);
        auto *f = addFolder(QStringLiteral("f"), QStringLiteral("/A"));
        showPage(Tester::Off);
        expandAndWait(rootOf(f));
        expandAndWait(model->indexForPath(f, QStringLiteral("b1")));
        const auto state = [&](const char *path) {
            return model->indexForPath(f, QString::fromLatin1(path)).data(Qt::CheckStateRole).toInt();
        };
        // Two choices at different depths. The one on deep survives only if it outlasts a new
        // listing of the root and then one of b1.
        QVERIFY(model->setData(model->indexForPath(f, QStringLiteral("a1")), Qt::Unchecked, Qt::CheckStateRole));
        QVERIFY(model->setData(model->indexForPath(f, QStringLiteral("b1/deep")), Qt::Unchecked, Qt::CheckStateRole));
        QCOMPARE(state("b1"), int(Qt::PartiallyChecked));

        // Made for all three events, so that a row for big proves that the tree was listed again.
        QVERIFY(remote().mkpath(QStringLiteral("A/big")));
        // Written in the order of the journal query; big/ may follow at the end because the digit
        // in b1/deep/ sorts before the letter i.
        QStringList expected{ QStringLiteral("a1/"), QStringLiteral("b1/deep/") };
        if (event == QLatin1String("big folder")) {
            // As a run that met a new big folder leaves it: excluded until
            // the user decides.
            f->journalDb()->setSelectiveSyncList(SyncJournalDb::BlackList, { QStringLiteral("big/") });
            // The folder stands in both lists: excluded for now and still open for a decision. Its
            // row is not ticked in this test, so Apply must keep it excluded.
            f->journalDb()->setSelectiveSyncList(SyncJournalDb::UndecidedList, { QStringLiteral("big/") });
            emit f->newBigFolderDiscovered(QStringLiteral("big/"));
            expected << QStringLiteral("big/");
        } else if (event == QLatin1String("keys")) {
            emit account->e2e()->initializationFinished(false);
        } else {
            QSignalSpy finished(f, &Folder::syncFinished);
            f->startSync();
            QVERIFY(finished.wait(30000));
            // The run takes in big as a new folder, which is the change the model reacts to. In
            // this case big is on no list, so two entries are expected in the end.
            QVERIFY(f->syncResult().folderStructureWasChanged());
        }

        // The new rows came with the listing again, the deeper ones too.
        QTRY_VERIFY(model->indexForPath(f, QStringLiteral("big")).isValid());
        QTRY_VERIFY(model->indexForPath(f, QStringLiteral("b1/deep")).isValid());
        // A listing still under way could change rows or states after they were read, so the
        // checks wait until none is left.
        QTRY_COMPARE(model->findChildren<LsColJob *>().size(), 0);
        QVERIFY(model->isDirty());
        QCOMPARE(state("a1"), int(Qt::Unchecked));
        QCOMPARE(state("b1"), int(Qt::PartiallyChecked));
        QCOMPARE(state("b1/deep"), int(Qt::Unchecked));
        QCOMPARE(state("a10"), int(Qt::Checked));

        model->slotApplySelectiveSync();
        QCOMPARE(journalList(f, SyncJournalDb::BlackList), expected);
    }

    // Choices below a row whose listing again has not answered yet still
    // count when Apply comes first.
    void applyDuringAListingAgainKeepsTheChoicesBelowIt()
    {
        auto *f = addFolder(QStringLiteral("f"), QStringLiteral("/A"));
        showPage(Tester::Off);
        expandAndWait(rootOf(f));
        expandAndWait(model->indexForPath(f, QStringLiteral("b1")));
        QVERIFY(model->setData(model->indexForPath(f, QStringLiteral("b1/deep")), Qt::Unchecked, Qt::CheckStateRole));
        // The listing of b1 waits until the test is done with it.
        server->addFault(rule(QStringLiteral("PROPFIND ^/remote.php/dav/files/alice/A/b1/$ stall")));
        // Makes the model list the root again, which is answered, and then b1, which is not. Apply
        // thus meets b1 in the middle of its listing.
        emit account->e2e()->initializationFinished(false);
        QTRY_VERIFY(model->indexForPath(f, QStringLiteral("b1")).isValid());
        const auto b1 = model->indexForPath(f, QStringLiteral("b1"));
        QTRY_VERIFY(model->infoForIndex(b1)->_fetchingJob);
        // The state of b1 holds while it is being listed. The choice on deep must come from what
        // the model remembers, since the server has not sent its row again.
        QCOMPARE(b1.data(Qt::CheckStateRole).toInt(), int(Qt::PartiallyChecked));
        model->slotApplySelectiveSync();
        server->clearFaults();
        QCOMPARE(journalList(f, SyncJournalDb::BlackList), QStringList{ QStringLiteral("b1/deep/") });
    }

    // Indexes exist for rows that exist, and for nothing else.
    void indexesExistOnlyForRows()
    {
        auto *f = addFolder(QStringLiteral("f"), QStringLiteral("/A"));
        showPage(Tester::Off);
        QCOMPARE(model->rowCount(), 2);
        QVERIFY(model->index(0, 0).isValid());
        QVERIFY(model->index(1, 0).isValid()); // the add-folder row
        const auto root = rootOf(f);
        // The points are read as column and row: x is the column, y the row. With two rows at the
        // top, row 2 is the first one past the end; the others try a negative row and the columns
        // on either side of the single one.
        for (const auto &at : { QPoint(0, -1), QPoint(0, 2), QPoint(1, 0), QPoint(-1, 0) })
            QVERIFY2(!model->index(at.y(), at.x()).isValid(), qPrintable(QStringLiteral("row %1 column %2").arg(at.y()).arg(at.x())));
        // Not listed yet: no child rows.
        QVERIFY(!model->index(0, 0, root).isValid());
        // From here six rows exist, so row 5 is the last valid one and row 6 the first invalid
        // one.
        expandAndWait(root);
        QCOMPARE(model->rowCount(root), 6);
        QVERIFY(model->index(5, 0, root).isValid());
        QVERIFY(!model->index(6, 0, root).isValid());
        QVERIFY(!model->index(-1, 0, root).isValid());
        QVERIFY(!model->index(0, 1, root).isValid());
        // The first child has a row but was not listed, so it has no child rows yet.
        QVERIFY(!model->index(0, 0, model->index(0, 0, root)).isValid());
        QVERIFY(!model->index(0, 0, model->index(1, 0)).isValid());
    }

    void pendingBigFolders_data()
    {
        QTest::addColumn<bool>("all");
        QTest::newRow("synchronize all") << true;
        QTest::newRow("synchronize none") << false;
    }

    void pendingBigFolders()
    {
        QFETCH(bool, all);
        auto *f = addFolder(QStringLiteral("f"), QStringLiteral("/A"));
        {
            // Records the directories in the journal, so that marking them for a new listing
            // leaves something to read back.
            QSignalSpy finished(f, &Folder::syncFinished);
            f->startSync();
            QVERIFY(finished.wait(30000));
        }
        const QStringList undecided{ QStringLiteral("a1/"), QStringLiteral("b1/") };
        // The undecided folders stand on the black list too, since they stay excluded until the
        // user decides. a10/ is excluded without being undecided and must come through both slots
        // unchanged.
        f->journalDb()->setSelectiveSyncList(SyncJournalDb::BlackList, { QStringLiteral("a1/"), QStringLiteral("a10/"), QStringLiteral("b1/") });
        f->journalDb()->setSelectiveSyncList(SyncJournalDb::UndecidedList, undecided);
        showPage(Tester::Off);
        expandAndWait(rootOf(f));
        if (all)
            model->slotSyncAllPendingBigFolders();
        else
            model->slotSyncNoPendingBigFolders();
        QCOMPARE(journalList(f, SyncJournalDb::UndecidedList), QStringList());
        // Taking all moves the undecided entries from the black list to the white list, marks both
        // directories for a new listing and queues a run. Taking none just empties the undecided
        // list: the folders were excluded before, so there is nothing for a run to do.
        if (all) {
            QCOMPARE(journalList(f, SyncJournalDb::BlackList), QStringList{ QStringLiteral("a10/") });
            QCOMPARE(journalList(f, SyncJournalDb::WhiteList), undecided);
            QCOMPARE(journalInvalidEtags(f), QStringList({ QStringLiteral("a1"), QStringLiteral("b1") }));
            QCOMPARE(folderMan->scheduleQueue(), QList<Folder *>{ f });
        } else {
            QCOMPARE(journalList(f, SyncJournalDb::BlackList),
                QStringList({ QStringLiteral("a1/"), QStringLiteral("a10/"), QStringLiteral("b1/") }));
            QCOMPARE(journalList(f, SyncJournalDb::WhiteList), QStringList());
            QVERIFY(folderMan->scheduleQueue().isEmpty());
        }
        // Both slots rebuild the tree, so the folder is unlisted afterwards, as it is after Apply.
        QCOMPARE(model->rowCount(rootOf(f)), 0);
    }

    // Live state of the folder rows.

    void waitingTextsFollowTheQueue()
    {
        QVERIFY(remote().mkpath(QStringLiteral("B")));
        auto *a = addFolder(QStringLiteral("a"), QStringLiteral("/A"));
        auto *b = addFolder(QStringLiteral("b"), QStringLiteral("/B"));
        showPage(Tester::Walks);
        // Syncing is off, so both folders stay queued in this order. The text counts the folders
        // ahead: none for the first, which gives the short form, and one for the second.
        folderMan->scheduleFolder(a);
        folderMan->scheduleFolder(b);
        QCOMPARE(rootOf(a).data(FolderStatusModel::OverallProgressTextRole).toString(), QStringLiteral("Waiting …"));
        QCOMPARE(rootOf(b).data(FolderStatusModel::OverallProgressTextRole).toString(),
            QStringLiteral("Waiting for 1 other folder(s) …"));
    }

    // A file saved a moment ago is held back by the run that meets it. The
    // row waits for it from then on: it never shows the folder as synced
    // in between, as it did for a moment after every run while a file was
    // being edited.
    void aRunThatLeavesAYoungFileKeepsTheRowWaiting()
    {
        auto *f = addFolder(QStringLiteral("f"), QStringLiteral("/A"));
        SyncEngine::minimumFileAgeForUpload = std::chrono::hours(1);
        // Returns to the value that initTestCase set, also when a check ends the test early.
        const auto restore = qScopeGuard([] { SyncEngine::minimumFileAgeForUpload = std::chrono::milliseconds(0); });
        QFile file(f->path() + QStringLiteral("draft.txt"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("draft");
        // Closed before the run, so that the text is on disk and not in the buffer.
        file.close();
        showPage(Tester::Walks);
        QStringList texts;
        // Records the row's text at each change and leaves out repeats, so a text shown only for a
        // moment stays in the list. The root is looked up anew each time instead of being
        // captured.
        connect(model, &QAbstractItemModel::dataChanged, this, [&](const QModelIndex &tl) {
            if (tl != rootOf(f))
                return;
            const auto t = tl.data(FolderStatusModel::OverallProgressTextRole).toString();
            if (texts.isEmpty() || texts.last() != t)
                texts << t;
        });
        QSignalSpy finished(f, &Folder::syncFinished);
        // Queued first and released by switching syncing on, so the row begins with its waiting
        // text.
        folderMan->scheduleFolder(f);
        folderMan->setSyncEnabled(true);
        QVERIFY(finished.wait(30000));
        QTRY_VERIFY(!f->isBusy());

        QVERIFY(!remote().find(QStringLiteral("A/draft.txt")));
        QTRY_COMPARE(rootOf(f).data(FolderStatusModel::OverallProgressTextRole).toString(), QStringLiteral("Waiting …"));
        // After the run's last transfer the row goes straight to waiting: an
        // empty text there is the row showing its synced status.
        const auto lastTransfer = texts.lastIndexOf(QRegularExpression(QStringLiteral(".*, file \\d+ of \\d+$")));
        // The pattern has to fit a whole entry, for example 0 B of 2 KB, file 1 of 2, and its last
        // match marks the final transfer. The server's data.bin and file.txt are downloaded by
        // this run, so there should be one.
        QVERIFY2(lastTransfer >= 0, qPrintable(texts.join(QLatin1Char('|'))));
        QVERIFY2(!texts.mid(lastTransfer).contains(QString()), qPrintable(texts.join(QLatin1Char('|'))));
    }

    void syncShowsItsPhasesWhileThePageIsVisible()
    {
        auto *f = addFolder(QStringLiteral("f"), QStringLiteral("/A"));
        for (int i = 0; i < 3; ++i) {
            QFile file(f->path() + QStringLiteral("up%1.bin").arg(i));
            QVERIFY(file.open(QIODevice::WriteOnly));
            // Large enough for the progress text to show sizes in KB. The file object ends with
            // each pass of the loop, which closes the file before the run.
            file.write(QByteArray(200 * 1024, char('a' + i)));
        }
        showPage(Tester::Walks);
        const auto root = rootOf(f);
        QStringList texts;
        QStringList items;
        QList<int> percents;
        connect(model, &QAbstractItemModel::dataChanged, this, [&](const QModelIndex &tl) {
            if (tl != rootOf(f))
                return;
            const auto t = tl.data(FolderStatusModel::OverallProgressTextRole).toString();
            if (texts.isEmpty() || texts.last() != t)
                texts << t;
            items << tl.data(FolderStatusModel::ItemProgressTextRole).toString();
            percents << tl.data(FolderStatusModel::OverallPercentRole).toInt();
        });
        QSignalSpy finished(f, &Folder::syncFinished);
        // Queued while syncing is still off, so that the waiting text is seen before the run
        // begins.
        folderMan->scheduleFolder(f);
        folderMan->setSyncEnabled(true);
        QVERIFY(finished.wait(30000));
        QTRY_VERIFY(!f->isBusy());

        // Looks for part of a text, because the paths, sizes and counts around it vary. It reads
        // the list by reference and so also serves the second run, after the list was emptied.
        const auto has = [&](const QString &text) {
            return std::any_of(texts.begin(), texts.end(), [&](const QString &t) { return t.contains(text); });
        };
        QVERIFY2(has(QStringLiteral("Waiting …")), qPrintable(texts.join(QLatin1Char('|'))));
        QVERIFY2(has(QStringLiteral("Preparing to sync …")), qPrintable(texts.join(QLatin1Char('|'))));
        QVERIFY2(has(QStringLiteral("Checking for changes in ")), qPrintable(texts.join(QLatin1Char('|'))));
        QVERIFY2(has(QStringLiteral("Reconciling changes")), qPrintable(texts.join(QLatin1Char('|'))));
        QVERIFY2(has(QStringLiteral(" KB, file ")), qPrintable(texts.join(QLatin1Char('|'))));
        QVERIFY2(std::any_of(items.begin(), items.end(), [](const QString &t) { return t.contains(QLatin1String("up")); }),
            qPrintable(items.join(QLatin1Char('|'))));
        // Holds for each recorded report, not just the last one: totals that grow during a run
        // must not push the percentage out of its range.
        QVERIFY(std::all_of(percents.begin(), percents.end(), [](int p) { return p >= 0 && p <= 100; }));
        // Finished: the row shows its status again.
        QCOMPARE(root.data(FolderStatusModel::OverallProgressTextRole).toString(), QString());
        QCOMPARE(remote().readFile(QStringLiteral("A/up1.bin")).size(), 200 * 1024);

        // Hidden, the page's texts do not follow the transfers.
        page->hide();
        // Emptied so that the checks at the end see the second run alone.
        texts.clear();
        items.clear();
        QFile file(f->path() + QStringLiteral("more.bin"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(100 * 1024, 'm'));
        file.close();
        finished.clear();
        folderMan->scheduleFolder(f);
        QVERIFY(finished.wait(30000));
        // A waiting or empty text may still be reported while the page is hidden; the texts of the
        // phases and transfers may not.
        QVERIFY2(!has(QStringLiteral("Checking for changes")) && !has(QStringLiteral("Reconciling")) && !has(QStringLiteral(", file ")),
            qPrintable(texts.join(QLatin1Char('|'))));
        QVERIFY(std::all_of(items.begin(), items.end(), [](const QString &t) { return t.isEmpty(); }));
        // Proves that the second run did transfer a file, so the missing texts are not those of a
        // run without work.
        QCOMPARE(remote().readFile(QStringLiteral("A/more.bin")).size(), 100 * 1024);
    }

    void progressTexts_data()
    {
        QTest::addColumn<QStringList>("files"); // in flight: name:size:completed
        QTest::addColumn<int>("totalFiles");
        QTest::addColumn<QString>("overall");
        QTest::addColumn<QString>("item");
        QTest::addColumn<int>("percent");

        // There are no bytes to count, so the text counts files: one in flight and none finished
        // gives file 1 of 3.
        QTest::newRow("three files without bytes")
            << QStringList{ QStringLiteral("d/one:0:0") } << 3 << QStringLiteral("file 1 of 3") << QStringLiteral("deleting d/one") << 0;
        // 100000 + 50000 bytes are 146.48 times 1024, shown as 146 KB. Two files in flight give
        // file 2 of 2, and two rates of 1000 bytes a second add up to 2000, shown as 2 KB/s.
        QTest::newRow("two parallel transfers")
            << QStringList{ QStringLiteral("x/a.bin:100000:0"), QStringLiteral("y/b.bin:50000:0") } << 2
            << QStringLiteral("0 B of 146 KB, file 2 of 2") << QStringLiteral("Syncing \"a.bin\", \"b.bin\", download 2 KB/s") << 0;
    }

    void progressTexts()
    {
        QFETCH(QStringList, files);
        QFETCH(int, totalFiles);
        QFETCH(QString, overall);
        QFETCH(QString, item);
        QFETCH(int, percent);
        auto *f = addFolder(QStringLiteral("f"), QStringLiteral("/A"));
        showPage(Tester::Walks);

        ProgressInfo pi;
        pi._status = ProgressInfo::Propagation;
        QList<SyncFileItem> items;
        for (const auto &spec : files) {
            const auto parts = spec.split(QLatin1Char(':'));
            SyncFileItem it;
            it._file = parts[0];
            it._size = parts[1].toLongLong();
            // A size above zero makes the item a new file to download, zero makes it a removal,
            // which moves no bytes.
            it._instruction = parts[1].toLongLong() > 0 ? QUARN_INSTRUCTION_NEW : QUARN_INSTRUCTION_REMOVE;
            it._direction = SyncFileItem::Down;
            it._type = ItemTypeFile;
            items << it;
            pi.adjustTotalsForFile(it);
        }
        // Raises the totals without anything in flight: with one file listed and three wanted,
        // rest1 and rest2 are added.
        for (int i = items.size(); i < totalFiles; ++i) {
            SyncFileItem it;
            it._file = QStringLiteral("rest%1").arg(i);
            it._instruction = QUARN_INSTRUCTION_REMOVE;
            it._type = ItemTypeFile;
            pi.adjustTotalsForFile(it);
        }
        for (const auto &it : items)
            pi.setProgressItem(it, 0);
        if (item.contains(QLatin1String("download"))) {
            // A second of transfer gives the items their rates.
            pi.updateEstimates();
            for (const auto &it : items)
                pi.setProgressItem(it, 0);
            // Rates are set by hand, so the expected text does not depend on how fast the test
            // runs.
            for (auto &entry : pi._currentItems)
                entry._progress._progressPerSec = 1000;
        }
        // Sent through the folder's own signal, as a run would report it. The model has taken it
        // in when the emit returns, so the roles can be read at once.
        emit f->progressInfo(pi);
        const auto root = rootOf(f);
        QCOMPARE(root.data(FolderStatusModel::OverallProgressTextRole).toString(), overall);
        // Transfers in flight are named in no particular order.
        QString itemText = root.data(FolderStatusModel::ItemProgressTextRole).toString();
        itemText.replace(QStringLiteral("\"b.bin\", \"a.bin\""), QStringLiteral("\"a.bin\", \"b.bin\""));
        QCOMPARE(itemText, item);
        QCOMPARE(root.data(FolderStatusModel::OverallPercentRole).toInt(), percent);
        // The item text reaches the user as the row's tool tip, as text.
        if (!item.isEmpty())
            QCOMPARE(root.data(Qt::ToolTipRole).toString(), Utility::plainToolTip(root.data(FolderStatusModel::ItemProgressTextRole).toString()));
    }

    // A burst of progress reports is painted a few times, not once per
    // report, and the last report reaches the screen.
    void progressBurstIsPaintedOnce()
    {
        auto *f = addFolder(QStringLiteral("f"), QStringLiteral("/A"));
        showPage(Tester::Walks);
        // Counts paint events on their way to the viewport. Returning false lets them through, so
        // painting itself is not altered.
        struct PaintCounter : QObject
        {
            int paints = 0;
            bool eventFilter(QObject *, QEvent *e) override
            {
                paints += e->type() == QEvent::Paint ? 1 : 0;
                return false;
            }
        } counter;
        // Lets the painting from showing the page settle before the counting starts.
        QTest::qWait(200);
        view->viewport()->installEventFilter(&counter);
        QElapsedTimer burst;
        burst.start();
        for (int i = 0; i < 200; ++i) {
            ProgressInfo pi;
            pi._status = ProgressInfo::Propagation;
            SyncFileItem it;
            it._file = QStringLiteral("f%1").arg(i);
            it._instruction = QUARN_INSTRUCTION_REMOVE;
            it._type = ItemTypeFile;
            pi.adjustTotalsForFile(it);
            pi.setProgressItem(it, 0);
            emit f->progressInfo(pi);
            // Gives the view a chance to paint after each report; painting them one by one would
            // show up here as about 200 paints.
            QCoreApplication::processEvents();
        }
        // The model holds the last report at once, only the repaint may come later. The waits
        // after this line allow for that.
        QCOMPARE(rootOf(f).data(FolderStatusModel::ItemProgressTextRole).toString(), QStringLiteral("deleting f199"));
        QTRY_VERIFY(counter.paints >= 1);
        QTest::qWait(300);
        // At most ten repaints a second: a loaded machine may stretch the
        // burst over more than one second.
        const int allowed = 10 * int(burst.elapsed() / 1000 + 1);
        QVERIFY2(counter.paints <= allowed, qPrintable(QStringLiteral("%1 paints, %2 allowed").arg(counter.paints).arg(allowed)));
        // The counter is a local object, so the viewport lets go of it before it ends.
        view->viewport()->removeEventFilter(&counter);
    }

    // Delegate and view.

    // What a folder row and the add-folder row paint at a font size: every
    // text inside the row the size hint asked for, no line over another,
    // and the row's own texts all there.
    void rowTextFitsAtEveryFontSize_data()
    {
        QTest::addColumn<int>("pointSize");
        QTest::addColumn<int>("messages"); // error lines
        QTest::addColumn<bool>("rightToLeft");
        QTest::addColumn<QString>("folderName");
        // Three sizes, with and without messages, in both directions make 3 * 2 * 2 = 12 data
        // rows; the long path adds two.
        for (const int size : { 8, 11, 16 }) {
            for (const int messages : { 0, 2 }) {
                for (const bool rtl : { false, true }) {
                    QTest::addRow("%dpt, %d messages, %s", size, messages, rtl ? "rtl" : "ltr")
                        << size << messages << rtl << QStringLiteral("f");
                }
            }
        }
        // A local path that cannot fit the row at any size.
        for (const bool rtl : { false, true }) {
            // The name has 7 + 150 + 4 = 161 characters: far too wide for the row of 500 pixels,
            // yet of a length that file systems commonly accept.
            QTest::addRow("11pt, long local path, %s", rtl ? "rtl" : "ltr")
                << 11 << 0 << rtl << QStringLiteral("folder-%1-end").arg(QString(150, QLatin1Char('n')));
        }
    }

    // The row shows the whole local path where it fits in the row; where
    // it does not, its beginning and end with an ellipsis between them.
    static void checkLocalPathShown(const TextRecorder::Text &drawn, const QString &path, const QStyleOptionViewItem &option)
    {
        if (drawn.text == path)
            return;
        const QChar ellipsis(0x2026);
        const int at = drawn.text.indexOf(ellipsis);
        // Exactly one ellipsis may be there. An elision at either end leaves head or tail empty
        // and fails the next check, as does an ellipsis that replaces nothing.
        QVERIFY2(at >= 0 && drawn.text.indexOf(ellipsis, at + 1) < 0,
            qPrintable(QStringLiteral("\"%1\" is neither the local path nor its elided form").arg(drawn.text)));
        const QString head = drawn.text.left(at);
        const QString tail = drawn.text.mid(at + 1);
        QVERIFY2(!head.isEmpty() && !tail.isEmpty() && path.startsWith(head) && path.endsWith(tail)
                && head.size() + tail.size() < path.size(),
            qPrintable(QStringLiteral("\"%1\" does not keep the start and the end of %2").arg(drawn.text, path)));
        // Elided only where the whole path would leave the row.
        const qreal room = option.direction == Qt::RightToLeft ? drawn.box.right() - option.rect.left()
                                                               : option.rect.right() + 1 - drawn.box.left();
        // A QRect's right() is one pixel short of its edge: a row 500 wide from 0 has right() 499,
        // so a text starting at 60 has 499 + 1 - 60 = 440 pixels. From right to left the text may
        // grow from the right side of its box to the row's left edge.
        const qreal whole = QFontMetricsF(drawn.font).horizontalAdvance(path);
        QVERIFY2(whole > room,
            qPrintable(QStringLiteral("%1 is elided, but its %2 pixels fit the %3 left in the row").arg(path).arg(whole).arg(room)));
    }

    void rowTextFitsAtEveryFontSize()
    {
        QFETCH(int, pointSize);
        QFETCH(int, messages);
        QFETCH(bool, rightToLeft);
        QFETCH(QString, folderName);

        addFolder(folderName, QStringLiteral("/A"));
        // A model of its own replaces the one from showPage, because the error lines have to be
        // made up. The delegate is first tried without a view; the page's view gets this model at
        // the end.
        WithErrors errorsModel;
        errorsModel.lines = messages;
        errorsModel.setAccountState(state.data());
        QAbstractItemModelTester modelTester(&errorsModel, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QStyleOptionViewItem option;
        option.font.setPointSize(pointSize);
        // A style option does not derive its metrics from its font, so both are set, or the height
        // would be computed for another size.
        option.fontMetrics = QFontMetrics(option.font);
        option.direction = rightToLeft ? Qt::RightToLeft : Qt::LeftToRight;
        option.palette = QApplication::palette();
        option.state = QStyle::State_Enabled | QStyle::State_Active;

        for (const int row : { 0, 1 }) {
            const QModelIndex index = errorsModel.index(row, 0);
            option.rect = QRect(QPoint(0, 0), QSize(500, 0));
            // The width has to be set before the hint is asked for: messages wrap at the row's
            // width, and that decides the height.
            option.rect.setHeight(delegate->sizeHint(option, index).height());
            TextRecorder device(option.rect.size());
            {
                // The inner scope ends the painter before the recorded texts are read.
                QPainter painter(&device);
                delegate->paint(&painter, option, index);
            }
            const auto texts = device.texts;
            QStringList drawn;
            for (const auto &text : texts) {
                drawn << text.text;
                // Half a pixel of tolerance on each side allows for fractional font metrics and
                // positions.
                QVERIFY2(QRectF(option.rect).adjusted(-0.5, -0.5, 0.5, 0.5).contains(text.box),
                    qPrintable(QStringLiteral("\"%1\" at %2,%3 %4x%5 leaves the row of %6x%7")
                                   .arg(text.text)
                                   .arg(text.box.x())
                                   .arg(text.box.y())
                                   .arg(text.box.width())
                                   .arg(text.box.height())
                                   .arg(option.rect.width())
                                   .arg(option.rect.height())));
            }
            for (int i = 0; i < texts.size(); ++i) {
                for (int j = i + 1; j < texts.size(); ++j) {
                    const QRectF common = texts.at(i).box.intersected(texts.at(j).box);
                    // Boxes of neighbouring lines may touch. Only an overlap of more than one
                    // pixel in both directions counts as text over text.
                    QVERIFY2(common.height() <= 1 || common.width() <= 1,
                        qPrintable(QStringLiteral("\"%1\" covers \"%2\"").arg(texts.at(i).text, texts.at(j).text)));
                }
            }
            if (row == 0) {
                // The title, the sync mode, the local path and the messages.
                QCOMPARE(drawn.mid(0, 2), QStringList({ QStringLiteral("A"), QStringLiteral("Synchronizing with local folder") }));
                // Guards the access by index below. The delegate draws title, sync mode and local
                // path first, so the messages start at entry 3.
                QVERIFY(texts.size() >= 3);
                checkLocalPathShown(texts.at(2), QDir::toNativeSeparators(work->filePath(folderName)), option);
                if (QTest::currentTestFailed())
                    return;
                // Each message whole, on as many lines as the row's width takes.
                const QStringList whole = index.data(FolderStatusModel::ErrorMessagesRole).toStringList();
                QCOMPARE(whole.size(), messages);
                // A wrapped message is drawn as one entry per line, with the space at the break
                // left out. Joining lines and messages with a space gives the same text on both
                // sides, unless something was cut or lost.
                QCOMPARE(drawn.mid(3).join(QLatin1Char(' ')), whole.join(QLatin1Char(' ')));
            } else {
                // The label may be drawn with the ampersand that marks its keyboard shortcut, so
                // that character is taken out before comparing.
                QCOMPARE(drawn.join(QString()).remove(QLatin1Char('&')), QStringLiteral("Add Folder Sync Connection"));
            }
        }

        // Painted in the view as well, in that direction, without a warning.
        view->setModel(&errorsModel);
        view->setItemDelegate(delegate);
        view->setLayoutDirection(option.direction);
        page->show();
        QVERIFY(QTest::qWaitForWindowExposed(page.get()));
        paintWithoutWarnings();
        // errorsModel ends with this function, while the page lives on until cleanup, so the view
        // lets go of the model here.
        view->setModel(nullptr);
    }

    void lostFolderMessageShowsWhole_data()
    {
        QTest::addColumn<int>("pageWidth");
        QTest::addColumn<bool>("rightToLeft");
        QTest::newRow("wide") << 900 << false;
        QTest::newRow("narrow") << 420 << false;
        QTest::newRow("narrow, rtl") << 420 << true;
    }

    // A folder moved away: its row in the page's view shows the folder's
    // two lines whole, at the view's width, and is tall enough for them,
    // also once the page was made narrower.
    void lostFolderMessageShowsWhole()
    {
        QFETCH(int, pageWidth);
        QFETCH(bool, rightToLeft);
        auto *f = addFolder(QStringLiteral("f"), QStringLiteral("/A"));
        page->resize(900, 500);
        page->setLayoutDirection(rightToLeft ? Qt::RightToLeft : Qt::LeftToRight);
        showPage(Tester::Off);
        QVERIFY(QDir(work->path()).rename(QStringLiteral("f"), QStringLiteral("moved")));
        // Has the local roots checked at once, so the test does not depend on when the rename
        // would otherwise be noticed.
        Folder::checkEveryLocalRoot();
        QTRY_VERIFY(f->isLocalRootLost());
        const auto root = rootOf(f);
        QTRY_COMPARE(root.data(FolderStatusModel::ErrorMessagesRole).toStringList().size(), 2);
        QVERIFY(view->visualRect(root).isValid());
        // The row was just laid out at a page width of 900. Narrowing the page afterwards makes
        // the view ask for the height again; a height kept from the wide layout would be too small
        // for the wrapped lines.
        page->resize(pageWidth, 500);
        // Waits until the layout has passed the new width on to the viewport. At 900 the width
        // does not change, and the viewport is narrower than the page anyway.
        QTRY_VERIFY(view->viewport()->width() < pageWidth);
        const QStringList message = root.data(FolderStatusModel::ErrorMessagesRole).toStringList();
        QVERIFY2(message.first().startsWith(QLatin1String("Not syncing: ")), qPrintable(message.first()));

        // Painted as the view paints the row: in the rectangle the view gave
        // it from the delegate's size, with the view's font and direction.
        QStyleOptionViewItem option;
        option.initFrom(view->viewport());
        option.widget = view;
        option.rect = view->visualRect(root);
        option.state |= QStyle::State_Active;
        // As large as the viewport, because the row's rectangle is in viewport coordinates and
        // need not start at 0.
        TextRecorder device(view->viewport()->size());
        {
            QPainter painter(&device);
            delegate->paint(&painter, option, root);
        }
        QStringList drawn;
        for (const auto &text : qAsConst(device.texts)) {
            drawn << text.text;
            QVERIFY2(QRectF(option.rect).adjusted(-0.5, -0.5, 0.5, 0.5).contains(text.box),
                qPrintable(QStringLiteral("\"%1\" leaves the row of %2 pixels").arg(text.text).arg(option.rect.height())));
        }
        // Title, sync mode and path are drawn as well, so the message is looked for inside the
        // joined text instead of being compared with all of it.
        const QString shown = drawn.join(QLatin1Char(' '));
        QVERIFY2(shown.contains(message.join(QLatin1Char(' '))), qPrintable(drawn.join(QLatin1Char('\n'))));
    }

    void rowsPaintInEveryState()
    {
        auto *f = addFolder(QStringLiteral("f"), QStringLiteral("/A"));
        showPage(Tester::Walks);
        const auto root = rootOf(f);
        // The listing of a1 fails while that of its parent works, which puts an error row on the
        // second level.
        server->addFault(rule(QStringLiteral("PROPFIND ^/remote.php/dav/files/alice/A/a1/$ status=500")));
        expandAndWait(root);
        expandAndWait(model->indexForPath(f, QStringLiteral("a1")));
        QCOMPARE(model->classify(model->index(0, 0, model->indexForPath(f, QStringLiteral("a1")))), FolderStatusModel::FetchLabel);

        // A running sync with warnings, progress texts and a selected row.
        ProgressInfo pi;
        pi._status = ProgressInfo::Propagation;
        pi._lastCompletedItem._file = QStringLiteral("warn.txt");
        // A soft error on the last completed item is what brings the row's warning count to 1.
        pi._lastCompletedItem._status = SyncFileItem::SoftError;
        emit f->progressInfo(pi);
        QCOMPARE(root.data(FolderStatusModel::WarningCountRole).toInt(), 1);
        view->selectionModel()->select(model->indexForPath(f, QStringLiteral("A2")), QItemSelectionModel::Select);
        paintWithoutWarnings();
        // Disconnected and right to left.
        state->setState(AccountState::Disconnected);
        // Tells the model to look at the folder again, so the next painting shows the row without
        // a connection.
        model->slotUpdateFolderState(f);
        view->setLayoutDirection(Qt::RightToLeft);
        paintWithoutWarnings();

        // The badge and broken-lock icons the rows use exist.
        QVERIFY(!QIcon(QStringLiteral(":/client/theme/warning")).pixmap(16, 16).isNull());
        QVERIFY(!QIcon(QStringLiteral(":/client/theme/lock-broken.svg")).pixmap(16, 16).isNull());
    }

    void addRowReactsOnlyOverItsButton_data()
    {
        QTest::addColumn<bool>("rightToLeft");
        QTest::newRow("left to right") << false;
        QTest::newRow("right to left") << true;
    }

    void addRowReactsOnlyOverItsButton()
    {
        QFETCH(bool, rightToLeft);
        addFolder(QStringLiteral("f"), QStringLiteral("/A"));
        page->setLayoutDirection(rightToLeft ? Qt::RightToLeft : Qt::LeftToRight);
        showPage(Tester::Walks);
        const auto add = model->index(1, 0);
        QCOMPARE(model->classify(add), FolderStatusModel::AddButton);
        // The qualified call goes past the view's own visualRect and gives the whole row. The
        // override gives the button alone, and the two are compared below.
        const QRect full = static_cast<QTreeView *>(view)->QTreeView::visualRect(add);
        const QRect button = view->visualRect(add);
        QCOMPARE(button, FolderStatusDelegate::addButtonRect(full, view->layoutDirection()));
        QVERIFY(button.width() < full.width());
        // The button sits at the side where reading begins, so its free edge and the point chosen
        // beside it change sides with the direction.
        if (rightToLeft)
            QCOMPARE(button.right(), full.right());
        else
            QCOMPARE(button.left(), full.left());

        QSignalSpy clicked(view, &QAbstractItemView::clicked);
        const QPoint beside = rightToLeft ? QPoint(full.left() + 5, full.center().y()) : QPoint(full.right() - 5, full.center().y());
        // An invalid index makes the view treat the spot as empty, so a click there neither emits
        // clicked nor selects anything.
        QVERIFY(!view->indexAt(beside).isValid());
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, beside);
        QCOMPARE(clicked.count(), 0);
        QVERIFY(view->selectionModel()->selectedIndexes().isEmpty());

        QCOMPARE(view->indexAt(button.center()), add);
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, button.center());
        QCOMPARE(clicked.count(), 1);
        QCOMPARE(clicked.first().first().toModelIndex(), add);

        // Other rows keep the tree view's rectangle.
        const auto root = model->index(0, 0);
        QCOMPARE(view->visualRect(root), static_cast<QTreeView *>(view)->QTreeView::visualRect(root));
    }
};

// Creates the application object that the widgets need and runs the private slots as tests. The
// moc output is included after it because the class is declared in this source file and not in a
// header.
QTEST_MAIN(TestFolderStatusModel)
#include "testfolderstatusmodel.moc"
