#pragma once

#include <QByteArray>
#include <QString>
#include <QVariantMap>

#include "quarnexport.h"

// The small versioned JSON messages between the shell extension and the
// running program: one request and one reply per connection.
namespace VYC {
namespace VfsShellExtensions {

    // The local socket's name. The application name is compiled in: the
    // server does not follow a change of the displayed name.
    QUARN_EXPORT QString serverNameForApplicationName(const QString &applicationName);

    namespace Protocol {
        inline const QString ThumbnailProviderRequestKey = QStringLiteral("thumbnailProviderRequest");
        inline const QString ThumbnailProviderRequestFilePathKey = QStringLiteral("filePath");
        inline const QString ThumbnailProviderRequestFileSizeKey = QStringLiteral("fileSize");
        inline const QString ThumbnailDataKey = QStringLiteral("thumbnailData");
        inline const QString CustomStateProviderRequestKey = QStringLiteral("customStateProviderRequest");
        inline const QString CustomStateDataKey = QStringLiteral("customStateData");
        inline const QString CustomStateStatesKey = QStringLiteral("states");
        inline const QString FilePathKey = QStringLiteral("filePath");
        inline const QString Version = QStringLiteral("2.0");
        inline const QString VersionKey = QStringLiteral("version");

        // Sets "version" to "2.0" and serialises the map compactly.
        QUARN_EXPORT QByteArray createJsonMessage(const QVariantMap &message);
        // True only when the message's "version" is the string "2.0".
        QUARN_EXPORT bool validateProtocolVersion(const QVariantMap &message);
    }

} // namespace VfsShellExtensions
} // namespace VYC
