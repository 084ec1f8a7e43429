#pragma once

#include <QNetworkAccessManager>
#include <QNetworkRequest>

#include "syncexport.h"

namespace VYC {

class DirectConnectionPool;

// The network access manager of every account. It decorates each request
// (user agent, "Accept", PROPFIND content type, a fresh request id, the HTTP/2
// switch) and hands request and reply to the HTTP log. Owns the account's
// cookie jar and the connections kept for file downloads. Lives on the GUI
// thread.
class SYNC_EXPORT AccessManager : public QNetworkAccessManager
{
    Q_OBJECT

public:
    AccessManager(QObject *parent = nullptr);

    // Every request asks for a reply as it is, not compressed: the network
    // layer would unpack a compressed one whole, whatever it grows to. A
    // request that writes its reply to a file as it arrives, with checks of
    // its own (a download), may set this to true to leave the choice to the
    // network layer.
    static constexpr QNetworkRequest::Attribute CompressedReplyAllowedAttribute =
        QNetworkRequest::Attribute(QNetworkRequest::User + 2);

    static QByteArray generateRequestId();

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData = nullptr) override;

private:
    DirectConnectionPool *_directConnections;
};

}
