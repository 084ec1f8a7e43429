// The pictures of a tray start: 50 avatars and icons (25 PNG avatars of
// 128 x 128 and 25 SVG icons drawn at 16 x 16), fetched from the test
// server over HTTP on 127.0.0.1 and decoded, six requests at a time. Once
// the way the program decodes them now, in children of the decoder server
// that go on with the next picture of the same account, and in the same
// run two other ways: on two threads of the program's own process, as it
// did before any decoder process, and in a decoder program started for
// each picture (two at a time), which is what a child of the server saves.
// Prints the times and their ratios to the first way.
//
//   build/bin/benchtraypictures [rounds]

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPainter>
#include <QProcess>
#include <QThreadPool>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "httpfrontend.h"
#include "pictures/decoderpool.h"
#include "pictures/inprocessdecode.h"
#include "testserver.h"
#include "benchtraycommon.h"

using namespace VYC;
using namespace BenchTray;

namespace {

constexpr int avatars = 25;
constexpr int icons = 25;
constexpr int requestsAtOnce = 6;

QByteArray avatarPng(int i)
{
    QImage image(128, 128, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor::fromHsv((i * 37) % 360, 160, 200));
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(0, 0, 128, 128);
    painter.setBrush(Qt::white);
    painter.drawEllipse(40, 24, 48, 48);
    painter.drawEllipse(20, 80, 88, 80);
    painter.end();
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return data;
}

using Decode = std::function<void(const QByteArray &data, const QSize &size, std::function<void(const QImage &)> done)>;

// Fetches every picture and decodes each as its reply arrives; the time
// until the last is decoded, or -1 when one is missing.
qint64 traysPictures(QNetworkAccessManager &network, const QUrl &server, const Decode &decode)
{
    struct Picture
    {
        QString path;
        QSize size;
    };
    std::vector<Picture> pictures;
    for (int i = 0; i < avatars; ++i)
        pictures.push_back({ QStringLiteral("/avatar/%1.png").arg(i), QSize(128, 128) });
    for (int i = 0; i < icons; ++i)
        pictures.push_back({ QStringLiteral("/icon/%1.svg").arg(i), QSize(16, 16) });

    QElapsedTimer clock;
    clock.start();
    int next = 0;
    int decoded = 0;
    int missing = 0;
    std::function<void()> fetchNext = [&] {
        if (next >= int(pictures.size()))
            return;
        const Picture picture = pictures.at(size_t(next++));
        QUrl url = server;
        url.setPath(picture.path);
        QNetworkReply *reply = network.get(QNetworkRequest(url));
        QObject::connect(reply, &QNetworkReply::finished, [&, reply, picture] {
            reply->deleteLater();
            decode(reply->readAll(), picture.size, [&](const QImage &image) {
                ++decoded;
                missing += image.isNull() ? 1 : 0;
            });
            fetchNext();
        });
    };
    for (int i = 0; i < requestsAtOnce; ++i)
        fetchNext();
    while (decoded < int(pictures.size()))
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    return missing == 0 ? clock.elapsed() : -1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, QByteArray(argv[1]).toInt()) : 5;

    TestServer server;
    for (int i = 0; i < avatars; ++i)
        server.addFault(answer(QStringLiteral("/avatar/%1.png").arg(i), avatarPng(i)));
    for (int i = 0; i < icons; ++i)
        server.addFault(answer(QStringLiteral("/icon/%1.svg").arg(i), iconSvg(i)));
    HttpFrontEnd http(&server);
    QString error;
    if (!http.listen(0, &error)) {
        std::fprintf(stderr, "the test server does not listen: %s\n", qPrintable(error));
        return 1;
    }
    QNetworkAccessManager network;

    // Before: two threads of the program's own, as the program had.
    QThreadPool threads;
    threads.setMaxThreadCount(2);
    QObject context;
    const Decode inProcess = [&](const QByteArray &data, const QSize &size, std::function<void(const QImage &)> done) {
        threads.start([&context, data, size, done] {
            const QImage image = Pictures::decodeImage(data, size, QStringLiteral("picture"));
            QMetaObject::invokeMethod(&context, [done, image] { done(image); }, Qt::QueuedConnection);
        });
    };
    // Now: in decoder processes, which go on with the next picture of the
    // same account, as the tray's are.
    const Decode inDecoders = [&](const QByteArray &data, const QSize &size, std::function<void(const QImage &)> done) {
        Pictures::decodeImageLater(
            data, size, QStringLiteral("picture"), &context, [done](const QImage &image, bool) { done(image); },
            QStringLiteral("account"));
    };

    // A decoder program started for each picture, two at a time, with the
    // picture on its input (no limits: only what starting it costs counts).
    int startedPrograms = 0;
    std::vector<std::function<void()>> waitingPrograms;
    std::function<void()> startProgram;
    const Decode inPrograms = [&](const QByteArray &data, const QSize &size, std::function<void(const QImage &)> done) {
        waitingPrograms.push_back([&, data, size, done] {
            auto *process = new QProcess;
            process->setProgram(Pictures::pictureDecoderProgram());
            process->setArguments({ data.startsWith("<") ? QStringLiteral("svg") : QStringLiteral("raster"),
                QString::number(size.width()), QString::number(size.height()) });
            QObject::connect(process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), [&, process, done](int code) {
                const QByteArray output = process->readAllStandardOutput();
                process->deleteLater();
                QImage image;
                quint32 header[2] = {};
                if (code == 0 && output.size() > int(sizeof header)) {
                    std::memcpy(header, output.constData(), sizeof header);
                    image = QImage(reinterpret_cast<const uchar *>(output.constData()) + sizeof header, int(header[0]),
                        int(header[1]), QImage::Format_ARGB32)
                                .copy();
                }
                --startedPrograms;
                done(image);
                startProgram();
            });
            process->start();
            process->write(data);
            process->closeWriteChannel();
        });
        startProgram();
    };
    startProgram = [&] {
        while (startedPrograms < 2 && !waitingPrograms.empty()) {
            ++startedPrograms;
            const auto start = waitingPrograms.front();
            waitingPrograms.erase(waitingPrograms.begin());
            start();
        }
    };

    // One round each first, unmeasured: the image formats, the decoder
    // server and the connections are then there for all.
    traysPictures(network, http.url(), inProcess);
    traysPictures(network, http.url(), inDecoders);
    traysPictures(network, http.url(), inPrograms);
    std::vector<qint64> before;
    std::vector<qint64> now;
    std::vector<qint64> programs;
    for (int round = 0; round < rounds; ++round) {
        before.push_back(traysPictures(network, http.url(), inProcess));
        now.push_back(traysPictures(network, http.url(), inDecoders));
        programs.push_back(traysPictures(network, http.url(), inPrograms));
    }
    if (std::count(before.cbegin(), before.cend(), -1) || std::count(now.cbegin(), now.cend(), -1)
        || std::count(programs.cbegin(), programs.cend(), -1)) {
        std::fprintf(stderr, "a picture was not decoded\n");
        return 1;
    }
    const auto median = [](std::vector<qint64> times) {
        std::sort(times.begin(), times.end());
        return times.at(times.size() / 2);
    };
    const qint64 medianBefore = median(before);
    const qint64 medianNow = median(now);
    const qint64 medianPrograms = median(programs);
    const auto ratio = [medianBefore](qint64 time) { return medianBefore > 0 ? double(time) / double(medianBefore) : 0.0; };
    std::printf("%d avatars and %d icons, fetched and decoded, median of %d rounds:\n", avatars, icons, rounds);
    std::printf("  in the program, on two threads:            %5lld ms\n", static_cast<long long>(medianBefore));
    std::printf("  in children of the decoder server:         %5lld ms  ratio %.2f\n", static_cast<long long>(medianNow), ratio(medianNow));
    std::printf("  in a decoder program started for each one: %5lld ms  ratio %.2f\n", static_cast<long long>(medianPrograms),
        ratio(medianPrograms));
    return 0;
}
