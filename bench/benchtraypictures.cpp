// The pictures of a tray start: 50 avatars and icons (25 PNG avatars of
// 128 x 128 and 25 SVG icons drawn at 16 x 16), fetched from the test
// server over HTTP on 127.0.0.1 and decoded, six requests at a time. Once
// the way the program decodes them now, each in a picture decoder process
// of its own (two at a time), and in the same run the way it did before, on
// two threads of its own process. Prints both times and their ratio.
//
//   build/bin/benchtraypictures [rounds]

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPainter>
#include <QThreadPool>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include "httpfrontend.h"
#include "serverlimits.h"
#include "testserver.h"

using namespace VYC;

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

QByteArray iconSvg(int i)
{
    return QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\" viewBox=\"0 0 16 16\">"
                          "<path d=\"M2 2h12v12H2z\" fill=\"#%1\"/><circle cx=\"8\" cy=\"8\" r=\"%2\" fill=\"#fff\"/></svg>")
        .arg((i * 0x1f3d5b) & 0xffffff, 6, 16, QLatin1Char('0'))
        .arg(2 + i % 4)
        .toUtf8();
}

FaultRule answer(const QString &path, const QByteArray &body)
{
    FaultRule rule;
    rule.method = "GET";
    rule.path = QRegularExpression(QRegularExpression::escape(path) + QLatin1Char('$'));
    rule.status = 200;
    rule.body = body;
    return rule;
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
            const QImage image = ServerLimits::decodeImage(data, size, QStringLiteral("picture"));
            QMetaObject::invokeMethod(&context, [done, image] { done(image); }, Qt::QueuedConnection);
        });
    };
    // Now: a picture decoder process each, two at a time.
    const Decode inDecoders = [&](const QByteArray &data, const QSize &size, std::function<void(const QImage &)> done) {
        ServerLimits::decodeImageLater(data, size, QStringLiteral("picture"), &context,
            [done](const QImage &image, bool) { done(image); });
    };

    // One round each first, unmeasured: the image formats and the
    // connections are then there for both.
    traysPictures(network, http.url(), inProcess);
    traysPictures(network, http.url(), inDecoders);
    std::vector<qint64> before;
    std::vector<qint64> now;
    for (int round = 0; round < rounds; ++round) {
        before.push_back(traysPictures(network, http.url(), inProcess));
        now.push_back(traysPictures(network, http.url(), inDecoders));
    }
    if (std::count(before.cbegin(), before.cend(), -1) || std::count(now.cbegin(), now.cend(), -1)) {
        std::fprintf(stderr, "a picture was not decoded\n");
        return 1;
    }
    std::sort(before.begin(), before.end());
    std::sort(now.begin(), now.end());
    const qint64 medianBefore = before.at(before.size() / 2);
    const qint64 medianNow = now.at(now.size() / 2);
    std::printf("%d avatars and %d icons, fetched and decoded, median of %d rounds:\n", avatars, icons, rounds);
    std::printf("  in the program, on two threads:   %lld ms\n", static_cast<long long>(medianBefore));
    std::printf("  in picture decoders, two at once: %lld ms\n", static_cast<long long>(medianNow));
    std::printf("  ratio: %.2f\n", medianBefore > 0 ? double(medianNow) / double(medianBefore) : 0.0);
    return 0;
}
