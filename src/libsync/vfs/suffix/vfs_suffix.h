#pragma once

#include <QObject>

#include "plugin.h"
#include "vfs.h"

namespace VYC {

// Virtual files as small placeholder files: a file that is only on the
// server lies locally as "<name>.Brennova_virtual", one byte long, carrying
// the file's modification time. Hydration is an ordinary download of the
// sync engine; pin states and availability live in the folder's journal.
// One instance per synchronised folder, owned by the folder, GUI thread.
class VfsSuffix : public Vfs
{
    Q_OBJECT
public:
    explicit VfsSuffix(QObject *parent = nullptr);
    ~VfsSuffix() override;

    Mode mode() const override;
    QString fileSuffix() const override;
    void stop() override;
    void unregisterFolder() override;
    bool socketApiPinStateActionsShown() const override { return true; }
    bool isHydrating() const override;
    Result<void, QString> updateMetadata(const QString &filePath, qint64 modtime, qint64 size, const QByteArray &fileId) override;
    Result<void, QString> createPlaceholder(const SyncFileItem &item) override;
    Result<void, QString> dehydratePlaceholder(const SyncFileItem &item) override;
    bool needsMetadataUpdate(const SyncFileItem &) override { return false; }
    Result<ConvertToPlaceholderResult, QString> convertToPlaceholder(
        const QString &filename, const SyncFileItem &item, const QString &replacesFile) override;
    bool isDehydratedPlaceholder(const QString &filePath) override;
    bool statTypeVirtualFile(quarn_file_stat_s *stat, void *entryData) override;
    bool setPinState(const QString &folderPath, PinState state) override;
    Optional<PinState> pinState(const QString &folderPath) override;
    AvailabilityResult availability(const QString &folderPath) override;

public slots:
    void fileStatusChanged(const QString &systemFileName, VYC::SyncFileStatus fileStatus) override;

protected:
    void startImpl(const VfsSetupParams &params) override;
};

// The object the plug-in loader hands out.
class SuffixVfsPluginFactory : public QObject, public DefaultPluginFactory<VfsSuffix>
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.fernwold.PluginFactory" FILE "vfspluginmetadata.json")
    Q_INTERFACES(VYC::PluginFactory)
};

}
