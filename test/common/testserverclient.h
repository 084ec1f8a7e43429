#pragma once

#include <QBuffer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QUrl>

// Sends one request through an access manager and waits for its answer;
// for tests that talk to the test server (in-process or over HTTP).
struct TestServerAnswer
{
    int status = 0;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QByteArray body;
    QList<QNetworkReply::RawHeaderPair> headers;
    bool finished = false;

    QByteArray header(const QByteArray &name) const
    {
        for (const auto &h : headers) {
            if (qstricmp(h.first.constData(), name.constData()) == 0)
                return h.second;
        }
        return QByteArray();
    }
};

inline TestServerAnswer sendRequest(QNetworkAccessManager &nam, const QByteArray &method, const QUrl &url,
    const QByteArray &body = QByteArray(), const QList<QPair<QByteArray, QByteArray>> &headers = {},
    const QByteArray &user = "alice", const QByteArray &password = "secret", int timeoutMs = 20000)
{
    QNetworkRequest req(url);
    if (!user.isEmpty())
        req.setRawHeader("Authorization", "Basic " + QByteArray(user + ':' + password).toBase64());
    for (const auto &h : headers)
        req.setRawHeader(h.first, h.second);
    auto *buffer = new QBuffer;
    buffer->setData(body);
    buffer->open(QIODevice::ReadOnly);
    // Qt treats a custom "HEAD" like any other verb and would wait for a body.
    QNetworkReply *reply = method == "HEAD" ? nam.head(req)
                                            : nam.sendCustomRequest(req, method, body.isEmpty() && method != "PUT" ? nullptr : buffer);
    buffer->setParent(reply);
    QSignalSpy spy(reply, &QNetworkReply::finished);
    TestServerAnswer a;
    a.finished = spy.wait(timeoutMs) || spy.count() > 0;
    a.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    a.error = reply->error();
    a.body = reply->readAll();
    a.headers = reply->rawHeaderPairs();
    if (!a.finished)
        reply->abort();
    reply->deleteLater();
    return a;
}
