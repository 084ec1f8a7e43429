#pragma once

#include <QObject>
#include <QString>

#include "quarnexport.h"

namespace VYC {

// The object a plug-in library hands out: it creates the plug-in's real
// implementation (a Vfs for virtual-file plug-ins). Owned by Qt's plug-in
// loader; the objects it creates belong to the caller.
class QUARN_EXPORT PluginFactory
{
public:
    virtual ~PluginFactory();
    virtual QObject *create(QObject *parent) = 0;
};

// A factory that creates a new T with the given parent.
template <class T>
class DefaultPluginFactory : public PluginFactory
{
public:
    QObject *create(QObject *parent) override { return new T(parent); }
};

// The library base name of a plug-in: "brennovasync_<type>_<name>", which
// the plug-in loader resolves to libbrennovasync_<type>_<name>.so in the
// program's folder or the library paths.
QUARN_EXPORT QString pluginBaseName(const QString &type, const QString &name);

}

#define BRENNOVA_PLUGINFACTORY_IID "org.fernwold.PluginFactory"
Q_DECLARE_INTERFACE(VYC::PluginFactory, BRENNOVA_PLUGINFACTORY_IID)
