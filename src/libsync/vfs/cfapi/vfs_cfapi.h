#pragma once

#include <QObject>
#include <QString>

#include "plugin.h"
#include "vfs.h"

#include <memory>

namespace VYC {

class HydrationJob;
class SyncJournalFileRecord;

// Virtual files through the cloud-files service: the folder is a
// registered sync root, files that are only on the server are dehydrated
// placeholders, and the system's fetch requests are served by hydration
// jobs. One instance per synchronised folder, owned by the folder; lives on
// the GUI thread. The system's callback threads reach it only through
// queued calls and its three hydration signals.
class VfsCfApi : public Vfs
{
    Q_OBJECT
public:
    explicit VfsCfApi(QObject *parent = nullptr);
    ~VfsCfApi() override;

    Mode mode() const override;
    QString fileSuffix() const override;
    void stop() override;
    void unregisterFolder() override;
    bool socketApiPinStateActionsShown() const override;
    bool isHydrating() const override;
    Result<void, QString> updateMetadata(const QString &filePath, qint64 modtime, qint64 size, const QByteArray &fileId) override;
    Result<void, QString> createPlaceholder(const SyncFileItem &item) override;
    Result<void, QString> dehydratePlaceholder(const SyncFileItem &item) override;
    bool needsMetadataUpdate(const SyncFileItem &) override;
    Result<ConvertToPlaceholderResult, QString> convertToPlaceholder(
        const QString &filename, const SyncFileItem &item, const QString &replacesFile) override;
    bool isDehydratedPlaceholder(const QString &filePath) override;
    bool statTypeVirtualFile(quarn_file_stat_s *stat, void *entryData) override;
    bool setPinState(const QString &folderPath, PinState state) override;
    Optional<PinState> pinState(const QString &folderPath) override;
    AvailabilityResult availability(const QString &folderPath) override;

    // Hydration, GUI thread.
    Q_INVOKABLE void cancelHydration(const QString &requestId, const QString &path);
    // The job's status as a HydrationJob::Status; Error for an unknown id.
    int finalizeHydrationJob(const QString &requestId);
    HydrationJob *findHydrationJob(const QString &requestId) const;
    Optional<PinState> pinStateLocal(const QString &localPath) const;

public slots:
    void requestHydration(const QString &requestId, const QString &path);
    void fileStatusChanged(const QString &systemFileName, VYC::SyncFileStatus fileStatus) override;

signals:
    void hydrationRequestReady(const QString &requestId);
    void hydrationRequestFailed(const QString &requestId);
    void hydrationRequestFinished(const QString &requestId);

protected:
    void startImpl(const VfsSetupParams &params) override;

private:
    void scheduleHydrationJob(const QString &requestId, const QString &folderPath, const SyncJournalFileRecord &record);
    void onHydrationJobFinished(HydrationJob *job);

    struct HasHydratedDehydrated
    {
        bool hasHydrated = false;
        bool hasDehydrated = false;
    };
    struct AvailabilityRecursivity
    {
        Optional<PinState> pinState;
        HasHydratedDehydrated findings;
    };
    AvailabilityRecursivity availabilityWalk(const QString &folderPath, const Optional<PinState> &basePinState);
    QString localRoot() const;

    struct Private;
    std::unique_ptr<Private> d;
};

namespace cfapi {
    // The shell-extension library's rows under the current user; false
    // when the library is not in the program's folder or a write fails.
    bool registerShellExtension();
    void unregisterShellExtensions();
    // Where the library is looked for.
    QString shellExtensionLibraryPath();
}

// The object the plug-in loader hands out.
class CfApiVfsPluginFactory : public QObject, public DefaultPluginFactory<VfsCfApi>
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.fernwold.PluginFactory" FILE "vfspluginmetadata.json")
    Q_INTERFACES(VYC::PluginFactory)
};

}
