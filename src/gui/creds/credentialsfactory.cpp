/*
 * Maps a stored type string to a fresh credentials object. An empty type counts as "http"; an
 * unknown one is logged and gets DummyCredentials, so callers need not handle null.
 */
#include "credentialsfactory.h"

#include <QLoggingCategory>

#include "creds/dummycredentials.h"
#include "creds/httpcredentialsgui.h"
#include "creds/webflowcredentials.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcGuiCredentials, "skarvelin.gui.credentials", QtInfoMsg)

namespace CredentialsFactory {

AbstractCredentials *create(const QString &type)
{
    // Matching is case-sensitive: "HTTP" would end up as an unknown type.
    if (type == QLatin1String("http") || type.isEmpty())
        return new HttpCredentialsGui;
    if (type == QLatin1String("dummy"))
        return new DummyCredentials;
    if (type == QLatin1String("webflow"))
        return new WebFlowCredentials;
    qCWarning(lcGuiCredentials, "Unknown credentials type: %s", qPrintable(type));
    return new DummyCredentials;
}

} // namespace CredentialsFactory
} // namespace VYC
