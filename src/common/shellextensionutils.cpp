#include "shellextensionutils.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>

namespace VYC {

Q_LOGGING_CATEGORY(lcShellExtensionUtils, "skarvelin.gui.shellextensionutils", QtInfoMsg)

namespace VfsShellExtensions {

    QString serverNameForApplicationName(const QString &applicationName)
    {
        // On this platform the user's private runtime directory holds the
        // socket; a ':' in a socket file name would serve no purpose, so
        // only the server's own part of the name is used there.
        Q_UNUSED(applicationName);
        return QStringLiteral("VfsShellExtensionsServer");
    }

    QByteArray Protocol::createJsonMessage(const QVariantMap &message)
    {
        QVariantMap messageCopy = message;
        messageCopy[VersionKey] = Version;
        return QJsonDocument::fromVariant(messageCopy).toJson(QJsonDocument::Compact);
    }

    bool Protocol::validateProtocolVersion(const QVariantMap &message)
    {
        const bool valid = message.value(VersionKey).type() == QVariant::String && message.value(VersionKey).toString() == Version;
        if (!valid)
            qCWarning(lcShellExtensionUtils) << "Invalid shell extensions IPC protocol: " << message.value(VersionKey) << " vs " << Version;
        return valid;
    }

} // namespace VfsShellExtensions
} // namespace VYC
