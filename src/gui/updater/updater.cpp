/*
 * Creates the one updater on first use, builds the address it asks, and turns version strings into
 * comparable numbers. The address is the endpoint plus a query describing this client and system;
 * an empty address means that no updater is made. Version numbers pack into one integer, so that
 * newer and older become a plain comparison.
 */
#include "updater.h"

#include "configfile.h"
#include "nsisupdater.h"
#include "theme.h"
#include "version.h"

#include <QLoggingCategory>
#include <QSysInfo>

#include <cstdio>

Q_LOGGING_CATEGORY(lcUpdater, "skarvelin.gui.updater", QtInfoMsg)

namespace VYC {

namespace {
    // The maker's update endpoint; VYC_UPDATE_URL replaces it.
    const char defaultUpdateUrl[] = "https://updates.skarvelin.example/client/";
    // The platform words of this build in the update query.
    const char platformWord[] = "linux";
    const char versionSuffix[] = "stable-Linux";
}

Updater *Updater::_instance = nullptr;

Updater *Updater::instance()
{
    // A null result is not remembered: each later call runs create() again and reads the
    // environment anew.
    if (!_instance)
        _instance = create();
    return _instance;
}

Updater *Updater::create()
{
    const QUrl url = updateUrl();
    qCDebug(lcUpdater) << url;
    if (url.isEmpty()) {
        qCWarning(lcUpdater) << "Not a valid updater URL, will not do update check";
        return nullptr;
    }
    return new NSISUpdater(url);
}

QUrl Updater::updateUrl()
{
    QUrl url(QString::fromLocal8Bit(qgetenv("VYC_UPDATE_URL")));
    if (url.isEmpty())
        url = QUrl(QString::fromLatin1(defaultUpdateUrl));
    // An invalid address, or one whose host is a single dot, becomes the empty URL, on which
    // create() returns null.
    if (!url.isValid() || url.host() == QLatin1String("."))
        return {};
    QUrlQuery query = getQueryParams();
    query.addQueryItem(QStringLiteral("msi"), QStringLiteral("true"));
    // Replaces the whole query, so parameters written into VYC_UPDATE_URL itself are lost.
    url.setQuery(query);
    return url;
}

QUrlQuery Updater::getQueryParams()
{
    QUrlQuery query;
    const ConfigFile cfg;
    query.addQueryItem(QStringLiteral("version"), clientVersion());
    query.addQueryItem(QStringLiteral("platform"), QString::fromLatin1(platformWord));
    query.addQueryItem(QStringLiteral("osRelease"), QSysInfo::productType());
    query.addQueryItem(QStringLiteral("osVersion"), QSysInfo::productVersion());
    query.addQueryItem(QStringLiteral("kernelVersion"), QSysInfo::kernelVersion());
    query.addQueryItem(QStringLiteral("oem"), Theme::instance()->appName());
    query.addQueryItem(QStringLiteral("buildArch"), QSysInfo::buildCpuArchitecture());
    query.addQueryItem(QStringLiteral("currentArch"), QSysInfo::currentCpuArchitecture());
    query.addQueryItem(QStringLiteral("versionsuffix"), QString::fromLatin1(versionSuffix));
    // The channel is sent only when it differs from stable.
    const QString channel = cfg.updateChannel();
    if (channel != QLatin1String("stable"))
        query.addQueryItem(QStringLiteral("channel"), channel);
    query.addQueryItem(QStringLiteral("updatesegment"), QString::number(cfg.updateSegment()));
    return query;
}

QString Updater::clientVersion()
{
    // The build date follows the version after a dot, so behind a three-part version it is read as
    // the build field.
    return QStringLiteral(BRENNOVA_VERSION "." BRENNOVA_BUILD_DATE);
}

qint64 Updater::currentVersionInt()
{
    static const qint64 current = versionStringToInt(clientVersion());
    return current;
}

qint64 Updater::versionStringToInt(const QString &version)
{
    if (version.isEmpty())
        return 0;
    const QByteArray latin1 = version.toLatin1();
    int major = 0, minor = 0, patch = 0, build = 0;
    // Reading stops at the first mismatch; fields not read stay 0.
    std::sscanf(latin1.constData(), "%d.%d.%d.%d", &major, &minor, &patch, &build);
    // The fields are not masked, as the numbers the endpoint compares with.
    const quint64 result = (quint64(qint64(major)) << 56) | (quint64(qint64(minor)) << 48)
        | (quint64(qint64(patch)) << 40) | quint64(qint64(build));
    return qint64(result);
}

} // namespace VYC
