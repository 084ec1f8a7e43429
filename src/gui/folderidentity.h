#pragma once

#include <QObject>
#include <QString>

#include "fileidentity.h"
#include "syncjournaldb.h"

namespace VYC {

// What a synchronised folder is: the directory its configured path leads
// to and the journal in it, each with its file identity. The one owner of
// both: the folder's parts (engine, excludes, virtual files, watcher) take
// the place from here when it changes (placeChanged), and the journal lives
// here, so that no part follows a new place without the journal, nor the
// journal without the parts. GUI thread only (the journal itself may be
// used from any thread).
class FolderIdentity : public QObject
{
    Q_OBJECT

public:
    // localPath as configured (it may be or pass through a link);
    // journalPath the journal's absolute path through it.
    FolderIdentity(const QString &localPath, const QString &journalPath, QObject *parent = nullptr);

    // The canonical path of the folder taken last, ending with '/'.
    QString path() const { return _path; }
    SyncJournalDb &journal() { return _journal; }
    // The directory taken last; null when there was none.
    FileIdentity root() const { return _root; }

    // What the configured path leads to now, compared with what was taken.
    enum class Found {
        Same,
        // A folder and a journal are there, but not those taken: the folder
        // moved, another folder or a link to one stands at the path, or
        // another journal file (or another log of it, put back by a restore)
        // lies in it.
        Another,
        // No readable directory at the path, or another one without journal.
        FolderGone,
        // The folder is in place, but the journal it had is gone from it.
        JournalGone,
        // The journal file in it is also another's, and is not opened: the
        // journal another folder has open, or a hard link (a name of a file
        // that has others, in a backup or another folder).
        JournalOfAnotherFolder,
        JournalHardLinked,
    };
    Found look() const;
    // The cheap part of look(): true when the configured path and the path
    // taken still lead to the directory taken (one stat each, none walked).
    // false says only that look() must tell.
    bool stillLeadsToTheRoot() const;

    // Takes what the configured path leads to now as the folder: its
    // directory and the journal file in it (a connection to another file is
    // closed). false, changing nothing, when the folder or its journal is
    // gone.
    bool adopt();

    // look() and adopt() at once for a run about to work in the directory
    // it holds open, opened being that directory's identity as its handle
    // tells it (the folder's path is not looked up again for it): true, the
    // journal file in it taken, when the configured path still leads to the
    // folder taken, the directory opened is that folder, and its journal
    // file is the one taken. false, changing nothing, otherwise.
    bool confirmOpened(const FileIdentity &opened);

    // The configured path resolved now: true when it leads to a readable
    // directory; canonical gets its canonical form with a trailing '/' (the
    // configured path itself when it does not resolve); error, when given,
    // why it is not usable.
    bool resolve(QString *canonical, QString *error = nullptr) const;

signals:
    // The folder is found at another place, or another directory stands at
    // its path: what watched or used the old one takes path instead.
    void placeChanged(const QString &path);

private:
    QString _localPath;
    QString _path;
    FileIdentity _root;
    mutable SyncJournalDb _journal;
};

} // namespace VYC
