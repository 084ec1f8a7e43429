#pragma once

#include <QObject>
#include <QSharedPointer>
#include <QString>

#include "pinstate.h"
#include "quarnexport.h"
#include "result.h"
#include "syncfilestatus.h"

#include <memory>

struct quarn_file_stat_s;

namespace VYC {

class Account;
using AccountPtr = QSharedPointer<Account>;
class SyncFileItem;
class SyncJournalDb;

// What a Vfs needs to serve one synchronised folder; filled by the folder
// code before Vfs::start.
struct QUARN_EXPORT VfsSetupParams
{
    QString filesystemPath;
    QString displayName;
    QString alias;
    QString navigationPaneClsid;
    QString remotePath; // ends in "/"
    AccountPtr account; // only carried for the plug-ins
    SyncJournalDb *journal = nullptr; // not owned
    QString providerName;
    QString providerVersion;
    bool multipleAccountsRegistered = false;
};

// The interface of a virtual-file implementation: local placeholders for
// server files whose content is fetched on demand. Each synchronised folder
// owns one, made by createVfsFromPlugin. Lives on the GUI thread, except
// statTypeVirtualFile, which local discovery calls from its worker threads.
class QUARN_EXPORT Vfs : public QObject
{
    Q_OBJECT
public:
    enum Mode {
        Off = 0,
        WithSuffix = 1,
        WindowsCfApi = 2,
        XAttr = 3,
    };
    Q_ENUM(Mode)

    enum class ConvertToPlaceholderResult {
        Error = 0,
        Ok = 1,
        Locked = 2,
    };
    Q_ENUM(ConvertToPlaceholderResult)

    enum class AvailabilityError {
        DatabaseError = 0,
        ItemUnknown = 1,
    };

    using AvailabilityResult = Result<VfsItemAvailability, AvailabilityError>;

    // The name stored in the settings; unknown values give "off".
    static QString modeToString(Mode mode);
    // Accepts exactly "off", "suffix" and "wincfapi".
    static Optional<Mode> modeFromString(const QString &str);

    // The name ending of the suffix mode's placeholders. Known here and not
    // only to that plug-in: a folder that left the mode, or never had its
    // plug-in, must still know a placeholder from the user's content.
    static QString suffixModeFileSuffix();

    // Whether the best available virtual-file mode can serve this path;
    // the error is a text for the user.
    static Result<bool, QString> checkAvailability(const QString &path);

    explicit Vfs(QObject *parent = nullptr);
    ~Vfs() override;

    virtual Mode mode() const = 0;
    virtual QString fileSuffix() const = 0;
    virtual void stop() = 0;
    virtual void unregisterFolder() = 0;
    virtual bool socketApiPinStateActionsShown() const = 0;
    virtual bool isHydrating() const = 0;
    virtual Result<void, QString> updateMetadata(const QString &filePath, qint64 modtime, qint64 size, const QByteArray &fileId) = 0;
    virtual Result<void, QString> createPlaceholder(const SyncFileItem &item) = 0;
    virtual Result<void, QString> dehydratePlaceholder(const SyncFileItem &item) = 0;
    virtual bool needsMetadataUpdate(const SyncFileItem &item) = 0;
    virtual Result<ConvertToPlaceholderResult, QString> convertToPlaceholder(
        const QString &filename, const SyncFileItem &item, const QString &replacesFile = QString()) = 0;
    virtual bool isDehydratedPlaceholder(const QString &filePath) = 0;
    // Called during local listing on worker threads. entryData is the
    // listing's per-entry data (see quarn_vio_local_readdir); the
    // implementation may set the record's type and return true.
    virtual bool statTypeVirtualFile(quarn_file_stat_s *stat, void *entryData) = 0;
    virtual bool setPinState(const QString &folderPath, PinState state) = 0;
    virtual Optional<PinState> pinState(const QString &folderPath) = 0;
    virtual AvailabilityResult availability(const QString &folderPath) = 0;

    // Copies the parameters, then lets the implementation begin.
    void start(const VfsSetupParams &params);
    const VfsSetupParams &params() const { return _setupParams; }

signals:
    void beginHydrating();
    void doneHydrating();

public slots:
    virtual void fileStatusChanged(const QString &systemFileName, VYC::SyncFileStatus fileStatus) = 0;

protected:
    virtual void startImpl(const VfsSetupParams &params) = 0;

    // For implementations that keep pin states in the folder's journal.
    Optional<PinState> pinStateInDb(const QString &folderPath);
    bool setPinStateInDb(const QString &folderPath, PinState state);
    AvailabilityResult availabilityInDb(const QString &folderPath);

    VfsSetupParams _setupParams;
};

// The implementation for folders without virtual files: every file is local.
class QUARN_EXPORT VfsOff : public Vfs
{
    Q_OBJECT
public:
    explicit VfsOff(QObject *parent = nullptr);
    ~VfsOff() override;

    Mode mode() const override { return Off; }
    QString fileSuffix() const override { return QString(); }
    void stop() override {}
    void unregisterFolder() override {}
    bool socketApiPinStateActionsShown() const override { return false; }
    bool isHydrating() const override { return false; }
    Result<void, QString> updateMetadata(const QString &, qint64, qint64, const QByteArray &) override { return {}; }
    Result<void, QString> createPlaceholder(const SyncFileItem &) override { return {}; }
    Result<void, QString> dehydratePlaceholder(const SyncFileItem &) override { return {}; }
    bool needsMetadataUpdate(const SyncFileItem &) override { return false; }
    Result<ConvertToPlaceholderResult, QString> convertToPlaceholder(const QString &, const SyncFileItem &, const QString &) override
    {
        return ConvertToPlaceholderResult::Ok;
    }
    bool isDehydratedPlaceholder(const QString &) override { return false; }
    bool statTypeVirtualFile(quarn_file_stat_s *, void *) override { return false; }
    bool setPinState(const QString &, PinState) override { return true; }
    Optional<PinState> pinState(const QString &) override { return PinState::AlwaysLocal; }
    AvailabilityResult availability(const QString &) override { return VfsItemAvailability::AlwaysLocal; }

public slots:
    void fileStatusChanged(const QString &, VYC::SyncFileStatus) override {}

protected:
    void startImpl(const VfsSetupParams &) override {}
};

// Whether the plug-in of a mode exists, declares the right interface and
// metadata, and loads. Off is always available.
QUARN_EXPORT bool isVfsPluginAvailable(Vfs::Mode mode);

// The best mode whose plug-in is available: WindowsCfApi, then WithSuffix,
// then XAttr, else Off.
QUARN_EXPORT Vfs::Mode bestAvailableVfsMode();

// A new Vfs of the mode, owned by the caller; null when its plug-in is
// missing or unusable.
QUARN_EXPORT std::unique_ptr<Vfs> createVfsFromPlugin(Vfs::Mode mode);

}
