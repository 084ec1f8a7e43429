/*
 * Feeds literal JSON objects to Activity::fromServerJson and compares the resulting record's
 * fields, and checks on their own the helpers for absolute links and file-type icon paths. The
 * slots share no state: each one builds the account and the records it needs, so they can run in
 * any order. A slot whose name ends in _data supplies a table of rows, and QtTest runs the slot of
 * the same name once per row. No server or window is involved, because the account serves merely
 * as the source of a URL and a user name.
 */
#include <QtTest>

#include <QJsonArray>
#include <QJsonDocument>
#include <QMimeDatabase>

#include "account.h"
#include "activity.h"

using namespace VYC;

// The activity record: parsing one object of the server's activity or
// notification API, link resolution against the account URL, the file-type
// icon of a MIME type and the equality that drives de-duplication.
namespace {

// The URL decides how relative links are resolved and the dav user decides which records count as
// the account's own: with the default "alice", a JSON "user" of "alice" matches and "bob" does
// not.
AccountPtr accountAt(const QString &url, const QString &user = QStringLiteral("alice"))
{
    auto account = Account::create();
    account->setUrl(QUrl(url));
    account->setDavUser(user);
    account->setDavDisplayName(QStringLiteral("Alice"));
    return account;
}

QJsonObject json(const char *text)
{
    // A syntax error in a literal ends the whole program through qFatal. Otherwise the slip would
    // give an empty object, and the tests that expect empty fields would pass for the wrong
    // reason. The text must hold an object, since object() of an array document is empty without
    // an error.
    QJsonParseError error;
    const auto doc = QJsonDocument::fromJson(QByteArray(text), &error);
    if (error.error != QJsonParseError::NoError)
        qFatal("bad test JSON: %s", qPrintable(error.errorString()));
    return doc.object();
}

} // namespace

class TestActivity : public QObject
{
    Q_OBJECT

private slots:
    void parsesTheServerFields()
    {
        // The URL has both a port and a sub-path so that the link check below can tell them apart:
        // the port is taken over and "/sub" is not.
        const auto account = accountAt(QStringLiteral("https://cloud.example:8443/sub"));
        // The id is larger than a 32-bit integer can hold but below 2^53, so a JSON number kept as
        // a double still carries it exactly.
        const Activity a = Activity::fromServerJson(json("{ "
            "\"activity_id\": 9007199254740, \"type\": \"file_created\", \"object_type\": \"files\", \"object_id\": 17, "
            "\"object_name\": \"/Docs/a.txt\", \"subject\": \"You created a.txt\", \"message\": \"m\", \"user\": \"alice\", "
            "\"link\": \"/index.php/apps/files/?dir=/Docs\", \"datetime\": \"2026-12-01T10:00:00+00:00\", "
            "\"icon\": \"https://cloud.example/apps/files/img/add-color.svg\", "
            "\"objects\": {\"17\": \"/Docs/a.txt\", \"18\": \"/Docs/b.txt\"}, "
            "\"actions\": [{\"label\": \"Open%20it\", \"link\": \"/x\", \"type\": \"WEB\", \"primary\": true}, {\"label\": \"Two\", \"type\": \"POST\"}] "
            "}"), account);
        QCOMPARE(a._type, Activity::ActivityType);
        QCOMPARE(a._id, Q_INT64_C(9007199254740));
        QCOMPARE(a._eventType, QStringLiteral("file_created"));
        QCOMPARE(a._objectType, QStringLiteral("files"));
        QCOMPARE(a._objectId, 17);
        QCOMPARE(a._objectName, QStringLiteral("/Docs/a.txt"));
        QCOMPARE(a._filePath, QStringLiteral("/Docs/a.txt"));
        QCOMPARE(a._subject, QStringLiteral("You created a.txt"));
        QCOMPARE(a._message, QStringLiteral("m"));
        QCOMPARE(a._accountName, account->displayName());
        // The relative link gets scheme, host and port of the account. It starts with a slash and
        // replaces the path, which is why "/sub" is missing from the result.
        QCOMPARE(a._link, QUrl(QStringLiteral("https://cloud.example:8443/index.php/apps/files/?dir=/Docs")));
        // The offset "+00:00" is read as UTC. QDateTime compares moments, so the check does not
        // depend on the time zone of the machine.
        QCOMPARE(a._dateTime, QDateTime(QDate(2026, 12, 1), QTime(10, 0), Qt::UTC));
        // True because both conditions hold: the object type is "files" and the user is the
        // account's dav user. The next test varies the two separately.
        QVERIFY(a._isCurrentUserFileActivity);
        // Two entries in "objects", 17 and 18, make this an activity about several files.
        QVERIFY(a._multipleObjects);
        // Without previews the icon stays as the server sent it.
        QCOMPARE(a._iconUrl, QStringLiteral("https://cloud.example/apps/files/img/add-color.svg"));
        QCOMPARE(a._links.size(), 2);
        // Labels arrive percent-encoded and are decoded, so "Open%20it" reads "Open it".
        QCOMPARE(a._links.at(0)._label, QStringLiteral("Open it"));
        // Unlike the record's own _link, the link of an action stays exactly as sent and is not
        // resolved against the account.
        QCOMPARE(a._links.at(0)._link, QStringLiteral("/x"));
        QCOMPARE(a._links.at(0)._verb, QByteArray("WEB"));
        QVERIFY(a._links.at(0)._primary);
        QCOMPARE(a._links.at(1)._verb, QByteArray("POST"));
        // The second action has no "primary" key, which counts as not primary.
        QVERIFY(!a._links.at(1)._primary);
        QVERIFY(a._shouldNotify);
    }

    // Ownership needs the right object type and the right user together, so each of the three
    // failing rows breaks just one of the two conditions.
    void otherUsersAndOtherObjectsAreNotOwnFileActivities_data()
    {
        QTest::addColumn<QString>("objectType");
        QTest::addColumn<QString>("user");
        QTest::addColumn<bool>("own");
        QTest::newRow("own file") << "files" << "alice" << true;
        QTest::newRow("another user's file") << "files" << "bob" << false;
        QTest::newRow("own calendar entry") << "calendar" << "alice" << false;
        QTest::newRow("no user") << "files" << "" << false;
    }

    void otherUsersAndOtherObjectsAreNotOwnFileActivities()
    {
        QFETCH(QString, objectType);
        QFETCH(QString, user);
        QFETCH(bool, own);
        // The object has no other keys, so the flag can depend on nothing but these two values.
        QJsonObject o{ { QStringLiteral("object_type"), objectType }, { QStringLiteral("user"), user } };
        QCOMPARE(Activity::fromServerJson(o, accountAt(QStringLiteral("https://c.example"))). _isCurrentUserFileActivity, own);
    }

    // The first column is raw JSON, while the other two hold the text with its markers filled in
    // and the template with the markers left as they were.
    void resolvesTheRichSubject_data()
    {
        QTest::addColumn<QString>("subjectRich");
        QTest::addColumn<QString>("resolved");
        QTest::addColumn<QString>("richSubject");
        QTest::newRow("two markers") << "[\"{user} shared {file}\", {\"user\": {\"type\": \"user\", \"id\": \"ann\", \"name\": \"Ann\"}, "
            "\"file\": {\"type\": \"file\", \"id\": \"1\", \"name\": \"a.txt\", \"path\": \"a.txt\"}}]"
                                     << "Ann shared a.txt"
                                     << "{user} shared {file}";
        QTest::newRow("marker twice") << "[\"{file} and {file}\", {\"file\": {\"name\": \"x\"}}]"
                                      << "x and x"
                                      << "{file} and {file}";
        // A marker with no matching parameter becomes empty text and the text around it stays, so
        // "{user} left {room}" gives "Ann left " with its trailing space.
        QTest::newRow("marker without parameter") << "[\"{user} left {room}\", {\"user\": {\"name\": \"Ann\"}}]"
                                                  << "Ann left "
                                                  << "{user} left {room}";
        // The server's form is an array of template and parameters. With the template alone both
        // fields stay empty, so the template is not taken over half-read.
        QTest::newRow("one element") << "[\"{user} shared\"]"
                                     << ""
                                     << "";
        // Here the array does have two elements, but the second is a number. It counts as an empty
        // set of parameters, so the marker vanishes and " did" keeps its leading space.
        QTest::newRow("parameters not an object") << "[\"{user} did\", 42]"
                                                  << " did"
                                                  << "{user} did";
        QTest::newRow("not an array") << "\"{user}\""
                                      << ""
                                      << "";
    }

    void resolvesTheRichSubject()
    {
        QFETCH(QString, subjectRich);
        QFETCH(QString, resolved);
        QFETCH(QString, richSubject);
        // The column is spliced in without escaping, so each row must itself be a valid JSON
        // value. The named byte array keeps the buffer behind constData() alive during the call
        // below.
        const QByteArray text = "{\"subject_rich\": " + subjectRich.toUtf8() + "}";
        const Activity a = Activity::fromServerJson(json(text.constData()), accountAt(QStringLiteral("https://c.example")));
        QCOMPARE(a._resolvedSubject, resolved);
        QCOMPARE(a._richSubject, richSubject);
    }

    // The subject mentions just {file}, yet the "user" parameter must be kept as well. Its missing
    // link has to stay empty instead of turning into the address of the server.
    void richParametersKeepTheirFieldsAndAbsoluteLinks()
    {
        const Activity a = Activity::fromServerJson(json("{\"subject_rich\": [\"{file}\", "
            "{\"file\": {\"type\": \"file\", \"id\": \"7\", \"name\": \"a.txt\", \"path\": \"Docs/a.txt\", \"link\": \"/index.php/f/7\"}, "
            "\"user\": {\"type\": \"user\", \"id\": \"bob\", \"name\": \"Bob\"}}]}"),
            accountAt(QStringLiteral("http://127.0.0.1:18150")));
        // A missing key would give a default-made parameter with an empty _type, which the next
        // comparison would catch.
        const auto file = a._subjectRichParameters.value(QStringLiteral("file")).value<Activity::RichSubjectParameter>();
        QCOMPARE(file._type, QStringLiteral("file"));
        QCOMPARE(file._id, QStringLiteral("7"));
        QCOMPARE(file._path, QStringLiteral("Docs/a.txt"));
        QCOMPARE(file._link, QUrl(QStringLiteral("http://127.0.0.1:18150/index.php/f/7")));
        const auto user = a._subjectRichParameters.value(QStringLiteral("user")).value<Activity::RichSubjectParameter>();
        QVERIFY(user._path.isEmpty());
        QVERIFY(user._link.isEmpty());
    }

    void aCalendarActivityTakesTheLinkOfItsFirstLinkedParameter()
    {
        const auto account = accountAt(QStringLiteral("https://c.example"));
        // QJsonObject walks its keys in sorted order, so "first" means a, b, c although the text
        // names c first. "a" has no link and is passed over, "b" is taken, and "c" is not reached.
        const Activity a = Activity::fromServerJson(json("{\"object_type\": \"calendar\", \"subject_rich\": [\"{a}{b}{c}\", "
            "{\"c\": {\"name\": \"c\", \"link\": \"https://c.example/c\"}, \"a\": {\"name\": \"a\"}, \"b\": {\"name\": \"b\", \"link\": \"/b\"}}]}"),
            account);
        QCOMPARE(a._link, QUrl(QStringLiteral("https://c.example/b")));
        // Other objects do not borrow a parameter's link.
        const Activity other = Activity::fromServerJson(json("{\"object_type\": \"files\", \"subject_rich\": [\"{b}\", "
            "{\"b\": {\"name\": \"b\", \"link\": \"/b\"}}]}"),
            account);
        QVERIFY(other._link.isEmpty());
    }

    void previewsOfTextAndPdfUseTheServersFileTypeIcon_data()
    {
        QTest::addColumn<QString>("mimeType");
        QTest::addColumn<QString>("source");
        QTest::addColumn<bool>("isMimeTypeIcon");
        // This is the path that mimeTypeIconPath gives, put behind the account's address.
        const QString base = QStringLiteral("https://c.example/index.php/apps/theming/img/core/filetypes/");
        QTest::newRow("markdown") << "text/markdown" << QString(base + QStringLiteral("text.svg")) << true;
        QTest::newRow("pdf") << "application/pdf" << QString(base + QStringLiteral("application-pdf.svg")) << true;
        QTest::newRow("image keeps the server's source") << "image/png" << "https://c.example/preview.png" << false;
    }

    void previewsOfTextAndPdfUseTheServersFileTypeIcon()
    {
        QFETCH(QString, mimeType);
        QFETCH(QString, source);
        QFETCH(bool, isMimeTypeIcon);
        // The server's answer says false for isMimeTypeIcon and names a preview image. A result of
        // true and a changed source can therefore come only from the parser's handling of the MIME
        // type.
        QJsonObject preview{ { QStringLiteral("mimeType"), mimeType }, { QStringLiteral("source"), QStringLiteral("https://c.example/preview.png") },
            { QStringLiteral("link"), QStringLiteral("https://c.example/f/3") }, { QStringLiteral("fileId"), 3 },
            { QStringLiteral("view"), QStringLiteral("files") }, { QStringLiteral("filename"), QStringLiteral("x") },
            { QStringLiteral("isMimeTypeIcon"), false } };
        const Activity a = Activity::fromServerJson(QJsonObject{ { QStringLiteral("previews"), QJsonArray{ preview } } },
            accountAt(QStringLiteral("https://c.example")));
        QCOMPARE(a._previews.size(), 1);
        QCOMPARE(a._previews.first()._source, source);
        QCOMPARE(a._previews.first()._isMimeTypeIcon, isMimeTypeIcon);
        QCOMPARE(a._previews.first()._fileId, 3);
        QCOMPARE(a._previews.first()._filename, QStringLiteral("x"));
    }

    void iconsAreBorderedOnlyWithPreviews_data()
    {
        QTest::addColumn<QString>("icon");
        QTest::addColumn<bool>("previews");
        QTest::addColumn<QString>("expected");
        const QString server = QStringLiteral("https://c.example/apps/files/img/");
        // Two things must come together for the bordered icon: a known server icon (add, delete or
        // change) and at least one preview. The rows drop one or the other and expect the server's
        // URL unchanged.
        QTest::newRow("add with previews") << QString(server + QStringLiteral("add-color.svg")) << true << "qrc:///client/theme/colored/add-bordered.svg";
        QTest::newRow("add without previews") << QString(server + QStringLiteral("add-color.svg")) << false << QString(server + QStringLiteral("add-color.svg"));
        QTest::newRow("delete with previews") << QString(server + QStringLiteral("delete-color.svg")) << true << "qrc:///client/theme/colored/delete-bordered.svg";
        // The server's change icon has no "-color" in its name, unlike add and delete, and still
        // has to be recognised.
        QTest::newRow("change with previews") << QString(server + QStringLiteral("change.svg")) << true << "qrc:///client/theme/colored/change-bordered.svg";
        QTest::newRow("other icon") << QString(server + QStringLiteral("share.svg")) << true << QString(server + QStringLiteral("share.svg"));
    }

    void iconsAreBorderedOnlyWithPreviews()
    {
        QFETCH(QString, icon);
        QFETCH(bool, previews);
        QFETCH(QString, expected);
        QJsonObject o{ { QStringLiteral("icon"), icon } };
        // Without previews the key is left out altogether, as opposed to being sent as an empty
        // array.
        if (previews)
            o.insert(QStringLiteral("previews"), QJsonArray{ QJsonObject{ { QStringLiteral("mimeType"), QStringLiteral("image/png") } } });
        QCOMPARE(Activity::fromServerJson(o, accountAt(QStringLiteral("https://c.example")))._iconUrl, expected);
    }

    // Whatever the server sends, the record is made and its fields are
    // empty where the JSON was of no use.
    void malformedJsonGivesEmptyFields_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("empty object") << QByteArray("{}");
        // Each value is valid JSON of a type the field does not expect, because json() would stop
        // the program on text that does not parse.
        QTest::newRow("wrong types") << QByteArray("{\"activity_id\": \"abc\", \"object_id\": \"x\", \"subject\": 5, \"datetime\": 7, "
            "\"subject_rich\": {\"a\": 1}, \"previews\": \"none\", \"actions\": {\"x\": 1}, \"objects\": [1, 2, 3], \"link\": 12}");
        // 1e300 exceeds a 64-bit integer and 1e40 an int. Both must end as 0 and not as a clipped
        // or undefined conversion.
        QTest::newRow("huge ids") << QByteArray("{\"activity_id\": 1e300, \"object_id\": 99999999999999, \"previews\": [{\"fileId\": 1e40}]}");
        QTest::newRow("bad date") << QByteArray("{\"datetime\": \"yesterday at noon\"}");
        QTest::newRow("elements of wrong type") << QByteArray("{\"previews\": [1, \"a\", null], \"actions\": [null, 3]}");
    }

    void malformedJsonGivesEmptyFields()
    {
        QFETCH(QByteArray, text);
        const Activity a = Activity::fromServerJson(json(text.constData()), accountAt(QStringLiteral("https://c.example")));
        QCOMPARE(a._type, Activity::ActivityType);
        QVERIFY(a._id == 0 || a._id == Q_INT64_C(0));
        QVERIFY(a._subject.isEmpty());
        QVERIFY(!a._dateTime.isValid());
        QVERIFY(a._resolvedSubject.isEmpty());
        // How many records come from useless elements is left open. The loops ask only that those
        // which are made carry no id and no verb.
        for (const auto &p : a._previews)
            QCOMPARE(p._fileId, 0);
        for (const auto &l : a._links)
            QVERIFY(l._verb.isEmpty());
    }

    void idsGivenAsTextAreRead()
    {
        // 4294967297 is 2^32 + 1, so a conversion through 32 bits could not return it.
        const Activity a = Activity::fromServerJson(json("{\"activity_id\": \"4294967297\"}"), accountAt(QStringLiteral("https://c.example")));
        QCOMPARE(a._id, Q_INT64_C(4294967297));
    }

    // The account's parts fill gaps in the link and do not overwrite what the link brings along.
    // The account's path plays no part.
    void absoluteLinkTakesOnlySchemeHostAndPortOfTheAccount_data()
    {
        QTest::addColumn<QString>("account");
        QTest::addColumn<QString>("link");
        QTest::addColumn<QUrl>("expected");
        QTest::newRow("relative, account port") << "https://c.example:8443/sub" << "/index.php/x"
                                                << QUrl(QStringLiteral("https://c.example:8443/index.php/x"));
        QTest::newRow("relative, no port") << "https://c.example/sub" << "/index.php/x" << QUrl(QStringLiteral("https://c.example/index.php/x"));
        // The missing port is filled in from the account even though the host is a different one,
        // and the scheme stays http.
        QTest::newRow("own host kept, port added") << "https://c.example:8443" << "http://other.example/y"
                                                   << QUrl(QStringLiteral("http://other.example:8443/y"));
        QTest::newRow("own port kept") << "https://c.example:8443" << "https://other.example:99/y"
                                       << QUrl(QStringLiteral("https://other.example:99/y"));
        // An empty link must give an empty URL. Filling in the account's parts would make it look
        // like a link to the server's start page.
        QTest::newRow("empty") << "https://c.example" << "" << QUrl();
    }

    void absoluteLinkTakesOnlySchemeHostAndPortOfTheAccount()
    {
        QFETCH(QString, account);
        QFETCH(QString, link);
        QFETCH(QUrl, expected);
        QCOMPARE(absoluteLink(QUrl(account), link), expected);
    }

    void mimeTypeIcons_data()
    {
        QTest::addColumn<QString>("mimeType");
        QTest::addColumn<QString>("icon");
        QTest::newRow("plain text") << "text/plain" << "text.svg";
        // text/x-csrc has no entry of its own to match. It gets the text icon because the MIME
        // database lists it as a kind of text/plain.
        QTest::newRow("C source inherits text") << "text/x-csrc" << "text.svg";
        QTest::newRow("image") << "image/jpeg" << "image.svg";
        QTest::newRow("audio") << "audio/ogg" << "audio.svg";
        QTest::newRow("video") << "video/mp4" << "video.svg";
        QTest::newRow("text document") << "application/vnd.oasis.opendocument.text" << "x-office-document.svg";
        QTest::newRow("word") << "application/vnd.openxmlformats-officedocument.wordprocessingml.document" << "x-office-document.svg";
        QTest::newRow("drawing") << "application/vnd.oasis.opendocument.graphics" << "x-office-drawing.svg";
        QTest::newRow("presentation") << "application/vnd.ms-powerpoint" << "x-office-presentation.svg";
        QTest::newRow("spreadsheet") << "application/vnd.oasis.opendocument.spreadsheet" << "x-office-document.svg";
        QTest::newRow("pdf") << "application/pdf" << "application-pdf.svg";
        QTest::newRow("other") << "application/zip" << "file.svg";
        // The MIME database answers an unknown name with an invalid type, and that has to end at
        // the general file icon as well.
        QTest::newRow("invalid") << "no/such-type" << "file.svg";
    }

    void mimeTypeIcons()
    {
        QFETCH(QString, mimeType);
        QFETCH(QString, icon);
        // The result has no scheme or host and must be joined to a server's address before use, as
        // the preview sources above are.
        QCOMPARE(mimeTypeIconPath(QMimeDatabase().mimeTypeForName(mimeType)), QStringLiteral("/index.php/apps/theming/img/core/filetypes/") + icon);
    }

    // The file-type icons are remembered per type name: asked in turn for
    // types of different icons, each answer stays that of its own type.
    void iconCacheKeepsEachTypeApart()
    {
        QMimeDatabase db;
        // The last name is not a known type, so the lookup is also asked to remember an answer for
        // an invalid type.
        const QStringList types{ QStringLiteral("application/pdf"), QStringLiteral("text/plain"),
            QStringLiteral("image/jpeg"), QStringLiteral("inode/directory"), QStringLiteral("application/x-zzqq-unknown") };
        FileTypeLookup lookup;
        // The first round fills the lookup and the second asks for the same names again, when
        // answers may come from memory. Both must agree with the uncached function.
        for (int round = 0; round < 2; ++round) {
            for (const QString &type : types)
                QCOMPARE(lookup.iconPathForMimeTypeName(type), mimeTypeIconPath(db.mimeTypeForName(type)));
        }
        // Guards the loop above: if the two types had the same icon, an answer stored under the
        // wrong name would go unnoticed.
        QVERIFY(mimeTypeIconPath(db.mimeTypeForName(types.at(0))) != mimeTypeIconPath(db.mimeTypeForName(types.at(1))));
    }

    // Subject and message may differ between equal records, so a changed text alone does not make
    // a new one. Kind, id and account are then altered one at a time, with b reset from a in
    // between so that a single difference is tested.
    void equalityLooksAtKindIdAndAccountOnly()
    {
        Activity a;
        a._type = Activity::NotificationType;
        a._id = 5;
        a._accountName = QStringLiteral("Alice");
        a._subject = QStringLiteral("one");
        Activity b = a;
        b._subject = QStringLiteral("two");
        b._message = QStringLiteral("other");
        QVERIFY(a == b);
        b._id = 6;
        QVERIFY(a != b);
        b = a;
        b._type = Activity::ActivityType;
        QVERIFY(a != b);
        b = a;
        b._accountName = QStringLiteral("Bob");
        QVERIFY(a != b);
    }
};

QTEST_GUILESS_MAIN(TestActivity)
#include "testactivity.moc"
