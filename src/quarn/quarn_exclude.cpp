/*
 * Decides whether a path is left out of the sync, by fixed rules on names and by glob patterns
 * from exclude lists and manual additions. Patterns are gathered per base path in _allExcludes,
 * and prepare turns them into six expressions per base path, which the matchers look up while
 * climbing from a path's folder to _localPath. traversalPatternMatch tests only the last component
 * against base-name patterns and loads a folder's own list when that folder is asked about, so a
 * walk must ask about a folder before its entries and not enter excluded ones. fullPatternMatch,
 * isExcluded and isExcludedRemote test whole paths instead and use the lists already loaded. List
 * files are registered first and take effect when they are read by a reload.
 */
#include "quarn_exclude.h"

#include "utility.h"
#include "version.h"

#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRegularExpression>

#include <sys/stat.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcExcludedFiles, "skarvelin.sync.quarn.excluded", QtInfoMsg)

namespace {

// The leading dot would make this name count as hidden, so the hidden checks in isExcluded and
// isExcludedRemote make an exception for it.
const QLatin1String folderExcludeFileName(".sync-exclude.lst");

// The directory part of a path, up to and including its last "/" found from
// the second-last character backwards: the parent of "a/b/" is "a/".
QString parentWithSlash(const QString &path)
{
    const int idx = path.lastIndexOf(QLatin1Char('/'), path.size() - 2);
    return path.left(idx + 1);
}

bool startsWithCi(const QStringRef &s, QLatin1String prefix)
{
    return s.startsWith(prefix, Qt::CaseInsensitive);
}

// The fixed rules on base names; asked first by both matchers.
QUARN_EXCLUDE_TYPE checkBasenameExclusion(const QString &path, bool excludeConflictFiles)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    const QStringRef bname = path.midRef(slash + 1);
    const int len = bname.size();

    // Nine is the length of the shortest journal name the tests below can take, ".sync_.db". The
    // length is tested before at(0), so an empty name is never indexed.
    if (len >= 9 && bname.at(0) == QLatin1Char('.')) {
        // The journal and its companions, and the sync log.
        if (bname.contains(QLatin1String(".db"))
            && (startsWithCi(bname, QLatin1String("._sync_")) || startsWithCi(bname, QLatin1String(".sync_"))
                || startsWithCi(bname, QLatin1String(".quarn_journal.db")))) {
            return QUARN_EXCLUDE_SILENT;
        }
        if (startsWithCi(bname, QLatin1String(".fernwoldsync.log"))
            || startsWithCi(bname, QLatin1String(".skarvelinsync.log"))) {
            return QUARN_EXCLUDE_SILENT;
        }
    }

    // The length counts UTF-16 units, not bytes: a name of 254 units passes this test and one of
    // 255 does not.
    if (len >= 255)
        return QUARN_EXCLUDE_LONG_NAME;
    // Windows drops a trailing dot, so "notes." could not be kept there under its own name. A name
    // that is a single dot passes this test.
    if (len > 1 && bname.at(len - 1) == QLatin1Char('.'))
        return QUARN_EXCLUDE_INVALID_CHAR;
    if (quarn_is_windows_reserved_word(bname))
        return QUARN_EXCLUDE_SILENT;

    // Characters that Windows forbids in names, anywhere in the path.
    for (const QChar c : path) {
        const ushort u = c.unicode();
        if (u < 0x20)
            return QUARN_EXCLUDE_INVALID_CHAR;
        // The '/' is not among these characters because it separates the names within path.
        switch (u) {
        case '"':
        case '*':
        case ':':
        case '<':
        case '>':
        case '?':
        case '\\':
        case '|':
            return QUARN_EXCLUDE_INVALID_CHAR;
        default:
            break;
        }
    }

    if (bname.compare(QLatin1String("desktop.ini"), Qt::CaseInsensitive) == 0)
        return QUARN_EXCLUDE_SILENT;

    // The case-clash test comes first, so a name that both tests accept is reported as a case
    // clash.
    if (excludeConflictFiles) {
        if (VYC::Utility::isCaseClashConflictFile(path))
            return QUARN_EXCLUDE_CASE_CLASH_CONFLICT;
        if (VYC::Utility::isConflictFile(path))
            return QUARN_EXCLUDE_CONFLICT;
    }
    return QUARN_EXCLUDE_NONE;
}

// A bracket set is copied into the regular expression as it stands, so one
// malformed set in a list would make the whole compiled expression, and with
// it every pattern of that list, invalid. Such a set is taken literally.
bool isValidBracketSet(const QString &set)
{
    return ExcludeRegex(set, false).isValid();
}

// Fragments are joined without a group of their own: "a" and "b" give "a|b". Whoever uses the list
// must put it inside a group, or the '|' would split the surrounding expression too.
void appendAlternative(QString &list, const QString &fragment)
{
    if (!list.isEmpty())
        list += QLatin1Char('|');
    list += fragment;
}

// An empty alternative would match the empty string, so a list without patterns must be replaced
// before it is built into an expression. "a^" asks for the start of the text after a character,
// which cannot occur.
QString orNothing(const QString &list)
{
    // Matches nothing.
    return list.isEmpty() ? QStringLiteral("a^") : list;
}

// Matches path against the full-path patterns of each list that applies to
// it, from the list of its own folder up to the one of the root (localPath);
// the nearest list that decides wins.
// allValid, when given, is cleared when a list asked has an expression that
// does not compile.
QUARN_EXCLUDE_TYPE fullPathMatchNearestFirst(const QMap<QString, ExcludeRegex> &regexes,
    const QString &localPath, const QString &relative, const QString &path, bool *allValid = nullptr)
{
    // With localPath "/s/" and relative "a/b.txt" the keys looked up are "/s/a/" and then "/s/",
    // where the loop ends. An empty relative asks no list. The keys of the map must therefore end
    // with '/'.
    QString basePath = localPath + relative;
    while (basePath.size() > localPath.size()) {
        basePath = parentWithSlash(basePath);
        const auto it = regexes.constFind(basePath);
        if (it == regexes.cend())
            continue;
        // The flag is only ever cleared here, so the caller has to set it to true beforehand.
        if (allValid && !it->isValid())
            *allValid = false;
        const int m = it->match(path);
        if (m & ExcludeRegex::Exclude)
            return QUARN_EXCLUDE_LISTED;
        if (m & ExcludeRegex::ExcludeRemove)
            return QUARN_EXCLUDE_AND_REMOVE;
    }
    return QUARN_EXCLUDE_NONE;
}

// An absolute path with no empty, "." or ".." segment and no trailing '/'.
// Where the file system has no hidden flag of its own, such a path's hidden
// names and parents can be read from its text alone.
bool isCleanAbsolutePath(const QString &path)
{
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
    if (!path.startsWith(QLatin1Char('/')) || path.size() < 2 || path.endsWith(QLatin1Char('/')))
        return false;
    int segmentStart = 1;
    // Runs one step past the last character, so that the final segment, which has no '/' after it,
    // is checked like the others. "/a//b" fails on a segment of length 0, "/a/../b" on one that is
    // "..".
    for (int i = 1; i <= path.size(); ++i) {
        if (i < path.size() && path.at(i) != QLatin1Char('/'))
            continue;
        const int length = i - segmentStart;
        if (length == 0 || (length == 1 && path.at(segmentStart) == QLatin1Char('.'))
            || (length == 2 && path.at(segmentStart) == QLatin1Char('.') && path.at(segmentStart + 1) == QLatin1Char('.')))
            return false;
        segmentStart = i + 1;
    }
    return true;
#else
    // Elsewhere the answer is always no, which sends isExcluded to QFileInfo for the hidden state.
    Q_UNUSED(path)
    return false;
#endif
}

}

// Rewrites the line in place and then shortens it. Each escape yields no more characters than it
// takes up, so the write position o never passes the read position i. A backslash at the very end
// has nothing to escape and is copied as it is.
void quarn_exclude_expand_escapes(QByteArray &input)
{
    char *line = input.data();
    const int len = input.size();
    int o = 0;
    for (int i = 0; i < len; ++i) {
        if (line[i] == '\\' && i + 1 < len) {
            const char next = line[i + 1];
            char replacement = 0;
            switch (next) {
            case '#':
            case '"':
            case '\'':
            case '?':
                replacement = next;
                break;
            case 'a':
                replacement = '\a';
                break;
            case 'b':
                replacement = '\b';
                break;
            case 'f':
                replacement = '\f';
                break;
            case 'n':
                replacement = '\n';
                break;
            case 'r':
                replacement = '\r';
                break;
            case 't':
                replacement = '\t';
                break;
            case 'v':
                replacement = '\v';
                break;
            // Both characters are consumed together, so that the second of two backslashes is not
            // taken as the start of another escape: two backslashes followed by an n stay as they
            // are and do not become a line break.
            default:
                // Kept with its character for the glob conversion.
                line[o++] = line[i++];
                line[o++] = line[i];
                continue;
            }
            line[o++] = replacement;
            ++i;
        } else {
            line[o++] = line[i];
        }
    }
    input.resize(o);
}

// Compares without regard to case and also takes a device name followed by an extension: "con" and
// "Con.txt" are reserved, while "console" is not, since its fourth character is no dot.
bool quarn_is_windows_reserved_word(const QStringRef &filename)
{
    const int len = filename.size();

    if (len == 2 && filename.at(1) == QLatin1Char(':')) {
        const QChar c = filename.at(0);
        if ((c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z')))
            return true;
    }

    if (len == 3 || (len > 3 && filename.at(3) == QLatin1Char('.'))) {
        for (const char *word : {"CON", "PRN", "AUX", "NUL"}) {
            if (filename.left(3).compare(QLatin1String(word), Qt::CaseInsensitive) == 0)
                return true;
        }
    }

    // The digit must be 1 to 9, so "COM1" and "lpt9.log" are reserved but "COM0" and "COM10" are
    // not; the latter has a '0' where the dot would have to be.
    if (len == 4 || (len > 4 && filename.at(4) == QLatin1Char('.'))) {
        const QStringRef head = filename.left(3);
        const QChar digit = filename.at(3);
        if ((head.compare(QLatin1String("COM"), Qt::CaseInsensitive) == 0
                || head.compare(QLatin1String("LPT"), Qt::CaseInsensitive) == 0)
            && digit >= QLatin1Char('1') && digit <= QLatin1Char('9')) {
            return true;
        }
    }

    return filename.compare(QLatin1String("CLOCK$"), Qt::CaseInsensitive) == 0
        || filename.compare(QLatin1String("$Recycle.Bin"), Qt::CaseInsensitive) == 0;
}

// localPath should end with '/': the matchers append relative paths to it directly, and it serves
// as the base path key of the root, which they reach by cutting paths after a '/'.
ExcludedFiles::ExcludedFiles(const QString &localPath)
    : _localPath(localPath)
    , _clientVersion(BRENNOVA_VERSION_MAJOR, BRENNOVA_VERSION_MINOR, BRENNOVA_VERSION_PATCH)
{
}

ExcludedFiles::~ExcludedFiles() = default;

// Gives the folder whose paths a list applies to. With localPath "/s/", the list
// "/s/docs/.sync-exclude.lst" gets "/s/docs/", while a file named "sync-exclude.lst", without the
// dot, applies to the whole folder wherever it lies.
ExcludedFiles::BasePathString ExcludedFiles::basePathOfList(const QString &localPath, const QString &path)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    const QString fileName = path.mid(slash + 1);
    if (fileName.compare(QLatin1String("sync-exclude.lst"), Qt::CaseInsensitive) == 0)
        return localPath;
    const BasePathString basePath = path.left(slash + 1);
    // A list kept outside the folder (a user list under an older name, a
    // list given on the command line) would otherwise apply to no path of
    // the folder at all; it applies to the whole folder.
    if (!basePath.startsWith(localPath))
        return localPath;
    return basePath;
}

// Only registers the path; its patterns count once reloadExcludeFiles or reloadBasePath has read
// the file. A path registered twice is kept once, so its patterns are not added twice.
void ExcludedFiles::addExcludeFilePath(const QString &path)
{
    QStringList &files = _excludeFiles[basePathOfList(_localPath, path)];
    if (!files.contains(path))
        files.append(path);
}

// The flag is read at each match, so no expression has to be built again.
void ExcludedFiles::setExcludeConflictFiles(bool onoff)
{
    _excludeConflictFiles = onoff;
}

void ExcludedFiles::addManualExclude(const QString &expr)
{
    addManualExclude(expr, _localPath);
}

// The pattern is stored twice: _allExcludes is what prepare compiles from, and _manualExcludes
// lets it survive a reload, which rebuilds _allExcludes. basePath must end with '/' to be found by
// the matchers.
void ExcludedFiles::addManualExclude(const QString &expr, const QString &basePath)
{
    _manualExcludes[basePath].append(expr);
    _allExcludes[basePath].append(expr);
    prepare(basePath);
}

// _allExcludes does not record where a pattern came from, so the manual ones can only be taken out
// by building it again from the list files.
void ExcludedFiles::clearManualExcludes()
{
    _manualExcludes.clear();
    reloadExcludeFiles();
}

// The setting is built into the expressions when the globs are converted, so all of them have to
// be prepared again.
void ExcludedFiles::setWildcardsMatchSlash(bool onoff)
{
    _wildcardsMatchSlash = onoff;
    prepare();
}

// Version directives are evaluated while a list is read, so a new version changes nothing in lists
// already read; set it before the lists are loaded.
void ExcludedFiles::setClientVersion(Version version)
{
    _clientVersion = version;
}

// Tells whether the line after a directive such as "#!version < 2.5.0" is to be kept, which is so
// when the client version satisfies the comparison. A directive that cannot be understood keeps
// the line: a wrong number of parts, a version without exactly three numbers, or an unknown
// operator.
bool ExcludedFiles::versionDirectiveKeepNextLine(const QByteArray &directive) const
{
    if (!directive.startsWith("#!version"))
        return true;
    // Split at single spaces, so a doubled space yields an extra empty part and the directive
    // counts as malformed.
    const QList<QByteArray> args = directive.split(' ');
    if (args.size() != 3)
        return true;
    const QByteArray &op = args[1];
    const QList<QByteArray> argVersions = args[2].split('.');
    if (argVersions.size() != 3)
        return true;
    // A part that is no number counts as 0.
    const Version argVersion(argVersions[0].toInt(), argVersions[1].toInt(), argVersions[2].toInt());
    if (op == "<=")
        return _clientVersion <= argVersion;
    if (op == "<")
        return _clientVersion < argVersion;
    if (op == ">")
        return _clientVersion > argVersion;
    if (op == ">=")
        return _clientVersion >= argVersion;
    if (op == "==")
        return _clientVersion == argVersion;
    return true;
}

// Reads from the current position of a file that the caller has already opened. The result keeps
// the order of the lines, without comments and blank lines.
QStringList ExcludedFiles::readExcludeFile(QFile &file) const
{
    QStringList patterns;
    while (!file.atEnd()) {
        // Trimming comes before the escapes are expanded, so whitespace written as an escape, such
        // as \t, stays in the pattern.
        QByteArray line = file.readLine().trimmed();
        if (line.startsWith("#!version")) {
            // Drops exactly one physical line, even if that line is blank or a comment. The
            // directive itself then falls to the '#' test below.
            if (!versionDirectiveKeepNextLine(line))
                file.readLine();
        }
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        // Expanded only after the comment test: a line "\#foo" does not start with '#', so it is
        // kept and becomes the pattern "#foo".
        quarn_exclude_expand_escapes(line);
        patterns.append(QString::fromUtf8(line));
    }
    return patterns;
}

// The patterns go into _allExcludes alone. They are not tied to a registered file, so a later
// reload rebuilds _allExcludes without them unless the file was registered as well.
void ExcludedFiles::loadExcludeFilePatterns(const QString &basePath, QFile &file)
{
    const QStringList patterns = readExcludeFile(file);
    if (!patterns.isEmpty())
        _allExcludes[basePath].append(patterns);
    // Looked up with value() rather than operator[], which would add an empty entry: the matchers
    // take an empty _allExcludes to mean that there are no patterns.
    if (!_allExcludes.value(basePath).isEmpty())
        prepare(basePath);
}

bool ExcludedFiles::ListFileState::operator==(const ListFileState &o) const
{
    return exists == o.exists && readable == o.readable && size == o.size && mtimeNs == o.mtimeNs
        && ctimeNs == o.ctimeNs && inode == o.inode && device == o.device;
}

// The result is compared with the state kept from the last read, which lets updateFolderList skip
// reading a list that has not changed.
ExcludedFiles::ListFileState ExcludedFiles::listFileState(const QString &path)
{
    ListFileState state;
    const QByteArray native = QFile::encodeName(path);
    // stat follows a symbolic link, as opening the list does. The change
    // time catches a rewrite that kept the size and put the old mtime back.
    struct stat st;
    if (::stat(native.constData(), &st) != 0)
        return state;
    state.exists = true;
    state.readable = ::access(native.constData(), R_OK) == 0;
    state.size = qint64(st.st_size);
    // Seconds and nanoseconds are joined into one number, so that two changes within the same
    // second still differ: 2 s and 5 ns give 2000000005.
    state.mtimeNs = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    state.ctimeNs = qint64(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    state.inode = quint64(st.st_ino);
    state.device = quint64(st.st_dev);
    return state;
}

// Reads the lists registered for one base path into _listPatterns and does not touch _allExcludes
// or the expressions. A file that has vanished is unregistered and is no failure; one that cannot
// be opened stays registered without patterns and makes the result false.
bool ExcludedFiles::readListFiles(const BasePathString &basePath)
{
    bool success = true;
    auto registered = _excludeFiles.find(basePath);
    if (registered == _excludeFiles.end())
        return true;
    QStringList &files = registered.value();
    for (auto file = files.begin(); file != files.end();) {
        // Taken before reading: a change while the file is read shows as a
        // change at the next look, never the other way round.
        const ListFileState state = listFileState(*file);
        QFile f(*file);
        if (!f.exists()) {
            _listPatterns.remove(*file);
            _listStates.remove(*file);
            file = files.erase(file);
            continue;
        }
        // Recorded even if opening fails below, so updateFolderList does not try the same
        // unreadable file again until its state changes.
        _listStates.insert(*file, state);
        if (f.open(QIODevice::ReadOnly)) {
            _listPatterns.insert(*file, readExcludeFile(f));
        } else {
            success = false;
            _listPatterns.remove(*file);
            qCWarning(lcExcludedFiles) << "System exclude list file could not be opened:" << *file;
        }
        ++file;
    }
    // With the entry gone, updateFolderList treats a list created again later as a new one and
    // registers it.
    if (files.isEmpty())
        _excludeFiles.erase(registered);
    return success;
}

// The order is fixed: the files in the order they were registered, then the manual patterns. A
// registered file that has not been read adds nothing.
QStringList ExcludedFiles::patternsOf(const BasePathString &basePath) const
{
    QStringList patterns;
    for (const QString &file : _excludeFiles.value(basePath))
        patterns += _listPatterns.value(file);
    patterns += _manualExcludes.value(basePath);
    return patterns;
}

// Builds everything again from the registered files and the manual patterns. The result is false
// if a file could not be opened, but the other lists are in force all the same.
bool ExcludedFiles::reloadExcludeFiles()
{
    _allExcludes.clear();
    _listPatterns.clear();
    _listStates.clear();

    bool success = true;
    // A copy of the keys is walked, because readListFiles may erase the entry it is called for.
    const QList<BasePathString> basePaths = _excludeFiles.keys();
    for (const BasePathString &basePath : basePaths) {
        if (!readListFiles(basePath))
            success = false;
    }
    for (auto it = _excludeFiles.cbegin(); it != _excludeFiles.cend(); ++it) {
        const QStringList patterns = patternsOf(it.key());
        if (!patterns.isEmpty())
            _allExcludes.insert(it.key(), patterns);
    }
    // Base paths that have list files already got their manual patterns through patternsOf; this
    // adds the base paths that have manual patterns only.
    for (auto it = _manualExcludes.cbegin(); it != _manualExcludes.cend(); ++it) {
        if (!_allExcludes.contains(it.key()))
            _allExcludes.insert(it.key(), it.value());
    }

    // Each base path is compiled once, after all its lists are read.
    prepare();
    return success;
}

// The matchers find lists through these maps and not through _allExcludes, so expressions left
// behind for a base path without patterns would go on excluding.
void ExcludedFiles::dropCompiled(const BasePathString &basePath)
{
    _basenameRegexFile.remove(basePath);
    _basenameRegexDir.remove(basePath);
    _traversalRegexFile.remove(basePath);
    _traversalRegexDir.remove(basePath);
    _fullMatchRegexFile.remove(basePath);
    _fullMatchRegexDir.remove(basePath);
}

void ExcludedFiles::reloadBasePath(const BasePathString &basePath)
{
    readListFiles(basePath);
    const QStringList patterns = patternsOf(basePath);
    if (patterns.isEmpty()) {
        _allExcludes.remove(basePath);
        dropCompiled(basePath);
        return;
    }
    _allExcludes.insert(basePath, patterns);
    prepare(basePath);
}

// Brings one folder's list up to date: a new readable list is registered and read, a changed one
// is read again, and one that was deleted goes through reloadBasePath, which unregisters it and
// drops its patterns.
void ExcludedFiles::updateFolderList(const QString &listPath)
{
    const ListFileState state = listFileState(listPath);
    const BasePathString basePath = basePathOfList(_localPath, listPath);
    if (!_excludeFiles.value(basePath).contains(listPath)) {
        if (!state.exists || !state.readable)
            return;
        addExcludeFilePath(listPath);
    } else {
        const auto known = _listStates.constFind(listPath);
        if (known != _listStates.cend() && *known == state)
            return; // read already and unchanged since
    }
    // Only this directory's expressions are built again; every other list
    // keeps what it was compiled to.
    reloadBasePath(basePath);
}

// With _localPath "/s/", the base path "/s/docs/" gives "docs/" and the root gives an empty
// string. prepare puts this before full-path patterns, since these are matched against paths
// relative to _localPath.
ExcludedFiles::BasePathString ExcludedFiles::relativeBase(const BasePathString &basePath) const
{
    if (basePath.startsWith(_localPath))
        return basePath.mid(_localPath.size());
    return basePath;
}

// Translates a glob into an expression without anchors. Ordinary text is gathered in a run
// starting at runStart and escaped in one piece when a special character or the end is reached:
// "a.b*" becomes "a\.b[^/]*", or "a\.b.*" when wildcards match '/'.
QString ExcludedFiles::convertToRegexpSyntax(QString exp, bool wildcardsMatchSlash)
{
    QString regex;
    const int len = exp.size();
    int runStart = 0;
    auto flushRun = [&](int end) {
        if (end > runStart)
            regex += QRegularExpression::escape(exp.mid(runStart, end - runStart));
    };

    for (int i = 0; i < len; ++i) {
        switch (exp.at(i).unicode()) {
        case '*':
            flushRun(i);
            regex += wildcardsMatchSlash ? QStringLiteral(".*") : QStringLiteral("[^/]*");
            runStart = i + 1;
            break;
        case '?':
            flushRun(i);
            regex += wildcardsMatchSlash ? QStringLiteral(".") : QStringLiteral("[^/]");
            runStart = i + 1;
            break;
        case '[': {
            flushRun(i);
            int close = i + 1;
            for (; close < len; ++close) {
                // An escaped "\]" belongs to the set and does not end it, so "[a\]b]" is one set.
                if (exp.at(close) == QLatin1Char('\\') && close + 1 < len && exp.at(close + 1) == QLatin1Char(']')) {
                    ++close;
                    continue;
                }
                if (exp.at(close) == QLatin1Char(']'))
                    break;
            }
            if (close < len) {
                QString set = exp.mid(i, close - i + 1);
                // Globs negate a set with '!', the expression with '^'. Only the copy in set is
                // changed, so a set that turns out invalid is escaped below with its '!' intact.
                if (set.startsWith(QLatin1String("[!")))
                    set[1] = QLatin1Char('^');
                if (isValidBracketSet(set)) {
                    regex += set;
                } else {
                    qCWarning(lcExcludedFiles) << "Invalid character set in exclude pattern, taken literally:" << exp;
                    regex += QRegularExpression::escape(exp.mid(i, close - i + 1));
                }
                i = close;
            } else {
                // There is no closing bracket, so the '[' stands for itself and the scan goes on
                // right after it.
                regex += QStringLiteral("\\[");
            }
            runStart = i + 1;
            break;
        }
        case '\\':
            if (i == len - 1) {
                flushRun(i);
                regex += QStringLiteral("\\\\");
                runStart = i + 1;
            } else {
                // An escaped glob character is written out escaped and loses its special meaning:
                // "\*" matches a star.
                const QChar next = exp.at(i + 1);
                if (next == QLatin1Char('*') || next == QLatin1Char('?') || next == QLatin1Char('[')
                    || next == QLatin1Char('\\')) {
                    flushRun(i);
                    regex += QLatin1Char('\\');
                    regex += next;
                    ++i;
                    runStart = i + 1;
                } else {
                    // Both stay in the ordinary run and are escaped with it.
                    ++i;
                }
            }
            break;
        default:
            break;
        }
    }
    flushRun(len);
    return regex;
}

// Gives a glob for the base name that decides in the first phase of traversalPatternMatch whether
// the second is needed. When wildcards match '/', "a/foo*bar" can match "a/fooX/Ybar", whose base
// name is "Ybar", so the trigger is "*bar" and not "foo*bar".
QString ExcludedFiles::extractBnameTrigger(const QString &exp, bool wildcardsMatchSlash)
{
    // A full-path pattern can only match a path whose base name its last
    // component can match. With wildcards that match "/", only the text
    // after the last wildcard of that component is certain to be in the
    // base name.
    const QString trigger = exp.mid(exp.lastIndexOf(QLatin1Char('/')) + 1);
    if (!wildcardsMatchSlash)
        return trigger;

    auto isWildcard = [](QChar c) { return c == QLatin1Char('*') || c == QLatin1Char('?'); };
    int i = trigger.size() - 1;
    while (i >= 0 && isWildcard(trigger.at(i)))
        --i;
    while (i >= 0 && !isWildcard(trigger.at(i)))
        --i;
    if (i >= 0)
        return QLatin1Char('*') + trigger.mid(i + 1);
    return trigger;
}

// Sorts the patterns of one base path by three properties: full path or base name, directories
// only or not, plain exclusion or exclusion with removal. The expressions are then put together
// from these groups and replace the former ones of this base path. Patterns of other base paths
// are not touched.
void ExcludedFiles::prepare(const BasePathString &basePath)
{
    QString fullAnyExcl, fullAnyRemove, fullDirExcl, fullDirRemove;
    QString bnameAnyExcl, bnameAnyRemove, bnameDirExcl, bnameDirRemove;
    QString bnameTriggerAny, bnameTriggerDir;

    const QString relBase = relativeBase(basePath);
    const auto patterns = _allExcludes.value(basePath);
    for (QString exclude : patterns) {
        // Real line ends are trimmed when a list is read, so a leading line break here comes from
        // an expanded escape or a manual pattern.
        if (exclude.isEmpty() || exclude.at(0) == QLatin1Char('\n') || exclude.at(0) == QLatin1Char('\r'))
            continue;

        // The markers are taken off from the outside in: "]build/" is a pattern for directories,
        // with removal, for the name "build".
        const bool matchDirOnly = exclude.endsWith(QLatin1Char('/'));
        if (matchDirOnly)
            exclude.chop(1);
        const bool removeExcluded = exclude.startsWith(QLatin1Char(']'));
        if (removeExcluded)
            exclude.remove(0, 1);
        if (exclude.isEmpty())
            continue;
        const bool fullPath = exclude.contains(QLatin1Char('/'));
        if (fullPath)
            exclude.prepend(relBase);

        const QString regexExclude = convertToRegexpSyntax(exclude, _wildcardsMatchSlash);
        QString *target;
        if (fullPath) {
            target = matchDirOnly ? (removeExcluded ? &fullDirRemove : &fullDirExcl)
                                  : (removeExcluded ? &fullAnyRemove : &fullAnyExcl);
        } else {
            target = matchDirOnly ? (removeExcluded ? &bnameDirRemove : &bnameDirExcl)
                                  : (removeExcluded ? &bnameAnyRemove : &bnameAnyExcl);
        }
        appendAlternative(*target, regexExclude);

        if (fullPath) {
            // A base name contains no '/', so letting the wildcards of the trigger match one does
            // no harm.
            const QString trigger = convertToRegexpSyntax(extractBnameTrigger(exclude, _wildcardsMatchSlash), true);
            appendAlternative(matchDirOnly ? bnameTriggerDir : bnameTriggerAny, trigger);
        }
    }

    fullAnyExcl = orNothing(fullAnyExcl);
    fullAnyRemove = orNothing(fullAnyRemove);
    fullDirExcl = orNothing(fullDirExcl);
    fullDirRemove = orNothing(fullDirRemove);
    bnameAnyExcl = orNothing(bnameAnyExcl);
    bnameAnyRemove = orNothing(bnameAnyRemove);
    bnameDirExcl = orNothing(bnameDirExcl);
    bnameDirRemove = orNothing(bnameDirRemove);
    bnameTriggerAny = orNothing(bnameTriggerAny);
    bnameTriggerDir = orNothing(bnameTriggerDir);

    // Compiled when first matched: most of the six are never asked for a
    // given folder (isExcluded's two, and the full-path ones unless a
    // trigger matched). An expression that does not compile is reported
    // then and matches nothing.
    const bool caseInsensitive = VYC::Utility::fsCasePreserving();
    auto compile = [&](QMap<BasePathString, ExcludeRegex> &map, const QString &pattern) {
        map[basePath] = ExcludeRegex(pattern, caseInsensitive);
    };

    const QString L = QStringLiteral("|");
    // Alternatives are tried from left to right, so a name that fits both an exclusion and a
    // trigger is reported as excluded. The trigger group comes last and only says that the full
    // path has to be looked at.
    compile(_basenameRegexFile,
        QStringLiteral("^(?P<exclude>") + bnameAnyExcl + QStringLiteral(")$|^(?P<excluderemove>") + bnameAnyRemove
            + QStringLiteral(")$|^(?P<trigger>") + bnameTriggerAny + QStringLiteral(")$"));
    compile(_basenameRegexDir,
        QStringLiteral("^(?P<exclude>") + bnameAnyExcl + L + bnameDirExcl + QStringLiteral(")$|^(?P<excluderemove>")
            + bnameAnyRemove + L + bnameDirRemove + QStringLiteral(")$|^(?P<trigger>") + bnameTriggerAny + L
            + bnameTriggerDir + QStringLiteral(")$"));
    // Full-path patterns are anchored at the start and must end at a component boundary: "a/b"
    // matches "a/b" and "a/b/c" but not "a/bc".
    compile(_traversalRegexFile,
        QStringLiteral("^(?P<exclude>") + fullAnyExcl + QStringLiteral(")(?:$|/)|^(?P<excluderemove>") + fullAnyRemove
            + QStringLiteral(")(?:$|/)"));
    compile(_traversalRegexDir,
        QStringLiteral("^(?P<exclude>") + fullAnyExcl + L + fullDirExcl + QStringLiteral(")(?:$|/)|^(?P<excluderemove>")
            + fullAnyRemove + L + fullDirRemove + QStringLiteral(")(?:$|/)"));
    // Base-name patterns may match any component here. A directory-only one has to be followed by
    // '/', since for a file only the components before the last are directories: "build/" excludes
    // the file "build/a.o" but not a file named "build".
    compile(_fullMatchRegexFile,
        QStringLiteral("(?P<exclude>^(?:") + fullAnyExcl + QStringLiteral(")(?:$|/)|(?:^|/)(?:") + bnameAnyExcl
            + QStringLiteral(")(?:$|/)|(?:^|/)(?:") + bnameDirExcl + QStringLiteral(")/)|(?P<excluderemove>^(?:")
            + fullAnyRemove + QStringLiteral(")(?:$|/)|(?:^|/)(?:") + bnameAnyRemove + QStringLiteral(")(?:$|/)|(?:^|/)(?:")
            + bnameDirRemove + QStringLiteral(")/)"));
    compile(_fullMatchRegexDir,
        QStringLiteral("(?P<exclude>^(?:") + fullAnyExcl + L + fullDirExcl + QStringLiteral(")(?:$|/)|(?:^|/)(?:")
            + bnameAnyExcl + L + bnameDirExcl + QStringLiteral(")(?:$|/))|(?P<excluderemove>^(?:") + fullAnyRemove + L
            + fullDirRemove + QStringLiteral(")(?:$|/)|(?:^|/)(?:") + bnameAnyRemove + L + bnameDirRemove
            + QStringLiteral(")(?:$|/))"));
}

void ExcludedFiles::prepare()
{
    _basenameRegexFile.clear();
    _basenameRegexDir.clear();
    _traversalRegexFile.clear();
    _traversalRegexDir.clear();
    _fullMatchRegexFile.clear();
    _fullMatchRegexDir.clear();
    for (auto it = _allExcludes.cbegin(); it != _allExcludes.cend(); ++it)
        prepare(it.key());
}

// path is relative to _localPath. Not const, because asking about a directory may read its list
// and change the expressions.
QUARN_EXCLUDE_TYPE ExcludedFiles::traversalPatternMatch(const QString &path, ItemType filetype)
{
    const QUARN_EXCLUDE_TYPE basenameResult = checkBasenameExclusion(path, _excludeConflictFiles);
    if (basenameResult != QUARN_EXCLUDE_NONE)
        return basenameResult;

    if (_allExcludes.isEmpty())
        return QUARN_EXCLUDE_NONE;

    // Done before the expressions are looked up below, since it may replace them. The list read
    // here applies to what lies inside the directory.
    if (filetype == ItemTypeDirectory)
        updateFolderList(_localPath + path + QLatin1Char('/') + folderExcludeFileName);

    const bool isDir = filetype == ItemTypeDirectory;
    const bool isFileOrDir = isDir || filetype == ItemTypeFile;

    // Phase 1: the base name against the base-name patterns of each list,
    // nearest list first. A "trigger" match means that a full-path pattern
    // of that list may match, which phase 2 decides.
    const QStringRef bname = path.midRef(path.lastIndexOf(QLatin1Char('/')) + 1);
    bool triggered = false;
    // Types other than file and directory skip the base-name patterns and go straight to the
    // full-path ones, using the expressions for files.
    if (isFileOrDir) {
        const auto &bnameRegexes = isDir ? _basenameRegexDir : _basenameRegexFile;
        QString basePath = _localPath + path;
        while (basePath.size() > _localPath.size()) {
            // The climb starts with the parent, so the directory "a" is judged by the list of the
            // root and not by its own.
            basePath = parentWithSlash(basePath);
            const auto it = bnameRegexes.constFind(basePath);
            if (it == bnameRegexes.cend())
                continue;
            const int m = it->match(bname);
            if (!(m & ExcludeRegex::Matched))
                continue; // the lists further up may still exclude the path
            if (m & ExcludeRegex::Exclude)
                return QUARN_EXCLUDE_LISTED;
            if (m & ExcludeRegex::ExcludeRemove)
                return QUARN_EXCLUDE_AND_REMOVE;
            // A trigger does not end the climb: a list further up may still exclude the name by a
            // base-name pattern, which makes the second phase unnecessary.
            triggered = true;
        }
        if (!triggered)
            return QUARN_EXCLUDE_NONE;
    }

    // Phase 2: the whole relative path against the full-path patterns.
    return fullPathMatchNearestFirst(isDir ? _traversalRegexDir : _traversalRegexFile, _localPath, path, path);
}

// Needs no walk through the parents beforehand, as its expressions test each component. Types
// other than file and directory are subject to the fixed name rules only.
QUARN_EXCLUDE_TYPE ExcludedFiles::fullPatternMatch(const QString &path, ItemType filetype) const
{
    const QUARN_EXCLUDE_TYPE basenameResult = checkBasenameExclusion(path, _excludeConflictFiles);
    if (basenameResult != QUARN_EXCLUDE_NONE)
        return basenameResult;
    if (_allExcludes.isEmpty())
        return QUARN_EXCLUDE_NONE;
    if (filetype != ItemTypeDirectory && filetype != ItemTypeFile)
        return QUARN_EXCLUDE_NONE;

    const QString relative = path.startsWith(_localPath) ? path.mid(_localPath.size()) : path;
    return fullPathMatchNearestFirst(filetype == ItemTypeDirectory ? _fullMatchRegexDir : _fullMatchRegexFile,
        _localPath, relative, path);
}

// Takes a full path of unknown type, unlike isExcludedRemote, which is told the type. basePath
// should end with '/', since full-path patterns are anchored to the start of what remains after
// it.
bool ExcludedFiles::isExcluded(const QString &filePath, const QString &basePath, bool excludeHidden) const
{
    const auto cs = VYC::Utility::fsCasePreserving() ? Qt::CaseInsensitive : Qt::CaseSensitive;
    if (!filePath.startsWith(basePath, cs)) {
        // Everything outside the folder is excluded.
        return true;
    }

    if (excludeHidden && isCleanAbsolutePath(filePath)) {
        // Without ".", ".." or doubled slashes each parent is the text before
        // the last '/', and a hidden name is one that starts with a dot.
        int end = filePath.size();
        // For "/s/.a/b" with basePath "/s/", the first round looks at "b" and the second at ".a",
        // which excludes the path. Names within basePath are not tested, so a sync folder under a
        // hidden directory still works.
        while (end > basePath.size()) {
            const int slash = filePath.lastIndexOf(QLatin1Char('/'), end - 1);
            const QStringRef name = filePath.midRef(slash + 1, end - slash - 1);
            if (name.startsWith(QLatin1Char('.')) && name != folderExcludeFileName)
                return true;
            const int parentEnd = slash == 0 ? 1 : slash;
            if (parentEnd >= end)
                break; // reached the root
            end = parentEnd;
        }
    } else if (excludeHidden) {
        QString path = filePath;
        while (path.size() > basePath.size()) {
            const QFileInfo fi(path);
            const QString name = fi.fileName();
            if (name != folderExcludeFileName && (fi.isHidden() || name.startsWith(QLatin1Char('.'))))
                return true;
            const QString parent = fi.absolutePath();
            // Each round must make the path shorter, or the loop would not end: the parent of "/"
            // is "/" again.
            if (parent.size() >= path.size())
                break; // reached the root
            path = parent;
        }
    }

    QString relativePath = filePath.mid(basePath.size());
    if (relativePath.endsWith(QLatin1Char('/')))
        relativePath.chop(1);

    // As fullPatternMatch, but the file system is asked whether the path is
    // a directory only when the answer depends on it. The base-name rules
    // hold for both. A directory's expressions take every path a file's take,
    // and more (the directory-only patterns): what no directory rule
    // excludes, no file rule does either.
    if (checkBasenameExclusion(relativePath, _excludeConflictFiles) != QUARN_EXCLUDE_NONE)
        return true;
    if (_allExcludes.isEmpty())
        return false;
    const QString relative = relativePath.startsWith(_localPath) ? relativePath.mid(_localPath.size()) : relativePath;
    // The shortcut below rests on the directory expressions covering those for files. One that
    // does not compile matches nothing, even though the one for files may be valid, so a miss then
    // proves nothing and the file rules are asked too.
    bool directoryRulesValid = true;
    const bool asDirectory = fullPathMatchNearestFirst(_fullMatchRegexDir, _localPath, relative, relativePath,
                                 &directoryRulesValid)
        != QUARN_EXCLUDE_NONE;
    if (!asDirectory && directoryRulesValid)
        return false;
    const bool asFile = fullPathMatchNearestFirst(_fullMatchRegexFile, _localPath, relative, relativePath) != QUARN_EXCLUDE_NONE;
    if (asFile == asDirectory)
        return asFile;
    // Reached when only the type decides. With the pattern "build/", the path "build" is excluded
    // as a directory but not as a file, while "build/a.o" gives the same answer for both and never
    // gets here.
    return QFileInfo(filePath).isDir() ? asDirectory : asFile;
}

// Judges by the text of the path and the type the caller passes, without looking at the local
// file. Hidden therefore means a component below basePath that starts with a dot, and a path
// outside basePath is excluded.
bool ExcludedFiles::isExcludedRemote(const QString &filePath, const QString &basePath, bool excludeHidden, ItemType filetype) const
{
    const auto cs = VYC::Utility::fsCasePreserving() ? Qt::CaseInsensitive : Qt::CaseSensitive;
    if (!filePath.startsWith(basePath, cs))
        return true;

    QString relativePath = filePath.mid(basePath.size());
    if (relativePath.endsWith(QLatin1Char('/')))
        relativePath.chop(1);

    if (excludeHidden) {
        const auto names = relativePath.splitRef(QLatin1Char('/'));
        for (const auto &name : names) {
            if (name.startsWith(QLatin1Char('.')) && name != folderExcludeFileName)
                return true;
        }
    }

    return fullPatternMatch(relativePath, filetype) != QUARN_EXCLUDE_NONE;
}
