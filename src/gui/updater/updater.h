#pragma once

#include <QObject>
#include <QUrl>
#include <QUrlQuery>

// The update check's common ground: the process-wide updater, the address
// and query of the update endpoint, and version numbers. GUI thread.
namespace VYC {

class Updater : public QObject
{
    Q_OBJECT
public:
    // Null when there is no usable update URL; tried again on the next call.
    static Updater *instance();
    static QUrl updateUrl();
    static QUrlQuery getQueryParams();
    static QString clientVersion();
    static qint64 currentVersionInt();
    static qint64 versionStringToInt(const QString &version);

    virtual void checkForUpdate() = 0;
    virtual void backgroundCheckForUpdate() = 0;
    // Called once at start; never ends start-up (always false).
    virtual bool handleStartup() = 0;

protected:
    using QObject::QObject;

private:
    static Updater *create();
    static Updater *_instance;
};

} // namespace VYC
