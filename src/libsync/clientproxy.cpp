/*
 * Decides at two levels which proxy requests use: one for the whole application, taken from the
 * settings, and one on each account's network access manager. When the settings ask for the
 * system's proxy, the account's own URL is looked up on a pool thread, since asking the system can
 * block, and the receiver's slot passes the answer to useSystemProxy. Otherwise the account is
 * pointed at the application-wide proxy, which setupQtProxyFromConfig must have set for the choice
 * to take effect.
 */
#include "clientproxy.h"

#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QThreadPool>

#include "account.h"
#include "configfile.h"

Q_LOGGING_CATEGORY(lcClientProxy, "skarvelin.sync.clientproxy", QtInfoMsg)

namespace VYC {

ClientProxy::ClientProxy(QObject *parent)
    : QObject(parent)
{
}

bool ClientProxy::isUsingSystemDefault()
{
    ConfigFile cfg;
    // Without a settings file nothing was chosen, which means the system's proxy.
    if (cfg.exists())
        return cfg.proxyType() == QNetworkProxy::DefaultProxy;
    return true;
}

// The strings are literals, so callers may keep the pointer and must not free it. NoProxy and
// unknown values share the last branch.
const char *ClientProxy::proxyTypeToCStr(QNetworkProxy::ProxyType type)
{
    switch (type) {
    case QNetworkProxy::DefaultProxy:
        return "DefaultProxy";
    case QNetworkProxy::Socks5Proxy:
        return "Socks5Proxy";
    case QNetworkProxy::HttpProxy:
        return "HttpProxy";
    case QNetworkProxy::HttpCachingProxy:
        return "HttpCachingProxy";
    case QNetworkProxy::FtpCachingProxy:
        return "FtpCachingProxy";
    default:
        return "NoProxy";
    }
}

QString ClientProxy::printQNetworkProxy(const QNetworkProxy &proxy)
{
    return QStringLiteral("%1://%2:%3")
        .arg(QString::fromLatin1(proxyTypeToCStr(proxy.type())), proxy.hostName())
        .arg(proxy.port());
}

void ClientProxy::setupQtProxyFromConfig()
{
    ConfigFile cfg;
    // This start value sends a process without a settings file into the system proxy branch below.
    int proxyType = QNetworkProxy::DefaultProxy;
    QNetworkProxy proxy;

    if (cfg.exists()) {
        proxyType = cfg.proxyType();
        const QString host = cfg.proxyHostName();
        // Port and login mean nothing without a host, so they are read only when one is set.
        if (!host.isEmpty()) {
            proxy.setHostName(host);
            proxy.setPort(static_cast<quint16>(cfg.proxyPort()));
            if (cfg.proxyNeedsAuth()) {
                proxy.setUser(cfg.proxyUser());
                proxy.setPassword(cfg.proxyPassword());
            }
        }
    }

    switch (proxyType) {
    case QNetworkProxy::DefaultProxy: {
        qCInfo(lcClientProxy) << "Set proxy configuration to use the preferred system proxy for http tcp connections";
        QNetworkProxyQuery query;
        query.setProtocolTag(QStringLiteral("http"));
        query.setQueryType(QNetworkProxyQuery::TcpSocket);
        // The system's own answer: proxyForQuery would answer with the
        // application proxy set before, so a proxy once chosen in the
        // settings would stay after switching back to the system's.
        const auto proxies = QNetworkProxyFactory::systemProxyForQuery(query);
        // An empty answer means a direct connection; otherwise the first entry is taken, the one
        // the system prefers.
        proxy = proxies.isEmpty() ? QNetworkProxy(QNetworkProxy::NoProxy) : proxies.first();
        break;
    }
    case QNetworkProxy::Socks5Proxy:
        proxy.setType(QNetworkProxy::Socks5Proxy);
        qCInfo(lcClientProxy) << "Set proxy configuration to SOCKS5" << printQNetworkProxy(proxy);
        break;
    case QNetworkProxy::NoProxy:
        qCInfo(lcClientProxy) << "Set proxy configuration to use NO proxy";
        QNetworkProxyFactory::setUseSystemConfiguration(false);
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        return;
    case QNetworkProxy::HttpProxy:
        proxy.setType(QNetworkProxy::HttpProxy);
        qCInfo(lcClientProxy) << "Set proxy configuration to HTTP" << printQNetworkProxy(proxy);
        break;
    // A type that is not handled here leaves the application proxy as it was.
    default:
        return;
    }

    // Turned off first, so that the proxy set in the next line decides and not Qt's own system
    // lookup.
    QNetworkProxyFactory::setUseSystemConfiguration(false);
    QNetworkProxy::setApplicationProxy(proxy);
}

void ClientProxy::lookupSystemProxyAsync(const QUrl &url, QObject *dst, const char *slot)
{
    auto *runnable = new SystemProxyRunnable(url);
    // Connected before the start, because the pool may run the lookup at once. The signal is
    // emitted on the pool thread, so Qt queues it to dst's thread, and drops the connection if dst
    // is destroyed first.
    QObject::connect(runnable, SIGNAL(systemProxyLookedUp(QNetworkProxy)), dst, slot);
    QThreadPool::globalInstance()->start(runnable); // takes ownership and deletes
}

void ClientProxy::setupAccountProxy(Account *account, QObject *receiver, const char *lookupDoneSlot, const char *nextMethod)
{
    // DefaultProxy has two meanings here: in the settings it stands for the system's proxy, while
    // on a network access manager it makes Qt use the application-wide one.
    if (isUsingSystemDefault()) {
        qCDebug(lcClientProxy) << "Trying to look up system proxy";
        lookupSystemProxyAsync(account->url(), receiver, lookupDoneSlot);
        return;
    }
    // The application-wide proxy applies.
    account->networkAccessManager()->setProxy(QNetworkProxy(QNetworkProxy::DefaultProxy));
    // invokeMethod takes the bare method name, unlike lookupDoneSlot, which goes to connect and
    // needs the SLOT() form.
    QMetaObject::invokeMethod(receiver, nextMethod, Qt::QueuedConnection);
}

void ClientProxy::useSystemProxy(Account *account, const QNetworkProxy &proxy)
{
    if (proxy.type() != QNetworkProxy::NoProxy)
        qCInfo(lcClientProxy) << "Setting QNAM proxy to be system proxy" << printQNetworkProxy(proxy);
    else
        qCInfo(lcClientProxy) << "No system proxy set by OS";
    account->networkAccessManager()->setProxy(proxy);
}

SystemProxyRunnable::SystemProxyRunnable(const QUrl &url)
    : QObject()
    , QRunnable()
    , _url(url)
{
}

void SystemProxyRunnable::run()
{
    // A queued signal can carry only registered types; without this the answer would not reach a
    // receiver on another thread. Registering again is harmless.
    qRegisterMetaType<QNetworkProxy>("QNetworkProxy");
    const QList<QNetworkProxy> proxies = QNetworkProxyFactory::systemProxyForQuery(QNetworkProxyQuery(_url));

    // Exactly one signal is emitted in either case, so a receiver waiting for the lookup can go on
    // even when the system names no proxy.
    if (proxies.isEmpty())
        emit systemProxyLookedUp(QNetworkProxy(QNetworkProxy::NoProxy));
    else
        emit systemProxyLookedUp(proxies.first());
}

}
