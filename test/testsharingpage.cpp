#include <QtTest>

#include <QClipboard>
#include <QGuiApplication>
#include <QJsonArray>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>

#include "accountmanager.h"
#include "accountstatetesting.h"
#include "davtree.h"
#include "folder.h"
#include "logger.h"
#include "quickitemtesting.h"
#include "shownpixels.h"
#include "syncedfoldertesting.h"
#include "syncenginefixture.h"
#include "systray.h"
#include "testserver.h"

using namespace VYC;
using namespace VYC::Test;

// The sharing tab of the file-details window and its share editor, loaded
// from the program's resources with the program's QML registration, for an
// item of a folder synced with the test server over HTTP. Clicks and keys go
// to the real items; the checks read what the items show and what the
// server then holds.
namespace {

const QString sharesApi = QStringLiteral("/ocs/v2.php/apps/files_sharing/api/v1/shares");

// A window like the file-details window: a page stack whose first page is
// the sharing page, so the editor is pushed above it.
const QByteArray hostQml = R"(
import QtQuick 2.15
import QtQuick.Controls 2.15
import com.skarvelin.desktopclient 1.0
import "qrc:/qml/src/gui/filedetails"

ApplicationWindow {
    id: host
    width: 420
    height: 720
    visible: true
    property var accountState: null
    property string localPath: ""

    StackView {
        id: stack
        objectName: "hostStack"
        anchors.fill: parent
        initialItem: ShareView {
            objectName: "shareView"
            accountState: host.accountState
            localPath: host.localPath
            fileDetails: FileDetails { localPath: host.localPath }
            rootStackView: stack
        }
    }
}
)";

QList<QQuickItem *> findAllVisibleIn(QQuickItem *item, const QString &name)
{
    QList<QQuickItem *> found;
    if (!item || !item->isVisible())
        return found;
    if (item->objectName() == name)
        found << item;
    for (QQuickItem *child : item->childItems())
        found << findAllVisibleIn(child, name);
    return found;
}

QJsonObject shareOfType(TestServer &server, int type)
{
    for (const auto &share : server.sharingApi().shares()) {
        if (share.value(QStringLiteral("share_type")).toInt() == type)
            return share;
    }
    return {};
}

QList<LoggedRequest> sharingChanges(const TestServer &server)
{
    QList<LoggedRequest> list;
    for (const auto &entry : server.requestLog()) {
        if (entry.path.startsWith(sharesApi) && entry.method != "GET")
            list.append(entry);
    }
    return list;
}

FaultRule refuse(const QByteArray &method, const QString &pathPattern, int ocsStatus, const QString &message, int times = -1)
{
    FaultRule rule;
    rule.method = method;
    rule.path = QRegularExpression(pathPattern);
    rule.status = 200;
    const QJsonObject meta { { QStringLiteral("status"), QStringLiteral("failure") }, { QStringLiteral("statuscode"), ocsStatus },
        { QStringLiteral("message"), message } };
    rule.body = QJsonDocument(QJsonObject { { QStringLiteral("ocs"), QJsonObject { { QStringLiteral("meta"), meta },
                                                                      { QStringLiteral("data"), QJsonArray() } } } })
                    .toJson(QJsonDocument::Compact);
    rule.times = times;
    return rule;
}

} // namespace

class TestSharingPage : public QObject, SyncedFolderFixture
{
    Q_OBJECT

    std::unique_ptr<QQmlApplicationEngine> _engine;
    QQuickWindow *_window = nullptr;

    QString local(const QString &rel) const { return _folder->cleanPath() + QLatin1Char('/') + rel; }

    void setSharingCaps(const std::function<void(QJsonObject &)> &change)
    {
        QJsonObject caps = _server->capabilities();
        QJsonObject sharing = caps.value(QStringLiteral("files_sharing")).toObject();
        change(sharing);
        caps.insert(QStringLiteral("files_sharing"), sharing);
        _server->setCapabilities(caps);
        _state->account()->setCapabilities(capabilitiesOf(*_server));
    }

    // Opens the sharing page of the item and waits until its first listing
    // is shown.
    void openPage(const QString &rel, bool expectList = true)
    {
        QQmlComponent component(_engine.get());
        component.setData(hostQml, QUrl(QStringLiteral("qrc:/qml/testhost/Host.qml")));
        QVERIFY2(component.isReady(), qPrintable(component.errorString()));
        QObject *object = component.createWithInitialProperties(
            { { QStringLiteral("accountState"), QVariant::fromValue<QObject *>(_state.data()) },
                { QStringLiteral("localPath"), local(rel) } });
        QVERIFY2(object, qPrintable(component.errorString()));
        _window = qobject_cast<QQuickWindow *>(object);
        QVERIFY(_window);
        QVERIFY(QTest::qWaitForWindowExposed(_window));
        if (expectList) {
            QTRY_VERIFY(findVisible(_window, QStringLiteral("shareListView")));
            QTRY_VERIFY_WITH_TIMEOUT(!findVisible(_window, QStringLiteral("shareListBusyLayer")), 10000);
        }
    }

    QQuickItem *item(const QString &name)
    {
        QQuickItem *found = nullptr;
        if (!QTest::qWaitFor([&] { return (found = findVisible(_window, name)) != nullptr; }, 5000))
            return nullptr;
        return found;
    }

    // The visible share rows' texts, in the order shown.
    QStringList rowTexts()
    {
        QList<QQuickItem *> rows;
        for (QQuickItem *candidate : findAllVisibleIn(rootOf(_window), QStringLiteral("shareText")))
            rows << candidate;
        std::sort(rows.begin(), rows.end(), [](QQuickItem *a, QQuickItem *b) { return a->mapToScene({}).y() < b->mapToScene({}).y(); });
        QStringList texts;
        for (QQuickItem *row : rows)
            texts << text(row);
        return texts;
    }

    // The suggestion showing that text, if shown.
    static QQuickItem *suggestion(QQuickItem *list, const QString &shown)
    {
        for (int i = 0; i < 50; ++i) {
            QQuickItem *candidate = findVisibleIn(list, QStringLiteral("shareeDelegate_%1").arg(i));
            if (candidate && text(candidate).startsWith(shown))
                return candidate;
        }
        return nullptr;
    }

    // The row of a kind of share (the model's share type).
    QQuickItem *row(int shareType) { return item(QStringLiteral("shareDelegate_%1").arg(shareType)); }

    QQuickItem *buttonOf(QQuickItem *row, const QString &name) { return findVisibleIn(row, name); }

    bool waitingDone()
    {
        return QTest::qWaitFor([&] { return !findVisible(_window, QStringLiteral("shareListBusyLayer")); }, 10000);
    }

    // Shares the folder Docs with bob, chosen from the search field's list.
    void shareDocsWithBob()
    {
        openPage(QStringLiteral("Docs"));
        typeInto(item(QStringLiteral("shareeSearchField")), QStringLiteral("bob"));
        QTRY_VERIFY_WITH_TIMEOUT(findVisible(_window, QStringLiteral("shareeListView")), 5000);
        QTest::keyClick(_window, Qt::Key_Down);
        QTest::keyClick(_window, Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(!shareOfType(*_server, 0).isEmpty(), 5000);
        QVERIFY(waitingDone());
    }

    void typeInto(QQuickItem *field, const QString &typed, bool replace = true)
    {
        QVERIFY(field);
        field->forceActiveFocus();
        QTRY_VERIFY(field->hasActiveFocus());
        if (replace)
            QMetaObject::invokeMethod(field, "selectAll");
        // Key by key: Qt Test types strings only into widgets.
        for (const QChar c : typed)
            QTest::keyClick(_window, c.toLatin1());
    }

    // The stack takes no clicks while a page slides in or out.
    bool stackIdle()
    {
        QObject *stack = _window->findChild<QObject *>(QStringLiteral("hostStack"));
        return stack && QTest::qWaitFor([&] { return !stack->property("busy").toBool(); }, 5000);
    }

    // Opens the editor of the row of that kind of share.
    QQuickItem *openEditor(int shareType)
    {
        QQuickItem *r = row(shareType);
        if (!r)
            return nullptr;
        click(buttonOf(r, QStringLiteral("shareOptionsButton")));
        if (QTest::currentTestFailed())
            return nullptr;
        if (!item(QStringLiteral("shareDetailsTitle")))
            return nullptr;
        if (!stackIdle())
            return nullptr;
        return rootOf(_window);
    }

private slots:
    void initTestCase()
    {
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedKingdom));
        setUpTestCase();
        if (QTest::currentTestFailed())
            return;
        _engine = makeTrayEngine();
    }

    void cleanupTestCase()
    {
        _engine.reset();
        tearDownTestCase();
    }

    void init()
    {
        startServer();
        if (QTest::currentTestFailed())
            return;
        QVERIFY(_server->addUser(QStringLiteral("alice"), QStringLiteral("secret"), QStringLiteral("Alice A.")));
        QVERIFY(_server->addUser(QStringLiteral("bo"), QStringLiteral("secret"), QStringLiteral("Bo B.")));
        QVERIFY(_server->addUser(QStringLiteral("bob"), QStringLiteral("secret"), QStringLiteral("Bob C.")));
        auto *files = _server->files(QStringLiteral("alice"));
        files->putFile(QStringLiteral("Docs/d.txt"), "doc");
        files->putFile(QStringLiteral("Closed/c.txt"), "c");
        files->find(QStringLiteral("Closed/c.txt"))->permissions = QStringLiteral("GDNVW");
        connectAccount(QStringLiteral("alice"), QStringLiteral("secret"), QStringLiteral("Alice A."));
        _folder = addFolder(QStringLiteral("Alice"));
        QVERIFY(_folder);
        QVERIFY(sync(_folder));
        _server->clearRequestLog();
    }

    void cleanup()
    {
        delete _window;
        _window = nullptr;
        _engine->collectGarbage();
        stopServer();
    }

    // Typing opens the suggestions once the reply is in; keys move and
    // choose; the chosen person gets a share on the server, its row shows,
    // and the search no longer offers that person.
    void searchFieldCreatesAUserShare()
    {
        openPage(QStringLiteral("Docs/d.txt"));
        QQuickItem *field = item(QStringLiteral("shareeSearchField"));
        QVERIFY(field);
        QVERIFY(field->isEnabled());
        typeInto(field, QStringLiteral("bo"));
        QQuickItem *list = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((list = findVisible(_window, QStringLiteral("shareeListView"))), 5000);
        QTRY_VERIFY(list->property("count").toInt() >= 3); // Bo, Bob and "Search globally"
        QCOMPARE(list->property("currentIndex").toInt(), -1);

        // Without a current row, Return chooses nothing.
        QTest::keyClick(_window, Qt::Key_Return);
        QTest::qWait(200);
        QVERIFY(sharingChanges(*_server).isEmpty());
        QCOMPARE(text(field), QStringLiteral("bo"));

        // Escape closes the list and forgets the current row; Down reopens.
        QTest::keyClick(_window, Qt::Key_Down);
        QCOMPARE(list->property("currentIndex").toInt(), 0);
        QTest::keyClick(_window, Qt::Key_Escape);
        QTRY_VERIFY(!findVisible(_window, QStringLiteral("shareeListView")));
        QCOMPARE(list->property("currentIndex").toInt(), -1);
        QCOMPARE(text(field), QStringLiteral("bo"));
        QTest::keyClick(_window, Qt::Key_Down);
        QTRY_VERIFY(findVisible(_window, QStringLiteral("shareeListView")));

        // Down twice, then Return: the second suggestion.
        QTest::keyClick(_window, Qt::Key_Down);
        QTest::keyClick(_window, Qt::Key_Down);
        QCOMPARE(list->property("currentIndex").toInt(), 1);
        const QString chosen = text(findVisibleIn(list, QStringLiteral("shareeDelegate_1")));
        QVERIFY2(chosen == QStringLiteral("Bo B.") || chosen == QStringLiteral("Bob C."), qPrintable(chosen));
        const QString chosenUser = chosen == QStringLiteral("Bo B.") ? QStringLiteral("bo") : QStringLiteral("bob");
        const QString otherName = chosen == QStringLiteral("Bo B.") ? QStringLiteral("Bob C.") : QStringLiteral("Bo B.");
        QTest::keyClick(_window, Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(shareOfType(*_server, 0).value(QStringLiteral("share_with")).toString(), chosenUser, 5000);
        QCOMPARE(_server->sharingApi().shares().size(), 1);
        QCOMPARE(text(field), QString());
        QVERIFY(waitingDone());
        QTRY_VERIFY(rowTexts().contains(chosen));

        // The chosen person is not offered again, the other one still is.
        typeInto(field, QStringLiteral("bo"));
        QTRY_VERIFY_WITH_TIMEOUT(findVisible(_window, QStringLiteral("shareeListView")), 5000);
        QStringList offered;
        for (QQuickItem *row : findAllVisibleIn(list, QStringLiteral("shareeDelegate_0")) + findAllVisibleIn(list, QStringLiteral("shareeDelegate_1")))
            offered << text(row);
        QVERIFY2(offered.contains(otherName), qPrintable(offered.join(QLatin1Char(','))));
        QVERIFY2(!offered.contains(chosen), qPrintable(offered.join(QLatin1Char(','))));
    }

    // "Search globally" keeps the text and shows the lookup server's
    // results; the results' heading row cannot be chosen.
    void searchGloballyShowsGlobalResults()
    {
        _server->sharingApi().addShareeEntry(QStringLiteral("lookup"), 6, QStringLiteral("zed@far.example"), QStringLiteral("Zed Far"));
        openPage(QStringLiteral("Docs/d.txt"));
        QQuickItem *field = item(QStringLiteral("shareeSearchField"));
        typeInto(field, QStringLiteral("zed"));
        QQuickItem *list = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((list = findVisible(_window, QStringLiteral("shareeListView"))), 5000);
        QQuickItem *searchGlobally = nullptr;
        QTRY_VERIFY((searchGlobally = suggestion(list, QStringLiteral("Search globally"))));
        QVERIFY(!suggestion(list, QStringLiteral("Zed Far")));
        click(searchGlobally);
        QTRY_VERIFY_WITH_TIMEOUT(findVisible(_window, QStringLiteral("shareeListView")) && suggestion(list, QStringLiteral("Global search results")),
            5000);
        QCOMPARE(text(field), QStringLiteral("zed"));
        QVERIFY(!suggestion(list, QStringLiteral("Global search results"))->isEnabled());
        QVERIFY(suggestion(list, QStringLiteral("Zed Far")));
        bool lookupAsked = false;
        for (const auto &entry : _server->requestLog())
            lookupAsked |= entry.path.endsWith(QStringLiteral("/sharees")) && entry.query.contains("lookup=true");
        QVERIFY(lookupAsked);
    }

    // Each kind of row offers its own buttons, in the fixed order of rows.
    void rowsOfEachKind()
    {
        openPage(QStringLiteral("Docs/d.txt"));
        QCOMPARE(rowTexts(), QStringList({ QStringLiteral("Link share"), QStringLiteral("Internal link") }));
        struct Expect
        {
            int type;
            bool add, copy, more;
        };
        const auto check = [&](const QList<Expect> &expects) {
            for (const auto &e : expects) {
                QQuickItem *r = row(e.type);
                QVERIFY2(r, qPrintable(QString::number(e.type)));
                QCOMPARE(bool(buttonOf(r, QStringLiteral("createLinkButton"))), e.add);
                QCOMPARE(bool(buttonOf(r, QStringLiteral("copyLinkButton"))), e.copy);
                QCOMPARE(bool(buttonOf(r, QStringLiteral("shareOptionsButton"))), e.more);
            }
        };
        check({ { -1, true, false, false }, { -2, false, true, false } });
        if (QTest::currentTestFailed())
            return;

        // A link made from the placeholder row replaces it.
        click(buttonOf(row(-1), QStringLiteral("createLinkButton")));
        QTRY_VERIFY_WITH_TIMEOUT(!shareOfType(*_server, 3).isEmpty(), 5000);
        QVERIFY(waitingDone());
        QTRY_COMPARE(rowTexts(), QStringList({ QStringLiteral("Share link"), QStringLiteral("Internal link") }));
        check({ { 3, false, true, true }, { -2, false, true, false } });
    }

    // Copying puts the link on the clipboard and shows "Copied!" for three
    // seconds from the first click, also when clicked again meanwhile.
    void copyLinkToClipboard()
    {
        openPage(QStringLiteral("Docs/d.txt"));
        click(buttonOf(row(-1), QStringLiteral("createLinkButton")));
        QVERIFY(row(3));
        QVERIFY(waitingDone());
        // The server names its own address; the token path is what matters.
        const QString url = _front->url().toString() + QUrl(shareOfType(*_server, 3).value(QStringLiteral("url")).toString()).path();
        QVERIFY2(url.contains(QStringLiteral("/s/")), qPrintable(url));
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));

        QQuickItem *copy = buttonOf(row(3), QStringLiteral("copyLinkButton"));
        QElapsedTimer timer;
        timer.start();
        click(copy);
        QCOMPARE(QGuiApplication::clipboard()->text(), url);
        QCOMPARE(text(copy), QStringLiteral("Copied!"));
        QGuiApplication::clipboard()->setText(QStringLiteral("between"));
        QTest::qWait(1000);
        click(copy);
        QCOMPARE(QGuiApplication::clipboard()->text(), url);
        QTRY_COMPARE_WITH_TIMEOUT(text(copy), QString(), 5000);
        // Ended by the first click's three seconds, not the second's.
        QVERIFY2(timer.elapsed() < 3900, qPrintable(QString::number(timer.elapsed())));

        // The internal link copies the item's private link.
        click(buttonOf(row(-2), QStringLiteral("copyLinkButton")));
        const auto fileId = _server->files(QStringLiteral("alice"))->find(QStringLiteral("Docs/d.txt"))->id;
        QVERIFY2(QGuiApplication::clipboard()->text().endsWith(QStringLiteral("/f/%1").arg(fileId)),
            qPrintable(QGuiApplication::clipboard()->text()));
    }

    // A server that enforces passwords for links or e-mail shares asks in
    // the password dialog and receives the typed password; cancelling ends
    // the wait.
    void passwordDialogForEnforcedPasswords()
    {
        setSharingCaps([](QJsonObject &sharing) {
            QJsonObject pub = sharing.value(QStringLiteral("public")).toObject();
            pub.insert(QStringLiteral("password"), QJsonObject { { QStringLiteral("enforced"), true } });
            sharing.insert(QStringLiteral("public"), pub);
            sharing.insert(QStringLiteral("sharebymail"),
                QJsonObject { { QStringLiteral("password"), QJsonObject { { QStringLiteral("enforced"), true } } } });
        });
        _server->sharingApi().addShareeEntry(QStringLiteral("emails"), 4, QStringLiteral("dora@mail.example"), QStringLiteral("Dora"));
        openPage(QStringLiteral("Docs/d.txt"));

        // Cancel: no link, and the list no longer waits.
        click(buttonOf(row(-1), QStringLiteral("createLinkButton")));
        QQuickItem *dialogField = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((dialogField = findVisible(_window, QStringLiteral("sharePasswordDialogField"))), 5000);
        QCOMPARE(dialogField->property("echoMode").toInt(), 2); // TextInput.Password
        QVERIFY(findVisible(_window, QStringLiteral("shareListBusyLayer")));
        QTest::keyClick(_window, Qt::Key_Escape);
        QTest::qWait(200);
        QVERIFY2(findVisible(_window, QStringLiteral("sharePasswordDialogField")), "Escape must not close the dialog");
        QObject *dialog = _window->findChild<QObject *>(QStringLiteral("sharePasswordDialog"));
        QVERIFY(dialog);
        QMetaObject::invokeMethod(dialog, "reject");
        QVERIFY(waitingDone());
        QVERIFY(shareOfType(*_server, 3).isEmpty());

        // OK: the link is made with the typed password.
        click(buttonOf(row(-1), QStringLiteral("createLinkButton")));
        QTRY_VERIFY_WITH_TIMEOUT((dialogField = findVisible(_window, QStringLiteral("sharePasswordDialogField"))), 5000);
        typeInto(dialogField, QStringLiteral("Link-Pass-1"));
        click(findVisible(_window, QStringLiteral("sharePasswordDialogShowPassword")));
        QCOMPARE(dialogField->property("echoMode").toInt(), 0); // revealed on request
        QCOMPARE(text(dialogField), QStringLiteral("Link-Pass-1"));
        dialogField->forceActiveFocus();
        QTest::keyClick(_window, Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(!shareOfType(*_server, 3).isEmpty(), 5000);
        const QString linkId = shareOfType(*_server, 3).value(QStringLiteral("id")).toVariant().toString();
        QVERIFY(!_server->sharingApi().passwordHash(linkId).isEmpty());
        QVERIFY(waitingDone());

        // An e-mail recipient: its share carries the dialog's password; the
        // next link dialog does not reuse the recipient.
        typeInto(item(QStringLiteral("shareeSearchField")), QStringLiteral("dora"));
        QQuickItem *list = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((list = findVisible(_window, QStringLiteral("shareeListView"))), 5000);
        QTest::keyClick(_window, Qt::Key_Down);
        QTest::keyClick(_window, Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT((dialogField = findVisible(_window, QStringLiteral("sharePasswordDialogField"))), 5000);
        QCOMPARE(text(dialogField), QString());
        typeInto(dialogField, QStringLiteral("Mail-Pass-2"));
        click(dialogField->property("submitButton").value<QQuickItem *>());
        QTRY_VERIFY_WITH_TIMEOUT(!shareOfType(*_server, 4).isEmpty(), 5000);
        const QString mailId = shareOfType(*_server, 4).value(QStringLiteral("id")).toVariant().toString();
        QVERIFY(!_server->sharingApi().passwordHash(mailId).isEmpty());
        QVERIFY(waitingDone());
        QVERIFY(row(4));
        int mailShares = 0;
        for (const auto &share : _server->sharingApi().shares())
            mailShares += share.value(QStringLiteral("share_type")).toInt() == 4;
        QCOMPARE(mailShares, 1);
    }

    // What the page shows instead of the list when sharing is not possible,
    // and the placeholder row without public links.
    void reducedPages_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("capabilityChange");
        QTest::addColumn<bool>("listShown");
        QTest::addColumn<int>("cannotShareText"); // -1: either
        QTest::addColumn<bool>("sharingOffText");
        QTest::addColumn<bool>("searchShown");
        QTest::addColumn<bool>("addLinkShown");

        QTest::newRow("no share permission") << "Closed/c.txt" << "" << false << 1 << false << false << false;
        QTest::newRow("sharing switched off") << "Docs/d.txt" << "api_enabled" << false << -1 << true << false << false;
        QTest::newRow("no public links") << "Docs/d.txt" << "public" << true << 0 << false << true << false;
        QTest::newRow("everything allowed") << "Docs/d.txt" << "" << true << 0 << false << true << true;
    }

    void reducedPages()
    {
        QFETCH(QString, path);
        QFETCH(QString, capabilityChange);
        QFETCH(bool, listShown);
        QFETCH(int, cannotShareText);
        QFETCH(bool, sharingOffText);
        QFETCH(bool, searchShown);
        QFETCH(bool, addLinkShown);

        if (capabilityChange == QLatin1String("api_enabled"))
            setSharingCaps([](QJsonObject &sharing) { sharing.insert(QStringLiteral("api_enabled"), false); });
        if (capabilityChange == QLatin1String("public"))
            setSharingCaps([](QJsonObject &sharing) {
                QJsonObject pub = sharing.value(QStringLiteral("public")).toObject();
                pub.insert(QStringLiteral("enabled"), false);
                sharing.insert(QStringLiteral("public"), pub);
            });
        openPage(path, listShown);
        if (!listShown) {
            QTRY_VERIFY_WITH_TIMEOUT(findVisible(_window, QStringLiteral("sharingDisabledTitle")), 5000);
            QCOMPARE(text(findVisible(_window, QStringLiteral("sharingDisabledTitle"))), QStringLiteral("Sharing is disabled"));
        }
        QTRY_COMPARE(bool(findVisible(_window, QStringLiteral("shareListView"))), listShown);
        if (cannotShareText != -1)
            QTRY_COMPARE(int(bool(findVisible(_window, QStringLiteral("sharingDisabledReasonCannotShare")))), cannotShareText);
        QCOMPARE(bool(findVisible(_window, QStringLiteral("sharingDisabledReasonSharingOff"))), sharingOffText);
        QCOMPARE(bool(findVisible(_window, QStringLiteral("sharingDisabledTitle"))), !listShown);
        QCOMPARE(bool(findVisible(_window, QStringLiteral("shareeSearchField"))), searchShown);
        if (addLinkShown)
            QVERIFY(row(-1));
        // Without public links there may be no placeholder row at all; one
        // that shows offers no link.
        if (QQuickItem *placeholder = findVisible(_window, QStringLiteral("shareDelegate_-1")))
            QCOMPARE(bool(buttonOf(placeholder, QStringLiteral("createLinkButton"))), addLinkShown);
        QVERIFY(sharingChanges(*_server).isEmpty());
    }

    // Every control of a link's editor changes the share on the server and
    // shows the server's value afterwards.
    void editorChangesTheLink()
    {
        openPage(QStringLiteral("Docs/d.txt"));
        click(buttonOf(row(-1), QStringLiteral("createLinkButton")));
        QVERIFY(row(3));
        QVERIFY(waitingDone());
        QVERIFY(openEditor(3));
        const auto link = [&] { return shareOfType(*_server, 3); };
        const QString linkId = link().value(QStringLiteral("id")).toVariant().toString();

        // A file: the editing check box, no radio buttons.
        QVERIFY(item(QStringLiteral("editingAllowedCheckBox")));
        QVERIFY(!findVisible(_window, QStringLiteral("viewOnlyRadioButton")));

        // Label.
        QQuickItem *label = item(QStringLiteral("linkShareLabelField"));
        typeInto(label, QStringLiteral("For the team"));
        QTest::keyClick(_window, Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(link().value(QStringLiteral("label")).toString(), QStringLiteral("For the team"), 5000);
        QTRY_VERIFY(label->isEnabled());
        QCOMPARE(text(label), QStringLiteral("For the team"));
        // The same label again sends nothing.
        const int before = sharingChanges(*_server).size();
        label->forceActiveFocus();
        QTest::keyClick(_window, Qt::Key_Return);
        QTest::qWait(300);
        QCOMPARE(sharingChanges(*_server).size(), before);

        // Hide download.
        QQuickItem *hide = item(QStringLiteral("hideDownloadCheckBox"));
        QVERIFY(!hide->property("checked").toBool());
        click(hide);
        QTRY_COMPARE_WITH_TIMEOUT(link().value(QStringLiteral("hide_download")).toInt(), 1, 5000);
        QTRY_VERIFY(hide->property("checked").toBool() && hide->isEnabled());

        // Editing allowed.
        QQuickItem *editing = item(QStringLiteral("editingAllowedCheckBox"));
        const int permissionsBefore = link().value(QStringLiteral("permissions")).toInt();
        click(editing);
        QTRY_VERIFY_WITH_TIMEOUT(link().value(QStringLiteral("permissions")).toInt() != permissionsBefore, 5000);
        QTRY_COMPARE(editing->property("checked").toBool(), bool(link().value(QStringLiteral("permissions")).toInt() & 2));
        QTRY_VERIFY(editing->isEnabled());

        // Password protection: a generated password goes out; the field is
        // masked until revealed, and then shows what was sent.
        QQuickItem *protect = item(QStringLiteral("passwordProtectCheckBox"));
        click(protect);
        QTRY_VERIFY_WITH_TIMEOUT(!_server->sharingApi().passwordHash(linkId).isEmpty(), 5000);
        QTRY_VERIFY(protect->isEnabled() && protect->property("checked").toBool());
        QQuickItem *password = item(QStringLiteral("sharePasswordField"));
        QVERIFY(password);
        QCOMPARE(password->property("echoMode").toInt(), 2);
        const QString generated = text(password);
        QVERIFY(generated.size() >= 24);
        click(item(QStringLiteral("sharePasswordRevealButton")));
        QCOMPARE(password->property("echoMode").toInt(), 0);
        const QString hashOfGenerated = _server->sharingApi().passwordHash(linkId);

        // A typed password.
        QTRY_VERIFY(password->isEnabled());
        typeInto(password, QStringLiteral("Typed-Pass-9"));
        QTest::keyClick(_window, Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(_server->sharingApi().passwordHash(linkId) != hashOfGenerated, 5000);
        QTRY_VERIFY(password->isEnabled());
        QCOMPARE(text(password), QStringLiteral("Typed-Pass-9"));

        // Note.
        QQuickItem *noteBox = item(QStringLiteral("noteCheckBox"));
        click(noteBox);
        QQuickItem *note = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((note = findVisible(_window, QStringLiteral("noteTextEdit"))), 5000);
        QTRY_VERIFY(note->isEnabled());
        typeInto(note, QStringLiteral("Read me"));
        click(note->property("submitButton").value<QQuickItem *>());
        QTRY_COMPARE_WITH_TIMEOUT(link().value(QStringLiteral("note")).toString(), QStringLiteral("Read me"), 5000);
        QTRY_VERIFY(note->isEnabled());

        // The footer copies the link.
        QQuickItem *copyFooter = item(QStringLiteral("copyShareLinkButton"));
        QVERIFY(copyFooter);
        QGuiApplication::clipboard()->clear();
        click(copyFooter);
        QVERIFY(QGuiApplication::clipboard()->text().endsWith(QUrl(link().value(QStringLiteral("url")).toString()).path()));
        QCOMPARE(text(copyFooter), QStringLiteral("Share link copied!"));

        // Unshare closes the editor and removes the row.
        click(item(QStringLiteral("unshareButton")));
        QTRY_VERIFY_WITH_TIMEOUT(link().isEmpty(), 5000);
        QTRY_VERIFY(!findVisible(_window, QStringLiteral("shareDetailsTitle")));
        QVERIFY(waitingDone());
        QVERIFY(row(-1));
        QVERIFY(!findVisible(_window, QStringLiteral("shareDelegate_3")));
    }

    // The editing and hide-download boxes: every click sends the opposite of
    // what the server holds, and after each answer the box shows it.
    void boxesShowWhatTheServerHolds_data()
    {
        QTest::addColumn<int>("shareType");
        QTest::addColumn<QString>("box");

        QTest::newRow("user share, editing") << 0 << "editingAllowedCheckBox";
        QTest::newRow("link, editing") << 3 << "editingAllowedCheckBox";
        QTest::newRow("link, hide download") << 3 << "hideDownloadCheckBox";
    }

    void boxesShowWhatTheServerHolds()
    {
        QFETCH(int, shareType);
        QFETCH(QString, box);

        openPage(QStringLiteral("Docs/d.txt"));
        if (shareType == 0) {
            typeInto(item(QStringLiteral("shareeSearchField")), QStringLiteral("bob"));
            QTRY_VERIFY_WITH_TIMEOUT(findVisible(_window, QStringLiteral("shareeListView")), 5000);
            QTest::keyClick(_window, Qt::Key_Down);
            QTest::keyClick(_window, Qt::Key_Return);
        } else {
            click(buttonOf(row(-1), QStringLiteral("createLinkButton")));
        }
        QTRY_VERIFY_WITH_TIMEOUT(!shareOfType(*_server, shareType).isEmpty(), 5000);
        QVERIFY(row(shareType));
        QVERIFY(waitingDone());
        const auto onServer = [&] {
            const QJsonObject share = shareOfType(*_server, shareType);
            if (box == QLatin1String("hideDownloadCheckBox"))
                return share.value(QStringLiteral("hide_download")).toInt() == 1;
            return bool(share.value(QStringLiteral("permissions")).toInt() & 2);
        };
        if (shareType == 0)
            QVERIFY2(onServer(), "a user share of a file starts with editing allowed");
        QVERIFY(openEditor(shareType));
        QQuickItem *checkBox = item(box);
        QVERIFY(checkBox);
        QCOMPARE(checkBox->property("checked").toBool(), onServer());

        for (int clickNo = 1; clickNo <= 3; ++clickNo) {
            const bool before = onServer();
            const int sent = sharingChanges(*_server).size();
            QTRY_VERIFY(checkBox->isEnabled());
            click(checkBox);
            QTRY_COMPARE_WITH_TIMEOUT(sharingChanges(*_server).size(), sent + 1, 5000);
            QTRY_VERIFY_WITH_TIMEOUT(checkBox->isEnabled(), 5000);
            QVERIFY2(onServer() != before, qPrintable(QStringLiteral("click %1 left the server as it was").arg(clickNo)));
            QCOMPARE(checkBox->property("checked").toBool(), onServer());
        }
    }

    // A link the server refused, or answered with a page that is not the
    // API's, is an error in the box; no row claims a link that does not
    // exist, and the placeholder still offers one.
    void refusedLinkShowsTheError_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");

        const QByteArray portal("<html><body>Please log in to the network</body></html>");
        QTest::newRow("403 page of a proxy") << 403 << portal;
        QTest::newRow("200 page of a login portal") << 200 << portal;
    }

    void refusedLinkShowsTheError()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);

        openPage(QStringLiteral("Docs/d.txt"));
        FaultRule rule;
        rule.method = "POST";
        rule.path = QRegularExpression(QStringLiteral("^%1$").arg(sharesApi));
        rule.status = status;
        rule.body = body;
        rule.times = 1;
        _server->addFault(rule);
        click(buttonOf(row(-1), QStringLiteral("createLinkButton")));
        QQuickItem *box = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((box = findVisible(_window, QStringLiteral("shareErrorBox"))), 5000);
        QVERIFY(!box->property("text").toString().isEmpty());
        QVERIFY(waitingDone());
        QVERIFY(!findVisible(_window, QStringLiteral("shareDelegate_3")));
        QVERIFY(row(-1));
        QVERIFY(shareOfType(*_server, 3).isEmpty());

        // The next attempt goes through.
        click(buttonOf(row(-1), QStringLiteral("createLinkButton")));
        QVERIFY(row(3));
        QTRY_VERIFY(!shareOfType(*_server, 3).isEmpty());
    }

    // A note the server refuses on a user share: the refusal shows as the
    // server's error, and the note editor and its box can be used again.
    void refusedNoteOfAUserShare()
    {
        shareDocsWithBob();
        if (QTest::currentTestFailed())
            return;
        QVERIFY(openEditor(0));
        QQuickItem *noteBox = item(QStringLiteral("noteCheckBox"));
        click(noteBox);
        QQuickItem *note = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((note = findVisible(_window, QStringLiteral("noteTextEdit"))) && note->isEnabled(), 5000);
        const QString noteBefore = shareOfType(*_server, 0).value(QStringLiteral("note")).toString();
        QVERIFY(!noteBefore.isEmpty());

        _server->addFault(refuse("PUT", QStringLiteral("^%1/.+").arg(sharesApi), 400, QStringLiteral("Notes are switched off"), 1));
        const int sentBefore = sharingChanges(*_server).size();
        typeInto(note, QStringLiteral("Read me"));
        click(note->property("submitButton").value<QQuickItem *>());
        QTRY_VERIFY_WITH_TIMEOUT(sharingChanges(*_server).size() > sentBefore && note->isEnabled() && noteBox->isEnabled(), 5000);
        QCOMPARE(text(note), noteBefore);
        // One edit, one request: the editor losing its focus while it waits
        // sends nothing more.
        QCOMPARE(sharingChanges(*_server).size(), sentBefore + 1);
        QCOMPARE(shareOfType(*_server, 0).value(QStringLiteral("note")).toString(), noteBefore);

        // The same from the box: switching the note off is refused too.
        _server->addFault(refuse("PUT", QStringLiteral("^%1/.+").arg(sharesApi), 400, QStringLiteral("Still switched off"), 1));
        click(noteBox);
        QTRY_VERIFY_WITH_TIMEOUT(noteBox->isEnabled(), 5000);
        QVERIFY(noteBox->property("checked").toBool());
        QTRY_VERIFY(note->isEnabled());

        click(item(QStringLiteral("shareDetailsDismissButton")));
        QVERIFY(stackIdle());
        QTRY_COMPARE(text(findVisible(_window, QStringLiteral("shareErrorBox"))),
            QStringLiteral("Notes are switched off\n\nStill switched off"));
    }

    // A folder's user share: three permission modes, no link-only controls.
    void editorOfAFolderUserShare()
    {
        shareDocsWithBob();
        if (QTest::currentTestFailed())
            return;
        QVERIFY(row(0));
        QVERIFY(!buttonOf(row(0), QStringLiteral("copyLinkButton")));
        QVERIFY(openEditor(0));

        for (const char *absent : { "linkShareLabelField", "hideDownloadCheckBox", "addAnotherLinkButton", "copyShareLinkButton",
                 "editingAllowedCheckBox" })
            QVERIFY2(!findVisible(_window, QString::fromLatin1(absent)), absent);
        QQuickItem *viewOnly = item(QStringLiteral("viewOnlyRadioButton"));
        QVERIFY(viewOnly);
        click(viewOnly);
        QTRY_COMPARE_WITH_TIMEOUT(shareOfType(*_server, 0).value(QStringLiteral("permissions")).toInt(), 1, 5000);
        QTRY_VERIFY(viewOnly->property("checked").toBool() && viewOnly->isEnabled());
        click(item(QStringLiteral("fileDropRadioButton")));
        QTRY_COMPARE_WITH_TIMEOUT(shareOfType(*_server, 0).value(QStringLiteral("permissions")).toInt(), 4, 5000);
        QTRY_VERIFY(item(QStringLiteral("fileDropRadioButton"))->property("checked").toBool());
        QVERIFY(!viewOnly->property("checked").toBool());
    }

    // While the server has not answered a change, the control that made it
    // waits disabled with its busy sign; each control waits for its own
    // change only.
    void controlsWaitForTheServersAnswer()
    {
        openPage(QStringLiteral("Docs/d.txt"));
        click(buttonOf(row(-1), QStringLiteral("createLinkButton")));
        QVERIFY(row(3));
        QVERIFY(waitingDone());
        QVERIFY(openEditor(3));
        // The server takes the changes and never answers.
        FaultRule hold;
        hold.method = "PUT";
        hold.path = QRegularExpression(QStringLiteral("^%1/.+").arg(sharesApi));
        hold.transport.stall = true;
        _server->addFault(hold);

        QQuickItem *hide = item(QStringLiteral("hideDownloadCheckBox"));
        QQuickItem *editing = item(QStringLiteral("editingAllowedCheckBox"));
        QVERIFY(hide && editing);
        QVERIFY(!findVisibleIn(hide, QStringLiteral("hideDownloadBusy")));
        click(hide);
        QTRY_VERIFY_WITH_TIMEOUT(!hide->isEnabled(), 10000);
        QVERIFY(findVisibleIn(hide, QStringLiteral("hideDownloadBusy")));
        QVERIFY(editing->isEnabled());

        click(editing);
        QTRY_VERIFY_WITH_TIMEOUT(!editing->isEnabled(), 10000);
        QVERIFY(!hide->isEnabled());
    }

    // A user share's row shows the recipient's picture, which the server
    // gives only to a logged-in user: fetched with the account's login and
    // drawn on screen, also by the software renderer.
    void userShareRowShowsTheAvatar()
    {
        _server->setAvatar(QStringLiteral("bob"), TestServer::generatedAvatar(QStringLiteral("bob")));
        // As in the program, the page's account is one of its accounts,
        // once that account has passed its connection check.
        AccountState *listed = AccountManager::instance()->addAccount(_state->account());
        const auto unlist = qScopeGuard([listed] { AccountManager::instance()->deleteAccount(listed); });
        QTRY_VERIFY_WITH_TIMEOUT(listed->isConnected(), 10000);
        shareDocsWithBob();
        if (QTest::currentTestFailed())
            return;
        QQuickItem *avatar = nullptr;
        QTRY_VERIFY((avatar = row(0) ? row(0)->findChild<QQuickItem *>(QStringLiteral("shareAvatar")) : nullptr));
        QTRY_COMPARE_WITH_TIMEOUT(avatar->property("status").toInt(), 1, 5000); // Image.Ready
        QTRY_VERIFY(drawsSomething(avatar));
        bool fetched = false;
        for (const auto &entry : _server->requestLog()) {
            if (!entry.path.startsWith(QLatin1String("/remote.php/dav/avatars/bob/")))
                continue;
            fetched = true;
            QCOMPARE(entry.user, QStringLiteral("alice"));
            QCOMPARE(entry.status, 200);
        }
        QVERIFY(fetched);
    }

    // A typed short date goes out as midnight UTC of that day, whatever the
    // time zone; an unreadable one is marked and not sent; an enforced
    // latest day limits what can be sent, and the field shows the server's
    // day afterwards.
    void editorDates()
    {
        setSharingCaps([](QJsonObject &sharing) {
            QJsonObject pub = sharing.value(QStringLiteral("public")).toObject();
            pub.insert(QStringLiteral("expire_date"), QJsonObject { { QStringLiteral("enabled"), true }, { QStringLiteral("enforced"), true },
                                                          { QStringLiteral("days"), 30 } });
            sharing.insert(QStringLiteral("public"), pub);
        });
        openPage(QStringLiteral("Docs/d.txt"));
        click(buttonOf(row(-1), QStringLiteral("createLinkButton")));
        QVERIFY(row(3));
        QVERIFY(waitingDone());
        QVERIFY(openEditor(3));
        const auto expiration = [&] { return shareOfType(*_server, 3).value(QStringLiteral("expiration")).toString(); };
        QVERIFY2(!expiration().isEmpty(), "an enforced expiry gives the new link a date");

        QQuickItem *enabledBox = item(QStringLiteral("expireDateCheckBox"));
        QVERIFY(enabledBox->property("checked").toBool());
        QVERIFY(!enabledBox->isEnabled()); // enforced
        QQuickItem *field = item(QStringLiteral("expireDateField"));
        QVERIFY(field);
        const QDate shownAtFirst = QDate::fromString(expiration().left(10), QStringLiteral("yyyy-MM-dd"));
        QCOMPARE(text(field), QLocale().toString(shownAtFirst, QLocale::ShortFormat));

        // A short date, day/month/two-digit year.
        const QDate target = QDate::currentDate().addDays(10);
        const QString shortTyped = QStringLiteral("%1/%2/%3").arg(target.day()).arg(target.month()).arg(target.year() % 100, 2, 10, QLatin1Char('0'));
        typeInto(field, shortTyped);
        QVERIFY(field->property("validInput").toBool());
        QTest::keyClick(_window, Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(expiration().left(10), target.toString(Qt::ISODate), 5000);
        QTRY_VERIFY(field->isEnabled());
        QCOMPARE(text(field), QLocale().toString(target, QLocale::ShortFormat));
        bool sentAsUtcDay = false;
        for (const auto &entry : sharingChanges(*_server))
            sentAsUtcDay |= entry.body == "expireDate=" + target.toString(Qt::ISODate).toUtf8();
        QVERIFY(sentAsUtcDay);

        // Unreadable, and no year: marked, submit off, nothing sent.
        const int before = sharingChanges(*_server).size();
        for (const QString &bad : { QStringLiteral("31/02/30"), QStringLiteral("5/6"), QStringLiteral("x/y/z") }) {
            typeInto(field, bad);
            QVERIFY2(!field->property("validInput").toBool(), qPrintable(bad));
            QVERIFY(!field->property("submitButton").value<QQuickItem *>()->isEnabled());
            QTest::keyClick(_window, Qt::Key_Return);
        }
        QTest::qWait(300);
        QCOMPARE(sharingChanges(*_server).size(), before);

        // Past the enforced latest day: the latest day goes out and shows.
        const QDate tooLate = QDate::currentDate().addDays(60);
        typeInto(field, QLocale().toString(tooLate, QLocale::ShortFormat));
        QVERIFY(!field->property("validInput").toBool());
        QTest::keyClick(_window, Qt::Key_Return);
        const QDate latest = QDate::currentDate().addDays(30);
        QTRY_COMPARE_WITH_TIMEOUT(expiration().left(10), latest.toString(Qt::ISODate), 5000);
        QTRY_VERIFY(field->isEnabled());
        QCOMPARE(text(field), QLocale().toString(latest, QLocale::ShortFormat));

        // The server keeps the day it had: the field shows that day again
        // and its wait ends.
        const QJsonObject kept = shareOfType(*_server, 3);
        FaultRule keep = refuse("PUT", QStringLiteral("^%1/.+").arg(sharesApi), 200, QStringLiteral("OK"), 1);
        const QJsonObject meta { { QStringLiteral("status"), QStringLiteral("ok") }, { QStringLiteral("statuscode"), 200 },
            { QStringLiteral("message"), QStringLiteral("OK") } };
        keep.body = QJsonDocument(QJsonObject { { QStringLiteral("ocs"), QJsonObject { { QStringLiteral("meta"), meta }, { QStringLiteral("data"), kept } } } })
                        .toJson(QJsonDocument::Compact);
        _server->addFault(keep);
        const int sentBefore = sharingChanges(*_server).size();
        typeInto(field, QLocale().toString(target, QLocale::ShortFormat));
        QTest::keyClick(_window, Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(sharingChanges(*_server).size(), sentBefore + 1, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(field->isEnabled(), 5000);
        QCOMPARE(text(field), QLocale().toString(latest, QLocale::ShortFormat));
        QCOMPARE(expiration().left(10), latest.toString(Qt::ISODate));
    }

    // Server errors pile up in the error box until it is closed, and reset
    // the open editor; a refused password shows in that share's editor only.
    void serverErrors()
    {
        openPage(QStringLiteral("Docs/d.txt"));
        click(buttonOf(row(-1), QStringLiteral("createLinkButton")));
        QVERIFY(row(3));
        QVERIFY(waitingDone());
        QVERIFY(openEditor(3));

        _server->addFault(refuse("PUT", QStringLiteral("^%1/.+").arg(sharesApi), 400, QStringLiteral("First refusal"), 1));
        _server->addFault(refuse("PUT", QStringLiteral("^%1/.+").arg(sharesApi), 400, QStringLiteral("Second refusal"), 1));
        QQuickItem *label = item(QStringLiteral("linkShareLabelField"));
        typeInto(label, QStringLiteral("Nope"));
        QTest::keyClick(_window, Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(label->isEnabled(), 5000);
        QCOMPARE(text(label), QString()); // the model's label again
        QQuickItem *note = item(QStringLiteral("noteCheckBox"));
        click(note);
        QTRY_VERIFY_WITH_TIMEOUT(note->isEnabled(), 5000);
        QVERIFY(!note->property("checked").toBool());

        click(item(QStringLiteral("shareDetailsDismissButton")));
        QVERIFY(stackIdle());
        QQuickItem *box = item(QStringLiteral("shareErrorBox"));
        QVERIFY(box);
        QCOMPARE(box->property("text").toString(), QStringLiteral("First refusal\n\nSecond refusal"));
        click(findVisibleIn(box, QStringLiteral("errorBoxCloseButton")));
        QTRY_VERIFY(!findVisible(_window, QStringLiteral("shareErrorBox")));

        // A refused password: its message in the editor, the field usable.
        QVERIFY(openEditor(3));
        click(item(QStringLiteral("passwordProtectCheckBox")));
        QQuickItem *password = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((password = findVisible(_window, QStringLiteral("sharePasswordField"))) && password->isEnabled(), 5000);
        _server->addFault(refuse("PUT", QStringLiteral("^%1/.+").arg(sharesApi), 403, QStringLiteral("Password is too weak"), 1));
        typeInto(password, QStringLiteral("weak"));
        QTest::keyClick(_window, Qt::Key_Return);
        QQuickItem *passwordError = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((passwordError = findVisible(_window, QStringLiteral("sharePasswordErrorBox"))), 5000);
        QCOMPARE(passwordError->property("text").toString(), QStringLiteral("Password is too weak"));
        QTRY_VERIFY(password->isEnabled());
        QVERIFY(text(password) != QStringLiteral("weak"));
        QVERIFY(!findVisible(_window, QStringLiteral("shareErrorBox")));

        // A later error in the box; the password error stays in its editor.
        _server->addFault(refuse("PUT", QStringLiteral("^%1/.+").arg(sharesApi), 400, QStringLiteral("Third refusal"), 1));
        click(item(QStringLiteral("hideDownloadCheckBox")));
        QTRY_VERIFY_WITH_TIMEOUT(item(QStringLiteral("hideDownloadCheckBox"))->isEnabled(), 5000);
        click(item(QStringLiteral("shareDetailsDismissButton")));
        QVERIFY(stackIdle());
        QTRY_COMPARE(text(findVisible(_window, QStringLiteral("shareErrorBox"))), QStringLiteral("Third refusal"));
    }

    // No password typed in the dialog or the editor reaches the log.
    void passwordsStayOutOfTheLog()
    {
        QTemporaryDir logDir;
        Logger::instance()->setLogFile(logDir.filePath(QStringLiteral("log.txt")));
        Logger::instance()->setLogDebug(true);
        setSharingCaps([](QJsonObject &sharing) {
            QJsonObject pub = sharing.value(QStringLiteral("public")).toObject();
            pub.insert(QStringLiteral("password"), QJsonObject { { QStringLiteral("enforced"), true } });
            sharing.insert(QStringLiteral("public"), pub);
        });
        openPage(QStringLiteral("Docs/d.txt"));
        click(buttonOf(row(-1), QStringLiteral("createLinkButton")));
        QQuickItem *dialogField = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((dialogField = findVisible(_window, QStringLiteral("sharePasswordDialogField"))), 5000);
        typeInto(dialogField, QStringLiteral("Dialog-Secret-77"));
        QTest::keyClick(_window, Qt::Key_Return);
        QVERIFY(row(3));
        QVERIFY(waitingDone());
        // The dialog's password, as the server keeps it, before the editor changes it.
        const QString linkId = shareOfType(*_server, 3).value(QStringLiteral("id")).toVariant().toString();
        const QString firstHash = _server->sharingApi().passwordHash(linkId);
        QVERIFY(!firstHash.isEmpty());
        QVERIFY(openEditor(3));
        QQuickItem *password = item(QStringLiteral("sharePasswordField"));
        QTRY_VERIFY(password && password->isEnabled());
        typeInto(password, QStringLiteral("Editor-Secret-88"));
        QTest::keyClick(_window, Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(_server->sharingApi().passwordHash(linkId) != firstHash, 20000);
        Logger::instance()->setLogFile(QString());
        Logger::instance()->setLogDebug(false);
        QFile log(logDir.filePath(QStringLiteral("log.txt")));
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QByteArray all = log.readAll();
        QVERIFY(!all.isEmpty());
        QVERIFY(!all.contains("Dialog-Secret-77"));
        QVERIFY(!all.contains("Editor-Secret-88"));
    }
};

QTEST_MAIN(TestSharingPage)
#include "testsharingpage.moc"
