#include <QtTest>
#include <QThread>

#include <QBuffer>
#include <QImageReader>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <new>
#include <thread>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "buildspeed.h"
#include "messagecapture.h"
#include "pngbomb.h"
#include "residentmemory.h"
#include "serverpicture.h"
#include "pictures/decoderpool.h"
#include "pictures/decoderprotocol.h"
#include "pictures/inprocessdecode.h"
#include "pictures/picturelimits.h"
#include "slowsvg.h"

using namespace VYC;
using namespace VYC::Test;

// A picture from a server is looked at as its decoder would read it before
// any decoder runs: the chunks of a PNG, the blocks of a GIF, what drawing
// an SVG costs. The program decodes it in a process of its own: a decoder
// that fails (out of memory, a crash, no end) costs that picture only, a
// picture's time runs while it is decoded, not while it waits, and the
// program's memory stays flat.

namespace {

// Makes the next allocation with `new` fail as it would when memory runs
// out, on the given thread or on any thread but the test's own.
std::atomic<int> failNextNew { 0 };
enum FailOn { Nowhere = 0, TestThread = 1, OtherThread = 2 };
std::thread::id testThread;

void *allocate(std::size_t size)
{
    const int on = failNextNew.load();
    if (on != Nowhere && ((on == TestThread) == (std::this_thread::get_id() == testThread))) {
        int expected = on;
        if (failNextNew.compare_exchange_strong(expected, Nowhere))
            throw std::bad_alloc();
    }
    if (void *p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

} // namespace

void *operator new(std::size_t size)
{
    return allocate(size);
}
void *operator new[](std::size_t size)
{
    return allocate(size);
}
void operator delete(void *p) noexcept
{
    std::free(p);
}
void operator delete[](void *p) noexcept
{
    std::free(p);
}
void operator delete(void *p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void *p, std::size_t) noexcept
{
    std::free(p);
}

namespace {

using Way = PictureWay;

QImage draw(Way way, const QByteArray &data, const QSize &shownAt = QSize(16, 16))
{
    return drawServerPicture(way, data, shownAt);
}

// A green PNG of that size.
QByteArray greenPngOf(const QSize &size)
{
    QImage picture(size, QImage::Format_ARGB32);
    picture.fill(Qt::green);
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    return data;
}

QByteArray greenPng()
{
    return greenPngOf(QSize(16, 16));
}

// An SVG of 20 x 20, green, with `elements` more rects and `rules` class
// rules (the cost the SVG reader has is the one times the other).
QByteArray svgOf(int elements, int rules, const QByteArray &more = QByteArray())
{
    QByteArray svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
                     "width=\"20\" height=\"20\">";
    // Appending grows the buffer by exactly what is added; without room
    // made first, the copies add up to the square of the size.
    svg.reserve(svg.size() + 32 * rules + 64 * elements + more.size() + 128);
    if (rules > 0) {
        svg += "<style>";
        for (int r = 0; r < rules; ++r)
            svg += ".c" + QByteArray::number(r) + "{fill:#00ff00}";
        svg += "</style>";
    }
    svg += "<rect width=\"20\" height=\"20\" fill=\"#00ff00\"/>";
    for (int e = 0; e < elements; ++e)
        svg += "<rect class=\"c" + QByteArray::number(e % qMax(rules, 1)) + "\" width=\"1\" height=\"1\" fill=\"#00ff00\"/>";
    return svg + more + "</svg>";
}

// Groups that each draw the one before them ten times over, `levels`
// deep: few elements written, ten to the levels drawn.
QByteArray svgOfNestedUses(int levels)
{
    QByteArray more = "<defs><g id=\"l0\"><rect width=\"1\" height=\"1\"/></g>";
    for (int l = 1; l <= levels; ++l) {
        more += "<g id=\"l" + QByteArray::number(l) + "\">";
        for (int u = 0; u < 10; ++u)
            more += "<use xlink:href=\"#l" + QByteArray::number(l - 1) + "\"/>";
        more += "</g>";
    }
    more += "</defs><use xlink:href=\"#l" + QByteArray::number(levels) + "\"/>";
    return svgOf(0, 0, more);
}

// The process ids of the children of `parent` that run the picture
// decoder's program.
QStringList decoderChildrenOf(const QString &parent)
{
    QStringList found;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(parent));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile children(tasks.filePath(task + QStringLiteral("/children")));
        if (!children.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &pid : children.readAll().split(' ')) {
            if (pid.trimmed().isEmpty())
                continue;
            QFile comm(QStringLiteral("/proc/%1/comm").arg(QString::fromLatin1(pid.trimmed())));
            if (comm.open(QIODevice::ReadOnly) && comm.readAll().startsWith("brennova-pictur"))
                found.append(QString::fromLatin1(pid.trimmed()));
        }
    }
    return found;
}

// The decoder server this process runs (none or one).
QStringList decoderServers()
{
    return decoderChildrenOf(QStringLiteral("self"));
}

// Whether a process has ended: it is gone, or only its exit status is
// left for its parent to take.
bool processEnded(const QString &pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.readAll();
    const int end = text.lastIndexOf(')');
    return end < 0 || text.mid(end + 2, 1) == "Z" || text.mid(end + 2, 1) == "X";
}

// The process ids of the decoders at work: the children of the server
// that have not ended (the server takes the end of one when it next runs,
// which on a busy machine may be a while).
QStringList decoderProcesses()
{
    QStringList found;
    for (const QString &server : decoderServers()) {
        for (const QString &child : decoderChildrenOf(server)) {
            if (!processEnded(child))
                found.append(child);
        }
    }
    return found;
}

// The processes that have not ended and whose name or process group says
// they came from the decoder `decoder`: what it forked (named "decfork" and
// its id, see DecoderFault::Forks), and what is in its process group.
QStringList processesOf(const QString &decoder)
{
    QStringList found;
    const QByteArray forkedName = "decfork" + decoder.toLatin1() + '\n';
    const QDir proc(QStringLiteral("/proc"));
    for (const QString &pid : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(proc.filePath(pid + QStringLiteral("/stat")));
        if (pid.toInt() <= 0 || !stat.open(QIODevice::ReadOnly))
            continue;
        // After the name: state, parent, process group.
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        QFile comm(proc.filePath(pid + QStringLiteral("/comm")));
        const bool forked = comm.open(QIODevice::ReadOnly) && comm.readAll() == forkedName;
        if ((forked || (fields.size() > 2 && fields.at(2) == decoder.toLatin1())) && !processEnded(pid))
            found.append(pid);
    }
    return found;
}

// A process of this one's, sleeping in the process group `group`: one that
// a decoder might have left there. Ends with this process at the latest.
pid_t sleeperInGroup(pid_t group)
{
    const pid_t sleeper = ::fork();
    if (sleeper == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (;;)
            ::pause();
    }
    if (sleeper > 0 && ::setpgid(sleeper, group) != 0) {
        ::kill(sleeper, SIGKILL);
        ::waitpid(sleeper, nullptr, 0);
        return -1;
    }
    return sleeper;
}

// What the files a process holds open are: "<fd> <target>" each.
QStringList openFiles(const QString &pid)
{
    QStringList found;
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    for (const QFileInfo &fd : fds.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)) {
        char link[256] = {};
        const ssize_t length = ::readlink(QFile::encodeName(fd.filePath()).constData(), link, sizeof link - 1);
        // Closed while it was looked at: no longer held.
        if (length <= 0 && !QFileInfo::exists(fd.filePath()))
            continue;
        found.append(fd.fileName() + QLatin1Char(' ') + QString::fromLocal8Bit(link, int(qMax<ssize_t>(length, 0))));
    }
    return found;
}

// The pipes this process holds open.
int pipesHeld()
{
    return openFiles(QStringLiteral("self")).filter(QRegularExpression(QStringLiteral("^\\d+ pipe:"))).size();
}

// How far a process has read its input.
qint64 readSoFar(const QString &pid)
{
    QFile info(QStringLiteral("/proc/%1/fdinfo/0").arg(pid));
    if (!info.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray position = info.readLine();
    return position.startsWith("pos:") ? position.mid(4).trimmed().toLongLong() : -1;
}

// The memory files of checked pictures this process holds open.
int pictureFilesHeld()
{
    return openFiles(QStringLiteral("self")).filter(QRegularExpression(QStringLiteral("^\\d+ /memfd:picture"))).size();
}

// Ends the decoder server, if one runs, and waits until the program has
// seen it end: the next picture starts another, which inherits what this
// process is then.
bool endDecoderServer()
{
    for (const QString &server : decoderServers())
        ::kill(server.toInt(), SIGKILL);
    QDeadlineTimer deadline(30000);
    while (!decoderServers().isEmpty() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // The program takes its end through the event loop.
    QCoreApplication::processEvents();
    return decoderServers().isEmpty();
}

bool isGreen(const QImage &image)
{
    return !image.isNull() && image.pixelColor(image.width() / 2, image.height() / 2) == QColor(Qt::green);
}

// The CPU time this thread has spent, in milliseconds: what the work it
// does costs, whatever else the machine runs.
qint64 threadCpuMs()
{
    timespec now {};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Draws `body` both ways: green when `logged` is empty, else refused with
// `logged` in the log, at a cost to this thread of less than `withinMs`.
void drawnOrRefusedBothWays(const QByteArray &body, const QString &logged, const QSize &shownAt, int withinMs)
{
    for (const Way way : { Way::InProcess, Way::Program }) {
        MessageCapture capture;
        const qint64 cpuBefore = threadCpuMs();
        const QImage image = draw(way, body, shownAt);
        const qint64 cpuMs = threadCpuMs() - cpuBefore;
        if (logged.isEmpty()) {
            QVERIFY2(isGreen(image), qPrintable(capture.lines().join(QLatin1Char('\n'))));
            continue;
        }
        QVERIFY(image.isNull());
        QVERIFY2(capture.contains(logged), qPrintable(capture.lines().join(QLatin1Char('\n'))));
        QVERIFY2(cpuMs < withinMs, qPrintable(QStringLiteral("%1 ms of CPU time").arg(cpuMs)));
    }
}

// Asks for as many small green pictures as `images` holds, each to be put
// in its place, counting those delivered.
void askForGreenPictures(QObject *requester, QVector<QImage> *images, int *delivered)
{
    for (int i = 0; i < images->size(); ++i) {
        Pictures::decodeImageLater(greenPng(), QSize(16, 16), QStringLiteral("picture %1").arg(i), requester,
            [images, delivered, i](const QImage &image, bool) {
                (*images)[i] = image;
                ++*delivered;
            });
    }
}

// Every decoder started from now on runs until it is ended, with all the
// time there is: a test ends it itself.
void decodersNeverEnd()
{
    Pictures::DecodeLimits limits;
    limits.budgetMs = 600000;
    Pictures::setDecodeLimits(limits);
    Pictures::setDecoderFault(Pictures::DecoderFault::Hang);
}

// Which decoder process took each picture, as the program says (at debug
// level) while this lives: by the picture's name.
class DecoderTaken
{
public:
    DecoderTaken() { QLoggingCategory::setFilterRules(QStringLiteral("skarvelin.sync.pictures.debug=true")); }
    ~DecoderTaken() { QLoggingCategory::setFilterRules(QString()); }
    // The process that decoded `what`, or an empty text.
    QString of(const QString &what) const
    {
        const QRegularExpression taken(QStringLiteral("^Picture %1 has its decoder, process (\\d+)$").arg(QRegularExpression::escape(what)));
        QString found;
        for (const QString &line : _capture.lines()) {
            const QRegularExpressionMatch match = taken.match(line);
            if (match.hasMatch())
                found = match.captured(1);
        }
        return found;
    }
    // The pictures the process `decoder` took, in turn.
    QStringList picturesOf(const QString &decoder) const
    {
        const QRegularExpression taken(QStringLiteral("^Picture (.*) has its decoder, process (\\d+)$"));
        QStringList found;
        for (const QString &line : _capture.lines()) {
            const QRegularExpressionMatch match = taken.match(line);
            if (match.hasMatch() && match.captured(2) == decoder)
                found.append(match.captured(1));
        }
        return found;
    }
    QString log() const { return _capture.lines().join(QLatin1Char('\n')); }

private:
    MessageCapture _capture;
};

// A decoder that drew a small picture waits this long for the next of its
// origin: long enough for a test on the busiest machine.
void keepDecoders(int idleMs)
{
    Pictures::DecodeLimits limits = Pictures::decodeLimits();
    limits.decoderIdleMs = idleMs;
    Pictures::setDecodeLimits(limits);
}

// Draws a small green picture sent by `origin` under the name `what`, and
// says which process decoded it (empty when it was not drawn green).
QString drawnBy(const DecoderTaken &taken, const QString &origin, const QString &what, const QByteArray &picture = greenPng())
{
    const QImage image = drawServerPicture(Way::Program, picture, QSize(16, 16), origin, what);
    return isGreen(image) ? taken.of(what) : QString();
}

// Starts a new decoder server whose decoders wait for their origin's next
// picture as long as a test may take, and says which decoder drew a first
// picture of `origin` (empty when the server did not end or the picture
// was not drawn).
QString firstDecoderOf(const DecoderTaken &taken, const QString &origin)
{
    if (!endDecoderServer())
        return {};
    keepDecoders(600000);
    return drawnBy(taken, origin, QStringLiteral("first"));
}

} // namespace

Q_DECLARE_METATYPE(Way)
Q_DECLARE_METATYPE(VYC::Pictures::DecoderFault)

class TestServerPictures : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        testThread = std::this_thread::get_id();
        // The image formats are loaded once, on first use.
        for (const Way way : { Way::InProcess, Way::Program })
            QVERIFY(isGreen(draw(way, greenPng())));
    }

    void cleanup()
    {
        Pictures::setDecodeLimits({});
        Pictures::setDecoderFault(Pictures::DecoderFault::None);
    }

    // What a PNG holds besides its pixels is read by its decoder whole,
    // and compressed text or a colour profile unpacked, before the size
    // of the picture is known. The decoder gets the picture without those
    // chunks. A PNG begins with its header: a chunk in front of it could
    // say one size and the header another. Memory stays low.
    void pngChunksAreWalkedBeforeAnyDecoder_data()
    {
        QTest::addColumn<Way>("way");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("logged"); // empty: drawn

        const QByteArray png = greenPng();
        // Each unpacks to about what the decoder allows one chunk at most.
        const int unpacked = 7900000;
        const QByteArray compressedText = pngChunk("zTXt", zTxt(unpacked)).repeated(12);
        const QByteArray compressedInternationalText = pngChunk("iTXt", iTxt(unpacked, true)).repeated(12);
        const QByteArray plainText = pngChunk("tEXt", QByteArray("Software\0test", 13));
        QByteArray muchPlainText;
        for (int i = 0; i < 100; ++i)
            muchPlainText += plainText;
        const QByteArray profile = pngChunk("iCCP", iCcp(unpacked));

        const struct
        {
            const char *name;
            QByteArray body;
        } rows[] = {
            { "plain", png },
            { "compressed text before the pixels", pngWithChunks(png, compressedText) },
            { "compressed text after the pixels", pngWithChunks(png, compressedText, true) },
            { "compressed international text", pngWithChunks(png, compressedInternationalText) },
            { "a colour profile", pngWithChunks(png, profile) },
            { "plain text", pngWithChunks(png, plainText) },
            { "plain international text", pngWithChunks(png, pngChunk("iTXt", iTxt(100, false))) },
            { "a hundred plain texts", pngWithChunks(png, muchPlainText) },
        };
        for (const auto &row : rows) {
            QTest::addRow("in process: %s", row.name) << Way::InProcess << row.body << QString();
            QTest::addRow("program: %s", row.name) << Way::Program << row.body << QString();
        }
        // What no decoder takes.
        const QString unknown = QStringLiteral("refused: it is a PNG holding the unknown chunk ABCD");
        const QByteArray unknownCritical = pngWithChunks(png, pngChunk("ABCD", "x"));
        const QString palette = QStringLiteral("refused: it is a PNG whose PLTE chunk has 3000 bytes");
        const QByteArray largePalette = pngWithChunks(png, pngChunk("PLTE", QByteArray(3000, 'x')));
        const QString cutShort = QStringLiteral("or cut short");
        QByteArray manyChunks;
        for (int i = 0; i < Pictures::maxPngChunks; ++i)
            manyChunks += pngChunk("IDAT", QByteArray());
        const QString tooMany = QStringLiteral("refused: it is a PNG of more than 10000 chunks");
        // A chunk drawing does not need, shaped like the header of a small
        // picture, in front of the header of one of 12000 x 12000 pixels
        // (1.1 GB once decoded): left out, it would leave the large one.
        const QByteArray smallHeader = QByteArray::fromHex("00000010000000100806000000");
        const QByteArray large = pngBomb(12000, 12000);
        const QByteArray decoy = large.left(8) + pngChunk("deCy", smallHeader) + large.mid(8);
        const QString noHeader = QStringLiteral("refused: it is a PNG that does not begin with its header");
        for (const Way way : { Way::InProcess, Way::Program }) {
            const char *by = way == Way::InProcess ? "in process" : "program";
            QTest::addRow("%s: an unknown critical chunk", by) << way << unknownCritical << unknown;
            QTest::addRow("%s: a palette too large", by) << way << largePalette << palette;
            QTest::addRow("%s: ten thousand chunks", by) << way << pngWithChunks(png, manyChunks) << tooMany;
            QTest::addRow("%s: without its end chunk", by) << way << png.left(png.size() - 12) << cutShort;
            QTest::addRow("%s: a decoy header before the header", by) << way << decoy << noHeader;
        }
    }

    void pngChunksAreWalkedBeforeAnyDecoder()
    {
        QFETCH(Way, way);
        QFETCH(QByteArray, body);
        QFETCH(QString, logged);
        const bool cutShort = !body.endsWith(pngChunk("IEND", QByteArray()));

        MessageCapture capture;
        QVERIFY(Test::resetResidentPeak());
        const qint64 before = Test::residentKiB();
        const QImage image = draw(way, body);
        const qint64 peak = Test::residentPeakKiB();
        if (Test::residentSizeIsMeasured)
            QVERIFY2(peak - before < 32 * 1024, qPrintable(QStringLiteral("resident memory went from %1 to %2 KiB").arg(before).arg(peak)));
        if (logged.isEmpty() && !cutShort) {
            QVERIFY2(isGreen(image), qPrintable(capture.lines().join(QLatin1Char('\n'))));
            QVERIFY2(capture.warnings().isEmpty(), qPrintable(capture.warnings().join(QLatin1Char('\n'))));
            return;
        }
        QVERIFY(image.isNull());
        if (!logged.isEmpty()) {
            QVERIFY2(capture.contains(logged), qPrintable(capture.lines().join(QLatin1Char('\n'))));
            QCOMPARE(capture.warnings().size(), 1);
        }
    }

    // A GIF is walked block by block as its decoder reads it: the sizes
    // of all the pictures it holds count, not only the first one's.
    void gifBlocksAreWalked_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("logged"); // empty: drawn

        const QByteArray comment("\x21\xFE\x05hello\x00", 9);
        const QByteArray loop("\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00", 19);
        QTest::newRow("plain") << gif(16, 16) << QString();
        QTest::newRow("with a comment and a loop") << gif(16, 16, 1, 0, comment + loop) << QString();
        QTest::newRow("a picture larger than the screen")
            << gif(16, 16, 1, 60000) << QStringLiteral("refused: it is a GIF holding a picture of 60000 x 60000 pixels");
        QTest::newRow("twenty pictures of 2048 x 2048")
            << gif(16, 16, 20, 2048) << QStringLiteral("refused: it is a GIF of more than 67108864 pixels in all its pictures");
        QTest::newRow("an unknown extension")
            << gif(16, 16, 1, 0, QByteArray("\x21\x99\x01x\x00", 5)) << QStringLiteral("refused: it is a GIF holding the unknown extension 99");
        QTest::newRow("an unknown block") << gif(16, 16, 1, 0, QByteArray("\x42", 1))
                                          << QStringLiteral("refused: it is a GIF holding the unknown block 42");
        QTest::newRow("without its trailer") << gif(16, 16).chopped(1) << QStringLiteral("or cut short");
    }

    void gifBlocksAreWalked()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, logged);
        drawnOrRefusedBothWays(body, logged, QSize(16, 16), 2000 * Test::slowdown);
    }

    // The SVG reader matches every element against every style rule and
    // draws again what a <use>, a clip path or a mask names: an SVG whose
    // drawing would cost more than an icon's ever does is refused at once,
    // by both ways.
    void svgCostIsBounded_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("logged"); // empty: drawn

        QTest::newRow("an icon") << svgOf(50, 10) << QString();
        QTest::newRow("elements drawn again a few times") << svgOfNestedUses(2) << QString();
        QTest::newRow("as many elements as taken") << svgOf(Pictures::maxSvgElements - 2, 0) << QString();
        QTest::newRow("one element more") << svgOf(Pictures::maxSvgElements - 1, 0)
                                          << QStringLiteral("refused: it is an SVG that has more than 20000 elements");
        QTest::newRow("one style rule more") << svgOf(1, Pictures::maxSvgStyleRules + 1)
                                             << QStringLiteral("refused: it is an SVG that has more than 2000 style rules");
        QTest::newRow("selectors counted one by one")
            << svgOf(1, 0, "<style>" + QByteArray(".a,").repeated(Pictures::maxSvgStyleRules) + ".b{fill:red}</style>")
            << QStringLiteral("has more than 2000 style rules");
        QTest::newRow("elements times rules") << svgOf(1999, 1001)
                                              << QStringLiteral("draws 2002 elements with 1001 style rules, more than 2000000 matches");
        QTest::newRow("40000 elements and 40000 rules") << svgOf(40000, 40000) << QStringLiteral("refused: it is an SVG that has more than");
        QTest::newRow("uses drawing uses") << svgOfNestedUses(6) << QStringLiteral("draws more than 20000 elements");
        QTest::newRow("a use drawing what holds it")
            << svgOf(0, 0, "<g id=\"a\"><rect width=\"1\" height=\"1\"/><use xlink:href=\"#a\"/></g>")
            << QStringLiteral("has an element that draws itself");
        QByteArray masked = "<defs><mask id=\"m\">" + QByteArray("<rect width=\"1\" height=\"1\"/>").repeated(200) + "</mask></defs>";
        masked += QByteArray("<rect width=\"1\" height=\"1\" style=\"fill:#00ff00; mask: url(#m)\"/>").repeated(200);
        QTest::newRow("a mask drawn for each element") << svgOf(0, 0, masked) << QStringLiteral("draws more than 20000 elements");
    }

    void svgCostIsBounded()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, logged);
        drawnOrRefusedBothWays(body, logged, QSize(20, 20), 3000 * Test::slowdown);
    }

    // A decoder that runs out of memory throws; that picture is dropped
    // with one log line, and the next one is drawn.
    void failedAllocationDropsOnlyThatPicture()
    {
        const QByteArray png = greenPng();
        MessageCapture capture;
        failNextNew.store(TestThread);
        const QImage image = Pictures::decodeImage(png, QSize(16, 16), QStringLiteral("test picture"));
        QCOMPARE(failNextNew.load(), int(Nowhere));
        QVERIFY(image.isNull());
        QVERIFY2(capture.contains(QStringLiteral("Picture \"test picture\" dropped: its decoder failed")),
            qPrintable(capture.lines().join(QLatin1Char('\n'))));
        failNextNew.store(Nowhere);
        QVERIFY(isGreen(Pictures::decodeImage(png, QSize(16, 16), QStringLiteral("test picture"))));
    }

    // A picture decoder that crashes, never ends, or writes back what is no
    // picture costs its picture only: one log line, and the next picture is
    // drawn. What a decoder writes is read no further than a picture's size,
    // and taken only when it is as large as the size it says.
    void aDecoderThatFailsDropsOnlyItsPicture_data()
    {
        QTest::addColumn<Pictures::DecoderFault>("fault");
        QTest::addColumn<int>("budgetMs");
        QTest::addColumn<QString>("logged");
        QTest::newRow("it aborts") << Pictures::DecoderFault::Abort << 60000
                                   << QStringLiteral("dropped: its decoder was ended (by its CPU or memory limit, or a fault)");
        QTest::newRow("it never ends") << Pictures::DecoderFault::Hang << 1000 * Test::slowdown
                                       << QStringLiteral("dropped: not decoded within");
        QTest::newRow("it says 2048 x 2048 and writes 16 x 16")
            << Pictures::DecoderFault::LyingSize << 60000 << QStringLiteral("dropped: its decoder wrote no picture");
        QTest::newRow("it writes 200 MiB") << Pictures::DecoderFault::Flood << 60000
                                           << QStringLiteral("dropped: its decoder wrote more than a picture");
    }

    void aDecoderThatFailsDropsOnlyItsPicture()
    {
        QFETCH(Pictures::DecoderFault, fault);
        QFETCH(int, budgetMs);
        QFETCH(QString, logged);
        Pictures::DecodeLimits limits;
        limits.budgetMs = budgetMs;
        Pictures::setDecodeLimits(limits);

        MessageCapture capture;
        QVERIFY(Test::resetResidentPeak());
        const qint64 before = Test::residentKiB();
        Pictures::setDecoderFault(fault);
        QVERIFY(draw(Way::Program, greenPng()).isNull());
        QVERIFY2(capture.contains(logged), qPrintable(capture.lines().join(QLatin1Char('\n'))));
        QCOMPARE(capture.warnings().size(), 1);
        // What it wrote was held no larger than a picture of the largest
        // size taken (16 MiB).
        const qint64 peak = Test::residentPeakKiB();
        if (Test::residentSizeIsMeasured)
            QVERIFY2(peak - before < 40 * 1024, qPrintable(QStringLiteral("resident memory went from %1 to %2 KiB").arg(before).arg(peak)));

        Pictures::setDecoderFault(Pictures::DecoderFault::None);
        QVERIFY(isGreen(draw(Way::Program, greenPng())));
    }

    // Qt converts and scales a large picture in parts on threads of its
    // own; within a decoder's memory limit it must never wait for one that
    // cannot be made. An SVG declaring 12000 x 12000, drawn at 1024 x 1024
    // a hundred times: each is drawn.
    void largePicturesAreDrawnWithinTheDecodersLimits()
    {
        Pictures::DecodeLimits limits;
        limits.budgetMs = 60000; // a decoder that waits is seen by its picture, not by its time
        Pictures::setDecodeLimits(limits);
        const QByteArray svg = QByteArray("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"12000\" height=\"12000\">"
                                          "<rect width=\"12000\" height=\"12000\" fill=\"#00ff00\"/></svg>");
        MessageCapture capture;
        QObject requester;
        QVector<QImage> images(100);
        int delivered = 0;
        for (int i = 0; i < images.size(); ++i) {
            Pictures::decodeImageLater(svg, QSize(1024, 1024), QStringLiteral("picture %1").arg(i), &requester,
                [&images, &delivered, i](const QImage &image, bool) {
                    images[i] = image;
                    ++delivered;
                });
        }
        QTRY_VERIFY_WITH_TIMEOUT(delivered == images.size() || !capture.warnings().isEmpty(), 600000);
        QVERIFY2(capture.warnings().isEmpty(), qPrintable(capture.warnings().join(QLatin1Char('\n'))));
        for (const QImage &image : qAsConst(images)) {
            QVERIFY(isGreen(image));
            QCOMPARE(image.size(), QSize(1024, 1024));
        }
    }

    // The decoder server ending (a fault of its own, or killed) costs the
    // pictures it was decoding or was handed, one log line each; its
    // children end with it. The pictures that waited in the program are
    // handed to a new server and drawn.
    void aDecoderServerThatEndsIsStartedAgain()
    {
        decodersNeverEnd();
        MessageCapture capture;
        QObject requester;
        QVector<QImage> images(2 * Pictures::decodersAtOnce() + 2);
        int delivered = 0;
        askForGreenPictures(&requester, &images, &delivered);
        // The pictures handed to the server hang (they are checked on a
        // worker first, and handed over in any order); those still waiting
        // here are drawn once they are handed over.
        QTRY_COMPARE(decoderProcesses().size(), Pictures::decodersAtOnce());
        Pictures::setDecoderFault(Pictures::DecoderFault::None);
        const QStringList servers = decoderServers();
        QCOMPARE(servers.size(), 1);
        const QStringList children = decoderProcesses();
        QVERIFY(::kill(servers.first().toInt(), SIGKILL) == 0);
        QTRY_COMPARE(delivered, images.size());
        const QString log = capture.lines().join(QLatin1Char('\n'));
        const int dropped = capture.lines().filter(QStringLiteral("dropped: the picture decoder ended while it was decoded")).size();
        // Those it decoded, and those waiting there for a child.
        QVERIFY2(dropped >= Pictures::decodersAtOnce() && dropped <= 2 * Pictures::decodersAtOnce(), qPrintable(log));
        QCOMPARE(capture.warnings().size(), dropped);
        int drawn = 0;
        for (int i = 0; i < images.size(); ++i) {
            if (images[i].isNull())
                continue;
            QVERIFY2(isGreen(images[i]), qPrintable(QStringLiteral("picture %1\n").arg(i) + log));
            ++drawn;
        }
        QCOMPARE(drawn, images.size() - dropped);
        // Its children ended with it.
        for (const QString &child : children)
            QTRY_VERIFY2(processEnded(child), qPrintable(child));
        QCOMPARE(decoderServers().size(), 1);
        QVERIFY(decoderServers() != servers);
    }

    // A decoder server that stops answering (here: stopped) holds no
    // picture for long: it is ended, and the pictures it was handed and
    // those after them are drawn by a new one; also a picture whose
    // decoder had read it all before the server stopped.
    void aStoppedDecoderServerIsReplaced_data()
    {
        QTest::addColumn<bool>("oneWasRead");
        QTest::newRow("none had its decoder") << false;
        QTest::newRow("one was read by its decoder") << true;
    }

    void aStoppedDecoderServerIsReplaced()
    {
        QFETCH(bool, oneWasRead);
        QVERIFY(isGreen(draw(Way::Program, greenPng())));
        MessageCapture capture;
        QObject requester;
        QImage read;
        bool readDelivered = false;
        if (oneWasRead) {
            decodersNeverEnd();
            Pictures::decodeImageLater(greenPng(), QSize(16, 16), QStringLiteral("read"), &requester, [&](const QImage &image, bool) {
                read = image;
                readDelivered = true;
            });
            // Its decoder has read the whole picture and waits.
            QTRY_COMPARE(decoderProcesses().size(), 1);
            const QString decoder = decoderProcesses().first();
            QTRY_COMPARE(readSoFar(decoder), qint64(greenPng().size()));
            Pictures::setDecoderFault(Pictures::DecoderFault::None);
            Pictures::setDecodeLimits({});
        }
        const QStringList servers = decoderServers();
        QCOMPARE(servers.size(), 1);
        const pid_t stopped = servers.first().toInt();
        QVERIFY(::kill(stopped, SIGSTOP) == 0);
        // Should it still be there at the end (only while it is this
        // process's child: its id is not reused before it is reaped).
        const auto ending = qScopeGuard([servers] {
            if (decoderServers().contains(servers.first()))
                ::kill(servers.first().toInt(), SIGKILL);
        });

        QVector<QImage> images(2 * Pictures::decodersAtOnce() + 2);
        int delivered = 0;
        askForGreenPictures(&requester, &images, &delivered);
        QTRY_VERIFY_WITH_TIMEOUT(delivered == images.size() && (readDelivered || !oneWasRead), 60000);
        const QString log = capture.lines().join(QLatin1Char('\n'));
        for (const QImage &image : qAsConst(images))
            QVERIFY2(isGreen(image), qPrintable(log));
        QVERIFY2(!oneWasRead || isGreen(read), qPrintable(log));
        QVERIFY2(!capture.contains(QStringLiteral("dropped")), qPrintable(log));
        QTRY_VERIFY(processEnded(servers.first()));
        QCOMPARE(decoderServers().size(), 1);
        QVERIFY(decoderServers() != servers);
    }

    // A picture goes to one new server only: one that the next server does
    // not answer for either (here: each server stops as it is handed the
    // picture) is dropped, one line each, and the next picture is drawn by
    // a third.
    void aPictureGoesToOneNewServerOnly()
    {
        QVERIFY(isGreen(draw(Way::Program, greenPng())));
        MessageCapture capture;
        QObject requester;
        QVector<QImage> images(3);
        int delivered = 0;
        Pictures::setDecoderFault(Pictures::DecoderFault::StopsServer);
        askForGreenPictures(&requester, &images, &delivered);
        // Two servers' time to answer, on the busiest machine.
        QTRY_VERIFY_WITH_TIMEOUT(delivered == images.size(), 60000);
        const QString log = capture.lines().join(QLatin1Char('\n'));
        for (const QImage &image : qAsConst(images))
            QVERIFY2(image.isNull(), qPrintable(log));
        QCOMPARE(capture.lines().filter(QStringLiteral("dropped: the picture decoder did not answer")).size(), images.size());
        Pictures::setDecoderFault(Pictures::DecoderFault::None);
        QVERIFY2(isGreen(draw(Way::Program, greenPng())), qPrintable(capture.lines().join(QLatin1Char('\n'))));
    }

    // A requester that goes takes its pictures with it: the decoders at
    // work for it are ended at once, not when their time is up, and it is
    // told nothing.
    void aRequesterThatGoesEndsItsDecoders()
    {
        decodersNeverEnd();
        keepDecoders(600000);
        auto requester = std::make_unique<QObject>();
        int delivered = 0;
        for (int i = 0; i < 2 * Pictures::decodersAtOnce() + 2; ++i) {
            Pictures::decodeImageLater(greenPng(), QSize(16, 16), QStringLiteral("picture %1").arg(i), requester.get(),
                [&delivered](const QImage &, bool) { ++delivered; });
        }
        QTRY_COMPARE(decoderProcesses().size(), Pictures::decodersAtOnce());
        const QStringList decoders = decoderProcesses();
        requester.reset();
        for (const QString &decoder : decoders)
            QTRY_VERIFY2(processEnded(decoder), qPrintable(decoder));
        // Nor does one start for the pictures that waited.
        QTRY_COMPARE(decoderProcesses().size(), 0);
        QCoreApplication::processEvents();
        QCOMPARE(delivered, 0);

        Pictures::setDecoderFault(Pictures::DecoderFault::None);
        QVERIFY(isGreen(draw(Way::Program, greenPng())));
    }

    // The decoder server hands each child the files of its picture and
    // keeps none of them: with 64 files allowed, it decodes picture after
    // picture.
    void theDecoderServerKeepsNoFilesOfItsPictures()
    {
        rlimit files {};
        QVERIFY(::getrlimit(RLIMIT_NOFILE, &files) == 0);
        QVERIFY2(openFiles(QStringLiteral("self")).size() < 40, qPrintable(openFiles(QStringLiteral("self")).join(QLatin1Char('\n'))));
        QVERIFY(endDecoderServer());
        rlimit few = files;
        few.rlim_cur = 64;
        QVERIFY(::setrlimit(RLIMIT_NOFILE, &few) == 0);
        const auto restore = qScopeGuard([files] { ::setrlimit(RLIMIT_NOFILE, &files); });

        MessageCapture capture;
        for (int i = 0; i < 100; ++i)
            QVERIFY2(isGreen(draw(Way::Program, greenPng())), qPrintable(QStringLiteral("picture %1\n").arg(i) + capture.lines().join(QLatin1Char('\n'))));
        // The server started with those limits.
        QCOMPARE(decoderServers().size(), 1);
        QFile limitsFile(QStringLiteral("/proc/%1/limits").arg(decoderServers().first()));
        QVERIFY(limitsFile.open(QIODevice::ReadOnly));
        QVERIFY(QString::fromLatin1(limitsFile.readAll()).simplified().contains(QStringLiteral("Max open files 64 ")));
        QVERIFY(endDecoderServer());
    }

    // Pictures that wait for a decoder hold no file of the program's: only
    // those handed to the decoder server have a pipe, and only those and a
    // few checked ahead of them a memory file.
    void waitingPicturesHoldNoFiles()
    {
        QVERIFY(isGreen(draw(Way::Program, greenPng())));
        decodersNeverEnd();
        const int pipesBefore = pipesHeld();
        const int filesBefore = pictureFilesHeld();
        auto requester = std::make_unique<QObject>();
        for (int i = 0; i < 300; ++i) {
            Pictures::decodeImageLater(greenPng(), QSize(16, 16), QStringLiteral("picture %1").arg(i), requester.get(),
                [](const QImage &, bool) {});
        }
        QTRY_COMPARE(decoderProcesses().size(), Pictures::decodersAtOnce());
        // Once the pictures handed over and as many checked ahead of them
        // have their files, no more are checked: the rest wait as bytes.
        const int handed = 2 * Pictures::decodersAtOnce();
        QTRY_VERIFY(pictureFilesHeld() - filesBefore >= 2 * handed);
        const int files = pictureFilesHeld() - filesBefore;
        QVERIFY2(files <= 2 * handed, qPrintable(QStringLiteral("%1 memory files held").arg(files)));
        const int held = pipesHeld() - pipesBefore;
        QVERIFY2(held <= handed, qPrintable(QStringLiteral("%1 pipes held").arg(held)));
        requester.reset();
        QTRY_COMPARE(decoderProcesses().size(), 0);
        QTRY_COMPARE(pipesHeld(), pipesBefore);
        QTRY_COMPARE(pictureFilesHeld(), filesBefore);
    }

    // A picture whose requester goes while its check runs keeps no file:
    // what the check made for it is let go as the check ends.
    void aPictureWhoseRequesterGoesDuringItsCheckHoldsNoFile()
    {
        QVERIFY(isGreen(draw(Way::Program, greenPng())));
        const int filesBefore = pictureFilesHeld();
        MessageCapture capture;
        {
            // Their checks start at once, on workers; the requester goes
            // before any has come back.
            QObject requester;
            for (int i = 0; i < 2 * Pictures::decodersAtOnce(); ++i) {
                Pictures::decodeImageLater(greenPng(), QSize(16, 16), QStringLiteral("gone %1").arg(i), &requester,
                    [](const QImage &, bool) {});
            }
        }
        // Pictures asked for after them are checked after them.
        QObject requester;
        QVector<QImage> images(4 * Pictures::decodersAtOnce());
        int delivered = 0;
        askForGreenPictures(&requester, &images, &delivered);
        QTRY_COMPARE(delivered, images.size());
        for (const QImage &image : qAsConst(images))
            QVERIFY2(isGreen(image), qPrintable(capture.lines().join(QLatin1Char('\n'))));
        QTRY_COMPARE(pictureFilesHeld(), filesBefore);
    }

    // Pictures whose drawing takes long though they pass the check: the
    // SVG reader walks every ancestor of an element for a descendant
    // selector and every earlier sibling for a sibling selector, for each
    // element. Two of them hold both decoders; each is ended when its
    // budget is spent, and a small picture asked for with them is drawn as
    // soon as a decoder is free. The program's memory stays flat.
    void slowPicturesAreEndedAndTheOneBehindIsDrawn_data()
    {
        QTest::addColumn<QByteArray>("slow");
        QTest::addColumn<bool>("boundsLifted"); // the check's bounds on SVGs lifted

        QTest::newRow("descendant selector over nested groups") << descendantSelectorSvg() << false;
        for (const int rects : { 5000, 10000 })
            QTest::addRow("general sibling selector over %d rects", rects) << siblingSelectorSvg(rects) << false;
        QTest::newRow("elements times rules, bounds lifted") << svgOf(6000, 6000) << true;
    }

    void slowPicturesAreEndedAndTheOneBehindIsDrawn()
    {
        QFETCH(QByteArray, slow);
        QFETCH(bool, boundsLifted);
        const int budgetMs = 1000 * Test::slowdown;
        Pictures::DecodeLimits limits;
        limits.budgetMs = budgetMs;
        if (boundsLifted) {
            limits.svgElements = std::numeric_limits<int>::max();
            limits.svgStyleRules = std::numeric_limits<int>::max();
            limits.svgElementRules = std::numeric_limits<qint64>::max();
        }
        Pictures::setDecodeLimits(limits);

        MessageCapture capture;
        QVERIFY(Test::resetResidentPeak());
        const qint64 before = Test::residentKiB();
        QObject requester;
        QVector<QImage> images(3);
        int delivered = 0;
        for (int i = 0; i < 3; ++i) {
            Pictures::decodeImageLater(i < 2 ? slow : svgOf(0, 0), QSize(20, 20), QStringLiteral("picture %1").arg(i), &requester,
                [&images, &delivered, i](const QImage &image, bool) {
                    images[i] = image;
                    ++delivered;
                });
        }
        // Far longer than any of it may take: the limits are checked below.
        QTRY_VERIFY_WITH_TIMEOUT(delivered == 3, 60000);
        const QString log = capture.lines().join(QLatin1Char('\n'));
        QVERIFY2(images[0].isNull() && images[1].isNull(), qPrintable(log));
        QCOMPARE(capture.lines().filter(QStringLiteral("dropped: not decoded within %1 ms").arg(budgetMs)).size()
                + capture.lines().filter(QStringLiteral("dropped: its decoder was ended")).size(),
            2);
        // The small one waited for a decoder only while the two held them:
        // its own time ran from its decoder's start.
        QVERIFY2(isGreen(images[2]), qPrintable(log));
        const qint64 peak = Test::residentPeakKiB();
        if (Test::residentSizeIsMeasured)
            QVERIFY2(peak - before < 32 * 1024, qPrintable(QStringLiteral("resident memory went from %1 to %2 KiB").arg(before).arg(peak)));
    }

    // Small pictures sent by one origin (an account) are decoded one after
    // the other by the same few decoders: a process forked and warmed for
    // each costs many times what decoding an icon does. A picture of
    // another origin, or of none, never goes to a decoder that decoded one
    // of theirs: a hostile picture could leave something behind in it.
    void decodersAreSharedOnlyWithinAnOrigin()
    {
        QVERIFY(endDecoderServer());
        keepDecoders(600000);
        DecoderTaken taken;
        QSet<QString> alone;
        for (int i = 0; i < 12; ++i)
            alone += drawnBy(taken, QStringLiteral("alice"), QStringLiteral("alone %1").arg(i));
        QVERIFY2(!alone.contains(QString()), qPrintable(taken.log()));
        QCOMPARE(alone.size(), 1);

        // Asked for at once, as a tray full of icons is.
        QObject requester;
        QVector<QImage> images(3 * Pictures::decodersAtOnce());
        int delivered = 0;
        for (int i = 0; i < images.size(); ++i) {
            Pictures::decodeImageLater(
                greenPng(), QSize(16, 16), QStringLiteral("together %1").arg(i), &requester,
                [&images, &delivered, i](const QImage &image, bool) {
                    images[i] = image;
                    ++delivered;
                },
                QStringLiteral("alice"));
        }
        QTRY_COMPARE(delivered, images.size());
        QSet<QString> together;
        for (int i = 0; i < images.size(); ++i) {
            QVERIFY2(isGreen(images[i]), qPrintable(taken.log()));
            together += taken.of(QStringLiteral("together %1").arg(i));
        }
        QVERIFY2(together.size() <= Pictures::decodersAtOnce(), qPrintable(taken.log()));

        // Origins in turn: each its own decoders, a picture of none a
        // decoder of its own.
        QHash<QString, QStringList> decoders;
        for (int round = 0; round < 4; ++round) {
            for (const QString &origin : { QStringLiteral("alice"), QStringLiteral("bob"), QString() }) {
                const QString decoder = drawnBy(taken, origin, QStringLiteral("%1 %2").arg(origin).arg(round));
                QVERIFY2(!decoder.isEmpty(), qPrintable(taken.log()));
                decoders[origin].append(decoder);
            }
        }
        const QSet<QString> alice(decoders.value(QStringLiteral("alice")).cbegin(), decoders.value(QStringLiteral("alice")).cend());
        const QSet<QString> bob(decoders.value(QStringLiteral("bob")).cbegin(), decoders.value(QStringLiteral("bob")).cend());
        const QSet<QString> none(decoders.value(QString()).cbegin(), decoders.value(QString()).cend());
        QVERIFY2(!alice.intersects(bob) && !alice.intersects(none) && !bob.intersects(none), qPrintable(taken.log()));
        QCOMPARE(none.size(), 4);
    }

    // A decoder goes on with its origin's next picture only after a small
    // picture it drew well; after any other the next gets a new one.
    void aDecoderTakesNoMoreAfterALargePictureOrNone_data()
    {
        QTest::addColumn<QByteArray>("picture");
        QTest::addColumn<Pictures::DecoderFault>("fault");
        QTest::addColumn<bool>("drawn");
        QTest::addColumn<bool>("decoderGoesOn");

        QTest::newRow("a small picture") << greenPng() << Pictures::DecoderFault::None << true << true;
        QTest::newRow("more pixels than an icon") << greenPngOf(QSize(300, 300)) << Pictures::DecoderFault::None << true << false;
        QTest::newRow("a drawing with text")
            << QByteArray("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\">"
                          "<rect width=\"16\" height=\"16\" fill=\"#00ff00\"/><text x=\"0\" y=\"2\" font-size=\"1\">a</text></svg>")
            << Pictures::DecoderFault::None << true << false;
        QTest::newRow("it says 2048 x 2048 and writes 16 x 16") << greenPng() << Pictures::DecoderFault::LyingSize << false << false;
    }

    void aDecoderTakesNoMoreAfterALargePictureOrNone()
    {
        QFETCH(QByteArray, picture);
        QFETCH(Pictures::DecoderFault, fault);
        QFETCH(bool, drawn);
        QFETCH(bool, decoderGoesOn);
        DecoderTaken taken;
        const QString origin = QStringLiteral("alice");
        const QString first = firstDecoderOf(taken, origin);
        QVERIFY2(!first.isEmpty(), qPrintable(taken.log()));

        Pictures::setDecoderFault(fault);
        const QImage image = drawServerPicture(Way::Program, picture, QSize(), origin, QStringLiteral("second"));
        Pictures::setDecoderFault(Pictures::DecoderFault::None);
        QCOMPARE(!image.isNull(), drawn);
        QCOMPARE(taken.of(QStringLiteral("second")), first);

        const QString third = drawnBy(taken, origin, QStringLiteral("third"));
        QVERIFY2(!third.isEmpty(), qPrintable(taken.log()));
        if (decoderGoesOn)
            QCOMPARE(third, first);
        else
            QVERIFY2(third != first, qPrintable(taken.log()));
    }

    // The decoder server does not take a decoder's word for more than it
    // can tell: it counts the pictures a decoder took and reads its CPU
    // time itself, and a word on a picture it did not ask for (a second
    // one, or one sent before the decoder had the picture) ends the
    // decoder and is never taken as the end of its next picture, which
    // goes to another decoder. Small pictures of one origin, one after
    // another or asked for at once (where every decoder tells twice, a
    // picture may lose both of its decoders).
    void aDecoderIsNotTakenAtItsWord_data()
    {
        QTest::addColumn<Pictures::DecoderFault>("fault");
        QTest::addColumn<int>("pictures");
        QTest::addColumn<bool>("atOnce");
        QTest::addColumn<int>("perDecoder"); // the most one decoder may draw
        QTest::addColumn<bool>("allDrawn"); // else: those not drawn were ended

        QTest::newRow("it says it goes on after every picture")
            << Pictures::DecoderFault::GoesOnAlways << DecoderServer::picturesPerChild + 2 << false << DecoderServer::picturesPerChild << true;
        QTest::newRow("it spends a third of a second on each and says it goes on")
            << Pictures::DecoderFault::BusyGoesOn << 3 << false << 2 << true;
        QTest::newRow("it tells the end of each picture twice") << Pictures::DecoderFault::ReportsTwice << 100 << true << 1 << false;
        QTest::newRow("it tells the end of its last picture as it takes the next")
            << Pictures::DecoderFault::ReportsStale << 3 << false << 1 << true;
    }

    void aDecoderIsNotTakenAtItsWord()
    {
        QFETCH(Pictures::DecoderFault, fault);
        QFETCH(int, pictures);
        QFETCH(bool, atOnce);
        QFETCH(int, perDecoder);
        QFETCH(bool, allDrawn);
        QVERIFY(endDecoderServer());
        keepDecoders(600000);
        Pictures::DecodeLimits limits = Pictures::decodeLimits();
        limits.budgetMs = 60000; // the CPU time the decoder spends counts, not how busy the machine is
        Pictures::setDecodeLimits(limits);
        DecoderTaken taken;
        Pictures::setDecoderFault(fault);
        const QString origin = QStringLiteral("alice");
        const auto nameOf = [](int i) { return QStringLiteral("picture %1").arg(i); };
        QVector<QImage> images(pictures);
        if (atOnce) {
            QObject requester;
            int delivered = 0;
            for (int i = 0; i < pictures; ++i) {
                Pictures::decodeImageLater(
                    greenPng(), QSize(16, 16), nameOf(i), &requester,
                    [&images, &delivered, i](const QImage &image, bool) {
                        images[i] = image;
                        ++delivered;
                    },
                    origin);
            }
            QTRY_VERIFY_WITH_TIMEOUT(delivered == pictures, 120000);
        } else {
            for (int i = 0; i < pictures; ++i)
                images[i] = drawServerPicture(Way::Program, greenPng(), QSize(16, 16), origin, nameOf(i));
        }
        QHash<QString, int> took;
        for (int i = 0; i < pictures; ++i) {
            const QString what = nameOf(i);
            const QImage &image = images[i];
            const QString decoder = taken.of(what);
            QVERIFY2(!decoder.isEmpty(), qPrintable(taken.log()));
            if (allDrawn || !image.isNull()) {
                QVERIFY2(isGreen(image), qPrintable(what + QLatin1Char('\n') + taken.log()));
                ++took[decoder];
                continue;
            }
            QVERIFY2(taken.log().count(QStringLiteral("Picture ") + what + QStringLiteral(" dropped: its decoder was ended")) == 1,
                qPrintable(what + QLatin1Char('\n') + taken.log()));
        }
        QVERIFY2(!taken.log().contains(QStringLiteral("dropped: its decoder wrote no picture")), qPrintable(taken.log()));
        for (auto it = took.cbegin(); it != took.cend(); ++it)
            QVERIFY2(it.value() <= perDecoder, qPrintable(QStringLiteral("decoder %1 drew %2 pictures").arg(it.key()).arg(it.value())));
    }

    // A decoder that tells of a picture it was not handed costs only itself:
    // one such decoder among those of an origin, which tells of its last
    // picture again as it takes the next, and a hundred pictures of that
    // origin at once are all drawn; the one it was handed goes to another.
    void aDecoderThatTellsTwiceCostsOnlyItself()
    {
        QVERIFY(endDecoderServer());
        keepDecoders(600000);
        Pictures::DecodeLimits limits = Pictures::decodeLimits();
        limits.budgetMs = 60000; // the CPU time the decoder spends counts, not how busy the machine is
        Pictures::setDecodeLimits(limits);
        DecoderTaken taken;
        const QString origin = QStringLiteral("alice");
        Pictures::setDecoderFault(Pictures::DecoderFault::ReportsStale);
        const QString hostile = drawnBy(taken, origin, QStringLiteral("hostile"));
        Pictures::setDecoderFault(Pictures::DecoderFault::None);
        QVERIFY2(!hostile.isEmpty(), qPrintable(taken.log()));

        QObject requester;
        QVector<QImage> images(100);
        int delivered = 0;
        for (int i = 0; i < images.size(); ++i) {
            Pictures::decodeImageLater(
                greenPng(), QSize(16, 16), QStringLiteral("picture %1").arg(i), &requester,
                [&images, &delivered, i](const QImage &image, bool) {
                    images[i] = image;
                    ++delivered;
                },
                origin);
        }
        QTRY_VERIFY_WITH_TIMEOUT(delivered == images.size(), 120000);
        for (int i = 0; i < images.size(); ++i)
            QVERIFY2(isGreen(images[i]), qPrintable(QStringLiteral("picture %1\n").arg(i) + taken.log()));
        QVERIFY2(!taken.log().contains(QStringLiteral("dropped")), qPrintable(taken.log()));
        QTRY_VERIFY(processEnded(hostile));
        // It was handed one of them, which another drew.
        const QStringList tookAlso = taken.picturesOf(hostile);
        QVERIFY2(tookAlso.size() == 2, qPrintable(taken.log()));
        QVERIFY2(taken.of(tookAlso.last()) != hostile, qPrintable(taken.log()));
        QCOMPARE(taken.log().count(QStringLiteral("goes to another decoder")), 1);
    }

    // Nothing a decoder starts outlives it. It can start no process (one
    // that tries forks, and what it forked forks again), and it leads a
    // process group of its own, which is ended with it however it ends:
    // on its own, after waiting too long for its origin's next picture,
    // at the end of its next picture's time, for what it said, or with its
    // server killed (as with the program: the kernel ends it then).
    void nothingADecoderStartsOutlivesIt_data()
    {
        QTest::addColumn<QString>("end");
        QTest::newRow("on its own, after a large picture") << QStringLiteral("large");
        QTest::newRow("waiting too long for the next") << QStringLiteral("idle");
        QTest::newRow("at the end of its next picture's time") << QStringLiteral("budget");
        QTest::newRow("telling of a picture it was not handed") << QStringLiteral("word");
        QTest::newRow("its server killed") << QStringLiteral("server");
    }

    void nothingADecoderStartsOutlivesIt()
    {
        QFETCH(QString, end);
        QVERIFY(endDecoderServer());
        keepDecoders(600000);
        DecoderTaken taken;
        const QString origin = QStringLiteral("alice");
        Pictures::setDecoderFault(Pictures::DecoderFault::Forks);
        const QString decoder = drawnBy(taken, origin, QStringLiteral("forks"));
        Pictures::setDecoderFault(Pictures::DecoderFault::None);
        QVERIFY2(!decoder.isEmpty(), qPrintable(taken.log()));
        // Its picture is drawn, so it has tried: nothing came of it. It
        // leads its group, alone.
        QCOMPARE(processesOf(decoder), QStringList { decoder });

        // What the kernel might have let through, in its group all the
        // same: here, a process of the test's.
        const bool serverGoes = end == QLatin1String("server");
        const pid_t sleeper = serverGoes ? 0 : sleeperInGroup(decoder.toInt());
        const auto reap = qScopeGuard([sleeper] {
            if (sleeper > 0) {
                ::kill(sleeper, SIGKILL);
                ::waitpid(sleeper, nullptr, 0);
            }
        });
        QVERIFY(sleeper >= 0);
        QVector<QImage> drawn;
        if (end == QLatin1String("large")) {
            drawn << drawServerPicture(Way::Program, greenPngOf(QSize(300, 300)), QSize(), origin, QStringLiteral("large"));
            QCOMPARE(taken.of(QStringLiteral("large")), decoder);
        } else if (end == QLatin1String("idle")) {
            keepDecoders(0);
            drawn << drawServerPicture(Way::Program, greenPng(), QSize(16, 16), origin, QStringLiteral("last"));
            QCOMPARE(taken.of(QStringLiteral("last")), decoder);
        } else if (end == QLatin1String("budget")) {
            Pictures::DecodeLimits limits = Pictures::decodeLimits();
            limits.budgetMs = 1000 * Test::slowdown;
            Pictures::setDecodeLimits(limits);
            Pictures::setDecoderFault(Pictures::DecoderFault::Hang);
            QVERIFY(drawServerPicture(Way::Program, greenPng(), QSize(16, 16), origin, QStringLiteral("hangs")).isNull());
            QCOMPARE(taken.of(QStringLiteral("hangs")), decoder);
        } else if (end == QLatin1String("word")) {
            // Its next picture goes to another decoder.
            Pictures::setDecoderFault(Pictures::DecoderFault::ReportsStale);
            drawn << drawServerPicture(Way::Program, greenPng(), QSize(16, 16), origin, QStringLiteral("next"));
            QVERIFY2(taken.of(QStringLiteral("next")) != decoder, qPrintable(taken.log()));
        } else {
            QVERIFY(endDecoderServer());
        }
        for (const QImage &image : qAsConst(drawn))
            QVERIFY2(isGreen(image), qPrintable(taken.log()));
        QTRY_VERIFY2(processEnded(decoder), qPrintable(decoder));
        if (sleeper > 0)
            QTRY_VERIFY2(processEnded(QString::number(sleeper)), qPrintable(QString::number(sleeper)));
        QTRY_COMPARE(processesOf(decoder), QStringList());
    }

    // A decoder that goes on holds only its picture, its output and its
    // socket to the server, and gives each picture its own CPU time on top
    // of what it spent before; one that waits for its next picture for long
    // ends.
    void aDecoderThatGoesOnHoldsOnlyItsPictureAndEndsWhenIdle()
    {
        DecoderTaken taken;
        const QString origin = QStringLiteral("alice");
        const QString decoder = firstDecoderOf(taken, origin);
        QVERIFY2(!decoder.isEmpty(), qPrintable(taken.log()));
        QCOMPARE(decoderProcesses(), QStringList { decoder });

        decodersNeverEnd();
        auto requester = std::make_unique<QObject>();
        Pictures::decodeImageLater(greenPng(), QSize(16, 16), QStringLiteral("second"), requester.get(), [](const QImage &, bool) {}, origin);
        QTRY_COMPARE(taken.of(QStringLiteral("second")), decoder);
        const QString proc = QStringLiteral("/proc/") + decoder;
        // Its picture, its output, its socket, and what Qt made in it for
        // its own threads' wake-ups on its first picture.
        QTRY_VERIFY(!openFiles(decoder).filter(QRegularExpression(QStringLiteral("^0 /memfd:picture"))).isEmpty());
        const QStringList files = openFiles(decoder);
        const QRegularExpression allowed(
            QStringLiteral("^(0 /memfd:picture \\(deleted\\)|1 pipe:.*|3 socket:.*|\\d+ anon_inode:\\[eventfd\\])$"));
        for (const QString &file : files)
            QVERIFY2(allowed.match(file).hasMatch(), qPrintable(files.join(QLatin1Char('\n'))));
        QCOMPARE(files.filter(QRegularExpression(QStringLiteral("^[013] "))).size(), 3);
        QFile limitsFile(proc + QStringLiteral("/limits"));
        QVERIFY(limitsFile.open(QIODevice::ReadOnly));
        const QString limitsText = QString::fromLatin1(limitsFile.readAll()).simplified();
        QVERIFY2(limitsText.contains(QStringLiteral("Max cpu time %1 %2 seconds").arg(DecoderServer::childCpuSeconds + 1).arg(DecoderServer::reusedChildCpuSeconds)),
            qPrintable(limitsText));
        QVERIFY2(limitsText.contains(QStringLiteral("Max address space 536870912 536870912 bytes")), qPrintable(limitsText));

        // Ended with its picture; the next gets a new one, which ends once
        // it has waited as long as that picture allows for another.
        Pictures::setDecoderFault(Pictures::DecoderFault::None);
        Pictures::setDecodeLimits({});
        requester.reset();
        QTRY_VERIFY(processEnded(decoder));
        const QString next = drawnBy(taken, origin, QStringLiteral("third"));
        QVERIFY2(!next.isEmpty() && next != decoder, qPrintable(taken.log()));
        QTRY_VERIFY_WITH_TIMEOUT(processEnded(next), 60000);
    }

    // A picture its decoder cannot take (asked for at a size larger than
    // any drawn) is dropped with a word, never left waiting.
    void aPictureItsDecoderCannotTakeIsDropped()
    {
        MessageCapture capture;
        QVERIFY(draw(Way::Program, greenPng(), QSize(4096, 4096)).isNull());
        QCOMPARE(capture.warnings().size(), 1);
        QVERIFY2(capture.contains(QStringLiteral("dropped: its decoder found no picture")), qPrintable(capture.lines().join(QLatin1Char('\n'))));
    }

    // A decoder runs within the kernel's limits, with nothing open but its
    // input and output and nothing of the program's environment. The
    // program's end ends the decoders at work at once, and takes no more
    // pictures (so this comes last).
    void decodersRunLimitedAndEndWithTheProgram()
    {
        // A file this process holds without close-on-exec, open before the
        // server starts: the server closes it all the same.
        QTemporaryFile held;
        QVERIFY(held.open());
        const int heldFd = ::open(QFile::encodeName(held.fileName()).constData(), O_RDONLY);
        QVERIFY(heldFd >= 0);
        const auto closeHeld = qScopeGuard([heldFd] { ::close(heldFd); });
        QVERIFY(!(::fcntl(heldFd, F_GETFD) & FD_CLOEXEC));
        QVERIFY(endDecoderServer());

        decodersNeverEnd();
        QObject requester;
        int delivered = 0;
        for (int i = 0; i < 3; ++i) {
            Pictures::decodeImageLater(greenPng(), QSize(16, 16), QStringLiteral("picture %1").arg(i), &requester,
                [&delivered](const QImage &, bool) { ++delivered; });
        }
        // As many at once as the machine's cores allow.
        QTRY_COMPARE(decoderProcesses().size(), qMin(3, Pictures::decodersAtOnce()));
        // The server that forks them is as bare: its input is its socket to
        // the program, its output nowhere, plus the file of its children's
        // ends and the pictures handed to it that wait for a child (each a
        // picture and a pipe); no core file, and it ends with the program
        // too.
        const QStringList servers = decoderServers();
        QCOMPARE(servers.size(), 1);
        {
            const QString proc = QStringLiteral("/proc/") + servers.first();
            const QRegularExpression allowed(QStringLiteral("^(0 socket:.*|1 /dev/null|\\d+ anon_inode:\\[signalfd\\]|\\d+ /memfd:picture \\(deleted\\)|\\d+ pipe:.*)$"));
            const QStringList files = openFiles(servers.first());
            QVERIFY(files.size() >= 3);
            for (const QString &target : files)
                QVERIFY2(allowed.match(target).hasMatch(), qPrintable(target));
            QFile environment(proc + QStringLiteral("/environ"));
            QVERIFY(environment.open(QIODevice::ReadOnly));
            QCOMPARE(environment.readAll(), QByteArray("LC_ALL=C\0", 9));
            QFile limitsFile(proc + QStringLiteral("/limits"));
            QVERIFY(limitsFile.open(QIODevice::ReadOnly));
            QVERIFY(QString::fromLatin1(limitsFile.readAll()).simplified().contains(QStringLiteral("Max core file size 0 0 bytes")));
        }
        const QStringList decoders = decoderProcesses() + servers;
        for (const QString &pid : decoderProcesses()) {
            const QString proc = QStringLiteral("/proc/") + pid;
            // Seen from its fork on: it closes the server's files (after
            // setting its limits) before it reads its picture.
            QTRY_COMPARE(QDir(proc + QStringLiteral("/fd")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
                QStringList({ QStringLiteral("0"), QStringLiteral("1") }));
            QFile environment(proc + QStringLiteral("/environ"));
            QVERIFY(environment.open(QIODevice::ReadOnly));
            QCOMPARE(environment.readAll(), QByteArray("LC_ALL=C\0", 9));
            QFile limitsFile(proc + QStringLiteral("/limits"));
            QVERIFY(limitsFile.open(QIODevice::ReadOnly));
            const QString limitsText = QString::fromLatin1(limitsFile.readAll()).simplified();
            QVERIFY2(limitsText.contains(QStringLiteral("Max cpu time 2 3 seconds")), qPrintable(limitsText));
            QVERIFY2(limitsText.contains(QStringLiteral("Max address space 536870912 536870912 bytes")), qPrintable(limitsText));
            QVERIFY2(limitsText.contains(QStringLiteral("Max core file size 0 0 bytes")), qPrintable(limitsText));
        }
        QVERIFY(Pictures::stopDecoding(2000));
        // A process killed at the end is gone once its parent has taken its
        // exit status, which comes through the event loop.
        for (const QString &pid : decoders)
            QTRY_VERIFY2(!QFileInfo::exists(QStringLiteral("/proc/") + pid), qPrintable(pid));
        QCOMPARE(decoderProcesses().size(), 0);
        QCOMPARE(delivered, 0);
    }
};

QTEST_MAIN(TestServerPictures)
#include "testserverpictures.moc"
