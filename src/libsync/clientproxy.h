#pragma once

#include <QNetworkProxy>
#include <QObject>
#include <QRunnable>
#include <QUrl>

#include "syncexport.h"

namespace VYC {

class Account;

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

    // The proxy of one account's requests, as the settings ask: for the
    // system's proxy, a lookup for the account's URL answered at the
    // receiver's lookupDoneSlot (which calls useSystemProxy); otherwise the
    // application-wide proxy at once, and the receiver's method named
    // nextMethod is invoked queued, so that the caller returns first in
    // either case.
    static void setupAccountProxy(Account *account, QObject *receiver, const char *lookupDoneSlot, const char *nextMethod);
    // Gives the account's requests the proxy a lookup found.
    static void useSystemProxy(Account *account, const QNetworkProxy &proxy);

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
