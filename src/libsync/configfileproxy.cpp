// The proxy settings of ConfigFile that involve the keychain: the proxy
// password lives there, never in the settings file.

#include "configfile.h"

#include <QLoggingCategory>
#include <QNetworkProxy>
#include <QSettings>

#include "creds/keychainchunk.h"

// Same category as the rest of ConfigFile, defined beside it.
Q_DECLARE_LOGGING_CATEGORY(lcConfigFile)

namespace VYC {

namespace {

// The "Proxy/" prefix makes QSettings place these keys in the Proxy section of the INI file.
const QString proxyTypeC = QStringLiteral("Proxy/type");
const QString proxyHostC = QStringLiteral("Proxy/host");
const QString proxyPortC = QStringLiteral("Proxy/port");
const QString proxyNeedsAuthC = QStringLiteral("Proxy/needsAuth");
const QString proxyUserC = QStringLiteral("Proxy/user");
const QString proxyPassC = QStringLiteral("Proxy/pass");

} // namespace

// The write, read and delete jobs here share this one name. Changing it would leave a password
// already stored under the old name unread.
QString ConfigFile::keychainProxyPasswordKey() const
{
    return QStringLiteral("proxy-password");
}

void ConfigFile::setProxyType(int proxyType, const QString &host, int port, bool needsAuth, const QString &user,
    const QString &pass)
{
    QSettings settings(configFile(), QSettings::IniFormat);
    // The type is stored for every call, but other types leave the remaining proxy keys as they
    // were. Switching to NoProxy (2), for instance, keeps the last host and user in the file.
    settings.setValue(proxyTypeC, proxyType);

    if (proxyType == QNetworkProxy::HttpProxy || proxyType == QNetworkProxy::Socks5Proxy) {
        settings.setValue(proxyHostC, host);
        settings.setValue(proxyPortC, port);
        settings.setValue(proxyNeedsAuthC, needsAuth);
        settings.setValue(proxyUserC, user);

        // An empty password means forget it, so both possible places are cleared; proxyPassword()
        // would otherwise still find one.
        if (pass.isEmpty()) {
            settings.remove(proxyPassC);
            // Nothing stored is not an error here.
            KeychainChunk::DeleteJob job(keychainProxyPasswordKey());
            // The job lives on the stack, so it must not delete itself when it finishes.
            job.setAutoDelete(false);
            job.exec();
        } else {
            KeychainChunk::WriteJob job(keychainProxyPasswordKey(), pass.toUtf8());
            job.setAutoDelete(false);
            // proxyPassword() looks in the file first, so an old entry there would win over the
            // password just written to the keychain.
            if (job.exec())
                settings.remove(proxyPassC);
        }
    }
    settings.sync();
}

QString ConfigFile::proxyPassword() const
{
    // The file entry is base64 over UTF-8: "c2VjcmV0" decodes to "secret". A missing key yields an
    // empty string and the lookup goes on to the keychain.
    const QByteArray passEncoded = getValue(proxyPassC).toByteArray();
    const QString pass = QString::fromUtf8(QByteArray::fromBase64(passEncoded));

    if (!pass.isEmpty()) {
        // An older client kept the password in the file; move it.
        KeychainChunk::WriteJob job(keychainProxyPasswordKey(), pass.toUtf8());
        job.setAutoDelete(false);
        // The file entry goes only once the keychain has the password. If the write fails, it
        // stays and the next call tries again; the caller gets the password either way.
        if (job.exec()) {
            QSettings settings(configFile(), QSettings::IniFormat);
            settings.remove(proxyPassC);
            settings.sync();
            qCInfo(lcConfigFile) << "Migrated proxy password to keychain";
        }
        return pass;
    }

    KeychainChunk::ReadJob job(keychainProxyPasswordKey());
    job.setAutoDelete(false);
    if (job.exec())
        return job.textData();
    // A failed read and a missing entry look the same to the caller: an empty string.
    return QString();
}

}
