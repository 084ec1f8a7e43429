/*
 * Serves a synchronised folder as a cloud-files sync root: it registers and connects the root,
 * turns sync items into placeholders, reads pin and hydration state back from disk, and answers
 * the system's requests for file content. A fetch goes from requestHydration, which checks the
 * path against the journal, to scheduleHydrationJob, which starts a job; the job's end is
 * signalled by id, and finalizeHydrationJob then collects the status and drops the job. The job
 * list ties these steps together and also decides when beginHydrating and doneHydrating are sent.
 * The shell extension's registry rows are written at start and removed with the last sync root
 * found.
 */
#include "vfs_cfapi.h"

#include "cfapiwrapper.h"
#include "filesystem.h"
#include "hydrationjob.h"
#include "platform/cloudfiles.h"
#include "platform/cloudfilesrequests.h"
#include "platform/directoryentries.h"
#include "platform/registry.h"
#include "quarnfilestat.h"
#include "syncfileitem.h"
#include "syncjournaldb.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <QFileInfo>
#include <QLoggingCategory>

namespace VYC {

// The QtInfoMsg threshold keeps the qCDebug lines of this category silent unless a logging rule
// turns them on; info and above are shown.
Q_LOGGING_CATEGORY(lcCfApi, "skarvelin.sync.vfs.cfapi", QtInfoMsg)

namespace {
    // Both prefixes end in a backslash because a GUID is appended to them directly.
    const QString appIdRegKey = QStringLiteral("Software\\Classes\\AppID\\");
    const QString clsIdRegKey = QStringLiteral("Software\\Classes\\CLSID\\");
    const QString shellExtensionAppId = QStringLiteral("{E314A650-DCA4-416E-974E-18EA37C213EA}");
    const QString thumbnailHandlerClsid = QStringLiteral("{6FF9B5B6-389F-444A-9FDD-A286C36EA079}");
    const QString customStateHandlerClsid = QStringLiteral("{1E62D59A-6EA4-476C-B707-4A32E88ED822}");
}

// State used by the hydration methods, which run on the GUI thread, so it carries no lock.
struct VfsCfApi::Private
{
    // A job stays listed from scheduling until finalizeHydrationJob, even after it has finished.
    // The jobs are also QObject children of the VfsCfApi, so those still listed at destruction are
    // deleted with it.
    QList<HydrationJob *> hydrationJobs;
    // Filled by startImpl once the root is connected and moved out again by stop.
    CfApiWrapper::ConnectionKey connectionKey;
    // Cancels that came before their request: the system's two threads
    // post independently, so a cancel may overtake the fetch it ends.
    QStringList earlyCancels;
    // Set once by the destructor, whose event loop can still deliver queued fetch requests;
    // requestHydration then refuses them instead of starting new jobs.
    bool dying = false;
};

namespace {
    // Bounds the list of remembered cancels, since a cancel that arrives after its job was
    // finalised is remembered too and no request will ever take it out.
    constexpr int maxEarlyCancels = 256;
}

// The metatype registration lets a SyncFileStatus travel through queued signal connections.
// Announcing the context here pairs with the withdrawal that opens the destructor.
VfsCfApi::VfsCfApi(QObject *parent)
    : Vfs(parent)
    , d(new Private)
{
    qRegisterMetaType<SyncFileStatus>("SyncFileStatus");
    CfApiWrapper::announceCallbackContext(this);
}

VfsCfApi::~VfsCfApi()
{
    // The system's callback threads hold this object's address until they
    // return: no new one may start, running jobs end as cancelled, and the
    // callbacks still at work get their answers (finalisation runs on this
    // thread) before the object goes.
    CfApiWrapper::withdrawCallbackContext(this);
    // Must be set before events are processed below, or a queued request could add a job after the
    // loop that cancels them.
    d->dying = true;
    for (auto job : qAsConst(d->hydrationJobs)) {
        if (!job->isFinished())
            job->cancel();
    }
    // Events have to run while waiting: a callback returns only after its job was finalised on
    // this thread, so a plain blocking wait would hold up the very calls it waits for. The wait
    // ends after 60 seconds at the latest, and the 2 ms sleep keeps the loop from spinning.
    QElapsedTimer waited;
    waited.start();
    while (CfApiWrapper::activeCallbacks(this) > 0 && waited.elapsed() < 60000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QThread::msleep(2);
    }
    if (CfApiWrapper::activeCallbacks(this) > 0)
        qCCritical(lcCfApi) << "Hydration callbacks still running while the folder goes away" << localRoot();
}

Vfs::Mode VfsCfApi::mode() const
{
    return WindowsCfApi;
}

QString VfsCfApi::fileSuffix() const
{
    return {};
}

// Relative names are appended straight to filesystemPath elsewhere in this class, so that path has
// to end with a separator.
QString VfsCfApi::localRoot() const
{
    return QDir::toNativeSeparators(params().filesystemPath);
}

// The root must be registered before it can be connected, so a failed registration returns early
// and leaves the connection key unset. Failures are only logged, as there is no return value to
// carry them.
void VfsCfApi::startImpl(const VfsSetupParams &params)
{
    // The result is ignored on purpose of order: the sync root is set up whether or not the
    // extension's rows could be written.
    cfapi::registerShellExtension();
    // Whoever plays the system from outside (brennova-cfemu) reaches this
    // process through the stand-in's request socket.
    CloudFiles::startRequestServer();

    const QString root = localRoot();
    const QString accountDisplayName = params.account ? params.account->displayName() : QString();
    const auto registered = CfApiWrapper::registerSyncRoot(root, params.providerName, params.providerVersion, params.alias,
        params.navigationPaneClsid, params.displayName, accountDisplayName);
    if (!registered) {
        qCCritical(lcCfApi) << "Initialization failed, couldn't register sync root:" << registered.error();
        return;
    }

    // Passes this object as the callback context, the same pointer the constructor announced.
    auto connected = CfApiWrapper::connectSyncRoot(root, this);
    if (!connected) {
        qCCritical(lcCfApi) << "Initialization failed, couldn't connect sync root:" << connected.error();
        return;
    }
    d->connectionKey = *std::move(connected);
}

// Ends the connection only; the sync root stays registered until unregisterFolder. Jobs in the
// list are not touched here.
void VfsCfApi::stop()
{
    const auto result = CfApiWrapper::disconnectSyncRoot(std::move(d->connectionKey));
    if (!result)
        qCCritical(lcCfApi) << "Disconnect failed for" << localRoot() << ":" << result.error();
}

void VfsCfApi::unregisterFolder()
{
    const QString accountDisplayName = params().account ? params().account->displayName() : QString();
    const auto result = CfApiWrapper::unregisterSyncRoot(localRoot(), params().providerName, accountDisplayName);
    if (!result)
        qCCritical(lcCfApi) << "Unregistration failed for" << localRoot() << ":" << result.error();
    // Asked after the unregistration, so this folder no longer counts once it is gone. While a
    // root is still found, the shell extension's rows stay.
    if (!CfApiWrapper::isAnySyncRoot(params().providerName, accountDisplayName))
        cfapi::unregisterShellExtensions();
}

bool VfsCfApi::socketApiPinStateActionsShown() const
{
    return true;
}

// Also true for jobs that have finished but wait to be finalised, so it turns false just before
// doneHydrating is sent.
bool VfsCfApi::isHydrating() const
{
    return !d->hydrationJobs.isEmpty();
}

// Takes a full path, unlike createPlaceholder and dehydratePlaceholder, which put the folder's
// root before item._file. The handle is opened merely to see that the file can be reached; if not,
// an error is returned and nothing is written.
Result<void, QString> VfsCfApi::updateMetadata(const QString &filePath, qint64 modtime, qint64 size, const QByteArray &fileId)
{
    const QString localPath = QDir::toNativeSeparators(filePath);
    if (CfApiWrapper::handleForPath(localPath)) {
        const auto result = CfApiWrapper::updatePlaceholderInfo(localPath, modtime, size, fileId);
        if (!result)
            return result.error();
        return {};
    }
    qCWarning(lcCfApi) << "Couldn't update metadata for non existing file" << localPath;
    return { QStringLiteral("Couldn't update metadata") };
}

Result<void, QString> VfsCfApi::createPlaceholder(const SyncFileItem &item)
{
    const QString localPath = QDir::toNativeSeparators(params().filesystemPath + item._file);
    return CfApiWrapper::createPlaceholderInfo(localPath, item._modtime, item._size, item._fileId);
}

Result<void, QString> VfsCfApi::dehydratePlaceholder(const SyncFileItem &item)
{
    const QString localPath = QDir::toNativeSeparators(params().filesystemPath + item._file);
    if (CfApiWrapper::handleForPath(localPath)) {
        const auto result = CfApiWrapper::dehydratePlaceholder(localPath, item._modtime, item._size, item._fileId);
        if (!result)
            return result.error();
        return {};
    }
    qCWarning(lcCfApi) << "Couldn't update metadata for non existing file" << localPath;
    return { QStringLiteral("Couldn't update metadata") };
}

bool VfsCfApi::needsMetadataUpdate(const SyncFileItem &)
{
    return false;
}

// Chooses between three outcomes: a shortcut stays an ordinary file and is marked Excluded, an
// existing placeholder gets its info updated, and anything else is converted. A directory is never
// taken for a shortcut, whatever its name.
Result<Vfs::ConvertToPlaceholderResult, QString> VfsCfApi::convertToPlaceholder(
    const QString &filename, const SyncFileItem &item, const QString &replacesFile)
{
    const QString localPath = QDir::toNativeSeparators(filename);
    const QString replacesPath = QDir::toNativeSeparators(replacesFile);

    if (!item.isDirectory() && FileSystem::isLnkFile(filename)) {
        qCInfo(lcCfApi) << "File" << (QLatin1Char('"') + filename + QLatin1Char('"')) << "is a Windows shortcut. Not converting it to a placeholder.";
        // An item that is not a placeholder has no pin state, so the empty result must lead to the
        // write as well; only an item already Excluded is spared it.
        const auto pin = pinStateLocal(localPath);
        if (!pin || *pin != PinState::Excluded)
            CfApiWrapper::setPinState(localPath, PinState::Excluded, CfApiWrapper::Recurse);
        return ConvertToPlaceholderResult::Ok;
    }

    if (CfApiWrapper::findPlaceholderInfo(localPath))
        return CfApiWrapper::updatePlaceholderInfo(localPath, item._modtime, item._size, item._fileId, replacesPath);
    return CfApiWrapper::convertToPlaceholder(localPath, item._modtime, item._size, item._fileId, replacesPath);
}

bool VfsCfApi::isDehydratedPlaceholder(const QString &filePath)
{
    return CfApiWrapper::isSparseFile(QDir::toNativeSeparators(filePath));
}

// Returns true only when it has set stat->type; on false the caller's type is left as it was. For
// example, dehydrated and pinned gives a download, hydrated and unpinned gives a dehydration, and
// hydrated and pinned gives false.
bool VfsCfApi::statTypeVirtualFile(quarn_file_stat_s *stat, void *entryData)
{
    const auto data = static_cast<const Platform::DirectoryEntryData *>(entryData);
    if (!data || !data->stat)
        return false;
    // Directories are always fully populated here, so a directory is never
    // classified (nothing stands for the system's cloud reparse point).
    if (!S_ISREG(data->stat->st_mode))
        return false;

    const int attributes = CloudFiles::attributesAt(data->directoryFd, data->name, *data->stat);
    const bool isDehydrated = attributes & CloudFiles::AttributeDehydrated;
    const bool isPinned = attributes & CloudFiles::AttributePinned;
    const bool isUnpinned = attributes & CloudFiles::AttributeUnpinned;
    const QString name = QString::fromUtf8(stat->path);

    // Has to come before the plain dehydrated case below, which would otherwise report a pinned
    // file as a virtual file and the wanted download would be lost.
    if (isDehydrated && isPinned) {
        stat->type = ItemTypeVirtualFileDownload;
        return true;
    }
    // Shortcuts and exclude files keep their content even when marked unpinned, so they fall
    // through and are not classified.
    if (!isDehydrated && isUnpinned && !FileSystem::isLnkFile(name) && !FileSystem::isExcludeFile(name)) {
        stat->type = ItemTypeVirtualFileDehydration;
        return true;
    }
    if (isDehydrated) {
        stat->type = ItemTypeVirtualFile;
        return true;
    }
    return false;
}

// Applies to the whole subtree through Recurse. The path is relative to the folder, and an empty
// one means the root itself.
bool VfsCfApi::setPinState(const QString &folderPath, PinState state)
{
    qCDebug(lcCfApi) << "setPinState" << folderPath << state;
    const QString localPath = QDir::toNativeSeparators(params().filesystemPath + folderPath);
    return bool(CfApiWrapper::setPinState(localPath, state, CfApiWrapper::Recurse));
}

Optional<PinState> VfsCfApi::pinState(const QString &folderPath)
{
    return pinStateLocal(QDir::toNativeSeparators(params().filesystemPath + folderPath));
}

// Takes a full native path, where pinState takes a relative one. An empty result means "not a
// placeholder", which callers must tell apart from PinState::Inherited.
Optional<PinState> VfsCfApi::pinStateLocal(const QString &localPath) const
{
    const auto info = CfApiWrapper::findPlaceholderInfo(localPath);
    if (!info) {
        qCDebug(lcCfApi) << "Couldn't find pin state for regular non-placeholder file" << localPath;
        return {};
    }
    return info.pinState();
}

// The findings decide first and the pin state only refines them: hydrated and dehydrated files
// together give Mixed whatever the pins say. A missing path or a folder without files sets neither
// flag and ends as ItemUnknown.
Vfs::AvailabilityResult VfsCfApi::availability(const QString &folderPath)
{
    const auto basePinState = pinState(folderPath);
    const auto walk = availabilityWalk(folderPath, basePinState);
    const auto &findings = walk.findings;
    if (findings.hasDehydrated) {
        if (findings.hasHydrated)
            return VfsItemAvailability::Mixed;
        if (walk.pinState && *walk.pinState == PinState::OnlineOnly)
            return VfsItemAvailability::OnlineOnly;
        return VfsItemAvailability::AllDehydrated;
    }
    if (findings.hasHydrated) {
        if (walk.pinState && *walk.pinState == PinState::AlwaysLocal)
            return VfsItemAvailability::AlwaysLocal;
        return VfsItemAvailability::AllHydrated;
    }
    return AvailabilityError::ItemUnknown;
}

// Merges pin states while descending: equal states are kept, differing ones become Inherited,
// which then persists over the existing entries that follow. With an AlwaysLocal folder holding a
// (AlwaysLocal), b (OnlineOnly) and c (AlwaysLocal), the state runs AlwaysLocal, Inherited,
// Inherited, so availability reports AllHydrated rather than AlwaysLocal if all three are
// hydrated.
VfsCfApi::AvailabilityRecursivity VfsCfApi::availabilityWalk(const QString &folderPath, const Optional<PinState> &basePinState)
{
    AvailabilityRecursivity result;
    const QString path = params().filesystemPath + folderPath;
    const QFileInfo info(path);
    if (!info.exists())
        return result;

    const auto own = pinState(folderPath);
    if (!own && !basePinState)
        result.pinState = {};
    else if (own && basePinState && *own == *basePinState)
        result.pinState = *own;
    else
        result.pinState = PinState::Inherited;

    if (!info.isDir()) {
        if (isDehydratedPlaceholder(path))
            result.findings.hasDehydrated = true;
        else
            result.findings.hasHydrated = true;
        return result;
    }

    const QStringList entries = QDir(path).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);
    for (const QString &name : entries) {
        // The root has an empty path, so its children get no leading slash: "a" at the root, but
        // "Docs/a" below Docs.
        const QString childPath = folderPath.isEmpty() ? name : folderPath + QLatin1Char('/') + name;
        const auto child = availabilityWalk(childPath, result.pinState);
        // The child's merged state becomes the base for the next sibling, which is how a mismatch
        // is carried through the walk. The two flags below only ever gain, and only files set
        // them.
        result.pinState = child.pinState;
        result.findings.hasHydrated |= child.findings.hasHydrated;
        result.findings.hasDehydrated |= child.findings.hasDehydrated;
    }
    return result;
}

void VfsCfApi::fileStatusChanged(const QString &, SyncFileStatus)
{
}

// Refusals are answered with hydrationRequestFailed, so that the waiting callback is not left
// without a reply. A request that passes the checks goes on to scheduleHydrationJob.
void VfsCfApi::requestHydration(const QString &requestId, const QString &path)
{
    qCInfo(lcCfApi) << "Received request to hydrate" << path << requestId;
    if (d->dying) {
        emit hydrationRequestFailed(requestId);
        return;
    }

    // Only files of this folder are served; the system names them by
    // absolute path, the journal by the path below the folder.
    QString root = localRoot();
    // The system may name the file by its resolved path when the root is reached through a link.
    // If the root resolves to /data/sync, the added slash makes /data/sync/a.txt yield "a.txt" and
    // keeps /data/sync2/a.txt from matching. An unresolvable root stays as it is.
    if (!path.startsWith(root)) {
        const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
        root = canonicalRoot.isEmpty() ? root : canonicalRoot + QLatin1Char('/');
    }
    const QString relative = path.startsWith(root) ? QDir::fromNativeSeparators(path.mid(root.size())) : QString();

    SyncJournalFileRecord record;
    // An empty relative path covers both a file outside the folder and the root itself; it is
    // tested first, so the journal is not asked about either.
    if (relative.isEmpty() || !params().journal || !params().journal->getFileRecord(relative, &record) || !record.isValid()) {
        qCInfo(lcCfApi) << "Couldn't hydrate, did not find file in db";
        emit hydrationRequestFailed(requestId);
        return;
    }
    if (!record.isVirtualFile()) {
        qCInfo(lcCfApi) << "Couldn't hydrate, the file is not virtual";
        emit hydrationRequestFailed(requestId);
        return;
    }
    scheduleHydrationJob(requestId, relative, record);
}

void VfsCfApi::scheduleHydrationJob(const QString &requestId, const QString &folderPath, const SyncJournalFileRecord &record)
{
    // Taking the id out uses up the remembered cancel, and the request is refused before any job
    // exists.
    if (d->earlyCancels.removeAll(requestId) > 0) {
        qCInfo(lcCfApi) << "Hydration request was cancelled before it arrived" << requestId << folderPath;
        emit hydrationRequestFailed(requestId);
        return;
    }
    // Matching by path as well as by id keeps two jobs from filling the same file. A finished job
    // still counts until it is finalised.
    const auto duplicate = std::any_of(d->hydrationJobs.cbegin(), d->hydrationJobs.cend(),
        [&](const HydrationJob *job) { return job->requestId() == requestId || job->folderPath() == folderPath; });
    if (duplicate) {
        qCWarning(lcCfApi) << "The OS submitted again a hydration request which is already on-going" << requestId << folderPath;
        emit hydrationRequestFailed(requestId);
        return;
    }

    // Sent only when the list goes from empty to filled, so two overlapping jobs produce a single
    // beginHydrating and, after the last is finalised, a single doneHydrating.
    if (d->hydrationJobs.isEmpty())
        emit beginHydrating();

    auto job = new HydrationJob(this);
    job->setAccount(params().account);
    job->setRemotePath(params().remotePath);
    job->setLocalPath(params().filesystemPath);
    job->setJournal(params().journal);
    job->setRequestId(requestId);
    job->setFolderPath(folderPath);
    job->setIsEncryptedFile(record.isE2eEncrypted());
    job->setE2eMangledName(record.e2eMangledName());
    job->setFileSize(record._fileSize);
    connect(job, &HydrationJob::finished, this, &VfsCfApi::onHydrationJobFinished);
    // Listed before start(), so the job can already be found by id if it is cancelled or finishes
    // early. The setters above must all have run by then too.
    d->hydrationJobs << job;
    job->start();
    emit hydrationRequestReady(requestId);
}

// Only passes the id on; the job must stay alive and listed, because finalizeHydrationJob looks it
// up afterwards to get its status.
void VfsCfApi::onHydrationJobFinished(HydrationJob *job)
{
    qCInfo(lcCfApi) << "Hydration job finished" << job->requestId() << job->folderPath() << job->status();
    emit hydrationRequestFinished(job->requestId());
}

HydrationJob *VfsCfApi::findHydrationJob(const QString &requestId) const
{
    for (auto job : qAsConst(d->hydrationJobs)) {
        if (job->requestId() == requestId)
            return job;
    }
    return nullptr;
}

// A running job is told to cancel but stays listed until it is finalised. An id without a job is
// remembered for scheduleHydrationJob to find.
void VfsCfApi::cancelHydration(const QString &requestId, const QString &)
{
    if (auto job = findHydrationJob(requestId)) {
        qCInfo(lcCfApi) << "Cancel hydration" << job->requestId() << job->folderPath();
        job->cancel();
        return;
    }
    // Request ids are never reused, so a remembered cancel can only ever
    // stop the request it names; the oldest are forgotten first.
    d->earlyCancels.append(requestId);
    // With 256 ids held, the next cancel makes 257 and the first one is dropped.
    while (d->earlyCancels.size() > maxEarlyCancels)
        d->earlyCancels.removeFirst();
}

int VfsCfApi::finalizeHydrationJob(const QString &requestId)
{
    qCDebug(lcCfApi) << "Finalize hydration job" << requestId;
    auto job = findHydrationJob(requestId);
    if (!job)
        return HydrationJob::Error;
    // A callback that gave up before the end finalises a running job: it
    // ends as an error, so no job outlives its request.
    job->abort();
    job->finalize(this);
    // Removed before the emptiness test, so finalising the last job sends doneHydrating.
    // deleteLater frees the job only once control is back in the event loop, so status() can still
    // be read at the end.
    d->hydrationJobs.removeAll(job);
    job->deleteLater();
    if (d->hydrationJobs.isEmpty())
        emit doneHydrating();
    return job->status();
}

namespace cfapi {

    QString shellExtensionLibraryPath()
    {
        return QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral("libCfApiShellExtensions.so"));
    }

    // Writes every value again on each call, so the stored library path follows the program's
    // folder if that moves. It stops at the first failed write and leaves the rows already written
    // in place.
    bool registerShellExtension()
    {
        const QString library = shellExtensionLibraryPath();
        if (!QFileInfo::exists(library)) {
            qCWarning(lcCfApi) << "Register CfAPI shell extensions failed. Dll does not exist in " << QCoreApplication::applicationDirPath();
            return false;
        }

        const QString appIdKey = appIdRegKey + shellExtensionAppId;
        if (!Utility::registrySetKeyValue(HKEY_CURRENT_USER, appIdKey, QString(), REG_SZ, QStringLiteral("Brennova CfApi Shell Extensions"))
            || !Utility::registrySetKeyValue(HKEY_CURRENT_USER, appIdKey, QStringLiteral("DllSurrogate"), REG_SZ, QString()))
            return false;

        // A handler added here also needs its class id in the list in unregisterShellExtensions,
        // or its rows would stay behind.
        const QPair<QString, QString> handlers[] = {
            { thumbnailHandlerClsid, QStringLiteral("Brennova Thumbnail Handler") },
            { customStateHandlerClsid, QStringLiteral("Brennova Custom State Handler") },
        };
        for (const auto &handler : handlers) {
            const QString key = clsIdRegKey + handler.first;
            // COM loads an in-process class from the path stored under InprocServer32, while the
            // AppID value on the class key ties it to the application key written above.
            const QString server = key + QStringLiteral("\\InprocServer32");
            if (!Utility::registrySetKeyValue(HKEY_CURRENT_USER, key, QStringLiteral("AppID"), REG_SZ, shellExtensionAppId)
                || !Utility::registrySetKeyValue(HKEY_CURRENT_USER, key, QString(), REG_SZ, handler.second)
                || !Utility::registrySetKeyValue(HKEY_CURRENT_USER, server, QString(), REG_SZ, QDir::toNativeSeparators(library))
                || !Utility::registrySetKeyValue(HKEY_CURRENT_USER, server, QStringLiteral("ThreadingModel"), REG_SZ, QStringLiteral("Apartment")))
                return false;
        }
        return true;
    }

    // Keys that do not exist are skipped, so a repeated call does no harm. Deleting the whole tree
    // of a class takes its InprocServer32 subkey along.
    void unregisterShellExtensions()
    {
        const QString appIdKey = appIdRegKey + shellExtensionAppId;
        if (Utility::registryKeyExists(HKEY_CURRENT_USER, appIdKey))
            Utility::registryDeleteKeyTree(HKEY_CURRENT_USER, appIdKey);
        for (const QString &clsid : { customStateHandlerClsid, thumbnailHandlerClsid }) {
            const QString key = clsIdRegKey + clsid;
            if (Utility::registryKeyExists(HKEY_CURRENT_USER, key))
                Utility::registryDeleteKeyTree(HKEY_CURRENT_USER, key);
        }
    }

}

}
