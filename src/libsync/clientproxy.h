#pragma once

#include <QNetworkProxy>
#include <QObject>
#include <QRunnable>
#include <QUrl>

#include "syncexport.h"

namespace VYC {

// Applies the proxy of the settings file to the whole process, and looks up
// the system's proxy for a URL on a worker thread. Used on the GUI thread;
// holds no state of its own.
class SYNC_EXPORT ClientProxy : public QObject
{
    Q_OBJECT
public:
    explicit ClientProxy(QObject *parent = nullptr);

    static bool isUsingSystemDefault();
    // Starts a lookup on the global thread pool; the answer arrives at the
    // receiver's slot (taking a QNetworkProxy) on the receiver's thread.
    static void lookupSystemProxyAsync(const QUrl &url, QObject *dst, const char *slot);

    static QString printQNetworkProxy(const QNetworkProxy &proxy);
    static const char *proxyTypeToCStr(QNetworkProxy::ProxyType type);

public slots:
    void setupQtProxyFromConfig();
};

// One system proxy lookup; run by the global thread pool, which deletes it.
class SYNC_EXPORT SystemProxyRunnable : public QObject, public QRunnable
{
    Q_OBJECT
public:
    explicit SystemProxyRunnable(const QUrl &url);
    void run() override;

signals:
    void systemProxyLookedUp(const QNetworkProxy &url);

private:
    QUrl _url;
};

}
