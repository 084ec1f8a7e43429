// brennova-picturedecoder: decodes one picture from a server for the
// program, in a process of its own. The program starts it with the kernel's
// limits on CPU time and memory already set, with nothing open but its
// standard input and output and with an empty environment; it reads the
// picture (which the program's checks have accepted) on its input and
// writes back its width and height (two native 32-bit numbers) and its
// pixels as ARGB32, row after row, and ends with status 0. Without a
// picture it writes a short text saying why and ends with status 2. A fault
// in a decoder, an endless loop or a picture that takes all the memory it
// may have ends this process, never the program.
//
// Arguments: "svg" or "raster", the width and height to draw at (0 for the
// picture's own size), and for tests "--test-abort" or "--test-hang".

#include <QByteArray>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QString>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "picturedecoding.h"

namespace {

// What the program's checks let through: the largest picture a server may
// send (the program's own limit), and the size of what is written back.
constexpr qint64 maxInputBytes = 4 * 1024 * 1024;
constexpr int maxSide = 2048;
constexpr int maxSvgSide = 1024;

enum Status { Decoded = 0, Usage = 1, NoPicture = 2 };

bool writeAll(const char *data, qint64 size)
{
    while (size > 0) {
        const ssize_t written = ::write(STDOUT_FILENO, data, size_t(size));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= written;
    }
    return true;
}

int noPicture(const QString &why)
{
    const QByteArray text = why.toUtf8().left(200);
    writeAll(text.constData(), text.size());
    return NoPicture;
}

// Standard error is closed: Qt's messages go nowhere.
void discardMessage(QtMsgType, const QMessageLogContext &, const QString &)
{
}

} // namespace

int main(int argc, char **argv)
{
    qInstallMessageHandler(discardMessage);
    if (argc < 4)
        return Usage;
    const QByteArray kind(argv[1]);
    const bool svg = kind == "svg";
    if (!svg && kind != "raster")
        return Usage;
    bool widthOk = false;
    bool heightOk = false;
    const int width = QByteArray(argv[2]).toInt(&widthOk);
    const int height = QByteArray(argv[3]).toInt(&heightOk);
    if (!widthOk || !heightOk || width < 0 || height < 0 || width > maxSide || height > maxSide)
        return Usage;
    const QByteArray fault(argc > 4 ? argv[4] : "");

    QByteArray data;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return noPicture(QStringLiteral("dropped: its decoder could not read it"));
        if (got == 0)
            break;
        data.append(buffer, int(got));
        if (data.size() > maxInputBytes)
            return noPicture(QStringLiteral("refused: more bytes than a picture may have"));
    }
    if (fault == "--test-abort")
        std::abort();
    if (fault == "--test-hang") {
        for (;;)
            ::pause();
    }

    // An SVG's text needs the fonts, which only a GUI application has (it
    // draws off the screen); starting one takes most of a decoder's time,
    // so shapes and raster pictures go without.
    QGuiApplication *app = nullptr;
    if (svg && (data.contains("<text") || data.contains("<tspan"))) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        static int appArgc = 1;
        static char name[] = "brennova-picturedecoder";
        static char *appArgv[] = { name, nullptr };
        app = new QGuiApplication(appArgc, appArgv);
    }

    // PNG and BMP are read by Qt itself: without a look through the image
    // plug-ins, which takes longer than decoding a small picture.
    if (!svg && (data.startsWith("\x89PNG\r\n\x1a\n") || data.startsWith("BM")))
        QCoreApplication::setLibraryPaths(QStringList());

    QString why;
    QImage image = VYC::PictureDecoding::decodeAccepted(data, svg, QSize(width, height), maxSvgSide, &why);
    if (image.isNull())
        return noPicture(why);
    if (image.width() > maxSide || image.height() > maxSide)
        return noPicture(QStringLiteral("dropped: larger than %1 pixels per side").arg(maxSide));
    image = image.convertToFormat(QImage::Format_ARGB32);
    const quint32 header[2] = { quint32(image.width()), quint32(image.height()) };
    if (!writeAll(reinterpret_cast<const char *>(header), sizeof header))
        return NoPicture;
    for (int y = 0; y < image.height(); ++y) {
        if (!writeAll(reinterpret_cast<const char *>(image.constScanLine(y)), qint64(image.width()) * 4))
            return NoPicture;
    }
    // Ends without tearing anything down: the process is gone a moment later.
    Q_UNUSED(app);
    std::fflush(nullptr);
    ::_exit(Decoded);
}
