/*
 * Checks which paths the exclusion rules keep out of a sync and with which verdict, using small
 * folders and lists built in temporary directories. Patterns reach an ExcludedFiles object from
 * list files, by addExcludeFilePath and then reloadExcludeFiles, or directly by addManualExclude.
 * traversalPatternMatch takes a path relative to the folder and acts like a step of a walk:
 * passing a directory also picks up the list inside it, so the order of calls matters. isExcluded
 * and isExcludedRemote take full paths and answer yes or no. Patterns and found lists stay in the
 * object, so tests build their own.
 */
#include <QtTest>

#include "quarn_exclude.h"
#include "utility.h"

namespace {

// Creates or overwrites a file below root. A failure ends the whole program through qFatal,
// because a test running on without its list would report misleading verdicts.
void makeFile(const QString &root, const QString &relative, const QByteArray &content)
{
    const QString path = root + QLatin1Char('/') + relative;
    // QFile does not create directories, so the parents of a path such as b/c/.sync-exclude.lst
    // have to be made first.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size())
        qFatal("cannot write %s", qPrintable(path));
}

// Adds the slash that QTemporaryDir::path() leaves out. Folder paths are passed with it
// throughout, so that /fa.txt is not taken to lie in /f/.
QString folderOf(const QTemporaryDir &dir)
{
    return dir.path() + QLatin1Char('/');
}

}

// Lets the two enums be stored in a QVariant, which is how addColumn and QFETCH carry the values
// of a row.
Q_DECLARE_METATYPE(QUARN_EXCLUDE_TYPE)
Q_DECLARE_METATYPE(ItemType)

class TestExcludedFiles : public QObject
{
    Q_OBJECT

private slots:
    // Rows for the rules that hold without any list. Several come in pairs, one name just inside a
    // rule and one just outside, to pin down where the rule ends.
    void basenameRules_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QUARN_EXCLUDE_TYPE>("verdict");

        // journal, its companions and the sync log
        QTest::newRow("journal") << QStringLiteral(".sync_0123456789ab.db") << QUARN_EXCLUDE_SILENT;
        // The companion files of the journal database change while a sync runs, so the suffix
        // after .db must not take the name out of the rule.
        QTest::newRow("journal wal") << QStringLiteral(".sync_0123456789ab.db-wal") << QUARN_EXCLUDE_SILENT;
        QTest::newRow("old journal in sub") << QStringLiteral("d/._sync_abcdef.db") << QUARN_EXCLUDE_SILENT;
        QTest::newRow("legacy journal") << QStringLiteral(".QUARN_JOURNAL.db") << QUARN_EXCLUDE_SILENT;
        QTest::newRow("db part is case-sensitive") << QStringLiteral(".sync_0123456789ab.DB") << QUARN_EXCLUDE_NONE;
        QTest::newRow("sync prefix without db") << QStringLiteral(".sync_0123456789ab") << QUARN_EXCLUDE_NONE;
        QTest::newRow("log") << QStringLiteral(".skarvelinsync.log") << QUARN_EXCLUDE_SILENT;
        QTest::newRow("old log rotated") << QStringLiteral(".fernwoldsync.log.1") << QUARN_EXCLUDE_SILENT;
        QTest::newRow("thumbs") << QStringLiteral("Thumbs.DB") << QUARN_EXCLUDE_NONE;
        // Found despite the upper-case extension, while the row above expects Thumbs.DB to pass:
        // the built-in names do not share one rule on case.
        QTest::newRow("desktop.ini") << QStringLiteral("desktop.INI") << QUARN_EXCLUDE_SILENT;

        // trailing dot and length
        QTest::newRow("a.") << QStringLiteral("a.") << QUARN_EXCLUDE_INVALID_CHAR;
        QTest::newRow("name.") << QStringLiteral("d/name.") << QUARN_EXCLUDE_INVALID_CHAR;
        // The dot alone ends in a dot too, but has to escape the trailing-dot rule.
        QTest::newRow("dot alone") << QStringLiteral(".") << QUARN_EXCLUDE_NONE;
        // 254 characters are the longest name accepted and 255 the first refused. Only the last
        // component counts: a directory name of 300 characters before /a does not make the path
        // too long.
        QTest::newRow("254 chars") << QString(254, QLatin1Char('x')) << QUARN_EXCLUDE_NONE;
        QTest::newRow("255 chars") << QString(255, QLatin1Char('x')) << QUARN_EXCLUDE_LONG_NAME;
        QTest::newRow("long dir, short name") << (QString(300, QLatin1Char('x')) + QStringLiteral("/a")) << QUARN_EXCLUDE_NONE;

        // reserved names
        QTest::newRow("con") << QStringLiteral("con") << QUARN_EXCLUDE_SILENT;
        QTest::newRow("CON.txt") << QStringLiteral("CON.txt") << QUARN_EXCLUDE_SILENT;
        QTest::newRow("com1.log") << QStringLiteral("d/com1.log") << QUARN_EXCLUDE_SILENT;
        // Holds a colon, yet the reserved-name verdict wins over the one for invalid characters;
        // compare dir/a:b below.
        QTest::newRow("drive") << QStringLiteral("c:") << QUARN_EXCLUDE_SILENT;
        QTest::newRow("clock") << QStringLiteral("CLOCK$") << QUARN_EXCLUDE_SILENT;
        QTest::newRow("recycle bin") << QStringLiteral("$recycle.bin") << QUARN_EXCLUDE_SILENT;
        // Reserved names have to match as a whole, up to an extension: con and CON.txt are caught,
        // cone is not. The digit matters as well, so com1.log is caught while COM10 and COM0 pass.
        QTest::newRow("cone") << QStringLiteral("cone") << QUARN_EXCLUDE_NONE;
        QTest::newRow("COM10") << QStringLiteral("COM10") << QUARN_EXCLUDE_NONE;
        QTest::newRow("COM0") << QStringLiteral("COM0") << QUARN_EXCLUDE_NONE;

        // invalid characters anywhere in the path
        QTest::newRow("colon in name") << QStringLiteral("dir/a:b") << QUARN_EXCLUDE_INVALID_CHAR;
        // The colon stands in the directory part, so this check covers the whole path, unlike the
        // length check, which looks at the last component.
        QTest::newRow("colon in dir") << QStringLiteral("a:dir/file") << QUARN_EXCLUDE_INVALID_CHAR;
        QTest::newRow("control char") << QStringLiteral("a\tb") << QUARN_EXCLUDE_INVALID_CHAR;
        QTest::newRow("pipe") << QStringLiteral("a|b") << QUARN_EXCLUDE_INVALID_CHAR;
        QTest::newRow("backslash") << QStringLiteral("a\\b") << QUARN_EXCLUDE_INVALID_CHAR;
        QTest::newRow("umlaut") << QStringLiteral("\u00e4rger.txt") << QUARN_EXCLUDE_NONE;

        // conflict copies
        QTest::newRow("conflict") << QStringLiteral("report (conflicted copy 2023-01-01 101010).txt") << QUARN_EXCLUDE_CONFLICT;
        QTest::newRow("old conflict") << QStringLiteral("d/report_conflict-20230101-101010.txt") << QUARN_EXCLUDE_CONFLICT;
        QTest::newRow("case clash") << QStringLiteral("a (case clash from 2023-01-01 101010).txt")
                                    << QUARN_EXCLUDE_CASE_CLASH_CONFLICT;
    }
    // Asks for the same path as file and as directory, since the built-in rules must not depend on
    // the type. The object has no folder and no patterns, so a verdict can come from these rules
    // alone.
    void basenameRules()
    {
        QFETCH(QString, path);
        QFETCH(QUARN_EXCLUDE_TYPE, verdict);
        ExcludedFiles excluded;
        QCOMPARE(excluded.traversalPatternMatch(path, ItemTypeFile), verdict);
        QCOMPARE(excluded.traversalPatternMatch(path, ItemTypeDirectory), verdict);
    }

    // One switch covers both kinds of copy: with it off, the conflict and the case-clash name from
    // the table above pass as ordinary files.
    void conflictCopiesCanBeSynchronised()
    {
        ExcludedFiles excluded;
        excluded.setExcludeConflictFiles(false);
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("report (conflicted copy 2023-01-01 101010).txt"), ItemTypeFile),
            QUARN_EXCLUDE_NONE);
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("a (case clash from 2023-01-01 101010).txt"), ItemTypeFile),
            QUARN_EXCLUDE_NONE);
    }

    // Each row is one list file, one path and the verdict for it. A pattern without a slash, other
    // than a trailing one, is held against the name at any depth; a pattern with a slash inside is
    // held against the path from the folder down.
    void listPatterns_data()
    {
        QTest::addColumn<QByteArray>("list");
        QTest::addColumn<QString>("path");
        QTest::addColumn<ItemType>("type");
        QTest::addColumn<QUARN_EXCLUDE_TYPE>("verdict");

        QTest::newRow("suffix") << QByteArray("*.tmp") << QStringLiteral("x.tmp") << ItemTypeFile << QUARN_EXCLUDE_LISTED;
        QTest::newRow("suffix deeper") << QByteArray("*.tmp") << QStringLiteral("d/x.tmp") << ItemTypeFile << QUARN_EXCLUDE_LISTED;
        QTest::newRow("suffix longer") << QByteArray("*.tmp") << QStringLiteral("x.tmpl") << ItemTypeFile << QUARN_EXCLUDE_NONE;
        // Expects a case-sensitive file system. caseFollowsTheFileSystem covers both settings.
        QTest::newRow("case differs") << QByteArray("*.TMP") << QStringLiteral("x.tmp") << ItemTypeFile << QUARN_EXCLUDE_NONE;
        // A leading ] is not part of the pattern; it turns the verdict into exclude-and-remove.
        QTest::newRow("remove") << QByteArray("]*.part") << QStringLiteral("x.part") << ItemTypeFile << QUARN_EXCLUDE_AND_REMOVE;
        // x.part matches both lines. The plain pattern wins although it stands second, so the
        // milder verdict does not depend on the order in the list.
        QTest::newRow("listed before remove") << QByteArray("]*.part\nx.*") << QStringLiteral("x.part") << ItemTypeFile
                                              << QUARN_EXCLUDE_LISTED;

        // directory-only
        QTest::newRow("dir pattern, dir") << QByteArray("build/") << QStringLiteral("build") << ItemTypeDirectory << QUARN_EXCLUDE_LISTED;
        // The trailing slash only restricts the pattern to directories. It does not tie it to the
        // top of the folder, so a/build matches as well.
        QTest::newRow("dir pattern, deeper dir") << QByteArray("build/") << QStringLiteral("a/build") << ItemTypeDirectory
                                                 << QUARN_EXCLUDE_LISTED;
        QTest::newRow("dir pattern, file") << QByteArray("build/") << QStringLiteral("build") << ItemTypeFile << QUARN_EXCLUDE_NONE;
        QTest::newRow("dir remove") << QByteArray("]cache/") << QStringLiteral("cache") << ItemTypeDirectory << QUARN_EXCLUDE_AND_REMOVE;

        // full-path patterns, relative to the list's directory
        QTest::newRow("path, file") << QByteArray("docs/tmp") << QStringLiteral("docs/tmp") << ItemTypeFile << QUARN_EXCLUDE_LISTED;
        QTest::newRow("path, dir") << QByteArray("docs/tmp") << QStringLiteral("docs/tmp") << ItemTypeDirectory << QUARN_EXCLUDE_LISTED;
        // The slash inside ties the pattern to the folder: docs/tmp one level further down is left
        // alone.
        QTest::newRow("path elsewhere") << QByteArray("docs/tmp") << QStringLiteral("x/docs/tmp") << ItemTypeFile << QUARN_EXCLUDE_NONE;
        QTest::newRow("path wildcard") << QByteArray("docs/*.txt") << QStringLiteral("docs/y.txt") << ItemTypeFile << QUARN_EXCLUDE_LISTED;
        // By default * also matches slashes, so it covers x/y here. wildcardsCanStopAtSlash tests
        // the other setting.
        QTest::newRow("path wildcard crosses /") << QByteArray("docs/*.txt") << QStringLiteral("docs/x/y.txt") << ItemTypeFile
                                                  << QUARN_EXCLUDE_LISTED;
        QTest::newRow("path wildcard in dir") << QByteArray("d*/x") << QStringLiteral("d1/x") << ItemTypeFile << QUARN_EXCLUDE_LISTED;
        QTest::newRow("path dir-only, file") << QByteArray("docs/tmp/") << QStringLiteral("docs/tmp") << ItemTypeFile << QUARN_EXCLUDE_NONE;
        QTest::newRow("path remove") << QByteArray("]docs/old") << QStringLiteral("docs/old") << ItemTypeFile << QUARN_EXCLUDE_AND_REMOVE;

        // glob syntax
        QTest::newRow("question mark") << QByteArray("a?c") << QStringLiteral("abc") << ItemTypeFile << QUARN_EXCLUDE_LISTED;
        QTest::newRow("negated set hit") << QByteArray("[!a]bc") << QStringLiteral("xbc") << ItemTypeFile << QUARN_EXCLUDE_LISTED;
        QTest::newRow("negated set miss") << QByteArray("[!a]bc") << QStringLiteral("abc") << ItemTypeFile << QUARN_EXCLUDE_NONE;
        QTest::newRow("set") << QByteArray("f[0-9]") << QStringLiteral("f7") << ItemTypeFile << QUARN_EXCLUDE_LISTED;
        // Without a closing bracket there is no set, so the bracket stands for itself. The row
        // below makes sure that no single letter from inside it matches.
        QTest::newRow("unclosed set literal") << QByteArray("[abc") << QStringLiteral("[abc") << ItemTypeFile << QUARN_EXCLUDE_LISTED;
        QTest::newRow("unclosed set no glob") << QByteArray("[abc") << QStringLiteral("a") << ItemTypeFile << QUARN_EXCLUDE_NONE;
        // In the list file this is a backslash followed by [x]. The escape makes the bracket
        // literal, so the pattern means the three characters [x] and not the single letter x.
        QTest::newRow("escaped bracket") << QByteArray("\\[x]") << QStringLiteral("[x]") << ItemTypeFile << QUARN_EXCLUDE_LISTED;
        QTest::newRow("escaped bracket no set") << QByteArray("\\[x]") << QStringLiteral("x") << ItemTypeFile << QUARN_EXCLUDE_NONE;
        QTest::newRow("regex chars literal") << QByteArray("a+b(1).txt") << QStringLiteral("a+b(1).txt") << ItemTypeFile
                                             << QUARN_EXCLUDE_LISTED;
        // The dot must be escaped when the glob is turned into a regular expression, where it
        // would match any character.
        QTest::newRow("dot is literal") << QByteArray("a.b") << QStringLiteral("axb") << ItemTypeFile << QUARN_EXCLUDE_NONE;

        // a broken set neither matches wildly nor disables the other patterns
        QTest::newRow("bad range, other pattern") << QByteArray("[z-a]x\n*.tmp") << QStringLiteral("x.tmp") << ItemTypeFile
                                                  << QUARN_EXCLUDE_LISTED;
        // A range running backwards is no valid set, so the pattern falls back to its literal
        // text; neither ax nor any other single letter before the x stands in for the bracket.
        QTest::newRow("bad range, literal") << QByteArray("[z-a]x") << QStringLiteral("[z-a]x") << ItemTypeFile << QUARN_EXCLUDE_LISTED;
        QTest::newRow("bad range, no match") << QByteArray("[z-a]x") << QStringLiteral("ax") << ItemTypeFile << QUARN_EXCLUDE_NONE;
        // The unknown class name is invalid inside a regular expression. The second line must
        // still work, here for patterns with a slash, as the [z-a] rows show for those without.
        QTest::newRow("bad class, full path") << QByteArray("d/[[:nope:]]\nd/*.tmp") << QStringLiteral("d/x.tmp") << ItemTypeFile
                                              << QUARN_EXCLUDE_LISTED;

        // file format
        QTest::newRow("comment") << QByteArray("# x.tmp\n") << QStringLiteral("# x.tmp") << ItemTypeFile << QUARN_EXCLUDE_NONE;
        // Surrounding blanks are trimmed before the line is judged. The backslash keeps the # from
        // starting a comment and is itself not part of the name.
        QTest::newRow("escaped hash") << QByteArray("  \\#notacomment  ") << QStringLiteral("#notacomment") << ItemTypeFile
                                      << QUARN_EXCLUDE_LISTED;
        // The match comes from the second line, so the \r\n of both lines has to be stripped; a
        // leftover \r would make the pattern *.bak\r and miss x.bak.
        QTest::newRow("trimmed, crlf") << QByteArray("\t*.tmp \r\n*.bak\r\n") << QStringLiteral("x.bak") << ItemTypeFile
                                       << QUARN_EXCLUDE_LISTED;
        // The bytes C3 A4 are U+00E4 in UTF-8, so the list has to be decoded as UTF-8 to match the
        // name on the right.
        QTest::newRow("utf-8") << QByteArray("\xc3\xa4*") << QStringLiteral("\u00e4rger") << ItemTypeFile << QUARN_EXCLUDE_LISTED;
    }
    // The list lies in a directory of its own, outside the folder, yet its patterns apply to paths
    // inside the folder. Registering it with addExcludeFilePath is followed by reloadExcludeFiles,
    // which reads it.
    void listPatterns()
    {
        QFETCH(QByteArray, list);
        QFETCH(QString, path);
        QFETCH(ItemType, type);
        QFETCH(QUARN_EXCLUDE_TYPE, verdict);

        QTemporaryDir folder, config;
        makeFile(config.path(), QStringLiteral("sync-exclude.lst"), list);
        ExcludedFiles excluded(folderOf(folder));
        excluded.addExcludeFilePath(config.filePath(QStringLiteral("sync-exclude.lst")));
        QVERIFY(excluded.reloadExcludeFiles());
        QCOMPARE(excluded.traversalPatternMatch(path, type), verdict);

        // The one-step matcher agrees where the path exists on disk.
        if (type == ItemTypeDirectory)
            QDir().mkpath(folder.filePath(path));
        else
            makeFile(folder.path(), path, "x");
        // isExcluded takes no type argument, so the item is created on disk first; a
        // directory-only pattern cannot be judged otherwise. It returns only a bool, hence the
        // comparison with any verdict other than QUARN_EXCLUDE_NONE.
        QCOMPARE(excluded.isExcluded(folder.filePath(path), folderOf(folder), false), verdict != QUARN_EXCLUDE_NONE);
    }

    // The setting may be changed after patterns were added: the same pattern must change its
    // answer for docs/x/y.txt on the next call, in both directions.
    void wildcardsCanStopAtSlash()
    {
        ExcludedFiles excluded(QStringLiteral("/f/"));
        excluded.addManualExclude(QStringLiteral("docs/*.txt"));
        excluded.setWildcardsMatchSlash(false);
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("docs/y.txt"), ItemTypeFile), QUARN_EXCLUDE_LISTED);
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("docs/x/y.txt"), ItemTypeFile), QUARN_EXCLUDE_NONE);
        excluded.setWildcardsMatchSlash(true);
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("docs/x/y.txt"), ItemTypeFile), QUARN_EXCLUDE_LISTED);
    }

    // The rows assume a client version of 3.9.3, which the test does not set itself: == 3.9.3
    // keeps the next line and > 3.9.3 drops it. If the default version moves, the rows around it
    // have to move too.
    void versionDirectives_data()
    {
        QTest::addColumn<QByteArray>("directive");
        QTest::addColumn<bool>("nextLineKept");
        QTest::newRow("older only") << QByteArray("#!version < 3.0.0") << false;
        QTest::newRow("this or newer") << QByteArray("#!version >= 3.9.3") << true;
        QTest::newRow("equal") << QByteArray("#!version == 3.9.3") << true;
        QTest::newRow("newer only") << QByteArray("#!version > 3.9.3") << false;
        QTest::newRow("up to older") << QByteArray("#!version <= 3.9.2") << false;
        // Compared as numbers, 9 is below 10, so 3.9.3 < 3.10.0 holds and the line stays. Compared
        // as text, 3.9.3 would sort after 3.10.0 and the line would go.
        QTest::newRow("minor compared before patch") << QByteArray("#!version < 3.10.0") << true;
        QTest::newRow("unknown operator") << QByteArray("#!version ~ 1.2.3") << true;
        // A directive that cannot be parsed has no effect. Read as 3.0.0, this one would be false
        // for 3.9.3 and drop the line, so keeping it shows that the directive was ignored. The
        // double space below works the same way.
        QTest::newRow("two-part version") << QByteArray("#!version < 3.0") << true;
        QTest::newRow("double space") << QByteArray("#!version <  3.0.0") << true;
        // x counts as 0, so the test is 3.9.3 < 0.9.3, which is false, and the next line is
        // dropped. Here the directive does count, unlike in the rows above.
        QTest::newRow("non-number is 0") << QByteArray("#!version < x.9.3") << false;
    }
    // foo stands directly below the directive and bar one line further. bar must stay listed in
    // every row, which shows that a directive decides about one line only.
    void versionDirectives()
    {
        QFETCH(QByteArray, directive);
        QFETCH(bool, nextLineKept);
        QTemporaryDir folder;
        makeFile(folder.path(), QStringLiteral(".sync-exclude.lst"), directive + "\nfoo\nbar\n");
        ExcludedFiles excluded(folderOf(folder));
        excluded.addExcludeFilePath(folder.filePath(QStringLiteral(".sync-exclude.lst")));
        QVERIFY(excluded.reloadExcludeFiles());
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("foo"), ItemTypeFile),
            nextLineKept ? QUARN_EXCLUDE_LISTED : QUARN_EXCLUDE_NONE);
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("bar"), ItemTypeFile), QUARN_EXCLUDE_LISTED);
    }

    void versionDirectiveUsesClientVersion()
    {
        QTemporaryDir folder;
        makeFile(folder.path(), QStringLiteral(".sync-exclude.lst"), "#!version < 3.0.0\nfoo\n");
        ExcludedFiles excluded(folderOf(folder));
        excluded.addExcludeFilePath(folder.filePath(QStringLiteral(".sync-exclude.lst")));
        // Set before the reload, because the directive is weighed when the list is read. 2.5.0 <
        // 3.0.0 is true, so foo is kept; under the default version the same directive drops it, as
        // the first row of versionDirectives shows.
        excluded.setClientVersion(ExcludedFiles::Version(2, 5, 0));
        QVERIFY(excluded.reloadExcludeFiles());
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("foo"), ItemTypeFile), QUARN_EXCLUDE_LISTED);
    }

    void folderListAppliesToItsContents()
    {
        QTemporaryDir folder;
        makeFile(folder.path(), QStringLiteral(".sync-exclude.lst"), "*.tmp\n");
        // The second pattern is the name of the list's own directory. It must catch sub/sub but
        // not sub, so a list never excludes the directory it lies in.
        makeFile(folder.path(), QStringLiteral("sub/.sync-exclude.lst"), "*.log\nsub\n");
        ExcludedFiles excluded(folderOf(folder));
        excluded.addExcludeFilePath(folder.filePath(QStringLiteral(".sync-exclude.lst")));
        QVERIFY(excluded.reloadExcludeFiles());

        // The list is found when its directory is walked...
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("sub/a.log"), ItemTypeFile), QUARN_EXCLUDE_NONE);
        // This call does more than ask: passing a directory makes the object read the list inside
        // it. The same question about sub/a.log gets a different answer before and after.
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("sub"), ItemTypeDirectory), QUARN_EXCLUDE_NONE);
        // ...and applies below it, not to the directory itself nor beside it.
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("sub/a.log"), ItemTypeFile), QUARN_EXCLUDE_LISTED);
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("sub/sub"), ItemTypeDirectory), QUARN_EXCLUDE_LISTED);
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("a.log"), ItemTypeFile), QUARN_EXCLUDE_NONE);
        // The folder's own patterns still hold inside sub.
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("sub/x.tmp"), ItemTypeFile), QUARN_EXCLUDE_LISTED);
        // Loading it again on the next walk changes nothing.
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("sub"), ItemTypeDirectory), QUARN_EXCLUDE_NONE);
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("sub/a.log"), ItemTypeFile), QUARN_EXCLUDE_LISTED);
    }

    // A pattern with a slash is tied to the directory of its list, so docs/tmp from sub's list
    // means sub/docs/tmp. The folder's own list holds only a name pattern, so both kinds have to
    // work side by side.
    void subfolderPathPatternHoldsBesideFolderPatterns()
    {
        QTemporaryDir folder;
        makeFile(folder.path(), QStringLiteral(".sync-exclude.lst"), "*.bak\n");
        makeFile(folder.path(), QStringLiteral("sub/.sync-exclude.lst"), "docs/tmp\n");
        ExcludedFiles excluded(folderOf(folder));
        excluded.addExcludeFilePath(folder.filePath(QStringLiteral(".sync-exclude.lst")));
        QVERIFY(excluded.reloadExcludeFiles());
        // Walks sub so that its list is read; the checks below depend on it.
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("sub"), ItemTypeDirectory), QUARN_EXCLUDE_NONE);

        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("sub/docs/tmp"), ItemTypeFile), QUARN_EXCLUDE_LISTED);
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("sub/docs/tmp"), ItemTypeDirectory), QUARN_EXCLUDE_LISTED);
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("docs/tmp"), ItemTypeFile), QUARN_EXCLUDE_NONE);
        // The last component agrees but the path does not. Matching tmp by name alone would
        // wrongly exclude this one.
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("sub/other/tmp"), ItemTypeFile), QUARN_EXCLUDE_NONE);
    }

    // Walks a, then b, then b/c, each with a list of its own. After each step it checks that the
    // new patterns hold below their directory, that they do not leak to its neighbours, and that
    // the lists found earlier still work.
    void laterFoundListJoinsTheListsFoundBefore()
    {
        QTemporaryDir folder;
        makeFile(folder.path(), QStringLiteral(".sync-exclude.lst"), "*.tmp\n");
        makeFile(folder.path(), QStringLiteral("a/.sync-exclude.lst"), "*.log\nkeep/*.old\n");
        makeFile(folder.path(), QStringLiteral("b/.sync-exclude.lst"), "*.bak\ndocs/tmp\n");
        makeFile(folder.path(), QStringLiteral("b/c/.sync-exclude.lst"), "]*.part\n");
        ExcludedFiles excluded(folderOf(folder));
        excluded.addExcludeFilePath(folder.filePath(QStringLiteral(".sync-exclude.lst")));
        QVERIFY(excluded.reloadExcludeFiles());

        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("a"), ItemTypeDirectory), QUARN_EXCLUDE_NONE);
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("a/x.log"), ItemTypeFile), QUARN_EXCLUDE_LISTED);
        // b has a list on disk that names *.bak, but b has not been walked yet, so nothing knows
        // of it.
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("b/x.bak"), ItemTypeFile), QUARN_EXCLUDE_NONE);

        // b's list, met later in the walk, applies below b...
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("b"), ItemTypeDirectory), QUARN_EXCLUDE_NONE);
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("b/x.bak"), ItemTypeFile), QUARN_EXCLUDE_LISTED);
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("b/docs/tmp"), ItemTypeDirectory), QUARN_EXCLUDE_LISTED);
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("b/x.log"), ItemTypeFile), QUARN_EXCLUDE_NONE);
        // ...and so do a's and the folder's lists, each where it did before.
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("a/x.log"), ItemTypeFile), QUARN_EXCLUDE_LISTED);
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("a/keep/y.old"), ItemTypeFile), QUARN_EXCLUDE_LISTED);
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("a/x.bak"), ItemTypeFile), QUARN_EXCLUDE_NONE);
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("a/x.tmp"), ItemTypeFile), QUARN_EXCLUDE_LISTED);
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("b/x.tmp"), ItemTypeFile), QUARN_EXCLUDE_LISTED);

        // A list below b adds to b's, which still holds inside it.
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("b/c"), ItemTypeDirectory), QUARN_EXCLUDE_NONE);
        // The ] verdict comes through from a list two levels down, while the next line gets the
        // plain verdict from b's list for the same directory.
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("b/c/y.part"), ItemTypeFile), QUARN_EXCLUDE_AND_REMOVE);
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("b/c/y.bak"), ItemTypeFile), QUARN_EXCLUDE_LISTED);
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("b/y.part"), ItemTypeFile), QUARN_EXCLUDE_NONE);
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("a/x.log"), ItemTypeFile), QUARN_EXCLUDE_LISTED);

        // isExcluded sees every list found so far.
        const QString base = folderOf(folder);
        // No such file exists on disk; the name patterns found during the walk are enough for an
        // answer.
        QVERIFY(excluded.isExcluded(base + QStringLiteral("a/x.log"), base, false));
        QVERIFY(excluded.isExcluded(base + QStringLiteral("b/c/y.part"), base, false));
        QVERIFY(!excluded.isExcluded(base + QStringLiteral("b/x.log"), base, false));
    }

    // Passing a directory again reads its list again. A changed list replaces the old patterns of
    // that directory instead of adding to them, and a removed one takes them away, while the
    // patterns of other directories stay as they are.
    void folderListFollowsItsFileWhenWalkedAgain()
    {
        QTemporaryDir folder;
        makeFile(folder.path(), QStringLiteral(".sync-exclude.lst"), "*.tmp\n");
        makeFile(folder.path(), QStringLiteral("a/.sync-exclude.lst"), "*.log\n");
        makeFile(folder.path(), QStringLiteral("b/.sync-exclude.lst"), "*.bak\n");
        ExcludedFiles excluded(folderOf(folder));
        excluded.addExcludeFilePath(folder.filePath(QStringLiteral(".sync-exclude.lst")));
        QVERIFY(excluded.reloadExcludeFiles());
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("a"), ItemTypeDirectory), QUARN_EXCLUDE_NONE);
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("b"), ItemTypeDirectory), QUARN_EXCLUDE_NONE);

        // Changed on disk: the new patterns hold once a is walked again.
        makeFile(folder.path(), QStringLiteral("a/.sync-exclude.lst"), "*.old\n*.older\n");
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("a"), ItemTypeDirectory), QUARN_EXCLUDE_NONE);
        // *.log stood in the list before the change. If the patterns were only added to, this
        // would still be listed.
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("a/x.log"), ItemTypeFile), QUARN_EXCLUDE_NONE);
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("a/x.old"), ItemTypeFile), QUARN_EXCLUDE_LISTED);
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("b/x.bak"), ItemTypeFile), QUARN_EXCLUDE_LISTED);

        // Removed: a's patterns go; the folder's and b's stay.
        QVERIFY(QFile::remove(folder.filePath(QStringLiteral("a/.sync-exclude.lst"))));
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("a"), ItemTypeDirectory), QUARN_EXCLUDE_NONE);
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("a/x.old"), ItemTypeFile), QUARN_EXCLUDE_NONE);
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("a/x.tmp"), ItemTypeFile), QUARN_EXCLUDE_LISTED);
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("b/x.bak"), ItemTypeFile), QUARN_EXCLUDE_LISTED);

        // A full reload reads what is on disk now.
        makeFile(folder.path(), QStringLiteral("b/.sync-exclude.lst"), "*.new\n");
        QVERIFY(excluded.reloadExcludeFiles());
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("b/x.bak"), ItemTypeFile), QUARN_EXCLUDE_NONE);
        // b is not walked again after the reload, so the reload itself has to read the lists found
        // in subdirectories earlier, not just the registered one.
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("b/x.new"), ItemTypeFile), QUARN_EXCLUDE_LISTED);
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("a/x.old"), ItemTypeFile), QUARN_EXCLUDE_NONE);
    }

    void verdictsHoldOnceExpressionsAreBusy()
    {
        // Expressions switch to machine code after many matches; the
        // verdicts must not change with it.
        ExcludedFiles excluded(QStringLiteral("/f/"));
        excluded.addManualExclude(QStringLiteral("*.tmp"));
        excluded.addManualExclude(QStringLiteral("]*.part"));
        excluded.addManualExclude(QStringLiteral("build/"));
        excluded.addManualExclude(QStringLiteral("docs/*.txt"));
        // A mix of name and path patterns, both verdicts, a miss and a non-ASCII name, so that the
        // various expressions are exercised in each round.
        const QList<QPair<QString, QUARN_EXCLUDE_TYPE>> cases = {
            {QStringLiteral("a/x.tmp"), QUARN_EXCLUDE_LISTED},
            {QStringLiteral("x.part"), QUARN_EXCLUDE_AND_REMOVE},
            {QStringLiteral("docs/y.txt"), QUARN_EXCLUDE_LISTED},
            {QStringLiteral("y.txt"), QUARN_EXCLUDE_NONE},
            {QStringLiteral("\u00e4rger.tmp"), QUARN_EXCLUDE_LISTED},
        };
        for (int round = 0; round < 300; ++round) {
            for (const auto &c : cases)
                QCOMPARE(excluded.traversalPatternMatch(c.first, ItemTypeFile), c.second);
            QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("a/build"), ItemTypeDirectory), QUARN_EXCLUDE_LISTED);
            // The same name as directory and as file in turn: the type has to decide on every
            // call, not be remembered from the one before.
            QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("a/build"), ItemTypeFile), QUARN_EXCLUDE_NONE);
            // build has something below it, so it must be a directory, although this test creates
            // no /f/ on disk. The directory-only pattern therefore also excludes x.
            QVERIFY(excluded.isExcluded(QStringLiteral("/f/build/x"), QStringLiteral("/f/"), false));
        }
    }

    // With no pattern loaded at all, walking sub does not pick up its list, and sub/a.log passes.
    // In folderListAppliesToItsContents the folder has a list of its own, and there the same step
    // does find the one in sub.
    void listsAreNotLookedForWithoutAnyPattern()
    {
        QTemporaryDir folder;
        makeFile(folder.path(), QStringLiteral("sub/.sync-exclude.lst"), "*.log\n");
        ExcludedFiles excluded(folderOf(folder));
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("sub"), ItemTypeDirectory), QUARN_EXCLUDE_NONE);
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("sub/a.log"), ItemTypeFile), QUARN_EXCLUDE_NONE);
    }

    // Three different file names, since neither the name of a list nor its place outside the
    // folder may change what its patterns apply to.
    void listOutsideTheFolderAppliesToTheFolder_data()
    {
        QTest::addColumn<QString>("listName");
        QTest::newRow("user list") << QStringLiteral("sync-exclude.lst");
        QTest::newRow("user list, older name") << QStringLiteral("exclude.lst");
        QTest::newRow("list given by name") << QStringLiteral("my-ignores.txt");
    }
    void listOutsideTheFolderAppliesToTheFolder()
    {
        QFETCH(QString, listName);
        QTemporaryDir folder, config;
        makeFile(config.path(), listName, "*.tmp\n");
        ExcludedFiles excluded(folderOf(folder));
        excluded.addExcludeFilePath(config.filePath(listName));
        QVERIFY(excluded.reloadExcludeFiles());
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("d/x.tmp"), ItemTypeFile), QUARN_EXCLUDE_LISTED);
    }

    void reloadFollowsTheListsOnDisk()
    {
        QTemporaryDir folder, config;
        makeFile(config.path(), QStringLiteral("a.lst"), "*.a\n");
        makeFile(config.path(), QStringLiteral("b.lst"), "*.b\n");
        ExcludedFiles excluded(folderOf(folder));
        excluded.addExcludeFilePath(config.filePath(QStringLiteral("a.lst")));
        // Registered twice on purpose. Once the file is gone, no trace of its pattern may remain
        // from the second entry, which the check after the next reload shows.
        excluded.addExcludeFilePath(config.filePath(QStringLiteral("a.lst")));
        excluded.addExcludeFilePath(config.filePath(QStringLiteral("b.lst")));
        QVERIFY(excluded.reloadExcludeFiles());
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("x.a"), ItemTypeFile), QUARN_EXCLUDE_LISTED);

        // A vanished list is dropped quietly; an unreadable one fails the
        // reload while the others still load.
        QVERIFY(QFile::remove(config.filePath(QStringLiteral("a.lst"))));
        QVERIFY(excluded.reloadExcludeFiles());
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("x.a"), ItemTypeFile), QUARN_EXCLUDE_NONE);
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("x.b"), ItemTypeFile), QUARN_EXCLUDE_LISTED);

        // A directory with the name of the list exists but cannot be opened for reading, which
        // gives an unreadable list without touching permissions.
        QVERIFY(QDir().mkpath(config.filePath(QStringLiteral("a.lst")))); // exists, cannot be read as a list
        makeFile(config.path(), QStringLiteral("b.lst"), "*.c\n");
        excluded.addExcludeFilePath(config.filePath(QStringLiteral("a.lst")));
        QVERIFY(!excluded.reloadExcludeFiles());
        // The reload reported failure, yet b.lst was read anew: *.c now holds and the former *.b
        // is gone. A false result therefore does not mean that the old patterns are still in
        // force.
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("x.c"), ItemTypeFile), QUARN_EXCLUDE_LISTED);
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("x.b"), ItemTypeFile), QUARN_EXCLUDE_NONE);
    }

    // Manual patterns act at once, without a reload, survive one, and are removed together by
    // clearManualExcludes, which leaves the patterns from list files alone.
    void manualExcludes()
    {
        QTemporaryDir config;
        makeFile(config.path(), QStringLiteral("sync-exclude.lst"), "*.tmp\n");
        ExcludedFiles excluded(QStringLiteral("/f/"));
        excluded.addExcludeFilePath(config.filePath(QStringLiteral("sync-exclude.lst")));
        QVERIFY(excluded.reloadExcludeFiles());
        excluded.addManualExclude(QStringLiteral("*.bak"));
        // The second argument is the directory the pattern applies to, with its trailing slash.
        // sub/x is excluded, x at the top is not.
        excluded.addManualExclude(QStringLiteral("x"), QStringLiteral("/f/sub/"));

        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("a.bak"), ItemTypeFile), QUARN_EXCLUDE_LISTED);
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("sub/x"), ItemTypeFile), QUARN_EXCLUDE_LISTED);
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("x"), ItemTypeFile), QUARN_EXCLUDE_NONE);
        // Manual patterns survive a reload of the lists.
        QVERIFY(excluded.reloadExcludeFiles());
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("a.bak"), ItemTypeFile), QUARN_EXCLUDE_LISTED);

        excluded.clearManualExcludes();
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("a.bak"), ItemTypeFile), QUARN_EXCLUDE_NONE);
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("sub/x"), ItemTypeFile), QUARN_EXCLUDE_NONE);
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("a.tmp"), ItemTypeFile), QUARN_EXCLUDE_LISTED);
    }

    void isExcludedPaths_data()
    {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QString>("path"); // relative; "d/" creates a directory
        QTest::addColumn<bool>("excludeHidden");
        QTest::addColumn<bool>("excluded");
        // x matches nothing itself; it is excluded because build above it is. A component with
        // something below it is a directory, so the directory-only pattern applies.
        QTest::newRow("below dir-only pattern") << QStringLiteral("build/") << QStringLiteral("build/x") << false << true;
        QTest::newRow("dir-only pattern, directory") << QStringLiteral("build/") << QStringLiteral("src/build/") << false << true;
        // The last component takes its type from the disk. Without a trailing slash the test
        // creates a file, and the directory-only pattern has to let it pass.
        QTest::newRow("dir-only pattern, file of that name") << QStringLiteral("build/") << QStringLiteral("src/build") << false << false;
        QTest::newRow("dir-only path pattern, file of that name") << QStringLiteral("src/build/") << QStringLiteral("src/build") << false << false;
        QTest::newRow("any-type pattern, file") << QStringLiteral("build") << QStringLiteral("src/build") << false << true;
        QTest::newRow("below path pattern") << QStringLiteral("docs/tmp") << QStringLiteral("docs/tmp/x") << false << true;
        QTest::newRow("unrelated") << QStringLiteral("docs/tmp") << QStringLiteral("docs/x") << false << false;
        // A hidden directory also hides what lies in it, so the leading dot is looked for in each
        // component below the folder. A dot further inside a name, as in a.b/c.d, does not count.
        QTest::newRow("hidden dir") << QString() << QStringLiteral(".hidden/x") << true << true;
        QTest::newRow("hidden dir, hidden allowed") << QString() << QStringLiteral(".hidden/x") << false << false;
        QTest::newRow("hidden file") << QString() << QStringLiteral("sub/.x") << true << true;
        QTest::newRow("dot inside names") << QString() << QStringLiteral("a.b/c.d") << true << false;
        // The exclude list of a folder starts with a dot but is exempt from the hidden rule.
        QTest::newRow("folder list not hidden") << QString() << QStringLiteral("sub/.sync-exclude.lst") << true << false;
        QTest::newRow("plain file") << QString() << QStringLiteral("sub/a.txt") << true << false;
        QTest::newRow("trailing slash dir") << QStringLiteral("build/") << QStringLiteral("build/") << false << true;
    }
    void isExcludedPaths()
    {
        QFETCH(QString, pattern);
        QFETCH(QString, path);
        QFETCH(bool, excludeHidden);
        QFETCH(bool, excluded);
        QTemporaryDir folder;
        if (path.endsWith(QLatin1Char('/')))
            QDir().mkpath(folder.filePath(path));
        else
            makeFile(folder.path(), path, "x");
        ExcludedFiles rules(folderOf(folder));
        // An empty pattern column stands for no rule at all, so those rows test the hidden check
        // alone.
        if (!pattern.isEmpty())
            rules.addManualExclude(pattern);
        QCOMPARE(rules.isExcluded(folderOf(folder) + path, folderOf(folder), excludeHidden), excluded);
    }

    // The item type comes from the caller: what lies on the local disk under
    // the same path plays no part.
    void isExcludedRemote_data()
    {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QString>("path"); // relative to the listed folder
        QTest::addColumn<ItemType>("type");
        QTest::addColumn<bool>("excludeHidden");
        QTest::addColumn<bool>("excluded");
        QTest::newRow("dir-only pattern, directory") << QStringLiteral("build/") << QStringLiteral("build/") << ItemTypeDirectory << false << true;
        // The type argument decides, not the trailing slash: build counts as a directory here
        // without one, and the next row judges the same path as a file.
        QTest::newRow("dir-only pattern, no slash") << QStringLiteral("build/") << QStringLiteral("build") << ItemTypeDirectory << false << true;
        QTest::newRow("dir-only pattern, file") << QStringLiteral("build/") << QStringLiteral("build") << ItemTypeFile << false << false;
        QTest::newRow("dir-only pattern, deeper") << QStringLiteral("build/") << QStringLiteral("a/build/") << ItemTypeDirectory << false << true;
        QTest::newRow("dir-only pattern, below") << QStringLiteral("build/") << QStringLiteral("build/x/") << ItemTypeDirectory << false << true;
        QTest::newRow("dir-only path pattern") << QStringLiteral("a/build/") << QStringLiteral("a/build/") << ItemTypeDirectory << false << true;
        // The slash inside ties the pattern to the base folder, so build at the top is not
        // a/build.
        QTest::newRow("dir-only path pattern, elsewhere") << QStringLiteral("a/build/") << QStringLiteral("build/") << ItemTypeDirectory << false << false;
        QTest::newRow("name pattern") << QStringLiteral("build") << QStringLiteral("build/") << ItemTypeDirectory << false << true;
        QTest::newRow("longer name") << QStringLiteral("build/") << QStringLiteral("builds/") << ItemTypeDirectory << false << false;
        QTest::newRow("hidden") << QString() << QStringLiteral(".cache/") << ItemTypeDirectory << true << true;
        QTest::newRow("below hidden") << QString() << QStringLiteral(".cache/x/") << ItemTypeDirectory << true << true;
        QTest::newRow("hidden allowed") << QString() << QStringLiteral(".cache/") << ItemTypeDirectory << false << false;
        QTest::newRow("folder list not hidden") << QString() << QStringLiteral("a/.sync-exclude.lst") << ItemTypeFile << true << false;
        QTest::newRow("plain") << QStringLiteral("build/") << QStringLiteral("src/") << ItemTypeDirectory << true << false;
    }
    void isExcludedRemote()
    {
        QFETCH(QString, pattern);
        QFETCH(QString, path);
        QFETCH(ItemType, type);
        QFETCH(bool, excludeHidden);
        QFETCH(bool, excluded);
        // The local disk holds the opposite type under each path.
        QTemporaryDir folder;
        // The slash has to go before a file can be created under that name: a/build/ becomes the
        // file a/build.
        const QString local = path.endsWith(QLatin1Char('/')) ? path.chopped(1) : path;
        // Creates a file where the row says directory and the other way round. If the function
        // looked at the disk, the directory-only rows would come out reversed.
        if (type == ItemTypeDirectory)
            makeFile(folder.path(), local, "x");
        else
            QDir().mkpath(folder.filePath(local));
        // The object's own folder is / while the base folder comes with each call. Path patterns
        // such as a/build/ must therefore be matched from the base folder given in the call.
        ExcludedFiles rules(QStringLiteral("/"));
        if (!pattern.isEmpty())
            rules.addManualExclude(pattern);
        QCOMPARE(rules.isExcludedRemote(folderOf(folder) + path, folderOf(folder), excludeHidden, type), excluded);
        // A path that is not below the base folder is always refused, so this holds even in rows
        // where the item itself passes.
        QVERIFY(rules.isExcludedRemote(QStringLiteral("/elsewhere/") + path, folderOf(folder), excludeHidden, type));
    }

    void isExcludedOutsideTheFolder()
    {
        ExcludedFiles rules(QStringLiteral("/f/"));
        QVERIFY(rules.isExcluded(QStringLiteral("/g/a.txt"), QStringLiteral("/f/"), false));
        // Shares its first two characters with the folder but does not lie in it. Only a
        // comparison that includes the slash of /f/ tells the two apart.
        QVERIFY(rules.isExcluded(QStringLiteral("/fa.txt"), QStringLiteral("/f/"), false));
        QVERIFY(!rules.isExcluded(QStringLiteral("/f/a.txt"), QStringLiteral("/f/"), false));
    }

    // Runs twice: once as the platform sets it (case-sensitive here) and once
    // with FERNWOLD_TEST_CASE_PRESERVING=1 (see CMakeLists).
    void caseFollowsTheFileSystem()
    {
        const bool ci = VYC::Utility::fsCasePreserving();
        // Makes sure the environment variable really reached the code. An unset variable reads as
        // 0, so the normal run expects false.
        QCOMPARE(ci, qEnvironmentVariableIntValue("FERNWOLD_TEST_CASE_PRESERVING") != 0);
        ExcludedFiles excluded(QStringLiteral("/f/"));
        excluded.addManualExclude(QStringLiteral("*.TMP"));
        excluded.addManualExclude(QStringLiteral("Docs/Tmp"));
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("x.tmp"), ItemTypeFile), ci ? QUARN_EXCLUDE_LISTED : QUARN_EXCLUDE_NONE);
        QCOMPARE(excluded.traversalPatternMatch(QStringLiteral("docs/tmp"), ItemTypeFile), ci ? QUARN_EXCLUDE_LISTED : QUARN_EXCLUDE_NONE);
        // If case is ignored, /F/a lies inside /f/ and passes. Otherwise it is outside the folder
        // and therefore excluded, which is why the expected value is the opposite of ci.
        QCOMPARE(excluded.isExcluded(QStringLiteral("/F/a"), QStringLiteral("/f/"), false), !ci);
    }

    // Only some escapes are resolved at this stage; those that mean something to the glob matcher
    // have to pass through with their backslash.
    void expandEscapes_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("output");
        QTest::newRow("none") << QByteArray("abc") << QByteArray("abc");
        QTest::newRow("quotes and hash") << QByteArray("\\#\\\"\\'\\?") << QByteArray("#\"'?");
        QTest::newRow("controls") << QByteArray("\\a\\b\\f\\n\\r\\t\\v") << QByteArray("\a\b\f\n\r\t\v");
        // Resolving these would lose information: a bare * would become a wildcard and a bare [
        // would open a set.
        QTest::newRow("glob escapes kept") << QByteArray("\\*\\[\\\\x") << QByteArray("\\*\\[\\\\x");
        // Nothing follows the backslash, so it stays, and the function must not look at a
        // character beyond the end.
        QTest::newRow("trailing backslash") << QByteArray("a\\") << QByteArray("a\\");
        // \t becomes one tab character, while \z is no known escape and keeps both of its
        // characters.
        QTest::newRow("mixed") << QByteArray("a\\tb\\zc") << QByteArray("a\tb\\zc");
    }
    void expandEscapes()
    {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, output);
        // Works in place, so input holds the result afterwards and is compared with the expected
        // output.
        quarn_exclude_expand_escapes(input);
        QCOMPARE(input, output);
    }
};

QTEST_GUILESS_MAIN(TestExcludedFiles)
#include "testexcludedfiles.moc"
