#include <QtTest>

#include <QBuffer>
#include <QElapsedTimer>
#include <QImageWriter>
#include <QQuickTextureFactory>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QLoggingCategory>
#include <QMutex>
#include <QThread>

#include <ctime>
#include <malloc.h>

#include "accountmanager.h"
#include "accountstatetesting.h"
#include "activity.h"
#include "configfile.h"
#include "fileopenwatch.h"
#include "httpfrontend.h"
#include "jpegbomb.h"
#include "messagecapture.h"
#include "networkjobs.h"
#include "pngbomb.h"
#include "residentmemory.h"
#include "serverthread.h"
#include "serverlimits.h"
#include "pictures/decoderpool.h"
#include "pictures/droppedpictures.h"
#include "pictures/picturecheck.h"
#include "pictures/picturelimits.h"
#include "slowsvg.h"
#include "buildspeed.h"
#include "testserver.h"
#include "tray/activitylistmodel.h"
#include "tray/svgimageprovider.h"


using namespace VYC;
using namespace VYC::Test;

// The tray's two image providers: theme icons in a colour, and the
// asynchronous one that tries its sources in order and fetches from the
// accounts' servers only.
namespace {

const QByteArray serverSvg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><rect x="0" y="0" width="5" height="10" fill="#00ff00"/></svg>)";

QByteArray png(const QColor &color)
{
    QImage picture(6, 6, QImage::Format_ARGB32);
    picture.fill(color);
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    return data;
}

// A JPEG as encoders write them, sequential or progressive.
QByteArray jpeg(const QColor &color, bool progressive)
{
    QImage picture(64, 48, QImage::Format_RGB32);
    picture.fill(color);
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setProgressiveScanWrite(progressive);
    writer.write(picture);
    return data;
}

// The CPU time of the thread that made it (the GUI thread): in all, and the
// most spent between two turns of its event loop, looked at every 20 ms. A
// busy machine stretches the wall-clock gaps between turns; the thread's
// own work it does not.
class GuiThreadWork
{
public:
    GuiThreadWork()
    {
        _last = _start = cpuUs();
        _timer.setInterval(20);
        QObject::connect(&_timer, &QTimer::timeout, [this] { look(); });
        _timer.start();
    }
    qint64 totalMs() const { return (cpuUs() - _start) / 1000; }
    qint64 longestMs()
    {
        look();
        return _longest / 1000;
    }

    static qint64 cpuUs()
    {
        timespec now {};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return qint64(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    }

private:
    void look()
    {
        const qint64 now = cpuUs();
        _longest = qMax(_longest, now - _last);
        _last = now;
    }

    QTimer _timer;
    qint64 _start = 0;
    qint64 _last = 0;
    qint64 _longest = 0;
};

// When each picture's decoder started, as the pool says (at debug level)
// while it lives: the times, by the picture's name, from its start.
class DecoderStarts
{
public:
    DecoderStarts()
    {
        instance() = this;
        _clock.start();
        QLoggingCategory::setFilterRules(QStringLiteral("skarvelin.sync.pictures.debug=true"));
        _previous = qInstallMessageHandler(&DecoderStarts::handler);
    }
    ~DecoderStarts()
    {
        qInstallMessageHandler(_previous);
        QLoggingCategory::setFilterRules(QString());
        instance() = nullptr;
    }
    qint64 elapsed() const { return _clock.elapsed(); }
    // The last start of a decoder for `what` before `at`, or -1.
    qint64 lastStartBefore(const QString &what, qint64 at) const
    {
        QMutexLocker locker(&_mutex);
        qint64 found = -1;
        for (const auto &start : _starts) {
            if (start.second.contains(what) && start.first <= at)
                found = qMax(found, start.first);
        }
        return found;
    }

private:
    static DecoderStarts *&instance()
    {
        static DecoderStarts *current = nullptr;
        return current;
    }
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        DecoderStarts *self = instance();
        if (self && message.contains(QLatin1String(" has its decoder, process "))) {
            QMutexLocker locker(&self->_mutex);
            self->_starts.append({ self->_clock.elapsed(), message });
            return;
        }
        if (self && self->_previous)
            self->_previous(type, context, message);
    }

    QElapsedTimer _clock;
    QtMessageHandler _previous = nullptr;
    mutable QMutex _mutex;
    QVector<QPair<qint64, QString>> _starts;
};

// An SVG of about `bytes`, all of it one long path: a preview as a drawing
// program exports it. With `refusedAtItsEnd`, an <image> after the path
// has it refused, once the whole of it has been read.
QByteArray longPathSvg(int bytes, bool refusedAtItsEnd)
{
    QByteArray svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 1000 1000"><path fill="#00ff00" d="M0 0)";
    const QByteArray tail = refusedAtItsEnd ? QByteArray(R"( Z"/><image href="http://elsewhere/x.png"/></svg>)") : QByteArray(R"( Z"/></svg>)");
    svg.reserve(bytes + 64);
    for (int i = 0; svg.size() + tail.size() + 16 < bytes; ++i)
        svg += " L" + QByteArray::number(i % 1000) + ' ' + QByteArray::number((i * 7) % 1000);
    return svg + tail;
}

QByteArray svgDeclaring(int side)
{
    return QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%1\" height=\"%1\">"
                          "<rect x=\"0\" y=\"0\" width=\"%1\" height=\"%1\" fill=\"#00ff00\"/></svg>")
        .arg(side)
        .toUtf8();
}

FaultRule answer(const QString &path, const QByteArray &body)
{
    FaultRule r;
    r.method = "GET";
    r.path = QRegularExpression(QRegularExpression::escape(path) + QLatin1Char('$'));
    r.status = 200;
    r.body = body;
    return r;
}

// Every opaque pixel has the colour; at least one is opaque.
bool opaquePixelsAre(const QImage &image, const QColor &color)
{
    int opaque = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.alpha() == 255) {
                ++opaque;
                if (c.rgb() != color.rgb())
                    return false;
            }
        }
    }
    return opaque > 0;
}

} // namespace

class TestTrayImageProviders : public QObject
{
    Q_OBJECT

    QTemporaryDir _confDir;
    // A local picture that SVGs from the server name.
    QTemporaryDir _localDir;
    QString _localPicture;
    std::unique_ptr<TestServer> _server;
    std::unique_ptr<HttpFrontEnd> _front;
    std::unique_ptr<HttpFrontEnd> _otherPort;

    QString url(const QString &path) const { return _front->url().toString() + path; }

    QImage fetch(const QString &id, const QSize &requestedSize = QSize(20, 20))
    {
        TrayImageProvider provider;
        std::unique_ptr<QQuickImageResponse> response(provider.requestImageResponse(id, requestedSize));
        QSignalSpy finished(response.get(), &QQuickImageResponse::finished);
        if (!finished.wait(10000))
            return QImage(1, 1, QImage::Format_Mono); // marks "never finished"
        QTest::qWait(0);
        if (finished.count() != 1)
            return QImage(2, 2, QImage::Format_Mono);
        // QML learns of a failure only from the error string.
        if (!response->errorString().isEmpty())
            return QImage();
        std::unique_ptr<QQuickTextureFactory> factory(response->textureFactory());
        const QImage image = factory ? factory->image() : QImage();
        return image.isNull() ? QImage(3, 3, QImage::Format_Mono) : image; // marks "nothing, yet no error"
    }

    // The account state's own connection check finds no password in the
    // keychain and signs out; the account then keeps still and its requests
    // carry the credentials given afterwards.
    void addQuietAccount(const AccountPtr &account, const QString &user, const QString &password)
    {
        account->setCredentials(new TestCredentials(user, password));
        AccountState *state = AccountManager::instance()->addAccount(account);
        QTRY_COMPARE(state->state(), AccountState::SignedOut);
        account->setCredentials(new TestCredentials(user, password));
    }

    int requestsTo(const QString &path) const
    {
        int n = 0;
        for (const auto &entry : _server->requestLog())
            n += entry.path == path ? 1 : 0;
        return n;
    }

private slots:
    void initTestCase()
    {
        // Blocks of pictures go back to the system as soon as they are let
        // go, rather than stay with the allocator for what comes next: the
        // resident size then tells what the program holds (a build with
        // the address sanitizer has its own allocator, and measures none).
        if (Test::residentSizeIsMeasured)
            QVERIFY(::mallopt(M_MMAP_THRESHOLD, 1024 * 1024) == 1);
        QVERIFY(ConfigFile::setConfDir(_confDir.path()));
        _localPicture = _localDir.filePath(QStringLiteral("local.png"));
        QFile local(_localPicture);
        QVERIFY(local.open(QIODevice::WriteOnly));
        local.write(png(Qt::red));
    }

    void init()
    {
        _server = std::make_unique<TestServer>();
        QVERIFY(_server->addUser(QStringLiteral("alice"), QStringLiteral("secret")));
        _front = std::make_unique<HttpFrontEnd>(_server.get());
        _otherPort = std::make_unique<HttpFrontEnd>(_server.get());
        QString error;
        QVERIFY2(_front->listen(0, &error), qPrintable(error));
        QVERIFY2(_otherPort->listen(0, &error), qPrintable(error));
        auto account = Account::create();
        account->setUrl(_front->url());
        addQuietAccount(account, QStringLiteral("alice"), QStringLiteral("secret"));
    }

    void cleanup()
    {
        TrayImageProvider::forgetDroppedPictures();
        Pictures::setDroppedPictureClock({});
        Pictures::setDecoderFault(Pictures::DecoderFault::None);
        Pictures::setDecodeLimits({});
        AccountManager::instance()->shutdown();
        _otherPort.reset();
        _front.reset();
        _server.reset();
    }

    void themedSvgInAColour_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QColor>("color"); // invalid: no image
        QTest::newRow("named colour") << QStringLiteral("search.svg/red") << QColor(Qt::red);
        QTest::newRow("hex colour") << QStringLiteral("folder.svg/#3366cc") << QColor(QStringLiteral("#3366cc"));
        QTest::newRow("no colour: black") << QStringLiteral("clear.svg") << QColor(Qt::black);
        QTest::newRow("white variant") << QStringLiteral("caret-down.svg/white") << QColor(Qt::white);
        QTest::newRow("not a colour") << QStringLiteral("clear.svg/notacolour") << QColor();
        QTest::newRow("empty id") << QStringLiteral("/") << QColor();
    }

    void themedSvgInAColour()
    {
        QFETCH(QString, id);
        QFETCH(QColor, color);
        MessageCapture capture;
        Ui::SvgImageProvider provider;
        QSize size;
        const QImage image = provider.requestImage(id, &size, QSize(32, 32));
        if (!color.isValid()) {
            QVERIFY(image.isNull());
            QVERIFY(capture.contains(QStringLiteral("Image id is incorrect!")));
            return;
        }
        QCOMPARE(image.size(), QSize(32, 32));
        QVERIFY(opaquePixelsAre(image.convertToFormat(QImage::Format_ARGB32), color));
    }

    void sourcesAreTriedInOrder()
    {
        _server->addFault(answer(QStringLiteral("/none"), "[]"));
        _server->setAvatar(QStringLiteral("alice"), png(Qt::blue));
        // No preview ("[]"), bob has no avatar (404), alice has one.
        const QImage image = fetch(url(QStringLiteral("/none")) + QLatin1Char(';') + url(QStringLiteral("/index.php/avatar/bob/64"))
            + QLatin1Char(';') + url(QStringLiteral("/index.php/avatar/alice/64")));
        QCOMPARE(image.size(), QSize(6, 6));
        QCOMPARE(image.pixelColor(3, 3), QColor(Qt::blue));
        QStringList order;
        QString user;
        for (const auto &entry : _server->requestLog()) {
            // The account state's own checks run beside.
            if (entry.path == QLatin1String("/none") || entry.path.startsWith(QLatin1String("/index.php/avatar/"))) {
                order << entry.path;
                user = entry.user;
            }
        }
        QCOMPARE(order, QStringList({ QStringLiteral("/none"), QStringLiteral("/index.php/avatar/bob/64"), QStringLiteral("/index.php/avatar/alice/64") }));
        // The account's credentials went along: the server is the account's own.
        QCOMPARE(user, QStringLiteral("alice"));
    }

    void serverSvgIsRecolouredAndPngPassesThrough()
    {
        _server->addFault(answer(QStringLiteral("/icon.svg"), serverSvg));
        _server->addFault(answer(QStringLiteral("/pic.png"), png(Qt::blue)));
        const QImage svg = fetch(url(QStringLiteral("/icon.svg")) + QStringLiteral("/#ff00ff"));
        QCOMPARE(svg.size(), QSize(20, 20));
        QVERIFY(opaquePixelsAre(svg, QColor(QStringLiteral("#ff00ff"))));
        QCOMPARE(svg.pixelColor(15, 10).alpha(), 0);

        const QImage plain = fetch(url(QStringLiteral("/icon.svg")));
        QVERIFY(opaquePixelsAre(plain, QColor(QStringLiteral("#00ff00"))));

        const QImage picture = fetch(url(QStringLiteral("/pic.png")) + QStringLiteral("/red"));
        QCOMPARE(picture.size(), QSize(6, 6));
        QCOMPARE(picture.pixelColor(1, 1), QColor(Qt::blue));
    }

    // Pictures from a server are bounded however they are fetched (the
    // tray's provider for previews, icons and sharee avatars; the avatar
    // job for the accounts' own): one that declares a huge size, or more
    // bytes than a picture needs, is refused with a log line and the
    // placeholder shows; an SVG is drawn at the size it is shown at. The
    // process's resident memory stays where it was.
    void picturesFromTheServerAreBounded_data()
    {
        QTest::addColumn<bool>("avatarJob");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<qint64>("padding");
        QTest::addColumn<QSize>("requestedSize");
        QTest::addColumn<QSize>("drawnAt"); // empty: refused, the placeholder shows
        QTest::addColumn<QString>("logged");
        QTest::addColumn<QString>("watched"); // a local file that nothing may open

        const QByteArray bomb = pngBomb(8000, 8000);
        // Its directory says 256 x 256; what would be decoded is 20000 x
        // 20000. Served as a PNG, under a name without its suffix.
        static const QByteArray icoBomb = icoHolding(pngBomb(20000, 20000));
        const QString declares = QStringLiteral("refused: it declares 8000 x 8000 pixels");
        const QString notTaken = QStringLiteral("refused: ICO pictures are not taken from a server");
        const QString tooLarge = QStringLiteral("is larger than");
        QTest::newRow("provider: PNG declaring 8000x8000") << false << bomb << qint64(0) << QSize(20, 20) << QSize() << declares << QString();
        QTest::newRow("provider: SVG declaring 12000x12000, no size asked")
            << false << svgDeclaring(12000) << qint64(0) << QSize() << QSize(1024, 1024) << QString() << QString();
        QTest::newRow("provider: SVG declaring 12000x12000") << false << svgDeclaring(12000) << qint64(0) << QSize(20, 20)
                                                             << QSize(20, 20) << QString() << QString();
        QTest::newRow("provider: 300 MB of picture") << false << png(Qt::blue) << qint64(300) * 1024 * 1024 << QSize(20, 20)
                                                     << QSize() << tooLarge << QString();
        QTest::newRow("provider (activity icons and previews): ICO holding a 20000x20000 PNG")
            << false << icoBomb << qint64(0) << QSize(20, 20) << QSize() << notTaken << QString();
        QTest::newRow("avatar: ICO holding a 20000x20000 PNG") << true << icoBomb << qint64(0) << QSize(128, 128) << QSize()
                                                               << notTaken << QString();
        QTest::newRow("avatar: PNG declaring 8000x8000") << true << bomb << qint64(0) << QSize(128, 128) << QSize() << declares << QString();
        QTest::newRow("avatar: SVG declaring 12000x12000") << true << svgDeclaring(12000) << qint64(0) << QSize(128, 128)
                                                           << QSize(128, 128) << QString() << QString();
        QTest::newRow("avatar: 300 MB of picture") << true << png(Qt::blue) << qint64(300) * 1024 * 1024 << QSize(128, 128)
                                                   << QSize() << tooLarge << QString();
        const QByteArray svgBomb = svgHolding(bomb);
        const QByteArray svgLocal = svgNaming(QFile::encodeName(_localPicture));
        const QString holds = QStringLiteral("refused: it is an SVG that holds a picture: <image> of \"data:image/png;base64,");
        // The line quotes the start of the name.
        const QString names = QStringLiteral("refused: it is an SVG that holds a picture: <image> of \"%1").arg(_localPicture.left(40));
        QTest::newRow("provider: SVG holding an 8000x8000 PNG") << false << svgBomb << qint64(0) << QSize(20, 20) << QSize()
                                                               << holds << QString();
        QTest::newRow("provider: SVG naming a local file") << false << svgLocal << qint64(0) << QSize(20, 20) << QSize()
                                                          << names << _localPicture;
        QTest::newRow("avatar: SVG holding an 8000x8000 PNG") << true << svgBomb << qint64(0) << QSize(128, 128) << QSize()
                                                             << holds << QString();
        QTest::newRow("avatar: SVG naming a local file") << true << svgLocal << qint64(0) << QSize(128, 128) << QSize()
                                                        << names << _localPicture;
        // Qt's reader would open the file an xml-stylesheet instruction
        // names as it reads the document.
        const QByteArray svgStyled = "<?xml-stylesheet type=\"text/css\" href=\"" + QFile::encodeName(_localPicture) + "\"?>"
            + svgDeclaring(20);
        QTest::newRow("provider: SVG whose stylesheet is a local file") << false << svgStyled << qint64(0) << QSize(20, 20)
                                                                      << QSize() << QString() << _localPicture;
        QTest::newRow("avatar: SVG whose stylesheet is a local file") << true << svgStyled << qint64(0) << QSize(128, 128)
                                                                    << QSize() << QString() << _localPicture;
        // Twelve compressed texts, each unpacking to about 7.9 MB: the
        // program's decoder leaves them out and draws the pixels.
        const QByteArray texts = pngChunk("zTXt", zTxt(7900000)).repeated(12);
        const QByteArray textPng = pngWithChunks(png(Qt::green), texts);
        QTest::newRow("provider: PNG with compressed text") << false << textPng << qint64(0) << QSize(20, 20) << QSize(6, 6)
                                                           << QString() << QString();
        QTest::newRow("avatar: PNG with compressed text") << true << textPng << qint64(0) << QSize(128, 128) << QSize(6, 6)
                                                         << QString() << QString();
        QTest::newRow("avatar: SVG declaring entities")
            << true
            << QByteArray("<!DOCTYPE svg [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]>"
                          "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"20\" height=\"20\"><text>&b;</text></svg>")
            << qint64(0) << QSize(128, 128) << QSize() << QStringLiteral("refused: it is an SVG that declares entities") << QString();
    }

    void picturesFromTheServerAreBounded()
    {
        QFETCH(bool, avatarJob);
        QFETCH(QByteArray, body);
        QFETCH(qint64, padding);
        QFETCH(QSize, requestedSize);
        QFETCH(QSize, drawnAt);
        QFETCH(QString, logged);
        QFETCH(QString, watched);

        const QString path = QStringLiteral("/index.php/avatar/alice/%1").arg(requestedSize.width());
        FaultRule rule = answer(path, body);
        rule.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray(body.startsWith("<svg") ? "image/svg+xml" : "image/png")));
        rule.transport.padBodyBy = padding;
        _server->addFault(rule);
        // Of a server this old, the job asks the address the provider is given.
        AccountPtr account = AccountManager::instance()->accounts().first()->account();
        account->setServerVersion(QStringLiteral("9.0.0"));

        MessageCapture capture;
        std::unique_ptr<FileOpenWatch> watch;
        if (!watched.isEmpty()) {
            watch = std::make_unique<FileOpenWatch>(watched);
            QVERIFY(watch->isWatching());
        }
        QVERIFY(Test::resetResidentPeak());
        const qint64 before = Test::residentKiB();
        QImage image;
        if (avatarJob) {
            auto *job = new AvatarJob(account, QStringLiteral("alice"), requestedSize.width());
            QSignalSpy done(job, &AvatarJob::avatarPixmap);
            job->start();
            QVERIFY(done.wait(60000));
            image = done.first().first().value<QImage>();
        } else {
            image = fetch(url(path), requestedSize);
        }
        const qint64 peak = Test::residentPeakKiB();
        if (Test::residentSizeIsMeasured)
            QVERIFY2(peak - before < 48 * 1024, qPrintable(QStringLiteral("resident memory went from %1 to %2 KiB").arg(before).arg(peak)));

        if (drawnAt.isEmpty()) {
            QVERIFY(image.isNull());
        } else {
            QCOMPARE(image.size(), drawnAt);
            QCOMPARE(image.pixelColor(drawnAt.width() / 2, drawnAt.height() / 2), QColor(Qt::green));
        }
        if (!logged.isEmpty())
            QVERIFY2(capture.contains(logged), qPrintable(capture.lines().join(QLatin1Char('\n'))));
        if (watch)
            QVERIFY2(!watch->opened(), qPrintable(watched + QStringLiteral(" was opened")));

        // The program goes on: an ordinary picture comes through.
        _server->clearFaults();
        _server->addFault(answer(QStringLiteral("/pic.png"), png(Qt::blue)));
        QCOMPARE(fetch(url(QStringLiteral("/pic.png"))).pixelColor(1, 1), QColor(Qt::blue));
    }

    // A progressive JPEG is decoded with a pass over the whole picture for
    // each of its scans: one with more scans than a real picture has is
    // refused before decoding, however its scans are laid out among the
    // bytes the decoder passes over, and so is a JPEG cut short. Real
    // pictures come through.
    void jpegScansAreCounted_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("logged"); // empty: the picture shows

        QTest::newRow("sequential") << jpeg(Qt::blue, false) << QString();
        QTest::newRow("progressive") << jpeg(Qt::blue, true) << QString();
        QTest::newRow("as many scans as taken") << jpegScanBomb(2048, 2048, Pictures::maxJpegScans) << QString();
        const QString tooMany = QStringLiteral("refused: a JPEG of more than 100 scans");
        QTest::newRow("one scan more") << jpegScanBomb(2048, 2048, Pictures::maxJpegScans + 1) << tooMany;
        const struct
        {
            const char *name;
            ScanBombShape shape;
        } shapes[] = {
            { "100000 scans", ScanBombShape::Plain },
            { "100000 scans after fill bytes", ScanBombShape::FillBytes },
            { "100000 scans among bytes that are no marker", ScanBombShape::ExtraneousBytes },
            { "100000 scans among restart markers", ScanBombShape::RestartMarkers },
            { "100000 scans after comments holding an end marker", ScanBombShape::FakeEndInComments },
            { "100000 scans without an end marker", ScanBombShape::NoEnd },
        };
        for (const auto &row : shapes)
            QTest::newRow(row.name) << jpegScanBomb(2048, 2048, 100000, row.shape) << tooMany;
        const QByteArray whole = jpeg(Qt::blue, true);
        QTest::newRow("cut short") << whole.left(whole.size() - 2) << QStringLiteral("or cut short");
    }

    void jpegScansAreCounted()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, logged);
        _server->addFault(answer(QStringLiteral("/pic.jpg"), body));
        MessageCapture capture;
        QElapsedTimer clock;
        clock.start();
        const QImage image = fetch(url(QStringLiteral("/pic.jpg")), QSize(20, 20));
        if (logged.isEmpty()) {
            QVERIFY2(!image.isNull() && image.format() != QImage::Format_Mono, qPrintable(capture.lines().join(QLatin1Char('\n'))));
            QVERIFY2(capture.warnings().filter(QStringLiteral("Picture")).isEmpty(),
                qPrintable(capture.warnings().join(QLatin1Char('\n'))));
            return;
        }
        QVERIFY(image.isNull());
        QVERIFY2(capture.contains(logged), qPrintable(capture.lines().join(QLatin1Char('\n'))));
        // Refused before any decoding, not dropped after its time.
        QVERIFY2(clock.elapsed() < Pictures::decodeBudgetMs, qPrintable(QString::number(clock.elapsed())));
    }

    // No picture from a server is decoded on the GUI thread, and each has
    // a time budget: a timer there keeps firing while they decode, and one
    // that takes longer than its budget is dropped, one log line each, and
    // shows the placeholder. The scan bomb is refused at once; with the
    // scan check lifted it takes long, and its budget ends it.
    void decodingLeavesTheGuiThreadFree_data()
    {
        QTest::addColumn<bool>("avatarJob");
        QTest::addColumn<int>("pictures");
        QTest::addColumn<int>("scans");
        QTest::addColumn<bool>("scanCheckLifted");
        QTest::addColumn<QString>("logged");
        const QString refused = QStringLiteral("refused: a JPEG of more than 100 scans");
        const QString dropped = QStringLiteral("dropped: not decoded within 1000 ms");
        QTest::newRow("avatar of 100000 scans") << true << 1 << 100000 << false << refused;
        QTest::newRow("five previews of 100000 scans") << false << 5 << 100000 << false << refused;
        QTest::newRow("avatar decoding longer than its budget") << true << 1 << 30000 << true << dropped;
        QTest::newRow("five previews decoding longer than their budget") << false << 5 << 30000 << true << dropped;
    }

    void decodingLeavesTheGuiThreadFree()
    {
        QFETCH(bool, avatarJob);
        QFETCH(int, pictures);
        QFETCH(int, scans);
        QFETCH(bool, scanCheckLifted);
        QFETCH(QString, logged);

        Pictures::DecodeLimits limits;
        limits.budgetMs = 1000;
        if (scanCheckLifted)
            limits.jpegScans = std::numeric_limits<int>::max();
        Pictures::setDecodeLimits(limits);
        const QByteArray bomb = jpegScanBomb(2048, 2048, scans);
        AccountPtr account = AccountManager::instance()->accounts().first()->account();
        account->setServerVersion(QStringLiteral("9.0.0"));
        _server->addFault(answer(QStringLiteral("/index.php/avatar/alice/128"), bomb));
        for (int i = 0; i < pictures; ++i)
            _server->addFault(answer(QStringLiteral("/preview%1.jpg").arg(i), bomb));

        MessageCapture capture;
        GuiThreadWork work;
        if (avatarJob) {
            auto *job = new AvatarJob(account, QStringLiteral("alice"), 128);
            QSignalSpy done(job, &AvatarJob::avatarPixmap);
            job->start();
            QVERIFY(done.wait(60000));
            QVERIFY(done.first().first().value<QImage>().isNull());
        } else {
            TrayImageProvider provider;
            std::vector<std::unique_ptr<QQuickImageResponse>> responses;
            std::vector<std::unique_ptr<QSignalSpy>> finished;
            for (int i = 0; i < pictures; ++i) {
                responses.emplace_back(provider.requestImageResponse(url(QStringLiteral("/preview%1.jpg").arg(i)), QSize(64, 64)));
                finished.push_back(std::make_unique<QSignalSpy>(responses.back().get(), &QQuickImageResponse::finished));
            }
            // The last ones wait for a decoder, which is ended when its
            // budget is spent.
            for (const auto &spy : finished)
                QTRY_COMPARE_WITH_TIMEOUT(spy->count(), 1, 60000);
            // The placeholder shows.
            for (const auto &response : responses)
                QVERIFY(!response->errorString().isEmpty());
        }
        QVERIFY2(work.longestMs() < 2000,
            qPrintable(QStringLiteral("the GUI thread worked for %1 ms at a stretch").arg(work.longestMs())));
        QCOMPARE(capture.lines().filter(logged).size(), pictures);

        // Once the decoders are free again, pictures come through.
        Pictures::setDecodeLimits({});
        _server->addFault(answer(QStringLiteral("/pic.png"), png(Qt::blue)));
        QTRY_VERIFY_WITH_TIMEOUT(fetch(url(QStringLiteral("/pic.png"))).pixelColor(1, 1) == QColor(Qt::blue), 120000);
    }

    // Twenty rows showing a preview of 4 MB, an SVG of one long path: its
    // check, whose cost grows with the bytes, and its decoding run
    // elsewhere; the GUI thread only passes the bytes on. What is measured
    // is the GUI thread's own CPU time, with the server on a thread of its
    // own, from the requests until every row has its answer. What is left
    // there is taking the reply's bytes from the network layer (some 30 ms
    // a picture here); the check alone took 1.2 s a picture on that thread.
    void largePicturesCostTheGuiThreadLittle()
    {
        Pictures::DecodeLimits limits;
        limits.budgetMs = 1000 * Test::slowdown;
        Pictures::setDecodeLimits(limits);
        const QByteArray preview = longPathSvg(4000000, false);
        QCOMPARE(Pictures::checkPictureHead(preview, QStringLiteral("preview")), Pictures::PictureHead::Accepted);
        constexpr int rows = 20;
        for (int i = 0; i < rows; ++i)
            _server->addFault(answer(QStringLiteral("/preview%1.svg").arg(i), preview));
        ServerThread serving { _server.get(), _front.get() };

        TrayImageProvider provider;
        std::vector<std::unique_ptr<QQuickImageResponse>> responses;
        std::vector<std::unique_ptr<QSignalSpy>> finished;
        const qint64 before = GuiThreadWork::cpuUs();
        for (int i = 0; i < rows; ++i) {
            responses.emplace_back(provider.requestImageResponse(url(QStringLiteral("/preview%1.svg").arg(i)), QSize(64, 64)));
            finished.push_back(std::make_unique<QSignalSpy>(responses.back().get(), &QQuickImageResponse::finished));
        }
        for (const auto &spy : finished)
            QTRY_COMPARE_WITH_TIMEOUT(spy->count(), 1, 300000);
        const qint64 perPictureMs = (GuiThreadWork::cpuUs() - before) / 1000 / rows;
        // Between what is left (some 30 ms) and what the check costs there
        // (1.2 s): it catches the check run on the GUI thread, not a busy
        // machine, where copying the bytes costs the thread more CPU time
        // (104 ms a picture beside a parallel build, at a load of 18). In
        // this build's time: a sanitizer checks each byte the network layer
        // copies for the thread.
        QVERIFY2(perPictureMs < 400 * Test::slowdown, qPrintable(QStringLiteral("the GUI thread spent %1 ms on each picture").arg(perPictureMs)));
    }

    // A flood of pictures of nearly the largest size taken, which the
    // check refuses only at their end: the program lets the bytes of each
    // go as soon as it is refused (or dropped, past the bound on waiting
    // pictures), and every row gets its answer, the placeholder.
    void aFloodOfRefusedPicturesIsLetGo()
    {
        const QByteArray refused = longPathSvg(4000000, true);
        QCOMPARE(Pictures::checkPictureHead(refused, QStringLiteral("refused")), Pictures::PictureHead::Refused);
        constexpr int pictures = 120;
        for (int i = 0; i < pictures; ++i)
            _server->addFault(answer(QStringLiteral("/flood%1.svg").arg(i), refused));
        ServerThread serving { _server.get(), _front.get() };

        MessageCapture capture;
        QVERIFY(Test::resetResidentPeak());
        const qint64 before = Test::residentKiB();
        TrayImageProvider provider;
        std::vector<std::unique_ptr<QQuickImageResponse>> responses;
        std::vector<std::unique_ptr<QSignalSpy>> finished;
        for (int i = 0; i < pictures; ++i) {
            responses.emplace_back(provider.requestImageResponse(url(QStringLiteral("/flood%1.svg").arg(i)), QSize(64, 64)));
            finished.push_back(std::make_unique<QSignalSpy>(responses.back().get(), &QQuickImageResponse::finished));
        }
        for (const auto &spy : finished)
            QTRY_COMPARE_WITH_TIMEOUT(spy->count(), 1, 300000);
        const qint64 peak = Test::residentPeakKiB();
        for (const auto &response : responses)
            QVERIFY(!response->errorString().isEmpty());
        // The bound on waiting pictures (32 MiB), two checks at work (each
        // some times its picture's bytes), and what the network layer and
        // the test server hold of the answers under way; held until its
        // refusal, each picture would add its 4 MB.
        if (Test::residentSizeIsMeasured)
            QVERIFY2(peak - before < 256 * 1024, qPrintable(QStringLiteral("resident memory went from %1 to %2 KiB").arg(before).arg(peak)));
    }

    // What waits for a decoder is bounded: while every decoder is busy,
    // pictures wait up to the bound; the one that would pass it is dropped
    // at once with a log line. Pictures whose requester is gone no longer
    // count, and its decoders are ended.
    void waitingPicturesAreBounded()
    {
        Pictures::DecodeLimits limits;
        limits.budgetMs = 60000;
        limits.jpegScans = std::numeric_limits<int>::max();
        Pictures::setDecodeLimits(limits);
        const QByteArray bomb = jpegScanBomb(2048, 2048, 15000);
        // A picture the check takes, of nearly the largest size taken
        // (noise, stored without compression). The bombs' few bytes,
        // waiting or not, leave the count that fits.
        QImage noise(1000, 1000, QImage::Format_ARGB32);
        for (int y = 0; y < noise.height(); ++y) {
            auto *line = reinterpret_cast<quint32 *>(noise.scanLine(y));
            for (int x = 0; x < noise.width(); ++x)
                line[x] = quint32(QRandomGenerator::global()->generate());
        }
        QByteArray large;
        {
            QBuffer buffer(&large);
            buffer.open(QIODevice::WriteOnly);
            QImageWriter writer(&buffer, "png");
            writer.setCompression(0);
            QVERIFY(writer.write(noise));
        }
        QVERIFY2(large.size() > ServerLimits::maxImageBytes / 2 && large.size() <= ServerLimits::maxImageBytes,
            qPrintable(QString::number(large.size())));
        const int fitting = int(Pictures::maxWaitingDecodeBytes / large.size());

        MessageCapture capture;
        auto requester = std::make_unique<QObject>();
        int ended = 0;
        int endedEmpty = 0;
        auto count = [&ended, &endedEmpty](const QImage &image, bool) {
            ++ended;
            endedEmpty += image.isNull() ? 1 : 0;
        };
        for (int i = 0; i < Pictures::decodersAtOnce(); ++i)
            Pictures::decodeImageLater(bomb, QSize(64, 64), QStringLiteral("bomb"), requester.get(), count);
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < fitting; ++i)
            Pictures::decodeImageLater(large, QSize(64, 64), QStringLiteral("waiting"), requester.get(), count);
        QTest::qWait(100);
        QCOMPARE(ended, 0);
        QCOMPARE(capture.lines().filter(QStringLiteral("wait to be decoded already")).size(), 0);
        Pictures::decodeImageLater(large, QSize(64, 64), QStringLiteral("one more"), requester.get(), count);
        QTRY_COMPARE(ended, 1);
        QCOMPARE(endedEmpty, 1);
        QVERIFY(clock.elapsed() < 30000);
        QVERIFY2(capture.contains(QStringLiteral("Picture \"one more\" dropped:")), qPrintable(capture.lines().join(QLatin1Char('\n'))));

        // Their requester gone, the waiting ones are let go and the bombs'
        // decoders ended: the next picture comes through at once.
        requester.reset();
        capture.clear();
        QObject next;
        QImage decoded;
        Pictures::decodeImageLater(png(Qt::blue), QSize(64, 64), QStringLiteral("next"), &next,
            [&decoded](const QImage &image, bool) { decoded = image.isNull() ? QImage(1, 1, QImage::Format_Mono) : image; });
        QTRY_VERIFY_WITH_TIMEOUT(!decoded.isNull(), 60000);
        QCOMPARE(decoded.pixelColor(1, 1), QColor(Qt::blue));
        QVERIFY(!capture.contains(QStringLiteral("dropped")));
    }

    void resourcesAndExhaustedSources()
    {
        const QImage resource = fetch(QStringLiteral(":/client/theme/black/user.svg"));
        QVERIFY(!resource.isNull());
        _server->addFault(answer(QStringLiteral("/none"), "[]"));
        // The fallback after a missing preview, drawn without any request.
        QVERIFY(!fetch(url(QStringLiteral("/none")) + QStringLiteral(";:/client/theme/black/folder.svg")).isNull());
        QCOMPARE(requestsTo(QStringLiteral("/none")), 1);
        QVERIFY(fetch(url(QStringLiteral("/none"))).isNull());
        QVERIFY(fetch(QString()).isNull());
        QVERIFY(fetch(QStringLiteral(";;")).isNull());
    }

    // Only a URL of an account's own scheme, host, port and path is
    // fetched, with that account's credentials; anything else gets no
    // request at all, even where its text begins like the account's URL.
    // A picture that was dropped is not asked for again for a while: the
    // window asks once more for each picture that failed, and every time
    // the same bytes would cost a decoder's whole budget and one more line
    // in the log. Another picture, or the same one once forgotten, is asked
    // for as usual.
    void aDroppedPictureIsNotAskedForAgainForAWhile_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("decoderFails");
        QTest::newRow("refused by the check")
            << QByteArray("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"20\" height=\"20\"><image href=\"http://elsewhere/x.png\"/></svg>")
            << false;
        QTest::newRow("its decoder failed") << serverSvg << true;
    }

    void aDroppedPictureIsNotAskedForAgainForAWhile()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, decoderFails);
        qint64 now = 0;
        Pictures::setDroppedPictureClock([&now] { return now; });
        AccountPtr account = AccountManager::instance()->accounts().first()->account();
        // Where an avatar job asks, as the tray does for a row's picture (at
        // a size the account's own checks do not ask for).
        account->setServerVersion(QStringLiteral("27.1.2.1"));
        const QString path = QStringLiteral("/remote.php/dav/avatars/alice/96.png");
        _server->addFault(answer(path, body));
        _server->addFault(answer(QStringLiteral("/other.svg"), serverSvg));
        MessageCapture capture;
        if (decoderFails)
            Pictures::setDecoderFault(Pictures::DecoderFault::Abort);
        QVERIFY(fetch(url(path)).isNull());
        Pictures::setDecoderFault(Pictures::DecoderFault::None);
        QCOMPARE(requestsTo(path), 1);
        // The lines about this picture: the account's own checks log beside.
        const auto aboutIt = [&capture, &path] { return capture.lines().filter(path).size(); };
        const int logged = aboutIt();
        QVERIFY(logged > 0);

        // Asked for again a while later, by the tray and by another window
        // (an avatar job, as the settings window's): no request, nothing
        // decoded, no line.
        now += Pictures::droppedPictureMemoryMs - 1000;
        QVERIFY(fetch(url(path), QSize(32, 32)).isNull());
        auto *job = new AvatarJob(account, QStringLiteral("alice"), 96);
        QSignalSpy done(job, &AvatarJob::avatarPixmap);
        job->start();
        QVERIFY(done.wait(10000));
        QVERIFY(done.first().first().value<QImage>().isNull());
        QCOMPARE(requestsTo(path), 1);
        QCOMPARE(aboutIt(), logged);
        QVERIFY(!fetch(url(QStringLiteral("/other.svg"))).isNull());

        // Once its time is over, it is asked for again.
        now += 1000;
        const QImage again = fetch(url(path));
        QCOMPARE(requestsTo(path), 2);
        QCOMPARE(again.isNull(), !decoderFails);
    }

    // The memory of dropped pictures is bounded, whatever a server makes
    // drop: once it is full, pictures whose time is over go first, and
    // then the others, never the one just dropped.
    void theMemoryOfDroppedPicturesIsBounded()
    {
        qint64 now = 0;
        Pictures::setDroppedPictureClock([&now] { return now; });
        const QString account = QStringLiteral("alice@server");
        const auto address = [](int i) { return QStringLiteral("https://server/preview/%1.png").arg(i); };
        const auto remembered = [&](int from, int to) {
            int count = 0;
            for (int i = from; i < to; ++i)
                count += Pictures::droppedLately(account, address(i)) ? 1 : 0;
            return count;
        };
        const int bound = 256;

        // Many dropped within their time.
        const int many = 4 * bound;
        for (int i = 0; i < many; ++i)
            Pictures::rememberDropped(account, address(i));
        QVERIFY(Pictures::droppedLately(account, address(many - 1)));
        QVERIFY2(remembered(0, many) <= bound, qPrintable(QString::number(remembered(0, many))));

        // Old ones go before newer ones.
        Pictures::forgetDroppedPictures();
        for (int i = 0; i < bound - 1; ++i)
            Pictures::rememberDropped(account, address(i));
        now += Pictures::droppedPictureMemoryMs;
        for (int i = bound; i < 2 * bound - 1; ++i)
            Pictures::rememberDropped(account, address(i));
        QCOMPARE(remembered(bound, 2 * bound - 1), bound - 1);
    }

    void foreignUrlsGetNoRequest_data()
    {
        QTest::addColumn<QString>("source");
        QTest::newRow("other port") << QStringLiteral("OTHER/pic.png");
        QTest::newRow("user info after the account's address") << QStringLiteral("OWNAT@127.0.0.1:OTHERPORT/pic.png");
        QTest::newRow("other scheme") << QStringLiteral("https://127.0.0.1:OWNPORT/pic.png");
        QTest::newRow("other host") << QStringLiteral("http://localhost:OWNPORT/pic.png");
        QTest::newRow("not a URL") << QStringLiteral("cloud/pic.png");
    }

    void foreignUrlsGetNoRequest()
    {
        QFETCH(QString, source);
        const QString ownPort = QString::number(_front->url().port());
        source.replace(QLatin1String("OTHERPORT"), QString::number(_otherPort->url().port()));
        source.replace(QLatin1String("OTHER"), _otherPort->url().toString());
        source.replace(QLatin1String("OWNAT"), QStringLiteral("http://127.0.0.1:") + ownPort);
        source.replace(QLatin1String("OWNPORT"), ownPort);
        source.replace(QLatin1String("OWN"), _front->url().toString());
        _server->addFault(answer(QStringLiteral("/pic.png"), png(Qt::blue)));
        MessageCapture capture;
        QVERIFY(fetch(source).isNull());
        // Neither listener saw anything.
        QTest::qWait(50);
        QCOMPARE(requestsTo(QStringLiteral("/pic.png")), 0);
        // The same picture from the account's own URL comes through.
        QVERIFY(!fetch(url(QStringLiteral("/pic.png"))).isNull());
        QCOMPARE(requestsTo(QStringLiteral("/pic.png")), 1);
    }

    // What a server writes as a row's icon, preview or avatar is taken only
    // as a picture on the account's server: a local path, one of the
    // program's resources, or either smuggled in behind a ";", gives a
    // source that looks at nothing local. The local file here has no
    // extension, so that telling its type would read it.
    void serverTextsNameNoLocalPath_data()
    {
        QTest::addColumn<QString>("named"); // LOCAL: the local file, OWN: the account's address
        QTest::addColumn<bool>("serverPicture"); // the row shows the server's picture
        QTest::newRow("a local file's icon") << QStringLiteral(":/fileiconLOCAL") << false;
        QTest::newRow("a local file's icon behind a picture") << QStringLiteral("OWN/pic.png;:/fileiconLOCAL") << true;
        QTest::newRow("a local file's icon behind a missing picture") << QStringLiteral("OWN/missing.png;:/fileiconLOCAL") << false;
        QTest::newRow("a file URL") << QStringLiteral("file://LOCAL") << false;
        QTest::newRow("a resource") << QStringLiteral(":/client/theme/black/state-error.svg") << false;
        // Begins as the program's own badges do.
        QTest::newRow("a resource beside the badges") << QStringLiteral("qrc:///client/../fileiconLOCAL") << false;
        QTest::newRow("another of the program's pictures") << QStringLiteral("qrc:///client/theme/black/state-error.svg") << false;
    }

    void serverTextsNameNoLocalPath()
    {
        QFETCH(QString, named);
        QFETCH(bool, serverPicture);
        const QString local = _localDir.filePath(QStringLiteral("document"));
        {
            QFile file(local);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(png(Qt::red));
        }
        named.replace(QLatin1String("LOCAL"), local);
        named.replace(QLatin1String("OWN"), _front->url().toString());
        _server->addFault(answer(QStringLiteral("/pic.png"), png(Qt::blue)));
        _server->addFault(answer(QStringLiteral("/pic.png;:/fileicon") + local, png(Qt::blue)));
        FileOpenWatch opened(local);
        QVERIFY(opened.isWatching());

        AccountState *state = AccountManager::instance()->accounts().first().data();
        ActivityListModel model(state);
        Activity row;
        row._type = Activity::NotificationType;
        row._id = 1;
        row._accountName = state->account()->displayName();
        row._dateTime = QDateTime::currentDateTime();
        row._iconUrl = named;
        PreviewData preview;
        preview._source = named;
        row._previews = { preview };
        model.addNotificationToActivityList(row);
        QCOMPARE(model.rowCount(), 1);

        // The sources the provider tries, as it splits them.
        const QString provider = QStringLiteral("image://tray-image-provider/");
        const auto sourcesOf = [&provider](const QString &id) {
            return id.mid(provider.size()).split(QLatin1Char(';'), Qt::SkipEmptyParts);
        };
        const QString icon = model.index(0).data(ActivityListModel::LightIconRole).toString();
        const QString thumbnail = model.index(0).data(ActivityListModel::ThumbnailRole).toMap().value(QStringLiteral("source")).toString();
        for (const QString &id : { icon, thumbnail }) {
            for (const QString &source : sourcesOf(id))
                QVERIFY2(!source.startsWith(QLatin1String(":/fileicon")), qPrintable(id));
        }
        if (icon.startsWith(provider)) {
            // The server's picture, or the usual icon in its place.
            const QImage image = fetch(icon.mid(provider.size()));
            QVERIFY(!image.isNull());
            QCOMPARE(image.pixelColor(1, 1) == QColor(Qt::blue), serverPicture);
        } else {
            QCOMPARE(icon, QStringLiteral("qrc:///client/theme/black/activity.svg"));
            QVERIFY(!serverPicture);
        }
        if (thumbnail.startsWith(provider))
            fetch(thumbnail.mid(provider.size()));
        QVERIFY2(!opened.opened(), "the local file was read");
    }

    // Which account a URL belongs to: parsed scheme, host, port, and a path
    // below the account's, never a text prefix.
    void accountForUrl_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<bool>("matches");
        QTest::newRow("below the path") << QStringLiteral("https://cloud.example:8443/sub/index.php/x.png") << true;
        QTest::newRow("the path itself") << QStringLiteral("https://cloud.example:8443/sub") << true;
        QTest::newRow("host in other case") << QStringLiteral("https://CLOUD.example:8443/sub/x") << true;
        QTest::newRow("path beside") << QStringLiteral("https://cloud.example:8443/subway/x.png") << false;
        QTest::newRow("longer host") << QStringLiteral("https://cloud.example.evil:8443/sub/x.png") << false;
        QTest::newRow("user info") << QStringLiteral("https://cloud.example:8443@evil.example/sub/x.png") << false;
        QTest::newRow("default port") << QStringLiteral("https://cloud.example/sub/x.png") << false;
        QTest::newRow("plain http") << QStringLiteral("http://cloud.example:8443/sub/x.png") << false;
        QTest::newRow("relative") << QStringLiteral("/sub/x.png") << false;
    }

    void accountForUrl()
    {
        QFETCH(QString, source);
        QFETCH(bool, matches);
        auto account = Account::create();
        account->setUrl(QUrl(QStringLiteral("https://cloud.example:8443/sub")));
        AccountManager::instance()->addAccount(account);
        QCOMPARE(TrayImageProvider::accountForUrl(QUrl(source)) == account, matches);
    }

    // Two accounts on one server: each picture is asked for as the account
    // its row names (each sees its own files only); a source that names
    // none goes as the first that matches, and one naming an account of
    // another server goes nowhere.
    void eachPictureIsAskedForAsItsAccount_data()
    {
        QTest::addColumn<QString>("named"); // "first", "second", "gone" or empty
        QTest::addColumn<QString>("user"); // who asked; empty: no request
        QTest::newRow("the first account") << QStringLiteral("first") << QStringLiteral("alice");
        QTest::newRow("the second account") << QStringLiteral("second") << QStringLiteral("bob");
        QTest::newRow("none named") << QString() << QStringLiteral("alice");
        QTest::newRow("an account that is not there") << QStringLiteral("gone") << QString();
    }

    void eachPictureIsAskedForAsItsAccount()
    {
        QFETCH(QString, named);
        QFETCH(QString, user);
        const AccountPtr first = AccountManager::instance()->accounts().first()->account();
        auto second = Account::create();
        second->setUrl(_front->url());
        QVERIFY(_server->addUser(QStringLiteral("bob"), QStringLiteral("pw2")));
        addQuietAccount(second, QStringLiteral("bob"), QStringLiteral("pw2"));
        _server->setAvatar(QStringLiteral("alice"), png(Qt::blue));
        const QString path = QStringLiteral("/index.php/avatar/alice/64");
        const QString source = url(path);
        const QString id = named.isEmpty() ? source
            : TrayImageProvider::asAccount(named == QLatin1String("first") ? first->id()
                      : named == QLatin1String("second")                  ? second->id()
                                                                          : QStringLiteral("99"),
                source);
        _server->clearRequestLog();
        const QImage image = fetch(id);
        QStringList users;
        for (const auto &entry : _server->requestLog()) {
            if (entry.path == path)
                users.append(entry.user);
        }
        if (user.isEmpty()) {
            QVERIFY(image.isNull());
            QCOMPARE(users, QStringList());
        } else {
            QCOMPARE(image.pixelColor(1, 1), QColor(Qt::blue));
            QCOMPARE(users, QStringList { user });
        }
    }

    // Pictures whose drawing takes long though they pass the check, as
    // avatars and as the apps' icons: two of them hold both decoders, each
    // is dropped when its budget is spent (the placeholder shows), a small
    // picture asked for behind them is drawn within a second of a decoder
    // being free, the GUI thread stays free and the program's memory flat.
    void slowPicturesAreDroppedAndTheNextIsDrawn_data()
    {
        QTest::addColumn<bool>("asAvatar"); // else as app icons, through the tray's provider
        QTest::addColumn<QByteArray>("slow");
        const QList<QPair<const char *, QByteArray>> documents {
            { "descendant selector over nested groups", descendantSelectorSvg() },
            { "sibling selector over 5000 rects", siblingSelectorSvg(5000) },
            { "sibling selector over 10000 rects", siblingSelectorSvg(10000) },
        };
        for (const auto &document : documents) {
            QTest::addRow("avatars: %s", document.first) << true << document.second;
            QTest::addRow("app icons: %s", document.first) << false << document.second;
        }
    }

    void slowPicturesAreDroppedAndTheNextIsDrawn()
    {
        QFETCH(bool, asAvatar);
        QFETCH(QByteArray, slow);
        const int budgetMs = 1000 * Test::slowdown;
        Pictures::DecodeLimits limits;
        limits.budgetMs = budgetMs;
        Pictures::setDecodeLimits(limits);
        const QByteArray small = slowSvgOpen + "</svg>";
        AccountPtr account = AccountManager::instance()->accounts().first()->account();
        account->setServerVersion(QStringLiteral("9.0.0"));
        for (const char *user : { "bob", "carol" })
            _server->addFault(answer(QStringLiteral("/index.php/avatar/%1/128").arg(QLatin1String(user)), slow));
        _server->addFault(answer(QStringLiteral("/index.php/avatar/dave/128"), small));
        for (const char *app : { "files", "activity" })
            _server->addFault(answer(QStringLiteral("/apps/%1/img/app.svg").arg(QLatin1String(app)), slow));
        _server->addFault(answer(QStringLiteral("/apps/mail/img/app.svg"), small));

        MessageCapture capture;
        DecoderStarts starts;
        GuiThreadWork work;
        QVERIFY(Test::resetResidentPeak());
        const qint64 before = Test::residentKiB();
        QVector<qint64> endedAt(3, -1);
        QVector<QImage> images(3);
        TrayImageProvider provider;
        std::vector<std::unique_ptr<QQuickImageResponse>> responses;
        const QStringList names { QStringLiteral("bob"), QStringLiteral("carol"), QStringLiteral("dave") };
        const QStringList apps { QStringLiteral("files"), QStringLiteral("activity"), QStringLiteral("mail") };
        for (int i = 0; i < 3; ++i) {
            if (asAvatar) {
                auto *job = new AvatarJob(account, names.at(i), 128);
                connect(job, &AvatarJob::avatarPixmap, this, [&endedAt, &images, &starts, i](const QImage &image) {
                    images[i] = image;
                    endedAt[i] = starts.elapsed();
                });
                job->start();
            } else {
                const QString icon = url(QStringLiteral("/apps/%1/img/app.svg").arg(apps.at(i)));
                responses.emplace_back(provider.requestImageResponse(TrayImageProvider::asAccount(account->id(), icon), QSize(16, 16)));
                QQuickImageResponse *response = responses.back().get();
                connect(response, &QQuickImageResponse::finished, this, [&endedAt, &images, &starts, response, i] {
                    std::unique_ptr<QQuickTextureFactory> factory(response->textureFactory());
                    images[i] = response->errorString().isEmpty() && factory ? factory->image() : QImage();
                    endedAt[i] = starts.elapsed();
                });
            }
        }
        // Far longer than any of it may take: the limits are checked below.
        QTRY_VERIFY_WITH_TIMEOUT(endedAt[0] >= 0 && endedAt[1] >= 0 && endedAt[2] >= 0, 60000);
        const QString log = capture.lines().join(QLatin1Char('\n'));
        QVERIFY2(images[0].isNull() && images[1].isNull(), qPrintable(log));
        QCOMPARE(capture.lines().filter(QStringLiteral("dropped: not decoded within %1 ms").arg(budgetMs)).size()
                + capture.lines().filter(QStringLiteral("dropped: its decoder was ended")).size(),
            2);
        // The budget runs from a decoder's start, a moment after the
        // request and its answer: each picture ends within it (and a
        // little for the program to hear of it) of its decoder's start.
        const int slackMs = 1000 * Test::slowdown;
        for (int i = 0; i < 3; ++i) {
            const QString what = asAvatar ? QStringLiteral("Picture avatar has") : QStringLiteral("/apps/%1/img/app.svg").arg(apps.at(i));
            const qint64 started = starts.lastStartBefore(what, endedAt[i]);
            QVERIFY2(started >= 0, qPrintable(QStringLiteral("picture %1 ended with no decoder started").arg(i)));
            QVERIFY2(endedAt[i] - started < budgetMs + slackMs,
                qPrintable(QStringLiteral("picture %1 ended %2 ms after its decoder's start").arg(i).arg(endedAt[i] - started)));
        }
        QVERIFY2(!images[2].isNull() && images[2].pixelColor(images[2].width() / 2, images[2].height() / 2) == QColor(Qt::green),
            qPrintable(log));
        QVERIFY2(work.longestMs() < 500 * Test::slowdown,
            qPrintable(QStringLiteral("the GUI thread worked for %1 ms at a stretch").arg(work.longestMs())));
        const qint64 peak = Test::residentPeakKiB();
        if (Test::residentSizeIsMeasured)
            QVERIFY2(peak - before < 32 * 1024, qPrintable(QStringLiteral("resident memory went from %1 to %2 KiB").arg(before).arg(peak)));
    }
};

QTEST_MAIN(TestTrayImageProviders)
#include "testtrayimageproviders.moc"
