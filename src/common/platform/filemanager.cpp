#include "filemanager.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QLoggingCategory>
#include <QUrl>

Q_LOGGING_CATEGORY(lcFileManager, "skarvelin.gui.filemanager", QtInfoMsg)

namespace VYC {
namespace FileManager {

namespace {
    const QString serviceName = QStringLiteral("org.freedesktop.FileManager1");
    const QString objectPath = QStringLiteral("/org/freedesktop/FileManager1");
}

bool isAvailable()
{
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface())
        return false;
    if (bus.interface()->isServiceRegistered(serviceName).value())
        return true;
    // A file manager that the bus starts on demand is not running yet.
    return bus.interface()->activatableServiceNames().value().contains(serviceName);
}

bool showItem(const QString &absolutePath, bool isFolder)
{
    if (!isAvailable())
        return false;
    auto message = QDBusMessage::createMethodCall(serviceName, objectPath, serviceName,
        isFolder ? QStringLiteral("ShowFolders") : QStringLiteral("ShowItems"));
    // The interface takes URIs and a start-up id, which we do not have.
    message << QStringList { QUrl::fromLocalFile(absolutePath).toString(QUrl::FullyEncoded) } << QString();
    message.setAutoStartService(true);
    if (!QDBusConnection::sessionBus().send(message)) {
        qCWarning(lcFileManager) << "Could not ask the file manager to show" << absolutePath
                                 << QDBusConnection::sessionBus().lastError().message();
        return false;
    }
    return true;
}

} // namespace FileManager
} // namespace VYC
