#pragma once

#include <QNetworkAccessManager>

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

    static QByteArray generateRequestId();

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData = nullptr) override;

private:
    DirectConnectionPool *_directConnections;
};

}
