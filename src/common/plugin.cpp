/*
 * Joins executable name, type and name; "a" and "b" end in "sync_a_b".
 */
#include "plugin.h"

#include "version.h"

namespace VYC {

PluginFactory::~PluginFactory() = default;

QString pluginBaseName(const QString &type, const QString &name)
{
    return QStringLiteral("%1sync_%2_%3").arg(QStringLiteral(BRENNOVA_EXECUTABLE), type, name);
}

}
