/*
 * Finds, checks and instantiates the plug-ins behind the virtual-file modes, and gives
 * implementations pin-state and availability helpers backed by the folder's journal.
 * createVfsFromPlugin lets isVfsPluginAvailable check the metadata and load the library, then asks
 * the plug-in's factory for the object; Off bypasses plug-ins altogether. The new object gets its
 * folder through start, and until then the journal helpers have no journal and return their
 * failure values.
 */
#include "vfs.h"

#include "filesystembase.h"
#include "platform/cloudfiles.h"
#include "plugin.h"
#include "syncjournaldb.h"
#include "version.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QPluginLoader>

namespace VYC {

// At the default Info level the debug messages about absent plug-ins stay hidden, while mismatched
// metadata and failed loads are still reported.
Q_LOGGING_CATEGORY(lcPlugin, "plugins", QtInfoMsg)

namespace {

// What the plug-in loader is given for a plug-in: the installed file when
// there is one (lib/brennova/plugins, seen from the program), else the base
// name, which Qt looks up on its library path (the program's folder first,
// where the build puts the plug-ins).
QString pluginLoaderName(const QString &name)
{
    const QString baseName = pluginBaseName(QStringLiteral("vfs"), name);
    // A full path needs the "lib" prefix and the ".so" ending spelled out; for the bare base name
    // Qt tries the platform's prefixes and endings itself.
    const QString installed = QDir(QCoreApplication::applicationDirPath())
                                  .absoluteFilePath(QStringLiteral(BRENNOVA_PLUGINDIR_FROM_BINDIR "/lib") + baseName
                                      + QStringLiteral(".so"));
    return QFileInfo::exists(installed) ? QDir::cleanPath(installed) : baseName;
}

// The plug-in name of a mode; empty for modes without a plug-in.
QString modeToPluginName(Vfs::Mode mode)
{
    switch (mode) {
    case Vfs::WithSuffix:
        return QStringLiteral("suffix");
    case Vfs::WindowsCfApi:
        // Not interchangeable with the settings name: modeToString gives "wincfapi" for this mode.
        return QStringLiteral("cfapi");
    case Vfs::XAttr:
        return QStringLiteral("xattr");
    case Vfs::Off:
        break;
    }
    return QString();
}

}

Vfs::Vfs(QObject *parent)
    : QObject(parent)
{
}

Vfs::~Vfs() = default;

QString Vfs::modeToString(Mode mode)
{
    switch (mode) {
    case WithSuffix:
        return QStringLiteral("suffix");
    case WindowsCfApi:
        return QStringLiteral("wincfapi");
    case XAttr:
        return QStringLiteral("xattr");
    case Off:
        break;
    }
    return QStringLiteral("off");
}

Optional<Vfs::Mode> Vfs::modeFromString(const QString &str)
{
    if (str == QLatin1String("off"))
        return Off;
    if (str == QLatin1String("suffix"))
        return WithSuffix;
    if (str == QLatin1String("wincfapi"))
        return WindowsCfApi;
    // Empty rather than Off, so that the caller can tell an unknown name from a stored "off". The
    // comparison is case-sensitive.
    return {};
}

QString Vfs::suffixModeFileSuffix()
{
    return QStringLiteral(".Brennova_virtual");
}

Result<bool, QString> Vfs::checkAvailability(const QString &path)
{
    // Not a pure query: probing the modes loads the plug-in it settles on. Only WindowsCfApi looks
    // at the path; every other mode, Off included, gives true.
    const Mode mode = bestAvailableVfsMode();
    if (mode == WindowsCfApi) {
        // The cloud-files stand-in keeps placeholder state in user extended
        // attributes, as the system's service needs NTFS. A folder that is
        // still to be made is judged by the volume it will be made on: its
        // nearest existing parent.
        QString probe = QDir::cleanPath(path);
        // With only /data existing, /data/new/sub is shortened to /data/new and then to /data,
        // which is probed.
        while (!probe.isEmpty() && !QFileInfo::exists(probe)) {
            const QString parent = QFileInfo(probe).absolutePath();
            // The root is its own parent, so without this check a root that does not exist would
            // loop forever.
            if (parent == probe)
                break;
            probe = parent;
        }
        if (!CloudFiles::supportsAttributes(probe)) {
            const QString fileSystem = FileSystem::volumeFileSystemName(path);
            return tr("The Virtual filesystem feature requires a file system with user extended attributes, %1 is using %2")
                .arg(path, fileSystem);
        }
    }
    return true;
}

void Vfs::start(const VfsSetupParams &params)
{
    _setupParams = params;
    // The implementation gets the stored copy, which lives as long as this object, and startImpl
    // can already use the journal helpers.
    startImpl(_setupParams);
}

Optional<PinState> Vfs::pinStateInDb(const QString &folderPath)
{
    if (!_setupParams.journal)
        return {};
    return _setupParams.journal->internalPinStates().effectiveForPath(folderPath.toUtf8());
}

bool Vfs::setPinStateInDb(const QString &folderPath, PinState state)
{
    if (!_setupParams.journal)
        return false;
    const QByteArray path = folderPath.toUtf8();
    auto pinStates = _setupParams.journal->internalPinStates();
    // Entries below the path go too, or they would keep overriding the new state: setting "A" to
    // OnlineOnly also drops an AlwaysLocal stored for "A/b".
    pinStates.wipeForPathAndBelow(path);
    // Inherited is expressed by having no entry, so the wipe alone is enough for it.
    if (state != PinState::Inherited)
        pinStates.setForPath(path, state);
    return true;
}

Vfs::AvailabilityResult Vfs::availabilityInDb(const QString &folderPath)
{
    if (!_setupParams.journal)
        return AvailabilityError::DatabaseError;
    const QByteArray path = folderPath.toUtf8();
    const Optional<PinState> pin = _setupParams.journal->internalPinStates().effectiveForPathRecursive(path);
    const auto hydration = _setupParams.journal->hasHydratedOrDehydratedFiles(path);
    // An empty result means the lookup failed, which is different from a lookup that found no
    // files.
    if (!hydration)
        return AvailabilityError::DatabaseError;

    // What is on disk decides first and the pin only refines it. With dehydrated files only, an
    // OnlineOnly pin gives OnlineOnly, but an AlwaysLocal pin gives AllDehydrated because the
    // content does not match the pin yet.
    if ((*hydration).hasDehydrated) {
        if ((*hydration).hasHydrated)
            return VfsItemAvailability::Mixed;
        if (pin && *pin == PinState::OnlineOnly)
            return VfsItemAvailability::OnlineOnly;
        return VfsItemAvailability::AllDehydrated;
    }
    if ((*hydration).hasHydrated) {
        if (pin && *pin == PinState::AlwaysLocal)
            return VfsItemAvailability::AlwaysLocal;
        return VfsItemAvailability::AllHydrated;
    }
    // Neither kind of file was found for the path, so there is no availability to report.
    return AvailabilityError::ItemUnknown;
}

VfsOff::VfsOff(QObject *parent)
    : Vfs(parent)
{
}

VfsOff::~VfsOff() = default;

bool isVfsPluginAvailable(Vfs::Mode mode)
{
    if (mode == Vfs::Off)
        return true;
    const QString name = modeToPluginName(mode);
    if (name.isEmpty())
        return false;
    // The cloud-files service is only played by a stand-in that hydrates
    // nothing on open(), so it is offered only when asked for.
    if (mode == Vfs::WindowsCfApi && !CloudFiles::isEnabled()) {
        qCDebug(lcPlugin) << "Cloud files are off; FERNWOLD_TEST_CLOUDFILES=1 turns them on";
        return false;
    }

    QPluginLoader loader(pluginLoaderName(name));
    const QJsonObject metadata = loader.metaData();
    // Qt returns empty metadata for a missing file as well as for one that is not a Qt plug-in.
    if (metadata.isEmpty() || !metadata.contains(QStringLiteral("IID"))) {
        qCDebug(lcPlugin) << "Plugin doesn't exist" << loader.fileName();
        return false;
    }
    const QString iid = metadata.value(QStringLiteral("IID")).toString();
    if (iid != QLatin1String(BRENNOVA_PLUGINFACTORY_IID)) {
        qCWarning(lcPlugin) << "Plugin has wrong IID" << loader.fileName() << iid;
        return false;
    }

    // The metadata is read without running any code of the plug-in, so a
    // plug-in of another kind or another build is never loaded.
    const QJsonObject pluginMetadata = metadata.value(QStringLiteral("MetaData")).toObject();
    const QString type = pluginMetadata.value(QStringLiteral("type")).toString();
    if (type != QLatin1String("vfs")) {
        qCWarning(lcPlugin) << "Plugin has wrong type" << loader.fileName() << type;
        return false;
    }
    const QString version = pluginMetadata.value(QStringLiteral("version")).toString();
    if (version != QLatin1String(BRENNOVA_VERSION_FULL)) {
        qCWarning(lcPlugin) << "Plugin has wrong version" << loader.fileName() << version;
        return false;
    }

    // Plug-ins stay loaded for the life of the process.
    if (!loader.load()) {
        qCWarning(lcPlugin) << "Plugin failed to load:" << loader.errorString();
        return false;
    }
    return true;
}

Vfs::Mode bestAvailableVfsMode()
{
    // The order is the preference, and the first hit ends the search: with cloud files off and a
    // usable suffix plug-in, the result is WithSuffix and xattr is never loaded.
    for (const Vfs::Mode mode : {Vfs::WindowsCfApi, Vfs::WithSuffix, Vfs::XAttr}) {
        if (isVfsPluginAvailable(mode))
            return mode;
    }
    return Vfs::Off;
}

std::unique_ptr<Vfs> createVfsFromPlugin(Vfs::Mode mode)
{
    if (mode == Vfs::Off)
        return std::unique_ptr<Vfs>(new VfsOff);

    const QString name = modeToPluginName(mode);
    if (name.isEmpty())
        return nullptr;
    const QString pluginPath = pluginLoaderName(name);

    // Must come before instance(), which would load the library and run its code without the type
    // and version checks.
    if (!isVfsPluginAvailable(mode)) {
        qCCritical(lcPlugin) << "Could not load plugin: not existent or bad metadata" << pluginPath;
        return nullptr;
    }

    // Shares the library the check has already loaded. Destroying this local loader does not
    // unload it, so the code of the returned object stays in memory.
    QPluginLoader loader(pluginPath);
    // The root object belongs to the plug-in library and must not be deleted here.
    QObject *plugin = loader.instance();
    if (!plugin) {
        qCCritical(lcPlugin) << "Could not load plugin" << pluginPath << loader.errorString();
        return nullptr;
    }

    auto factory = qobject_cast<PluginFactory *>(plugin);
    if (!factory) {
        qCCritical(lcPlugin) << "Plugin" << loader.fileName() << "does not implement PluginFactory";
        return nullptr;
    }

    // Created without a parent, so the returned unique_ptr is the only owner.
    QObject *created = factory->create(nullptr);
    auto vfs = qobject_cast<Vfs *>(created);
    // Also reached when the factory returns null; deleting null is harmless.
    if (!vfs) {
        qCCritical(lcPlugin) << "Plugin" << loader.fileName() << "does not create a Vfs instance";
        delete created;
        return nullptr;
    }

    qCInfo(lcPlugin) << "Created VFS instance from plugin" << pluginPath;
    return std::unique_ptr<Vfs>(vfs);
}

}
