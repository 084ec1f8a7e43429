#pragma once

#include <QHash>
#include <QMap>
#include <QObject>
#include <QStringList>
#include <QStringRef>

#include "quarn_excluderegex.h"
#include "quarnenums.h"
#include "quarnexport.h"

#include <tuple>

class QFile;

// The verdict on one path. ExcludedFiles produces NONE, SILENT, AND_REMOVE,
// LISTED, INVALID_CHAR, LONG_NAME, CONFLICT and CASE_CLASH_CONFLICT; the sync
// engine's discovery sets the others itself.
enum QUARN_EXCLUDE_TYPE {
    QUARN_EXCLUDE_NONE = 0,
    QUARN_EXCLUDE_SILENT,
    QUARN_EXCLUDE_AND_REMOVE,
    QUARN_EXCLUDE_LISTED,
    QUARN_EXCLUDE_INVALID_CHAR,
    QUARN_EXCLUDE_TRAILING_SPACE,
    QUARN_EXCLUDE_LONG_NAME,
    QUARN_EXCLUDE_HIDDEN,
    QUARN_EXCLUDE_STAT_FAILED,
    QUARN_EXCLUDE_CONFLICT,
    QUARN_EXCLUDE_CASE_CLASH_CONFLICT,
    QUARN_EXCLUDE_UNENCODABLE,
    QUARN_EXCLUDE_SERVER_BLACKLISTED,
    QUARN_EXCLUDE_LEADING_SPACE,
    QUARN_EXCLUDE_LEADING_AND_TRAILING_SPACE,
};

// Decides which paths of one synchronised folder take no part in
// synchronisation: fixed rules on base names plus the patterns of the
// registered exclude-list files and of code. Owned by the folder's sync
// engine; no locks, so one thread at a time (traversalPatternMatch may load
// a newly found ".sync-exclude.lst" and therefore changes the object).
class QUARN_EXPORT ExcludedFiles : public QObject
{
    Q_OBJECT
public:
    // An absolute directory path ending in "/": the directory to whose
    // contents a set of patterns applies.
    using BasePathString = QString;
    using Version = std::tuple<int, int, int>;

    explicit ExcludedFiles(const QString &localPath = QStringLiteral("/"));
    ~ExcludedFiles() override;

    // Registers an exclude-list file; nothing is read until reloadExcludeFiles.
    void addExcludeFilePath(const QString &path);

    void setExcludeConflictFiles(bool onoff);

    void addManualExclude(const QString &expr);
    void addManualExclude(const QString &expr, const QString &basePath);
    void clearManualExcludes();

    void setWildcardsMatchSlash(bool onoff);

    // The client version that "#!version" directives compare with; takes
    // effect at the next reload.
    void setClientVersion(Version version);

    // filePath is absolute, basePath the folder path with a trailing "/".
    bool isExcluded(const QString &filePath, const QString &basePath, bool excludeHidden) const;

    // As isExcluded, for a path whose item type is already known, such as an
    // entry of a server listing: nothing is looked up on the local disk, a
    // hidden entry is one whose name or a parent's name begins with ".", and
    // patterns ending in "/" apply when filetype is a directory.
    bool isExcludedRemote(const QString &filePath, const QString &basePath, bool excludeHidden, ItemType filetype) const;

    // path is relative to the folder, "/"-separated, without leading "/".
    QUARN_EXCLUDE_TYPE traversalPatternMatch(const QString &path, ItemType filetype);

public slots:
    bool reloadExcludeFiles();
    void loadExcludeFilePatterns(const QString &basePath, QFile &file);

private:
    // What a list file looked like when it was last read: a folder's list
    // met again by the walk is read again only when this changed.
    struct ListFileState
    {
        bool exists = false;
        bool readable = false;
        qint64 size = 0;
        qint64 mtimeNs = 0;
        qint64 ctimeNs = 0;
        quint64 inode = 0;
        quint64 device = 0;
        bool operator==(const ListFileState &o) const;
    };
    static ListFileState listFileState(const QString &path);
    static BasePathString basePathOfList(const QString &localPath, const QString &path);

    QStringList readExcludeFile(QFile &file) const;
    // Reads every registered list of the base path (dropping those that are
    // gone) into _listPatterns; false when one exists but cannot be opened.
    bool readListFiles(const BasePathString &basePath);
    // The base path's entry of _allExcludes from its lists as last read,
    // then its manual patterns.
    QStringList patternsOf(const BasePathString &basePath) const;
    // Reads the lists of one base path again and compiles that base path
    // alone; the other base paths keep their expressions.
    void reloadBasePath(const BasePathString &basePath);
    // The walk met a directory: loads its ".sync-exclude.lst" when it is new
    // or changed since it was read.
    void updateFolderList(const QString &listPath);
    void dropCompiled(const BasePathString &basePath);
    void prepare(const BasePathString &basePath);
    void prepare();
    QUARN_EXCLUDE_TYPE fullPatternMatch(const QString &path, ItemType filetype) const;
    bool versionDirectiveKeepNextLine(const QByteArray &directive) const;
    BasePathString relativeBase(const BasePathString &basePath) const;

    static QString convertToRegexpSyntax(QString exp, bool wildcardsMatchSlash);
    static QString extractBnameTrigger(const QString &exp, bool wildcardsMatchSlash);

    QString _localPath;
    QMap<BasePathString, QStringList> _excludeFiles;
    QMap<BasePathString, QStringList> _manualExcludes;
    QMap<BasePathString, QStringList> _allExcludes;
    // Per registered list file: its patterns and its state when last read.
    QHash<QString, QStringList> _listPatterns;
    QHash<QString, ListFileState> _listStates;

    QMap<BasePathString, ExcludeRegex> _basenameRegexFile;
    QMap<BasePathString, ExcludeRegex> _basenameRegexDir;
    QMap<BasePathString, ExcludeRegex> _traversalRegexFile;
    QMap<BasePathString, ExcludeRegex> _traversalRegexDir;
    QMap<BasePathString, ExcludeRegex> _fullMatchRegexFile;
    QMap<BasePathString, ExcludeRegex> _fullMatchRegexDir;

    bool _excludeConflictFiles = true;
    bool _wildcardsMatchSlash = true;
    Version _clientVersion;
};

// Expands the escapes of an exclude-list line in place: \# \" \' \? and the
// C control escapes; any other backslash pair is kept for the glob syntax.
QUARN_EXPORT void quarn_exclude_expand_escapes(QByteArray &input);

// Names that Windows reserves (CON, COM1, "c:", ...). Kept on every platform
// so a folder shared with Windows users does not take in files they cannot
// have.
QUARN_EXPORT bool quarn_is_windows_reserved_word(const QStringRef &filename);
