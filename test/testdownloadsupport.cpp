/*
 * Checks the naming, recall and error helpers used around a download: hidden temporary names,
 * names of recall copies, handling of a recall file, and the item status chosen for a failed
 * request. Name and status cases are tables whose rows a test of the same name reads back with
 * QFETCH, while the recall cases build a real folder tree and journal and then inspect the disk.
 * Tests that write files create their own temporary folder, so no state passes between them and
 * their order does not matter.
 */
#include <QtTest>

#include "downloadsupport.h"
#include "syncjournaldb.h"
#include "testfiles.h"

using namespace VYC;
using TestFiles::makeFile;
using TestFiles::readFile;

namespace {

// Paths are relative to the sync folder, without a leading slash. A failing QVERIFY leaves only
// this helper: the test is marked failed, but its remaining lines still run.
void journalKnows(SyncJournalDb &journal, const QString &path)
{
    SyncJournalFileRecord rec;
    rec._path = path.toUtf8();
    rec._type = ItemTypeFile;
    rec._etag = "e";
    rec._fileId = "1";
    rec._modtime = 1600000000;
    rec._checksumHeader = "SHA1:0000";
    QVERIFY(journal.setFileRecord(rec));
}

// The recall copies made beside path, as names relative to its folder.
QStringList recallCopiesOf(const QString &path)
{
    const QFileInfo fi(path);
    QStringList copies;
    const auto entries = fi.dir().entryList(QDir::Files | QDir::Hidden);
    for (const auto &name : entries) {
        // Matches by prefix, since the time stamp in a copy's name is not known beforehand. For
        // docs/known.txt the prefix is "known", so a copy of known2.txt would count too; test
        // files in one folder need names that do not begin alike.
        if (name.contains(QStringLiteral("_.sys.admin#recall#-")) && name.startsWith(fi.completeBaseName()))
            copies.append(name);
    }
    return copies;
}

} // namespace

// Qt Test runs each private slot as a test, except those ending in _data, which it calls first to
// fill the table for the slot they are named after.
class TestDownloadSupport : public QObject
{
    Q_OBJECT

private slots:
    void tmpFileNameIsHiddenBesideTheFile_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("prefix");
        QTest::newRow("in a folder") << QStringLiteral("Docs/report.pdf") << QStringLiteral("Docs/.report.pdf.~");
        // Without a folder the result must not gain a slash or "./" in front.
        QTest::newRow("at the root") << QStringLiteral("report.pdf") << QStringLiteral(".report.pdf.~");
        QTest::newRow("deep") << QStringLiteral("a/b/c") << QStringLiteral("a/b/.c.~");
        // The name part is cut to 242 bytes. With the leading dot, the ".~" and up to four hex
        // digits that makes 1 + 242 + 2 + 4 = 249 bytes, within the 255 a file name may have.
        QTest::newRow("long ascii name") << QString(300, QLatin1Char('n')) << QLatin1Char('.') + QString(242, QLatin1Char('n')) + QStringLiteral(".~");
        // The folder does not use up any of the name's 242 bytes.
        QTest::newRow("long name in a folder") << QStringLiteral("d/") + QString(250, QLatin1Char('n'))
                                               << QStringLiteral("d/.") + QString(242, QLatin1Char('n')) + QStringLiteral(".~");
        // Linux counts a name's length in bytes: 200 two-byte letters are 400 bytes.
        QTest::newRow("long two-byte name") << QString(200, QChar(0x00e4)) << QLatin1Char('.') + QString(121, QChar(0x00e4)) + QStringLiteral(".~");
    }
    void tmpFileNameIsHiddenBesideTheFile()
    {
        QFETCH(QString, path);
        QFETCH(QString, prefix);
        const QRegularExpression suffix(QStringLiteral("^[0-9a-f]{1,4}$"));
        // The suffix may differ between calls, so one call could miss a value that is out of range
        // or has a wrong form.
        for (int i = 0; i < 50; ++i) {
            const QString tmp = createDownloadTmpFileName(path);
            QVERIFY2(tmp.startsWith(prefix), qPrintable(tmp));
            const QString hex = tmp.mid(prefix.size());
            QVERIFY2(suffix.match(hex).hasMatch(), qPrintable(hex));
            bool ok = false;
            // toInt runs before ok is read, because && evaluates its left side first; swapping the
            // two would test the initial false.
            QVERIFY(hex.toInt(&ok, 16) <= 0x7ffe && ok);
            QVERIFY(QFileInfo(tmp).fileName().toUtf8().size() <= 255);
        }
    }

    void tmpFileNameCanBeCreated_data()
    {
        QTest::addColumn<QString>("name");
        // 120 two-byte letters take 240 bytes, so a cut at 242 would fall inside the first
        // three-byte letter.
        QTest::newRow("two- and three-byte letters") << QString(120, QChar(0x00e4)) + QString(60, QChar(0x20ac));
        // Shortening must not split a character made of two UTF-16 units.
        QTest::newRow("emoji at the cut") << QString(239, QLatin1Char('a')) + QStringLiteral("\U0001F600");
        // 100 characters of four bytes are 400 bytes. As 242 is not a multiple of four, at most 60
        // of them (240 bytes) fit whole.
        QTest::newRow("emojis only") << QString(QStringLiteral("\U0001F600")).repeated(100);
    }
    void tmpFileNameCanBeCreated()
    {
        QFETCH(QString, name);
        QTemporaryDir dir;
        const QString tmpName = createDownloadTmpFileName(name);
        // Half of a surrogate pair cannot be encoded and would come back as a replacement
        // character, making the two strings differ.
        QCOMPARE(QString::fromUtf8(tmpName.toUtf8()), tmpName);
        QFile f(dir.filePath(tmpName));
        // The real file system has the last word on whether the name is short enough.
        QVERIFY2(f.open(QIODevice::WriteOnly), qPrintable(f.errorString()));
    }

    void recallCopyNameKeepsTheExtension_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("after");
        QTest::newRow("extension") << QStringLiteral("a/b.txt") << QStringLiteral("a/b") << QStringLiteral(".txt");
        // Only the part after the last dot counts as the extension.
        QTest::newRow("two dots") << QStringLiteral("a/b.tar.gz") << QStringLiteral("a/b.tar") << QStringLiteral(".gz");
        QTest::newRow("no extension") << QStringLiteral("a/README") << QStringLiteral("a/README") << QString();
        // A dot at the start hides the file and does not begin an extension, so the marker goes at
        // the end.
        QTest::newRow("leading dot only") << QStringLiteral("a/.hidden") << QStringLiteral("a/.hidden") << QString();
        QTest::newRow("dot in the folder name") << QStringLiteral("a.d/file") << QStringLiteral("a.d/file") << QString();
        QTest::newRow("no folder") << QStringLiteral("x.md") << QStringLiteral("x") << QStringLiteral(".md");
    }
    void recallCopyNameKeepsTheExtension()
    {
        QFETCH(QString, path);
        QFETCH(QString, before);
        QFETCH(QString, after);
        const QString copy = recallCopyName(path);
        const QString marker = QStringLiteral("_.sys.admin#recall#-");
        QVERIFY2(copy.startsWith(before + marker), qPrintable(copy));
        QVERIFY2(copy.endsWith(after), qPrintable(copy));
        // The stamp has 8 digits, a hyphen and 6 digits, 15 in all. For a/b.txt it starts at 3 +
        // 20 = 23, after "a/b" and the marker.
        const QString stamp = copy.mid(before.size() + marker.size(), 15);
        QVERIFY2(QRegularExpression(QStringLiteral("^\\d{8}-\\d{6}$")).match(stamp).hasMatch(), qPrintable(stamp));
        // Rules out anything extra between stamp and extension. Where the extension is empty,
        // endsWith above accepts every name, so this line alone checks the end. For a/b.txt the
        // length is 7 + 20 + 15 = 42.
        QCOMPARE(copy.size(), path.size() + marker.size() + 15);
    }

    void recallCopiesOnlyKnownFilesInsideItsFolder()
    {
        QTemporaryDir dir;
        // The sync folder lies one level down, leaving room beside it for the journal and for
        // sync2.
        const QString root = dir.filePath(QStringLiteral("sync")) + QLatin1Char('/');
        SyncJournalDb journal(dir.filePath(QStringLiteral("journal.db")));

        makeFile(root + QStringLiteral("docs/known.txt"), "known");
        makeFile(root + QStringLiteral("docs/sub/deep.txt"), "deep");
        makeFile(root + QStringLiteral("docs/unknown.txt"), "unknown");
        makeFile(root + QStringLiteral("top.txt"), "top");
        // A sibling whose name begins like the recall file's folder.
        makeFile(root + QStringLiteral("docs2/sibling.txt"), "sibling");
        // A sibling of the whole sync folder.
        makeFile(dir.filePath(QStringLiteral("sync2/outside.txt")), "outside");
        journalKnows(journal, QStringLiteral("docs/known.txt"));
        journalKnows(journal, QStringLiteral("docs/sub/deep.txt"));
        // Recorded although it must not be copied, like docs2/sibling.txt below: with the journal
        // knowing both, only their place outside docs can keep them from being recalled.
        journalKnows(journal, QStringLiteral("top.txt"));
        journalKnows(journal, QStringLiteral("docs2/sibling.txt"));

        // An older copy of the same name is replaced, not kept.
        const QString olderCopy = recallCopyName(root + QStringLiteral("docs/known.txt"));
        makeFile(olderCopy, "stale");

        const QString recallFile = root + QStringLiteral("docs/.sys.admin#recall#");
        // Entries are relative to the folder of the recall file, so ../top.txt means top.txt in
        // the sync folder. Only known.txt and sub/deep.txt are both inside docs and in the
        // journal.
        makeFile(recallFile,
            "known.txt\n"
            "unknown.txt\n"
            "../top.txt\n"
            "../docs2/sibling.txt\n"
            "../../sync2/outside.txt\n"
            "/etc/passwd\n"
            "\n"
            "sub/deep.txt"); // the last line has no line feed

        handleRecallFile(recallFile, root, journal);

        const auto known = recallCopiesOf(root + QStringLiteral("docs/known.txt"));
        // Must come before first(), which needs a non-empty list; a failed compare leaves the test
        // here.
        QCOMPARE(known.size(), 1);
        QCOMPARE(readFile(root + QStringLiteral("docs/") + known.first()), QByteArray("known"));
        const auto deep = recallCopiesOf(root + QStringLiteral("docs/sub/deep.txt"));
        QCOMPARE(deep.size(), 1);
        QCOMPARE(readFile(root + QStringLiteral("docs/sub/") + deep.first()), QByteArray("deep"));

        QVERIFY(recallCopiesOf(root + QStringLiteral("docs/unknown.txt")).isEmpty());
        QVERIFY(recallCopiesOf(root + QStringLiteral("top.txt")).isEmpty());
        QVERIFY(recallCopiesOf(root + QStringLiteral("docs2/sibling.txt")).isEmpty());
        QVERIFY(recallCopiesOf(dir.filePath(QStringLiteral("sync2/outside.txt"))).isEmpty());
        QCOMPARE(QDir(QStringLiteral("/etc")).entryList({QStringLiteral("passwd_.sys.admin*")}), QStringList());
    }

    void recallFileThatCannotBeReadChangesNothing()
    {
        QTemporaryDir dir;
        const QString root = dir.filePath(QStringLiteral("sync")) + QLatin1Char('/');
        // Only the folder is made; the recall file passed below does not exist.
        QVERIFY(QDir().mkpath(root));
        SyncJournalDb journal(dir.filePath(QStringLiteral("journal.db")));
        handleRecallFile(root + QStringLiteral(".sys.admin#recall#"), root, journal);
        // Hidden entries are listed too, so a recall file created by the attempt to read it would
        // show up. The journal is outside root and does not count.
        QCOMPARE(QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    }

    void failedRequestStatus_data()
    {
        // Enum values travel as int, which needs no metatype registration. An HTTP code of 0
        // stands for a request that got no HTTP answer.
        QTest::addColumn<int>("error");
        QTest::addColumn<int>("httpCode");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("anotherSync");

        const QByteArray maintenance = "<s:exception>Sabre\\DAV\\Exception\\ServiceUnavailable</s:exception>";
        // Contains the whole maintenance text as well, so the exception name alone must not make
        // the error fatal.
        const QByteArray storageDown = maintenance + "<s:message>Storage is temporarily not available</s:message>";

        // Transport errors.
        QTest::newRow("server closed") << int(QNetworkReply::RemoteHostClosedError) << 0 << QByteArray() << int(SyncFileItem::NormalError) << false;
        QTest::newRow("connection refused") << int(QNetworkReply::ConnectionRefusedError) << 0 << QByteArray() << int(SyncFileItem::FatalError) << false;
        QTest::newRow("host not found") << int(QNetworkReply::HostNotFoundError) << 0 << QByteArray() << int(SyncFileItem::FatalError) << false;
        QTest::newRow("tls") << int(QNetworkReply::SslHandshakeFailedError) << 0 << QByteArray() << int(SyncFileItem::FatalError) << false;
        QTest::newRow("proxy") << int(QNetworkReply::UnknownProxyError) << 0 << QByteArray() << int(SyncFileItem::FatalError) << false;
        // HTTP answers.
        QTest::newRow("maintenance") << int(QNetworkReply::ServiceUnavailableError) << 503 << maintenance << int(SyncFileItem::FatalError) << false;
        QTest::newRow("storage down") << int(QNetworkReply::ServiceUnavailableError) << 503 << storageDown << int(SyncFileItem::NormalError) << false;
        QTest::newRow("503 without body") << int(QNetworkReply::ServiceUnavailableError) << 503 << QByteArray() << int(SyncFileItem::NormalError) << false;
        // This row and the next share the same network error; only the HTTP code tells them apart.
        QTest::newRow("precondition") << int(QNetworkReply::UnknownContentError) << 412 << QByteArray() << int(SyncFileItem::SoftError) << false;
        QTest::newRow("locked") << int(QNetworkReply::UnknownContentError) << 423 << QByteArray() << int(SyncFileItem::FileLocked) << true;
        QTest::newRow("server error") << int(QNetworkReply::InternalServerError) << 500 << QByteArray() << int(SyncFileItem::NormalError) << false;
        QTest::newRow("not found") << int(QNetworkReply::ContentNotFoundError) << 404 << QByteArray() << int(SyncFileItem::NormalError) << false;
    }
    void failedRequestStatus()
    {
        QFETCH(int, error);
        QFETCH(int, httpCode);
        QFETCH(QByteArray, body);

        // Starts as false, so the locked row passes only if the call sets it.
        bool anotherSync = false;
        const auto status = itemStatusFromNetworkError(static_cast<QNetworkReply::NetworkError>(error), httpCode, &anotherSync, body);
        // QTEST compares with the named column of the current row.
        QTEST(int(status), "status");
        QTEST(anotherSync, "anotherSync");
        // The flag is optional.
        QCOMPARE(itemStatusFromNetworkError(static_cast<QNetworkReply::NetworkError>(error), httpCode, nullptr, body), status);
    }
};

QTEST_GUILESS_MAIN(TestDownloadSupport)
#include "testdownloadsupport.moc"
