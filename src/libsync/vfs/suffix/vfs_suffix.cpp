#include "vfs_suffix.h"

#include "asserts.h"
#include "filesystem.h"
#include "localtree.h"
#include "quarnfilestat.h"
#include "syncfileitem.h"
#include "syncjournaldb.h"

#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

namespace VYC {

Q_LOGGING_CATEGORY(lcVfsSuffix, "skarvelin.sync.vfs.suffix", QtInfoMsg)

VfsSuffix::VfsSuffix(QObject *parent)
    : Vfs(parent)
{
    qRegisterMetaType<SyncFileStatus>("SyncFileStatus");
}

VfsSuffix::~VfsSuffix() = default;

Vfs::Mode VfsSuffix::mode() const
{
    return WithSuffix;
}

QString VfsSuffix::fileSuffix() const
{
    return suffixModeFileSuffix();
}

void VfsSuffix::startImpl(const VfsSetupParams &params)
{
    // A normal file whose name happens to end in the suffix must not keep a
    // record: discovery would take it for a placeholder. Dropping the record
    // makes the next run treat the file as new; the file itself stays.
    if (!params.journal)
        return;
    QStringList toWipe;
    const bool walked = params.journal->getFilesBelowPath(QByteArray(), [&](const SyncJournalFileRecord &rec) {
        if (!rec.isVirtualFile() && rec.path().endsWith(fileSuffix()))
            toWipe.append(rec.path());
    });
    if (!walked)
        qCWarning(lcVfsSuffix) << "Could not get files below path \"\" from local DB";
    for (const QString &path : qAsConst(toWipe)) {
        if (!params.journal->deleteFileRecord(path))
            qCWarning(lcVfsSuffix) << "Failed to delete file record from local DB" << path;
    }
}

void VfsSuffix::stop()
{
}

void VfsSuffix::unregisterFolder()
{
}

bool VfsSuffix::isHydrating() const
{
    return false;
}

Result<void, QString> VfsSuffix::updateMetadata(const QString &filePath, qint64 modtime, qint64, const QByteArray &)
{
    if (modtime <= 0)
        return { tr("Error updating metadata due to invalid modification time") };
    // The placeholder carries only the time; a failure here is not worth
    // failing the item for.
    LocalTree(_setupParams.filesystemPath).setModTime(filePath, modtime);
    return {};
}

Result<void, QString> VfsSuffix::createPlaceholder(const SyncFileItem &item)
{
    if (item._modtime <= 0)
        return { tr("Error updating metadata due to invalid modification time") };

    const QString fn = _setupParams.filesystemPath + item._file;
    if (!fn.endsWith(fileSuffix())) {
        ASSERT(false, "vfs file isn't ending with suffix");
        return QStringLiteral("vfs file isn't ending with suffix");
    }

    // A real file of that name is overwritten only when it is the one the
    // item describes; anything else would be lost.
    const QFileInfo info(fn);
    if (info.exists() && info.size() > 1 && !FileSystem::verifyFileUnchanged(fn, item._size, item._modtime))
        return QStringLiteral("Cannot create a placeholder because a file with the placeholder name already exist");

    const LocalTree tree(_setupParams.filesystemPath);
    QFile file(fn);
    QString openError;
    if (!tree.openForWriting(&file, QIODevice::WriteOnly, &openError))
        return openError;
    file.write(" ");
    file.close();
    tree.setModTime(fn, item._modtime);
    return {};
}

Result<void, QString> VfsSuffix::dehydratePlaceholder(const SyncFileItem &item)
{
    SyncFileItem virtualItem(item);
    virtualItem._file = item._renameTarget;
    const auto r = createPlaceholder(virtualItem);
    if (!r)
        return r;

    if (item._file != item._renameTarget) {
        // The placeholder stands; only now may the content go.
        LocalTree(_setupParams.filesystemPath).remove(_setupParams.filesystemPath + item._file);
    }

    // The pin state belongs to the placeholder's name from now on.
    if (_setupParams.journal) {
        const auto pin = _setupParams.journal->internalPinStates().rawForPath(item._file.toUtf8());
        if (pin && *pin != PinState::Inherited) {
            setPinState(item._renameTarget, *pin);
            setPinState(item._file, PinState::Inherited);
        }
    }

    // A placeholder is not local content, so it cannot stay "always local".
    const auto targetPin = pinState(item._renameTarget);
    if (targetPin && *targetPin == PinState::AlwaysLocal)
        setPinState(item._renameTarget, PinState::Unspecified);

    return {};
}

Result<Vfs::ConvertToPlaceholderResult, QString> VfsSuffix::convertToPlaceholder(const QString &, const SyncFileItem &, const QString &)
{
    // A hydrated file needs no conversion in this mode.
    return ConvertToPlaceholderResult::Ok;
}

bool VfsSuffix::isDehydratedPlaceholder(const QString &filePath)
{
    if (!filePath.endsWith(fileSuffix()))
        return false;
    const QFileInfo info(filePath);
    return info.exists() && info.size() == 1;
}

bool VfsSuffix::statTypeVirtualFile(quarn_file_stat_s *stat, void *)
{
    static const QByteArray suffix = suffixModeFileSuffix().toUtf8();
    if (stat->path.endsWith(suffix)) {
        stat->type = ItemTypeVirtualFile;
        return true;
    }
    return false;
}

bool VfsSuffix::setPinState(const QString &folderPath, PinState state)
{
    qCDebug(lcVfsSuffix) << "setPinState" << folderPath << state;
    return setPinStateInDb(folderPath, state);
}

Optional<PinState> VfsSuffix::pinState(const QString &folderPath)
{
    return pinStateInDb(folderPath);
}

Vfs::AvailabilityResult VfsSuffix::availability(const QString &folderPath)
{
    return availabilityInDb(folderPath);
}

void VfsSuffix::fileStatusChanged(const QString &, SyncFileStatus)
{
}

}
