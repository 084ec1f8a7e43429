/*
 * Checks EmojiModel's fixed lists entry by entry, then its category tabs, the list it shows for a
 * category, and the history that emojiUsed() writes to QSettings under Editor/emojis.
 * initTestCase() points the settings at a temporary folder before a model exists, and init()
 * empties the stored history so that no test sees another's uses. The last test starts this same
 * executable again with EMOJI_HISTORY_CHILD set. In that child both steps leave the inherited
 * folder and its history alone, because that history is what the child has to read.
 */
#include <QtTest>

#include <QAbstractItemModelTester>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>

#include "emojimodel.h"
#include "trayqml.h"

using namespace VYC;

// The emoji picker's fixed lists and its model: categories, the list on
// show and the history in the default settings store, which lands in
// $XDG_CONFIG_HOME/org.brennova/Brennova.ini here.
namespace {

// Each name works both as a property of EmojiModel and as an argument to EmojiModel::list(). The
// history is no fixed list and stays out, or the totals below would depend on stored uses.
const char *const listNames[] = { "people", "nature", "food", "activity", "travel", "objects", "symbols", "flags" };

QVector<uint> codePoints(const QString &text)
{
    // toUcs4() joins surrogate pairs, so the size counts code points: U+1F600 is two QChars in the
    // string but one element here.
    return text.toUcs4();
}

// The index must be in range. An element that holds no Emoji comes back as a default-constructed
// one, so callers that care check the variant first.
Emoji emojiAt(const QVariantList &list, int i)
{
    return list.at(i).value<Emoji>();
}

// Keeps order and length: an element that holds no Emoji still adds the characters of a default
// one, so a comparison notices it.
QStringList unicodes(const QVariantList &list)
{
    QStringList result;
    for (const auto &value : list)
        result << value.value<Emoji>().unicode;
    return result;
}

QVariant emojiVariant(const QString &unicode, const QString &shortname)
{
    return QVariant::fromValue(Emoji(unicode, shortname));
}

// Holds only once initTestCase() has set the variable, as it is read on each call. No organisation
// name is set, so QSettings takes the domain as the folder name.
QString historyFile()
{
    return qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/org.brennova/Brennova.ini");
}

} // namespace

// QTest runs the private slots in the order they are declared, and a slot ending in _data supplies
// rows to its namesake. Helpers such as clearHistory() must stay out of the slots section or they
// would run as tests. _config removes its folder when the test object goes; in a child run it
// stays null, so the child cannot delete its parent's folder.
class TestEmojiModel : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> _config;

    // sync() writes the removal to the file and also takes in changes made to it outside
    // QSettings, as undecodableEntryBreaksNothing() makes.
    void clearHistory()
    {
        QSettings settings;
        settings.remove(QStringLiteral("Editor/emojis"));
        settings.sync();
    }

private slots:
    void initTestCase()
    {
        // A child run reads the history of its parent's folder.
        if (qEnvironmentVariableIsEmpty("EMOJI_HISTORY_CHILD")) {
            _config = std::make_unique<QTemporaryDir>();
            // A failed check here ends initTestCase(), and QTest then runs none of the tests, so
            // none of them touches the user's own settings.
            QVERIFY(_config->isValid());
            // Must come before the first QSettings object: Qt works out the folder for ini files
            // once and keeps it.
            qputenv("XDG_CONFIG_HOME", _config->path().toLocal8Bit());
        }
        // The identity and settings format the program sets at start-up.
        QCoreApplication::setOrganizationDomain(QStringLiteral("org.brennova"));
        QCoreApplication::setApplicationName(QStringLiteral("Brennova"));
        // Counts for QSettings objects built without arguments, as all of them are here. With the
        // native format the file on Unix would end in .conf and historyFile() would name the wrong
        // one.
        QSettings::setDefaultFormat(QSettings::IniFormat);
        registerTrayQmlTypes();
    }

    // Runs before each test function and again before each data row. Clearing in a child run would
    // erase the history its parent has just stored for it.
    void init()
    {
        if (qEnvironmentVariableIsEmpty("EMOJI_HISTORY_CHILD"))
            clearHistory();
    }

    // --- the fixed lists --------------------------------------------------

    void listsHaveTheirSizesAndEnds_data()
    {
        // The eight sizes add up to 1421, the total that entriesKeepTheirCharacterRules() expects,
        // so adding an entry means changing both places.
        QTest::addColumn<QString>("list");
        QTest::addColumn<int>("size");
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("last");
        QTest::newRow("people") << "people" << 207 << ":grinning:" << ":briefcase:";
        QTest::newRow("nature") << "nature" << 160 << ":see_no_evil:" << ":bamboo:";
        QTest::newRow("food") << "food" << 85 << ":grapes:" << ":spoon:";
        QTest::newRow("activity") << "activity" << 139 << ":space_invader:" << ":bow_and_arrow:";
        QTest::newRow("travel") << "travel" << 118 << ":race_car:" << ":checkered_flag:";
        QTest::newRow("objects") << "objects" << 180 << ":skull_crossbones:" << ":rainbow_flag:";
        QTest::newRow("symbols") << "symbols" << 275 << ":eye_in_speech_bubble:" << ":blue_circle:";
        QTest::newRow("flags") << "flags" << 257 << ":flag_ac:" << ":flag_zw:";
    }

    void listsHaveTheirSizesAndEnds()
    {
        QFETCH(QString, list);
        QFETCH(int, size);
        QFETCH(QString, first);
        QFETCH(QString, last);
        EmojiModel model;
        const QVariantList entries = model.property(list.toLatin1().constData()).toList();
        // An unknown property would give an empty list. This comparison leaves the function then,
        // before the two below index into it.
        QCOMPARE(entries.size(), size);
        QCOMPARE(emojiAt(entries, 0).shortname, first);
        QCOMPARE(emojiAt(entries, size - 1).shortname, last);
        // The property hands out the shared list itself.
        QVERIFY(entries.isSharedWith(EmojiModel::list(list)));
    }

    // Every entry over all lists: the forms its characters may take, and no
    // name or character string twice.
    void entriesKeepTheirCharacterRules()
    {
        EmojiModel model;
        // Both sets live outside the loop over the lists, so a repeat is caught even when its two
        // copies sit in different lists.
        QSet<QString> names;
        QSet<QString> characters;
        int total = 0;
        int toned = 0;
        int single = 0;
        const QRegularExpression namePattern(QStringLiteral("^:[a-z0-9_-]+:$"));
        for (const char *listName : listNames) {
            const QVariantList list = model.property(listName).toList();
            const bool isActivity = qstrcmp(listName, "activity") == 0;
            const bool isFlags = qstrcmp(listName, "flags") == 0;
            // Starts empty for each list; an empty string sorts before every name, so the first
            // flag passes the order check.
            QString previousFlag;
            for (int i = 0; i < list.size(); ++i) {
                // Checked before the conversion, which would turn a value of another type into a
                // default Emoji without complaint.
                QVERIFY(list.at(i).userType() == qMetaTypeId<Emoji>());
                const Emoji e = emojiAt(list, i);
                // Names the list and the entry in a failure message, since one test function
                // covers all the entries.
                const QString where = QStringLiteral("%1 %2").arg(QLatin1String(listName), e.shortname);
                ++total;
                QVERIFY2(!e.isCustom, qPrintable(where));
                QVERIFY2(!e.unicode.isEmpty(), qPrintable(where));
                QVERIFY2(namePattern.match(e.shortname).hasMatch(), qPrintable(where));
                QVERIFY2(!names.contains(e.shortname), qPrintable(where));
                QVERIFY2(!characters.contains(e.unicode), qPrintable(where));
                names.insert(e.shortname);
                characters.insert(e.unicode);

                const QVector<uint> cps = codePoints(e.unicode);
                // Rule 1: neither the variation selector nor the joiner.
                QVERIFY2(!cps.contains(0xFE0F) && !cps.contains(0x200D), qPrintable(where));

                // The first group keeps the leading colon and drops the closing one:
                // ":bath_tone3:" gives ":bath" and "3". That is why a colon is added back before
                // the names are compared.
                const QRegularExpression tonePattern(QStringLiteral("^(:.+)_tone([1-5]):$"));
                const auto tone = tonePattern.match(e.shortname);
                if (tone.hasMatch()) {
                    // Rule 2: the base, then the Fitzpatrick modifier.
                    QVERIFY2(isActivity, qPrintable(where));
                    const int n = tone.captured(2).toInt();
                    // Relies on the variants following their base directly, in the order of tones
                    // 1 to 5: the entry for tone 3 finds its base three places earlier. Moving a
                    // toned entry within the list breaks this lookup.
                    const Emoji base = emojiAt(list, i - n);
                    QCOMPARE(base.shortname, tone.captured(1) + QLatin1Char(':'));
                    // Tone 3 gives 0x1F3FB + 3 - 1 = 0x1F3FD, appended to the characters of the
                    // base. The one-element array only supplies the pointer that fromUcs4() reads,
                    // and it lives until the statement ends.
                    QCOMPARE(e.unicode, base.unicode + QString::fromUcs4(std::array<uint, 1>{ { 0x1F3FB + uint(n) - 1 } }.data(), 1));
                    ++toned;
                    continue;
                }
                // Exactly two letters, so ":flag_black:" in the objects list does not match and
                // goes on to the single code point rule.
                const QRegularExpression flagPattern(QStringLiteral("^:flag_([a-z])([a-z]):$"));
                const auto flag = flagPattern.match(e.shortname);
                if (flag.hasMatch()) {
                    // Rule 3: two regional indicators, in rising order.
                    QVERIFY2(isFlags, qPrintable(where));
                    // The letter's distance from 'a' is added to the indicator for A: ":flag_ac:"
                    // gives 0x1F1E6 + 0 and 0x1F1E6 + 2, that is 0x1F1E6 and 0x1F1E8.
                    const uint a = 0x1F1E6 + uint(flag.captured(1).at(0).unicode() - 'a');
                    const uint b = 0x1F1E6 + uint(flag.captured(2).at(0).unicode() - 'a');
                    QCOMPARE(cps, (QVector<uint>{ a, b }));
                    QVERIFY2(previousFlag < e.shortname, qPrintable(where));
                    previousFlag = e.shortname;
                    continue;
                }
                // A flags entry that reaches this point did not match the two-letter pattern, and
                // the flags list may hold nothing else.
                QVERIFY2(!isFlags, qPrintable(where));
                // Static, so the table is built once and not for each entry. ":keycap_ten:" is
                // left out on purpose: it is the single code point 0x1F51F and must pass rule 6.
                static const QHash<QString, QVector<uint>> multi = {
                    // Rule 4: keycaps, and the one keycap that is a single code point.
                    { QStringLiteral(":hash:"), { '#', 0x20E3 } },
                    { QStringLiteral(":asterisk:"), { '*', 0x20E3 } },
                    { QStringLiteral(":zero:"), { '0', 0x20E3 } },
                    { QStringLiteral(":one:"), { '1', 0x20E3 } },
                    { QStringLiteral(":two:"), { '2', 0x20E3 } },
                    { QStringLiteral(":three:"), { '3', 0x20E3 } },
                    { QStringLiteral(":four:"), { '4', 0x20E3 } },
                    { QStringLiteral(":five:"), { '5', 0x20E3 } },
                    { QStringLiteral(":six:"), { '6', 0x20E3 } },
                    { QStringLiteral(":seven:"), { '7', 0x20E3 } },
                    { QStringLiteral(":eight:"), { '8', 0x20E3 } },
                    { QStringLiteral(":nine:"), { '9', 0x20E3 } },
                    // Rule 5: two code points without a joiner.
                    { QStringLiteral(":rainbow_flag:"), { 0x1F3F3, 0x1F308 } },
                    { QStringLiteral(":eye_in_speech_bubble:"), { 0x1F441, 0x1F5E8 } },
                };
                if (multi.contains(e.shortname)) {
                    QCOMPARE(cps, multi.value(e.shortname));
                    continue;
                }
                // Rule 6: one code point.
                QVERIFY2(cps.size() == 1, qPrintable(where));
                ++single;
            }
        }
        // The counts fit together: 70 toned entries, 257 flags, the 14 names of the table above
        // and 1080 single code points make 1421. As names are unique, this also proves that each
        // of the 14 is present.
        QCOMPARE(total, 1421);
        QCOMPARE(toned, 70);
        QCOMPARE(single, 1080);
    }

    void telltaleEntries_data()
    {
        // Pins single names to exact code points, which the general rules cannot do: two entries
        // with swapped characters would still pass those. Some rows also fix the list, such as
        // ":flags:" and ":flag_black:", which belong to objects and not to flags.
        QTest::addColumn<QString>("list");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QVector<uint>>("expected");
        QTest::newRow("grinning") << "people" << ":grinning:" << QVector<uint>{ 0x1F600 };
        QTest::newRow("v") << "people" << ":v:" << QVector<uint>{ 0x270C };
        QTest::newRow("relaxed without selector") << "people" << ":relaxed:" << QVector<uint>{ 0x263A };
        QTest::newRow("star") << "nature" << ":star:" << QVector<uint>{ 0x2B50 };
        QTest::newRow("spoon") << "food" << ":spoon:" << QVector<uint>{ 0x1F944 };
        QTest::newRow("levitate") << "activity" << ":levitate:" << QVector<uint>{ 0x1F574 };
        QTest::newRow("horse racing tone 1") << "activity" << ":horse_racing_tone1:" << QVector<uint>{ 0x1F3C7, 0x1F3FB };
        QTest::newRow("bath tone 3") << "activity" << ":bath_tone3:" << QVector<uint>{ 0x1F6C0, 0x1F3FD };
        QTest::newRow("japan") << "travel" << ":japan:" << QVector<uint>{ 0x1F5FE };
        QTest::newRow("carp streamer") << "objects" << ":flags:" << QVector<uint>{ 0x1F38F };
        QTest::newRow("black flag") << "objects" << ":flag_black:" << QVector<uint>{ 0x1F3F4 };
        QTest::newRow("heart without selector") << "symbols" << ":heart:" << QVector<uint>{ 0x2764 };
        QTest::newRow("registered") << "symbols" << ":registered:" << QVector<uint>{ 0x00AE };
        QTest::newRow("u6708") << "symbols" << ":u6708:" << QVector<uint>{ 0x1F237 };
        QTest::newRow("keycap ten") << "symbols" << ":keycap_ten:" << QVector<uint>{ 0x1F51F };
        QTest::newRow("blue circle") << "symbols" << ":blue_circle:" << QVector<uint>{ 0x1F535 };
        QTest::newRow("flag ac") << "flags" << ":flag_ac:" << QVector<uint>{ 0x1F1E6, 0x1F1E8 };
    }

    void telltaleEntries()
    {
        QFETCH(QString, list);
        QFETCH(QString, name);
        QFETCH(QVector<uint>, expected);
        const QVariantList entries = EmojiModel::list(list);
        // The first entry with the name decides the test, and names are unique over the lists.
        // Falling out of the loop means the name is not in this list at all.
        for (const auto &value : entries) {
            const Emoji e = value.value<Emoji>();
            if (e.shortname == name) {
                QCOMPARE(codePoints(e.unicode), expected);
                return;
            }
        }
        QFAIL(qPrintable(name + QStringLiteral(" is missing")));
    }

    // The tabs: history first; every other tab shows an entry of the lists.
    void categoriesModelOffersTheNineTabs()
    {
        EmojiModel model;
        auto *categories = model.emojiCategoriesModel();
        // Checks the model's indexes, parents and row counts at once and again on its change
        // signals, and reports a breach as a failure of this test.
        QAbstractItemModelTester tester(categories, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QCOMPARE(categories->rowCount(), 9);
        QCOMPARE(categories->roleNames(), (QHash<int, QByteArray>{ { 0, "emoji" }, { 1, "label" } }));
        const QStringList labels = { QStringLiteral("history"), QStringLiteral("people"), QStringLiteral("nature"),
            QStringLiteral("food"), QStringLiteral("activity"), QStringLiteral("travel"), QStringLiteral("objects"),
            QStringLiteral("symbols"), QStringLiteral("flags") };
        // The first name is empty because the history tab's picture is compared by code points
        // below: it carries the selector 0xFE0F, which no list entry may have.
        const QStringList tabNames = { QString(), QStringLiteral(":smirk:"), QStringLiteral(":evergreen_tree:"),
            QStringLiteral(":curry:"), QStringLiteral(":helicopter:"), QStringLiteral(":bullettrain_front:"),
            QStringLiteral(":bulb:"), QStringLiteral(":symbols:"), QStringLiteral(":checkered_flag:") };
        // Maps characters back to names across all lists, since a tab need not show an entry of
        // its own list: the flags tab shows ":checkered_flag:" from travel. Characters found in no
        // list give an empty name, which matches none of rows 1 to 8.
        QHash<QString, QString> byCharacters;
        for (const char *listName : listNames) {
            for (const auto &value : EmojiModel::list(QLatin1String(listName)))
                byCharacters.insert(value.value<Emoji>().unicode, value.value<Emoji>().shortname);
        }
        for (int row = 0; row < 9; ++row) {
            const QModelIndex index = categories->index(row, 0);
            QCOMPARE(index.data(1).toString(), labels.at(row));
            // Role 2 is not among the two roles offered, so the answer must be an invalid variant
            // and not an empty string.
            QCOMPARE(index.data(2), QVariant());
            if (row == 0)
                QCOMPARE(codePoints(index.data(0).toString()), (QVector<uint>{ 0x231B, 0xFE0F }));
            else
                QCOMPARE(byCharacters.value(index.data(0).toString()), tabNames.at(row));
        }
        QCOMPARE(categories->data(QModelIndex(), 0), QVariant());
    }

    // --- the list on show and the history ---------------------------------

    void modelFollowsTheCategory_data()
    {
        // Labels are matched exactly, case included; one that names no list falls back to the
        // history.
        QTest::addColumn<QString>("category");
        QTest::addColumn<QString>("shows");
        QTest::newRow("people") << "people" << "people";
        QTest::newRow("flags") << "flags" << "flags";
        QTest::newRow("history") << "history" << "history";
        QTest::newRow("capitalised label") << "People" << "history";
        QTest::newRow("unknown label") << "sports" << "history";
        QTest::newRow("empty") << "" << "history";
    }

    void modelFollowsTheCategory()
    {
        QFETCH(QString, category);
        QFETCH(QString, shows);
        EmojiModel model;
        // One stored use makes the history recognisable, so falling back to it cannot be mistaken
        // for showing an empty list. The spy is created afterwards and counts category changes
        // alone.
        model.emojiUsed(emojiVariant(QStringLiteral("A"), QStringLiteral(":a:")));
        QSignalSpy changed(&model, &EmojiModel::modelChanged);
        // No row names travel, so the second call is a real change in each row and two signals are
        // due, even for a label that names no list.
        model.setCategory(QStringLiteral("travel"));
        model.setCategory(category);
        QCOMPARE(changed.count(), 2);
        if (shows == QLatin1String("history"))
            QCOMPARE(unicodes(model.model()), QStringList{ QStringLiteral("A") });
        else
            QVERIFY(model.model().isSharedWith(EmojiModel::list(shows)));
        // The category already on show changes nothing.
        model.setCategory(category);
        QCOMPARE(changed.count(), 2);
    }

    void historyKeepsTheLatestUseFirstAndOnce()
    {
        EmojiModel model;
        QVERIFY(model.history().isEmpty());
        QVERIFY(model.model().isEmpty());
        QSignalSpy history(&model, &EmojiModel::historyChanged);
        // Stays at zero to the end: a use is announced through historyChanged alone, even though a
        // new model shows the same empty list as the history.
        QSignalSpy modelChanged(&model, &EmojiModel::modelChanged);

        model.emojiUsed(emojiVariant(QStringLiteral("A"), QStringLiteral(":a:")));
        {
            // A separate QSettings object sees the entry right after the use, so emojiUsed()
            // stores it at once and not when the model is destroyed.
            QSettings settings;
            QCOMPARE(settings.value(QStringLiteral("Editor/emojis")).toList().size(), 1);
        }
        model.emojiUsed(emojiVariant(QStringLiteral("B"), QStringLiteral(":b:")));
        // Same characters under another name: entries are matched by characters only. A moves
        // ahead of B instead of being added a third time.
        model.emojiUsed(emojiVariant(QStringLiteral("A"), QStringLiteral(":a2:")));
        QCOMPARE(unicodes(model.history()), (QStringList{ QStringLiteral("A"), QStringLiteral("B") }));
        // The element of the latest use is the one kept.
        QCOMPARE(emojiAt(model.history(), 0).shortname, QStringLiteral(":a2:"));
        // One signal for each use, including the one that only moved an entry.
        QCOMPARE(history.count(), 3);
        QCOMPARE(modelChanged.count(), 0);
        QVERIFY(QFile::exists(historyFile()));

        // Another picker sees it, and its own change reaches only its signal.
        EmojiModel other;
        QSignalSpy otherHistory(&other, &EmojiModel::historyChanged);
        QCOMPARE(unicodes(other.history()), (QStringList{ QStringLiteral("A"), QStringLiteral("B") }));
        other.emojiUsed(emojiVariant(QStringLiteral("C"), QStringLiteral(":c:")));
        QCOMPARE(otherHistory.count(), 1);
        QCOMPARE(history.count(), 3);
        // The first model's signal stayed silent, yet its history starts with C: history() follows
        // the shared store, not a copy fixed when the model was made.
        QCOMPARE(unicodes(model.history()).first(), QStringLiteral("C"));
    }

    // A history edited by hand with the same characters twice loses both.
    void usingAnEmojiRemovesEveryEarlierCopy()
    {
        {
            // Written straight to the store, because emojiUsed() would not leave two copies. Using
            // A turns A, B, A into A, B: both old copies go and one new one is put in front.
            QSettings settings;
            settings.setValue(QStringLiteral("Editor/emojis"),
                QVariantList{ emojiVariant(QStringLiteral("A"), QStringLiteral(":a:")),
                    emojiVariant(QStringLiteral("B"), QStringLiteral(":b:")),
                    emojiVariant(QStringLiteral("A"), QStringLiteral(":a:")) });
        }
        EmojiModel model;
        model.emojiUsed(emojiVariant(QStringLiteral("A"), QStringLiteral(":a:")));
        QCOMPARE(unicodes(model.history()), (QStringList{ QStringLiteral("A"), QStringLiteral("B") }));
    }

    void streamFormCarriesCharactersAndName_data()
    {
        QTest::addColumn<QString>("unicode");
        QTest::addColumn<bool>("custom");
        QTest::newRow("plain") << QString::fromUtf8("\xF0\x9F\x98\x80") << false;
        QTest::newRow("custom image") << "image://emoji/party" << true;
        QTest::newRow("not quite an image") << "Image://emoji/party" << false;
    }

    void streamFormCarriesCharactersAndName()
    {
        QFETCH(QString, unicode);
        QFETCH(bool, custom);
        QByteArray bytes;
        {
            // The entry is built with the opposite of the expected flag. The last comparison can
            // then pass only if reading works the flag out from the characters.
            QDataStream out(&bytes, QIODevice::WriteOnly);
            // The flag is not written: reading derives it.
            out << Emoji(unicode, QStringLiteral(":x:"), !custom);
        }
        QByteArray expected;
        {
            // The reference holds just the two strings, characters first. QSettings stores entries
            // through this stream form, so a changed layout would make stored histories
            // unreadable.
            QDataStream out(&expected, QIODevice::WriteOnly);
            out << unicode << QStringLiteral(":x:");
        }
        QCOMPARE(bytes, expected);
        QDataStream in(bytes);
        Emoji read;
        in >> read;
        QCOMPARE(read.unicode, unicode);
        QCOMPARE(read.shortname, QStringLiteral(":x:"));
        QCOMPARE(read.isCustom, custom);
    }

    // An element whose type this program does not know reads as nothing:
    // the rest of the history stays, and a new use works.
    void undecodableEntryBreaksNothing()
    {
        {
            QSettings settings;
            settings.setValue(QStringLiteral("Editor/emojis"),
                QVariantList{ emojiVariant(QStringLiteral("A"), QStringLiteral(":a:")),
                    emojiVariant(QStringLiteral("B"), QStringLiteral(":b:")) });
        }
        QFile file(historyFile());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QByteArray content = file.readAll();
        file.close();
        // The first element's type name becomes one of the same length that
        // no one registered.
        const int at = content.indexOf("VYC::Emoji");
        // The type name stands as plain text in the ini file, and indexOf() finds its first
        // occurrence, which belongs to A. The entry for B keeps its real type.
        QVERIFY(at >= 0);
        // Ten bytes replace ten. The stored form gives the length of the name ahead of it, so a
        // longer or shorter one would shift everything that follows.
        content.replace(at, 10, "VYC::Emojx");
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
        // The settings store re-reads a file whose time or size changed;
        // this edit keeps the size and may fall in the same millisecond.
        // The bytes must be written before the time is set, or the write
        // at close stamps the file again.
        QVERIFY(file.flush());
        // Five seconds ahead is later than any time the settings store can have noted for its own
        // write just before.
        QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(5), QFileDevice::FileModificationTime));
        file.close();

        EmojiModel model;
        const QVariantList history = model.history();
        // The unreadable element keeps its place as an invalid variant, so the size stays 2 and B
        // is still second.
        QCOMPARE(history.size(), 2);
        QVERIFY(!history.at(0).isValid());
        QCOMPARE(emojiAt(history, 1).unicode, QStringLiteral("B"));
        model.emojiUsed(emojiVariant(QStringLiteral("C"), QStringLiteral(":c:")));
        // The new use goes in front and the unreadable element is carried along, not dropped: 2 +
        // 1 = 3.
        QCOMPARE(model.history().size(), 3);
        QCOMPARE(emojiAt(model.history(), 0).unicode, QStringLiteral("C"));
    }

    void historyThatIsNoListIsEmpty()
    {
        {
            QSettings settings;
            // A plain number converts to an empty list. The use that follows replaces it with a
            // proper list of one entry.
            settings.setValue(QStringLiteral("Editor/emojis"), 42);
        }
        EmojiModel model;
        QVERIFY(model.history().isEmpty());
        model.emojiUsed(emojiVariant(QStringLiteral("A"), QStringLiteral(":a:")));
        QCOMPARE(unicodes(model.history()), QStringList{ QStringLiteral("A") });
    }

    // A new process reads what an earlier one stored.
    void anotherProcessReadsTheHistory()
    {
        // The variable both marks the child run and carries the expected characters, separated by
        // commas with the latest use first. The child returns here, so it does not start a child
        // of its own.
        if (!qEnvironmentVariableIsEmpty("EMOJI_HISTORY_CHILD")) {
            EmojiModel model;
            QCOMPARE(unicodes(model.history()), qEnvironmentVariable("EMOJI_HISTORY_CHILD").split(QLatin1Char(',')));
            QCOMPARE(emojiAt(model.history(), 0).shortname, QStringLiteral(":grinning:"));
            return;
        }
        {
            EmojiModel model;
            model.emojiUsed(emojiVariant(QStringLiteral("B"), QStringLiteral(":b:")));
            model.emojiUsed(emojiVariant(QString::fromUtf8("\xF0\x9F\x98\x80"), QStringLiteral(":grinning:")));
        }
        QProcess child;
        // Includes the XDG_CONFIG_HOME set in initTestCase(), which is how the child finds this
        // run's settings file.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Lets the child start without a display.
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("EMOJI_HISTORY_CHILD"), QString::fromUtf8("\xF0\x9F\x98\x80") + QStringLiteral(",B"));
        child.setProcessEnvironment(env);
        // Joins the error output to the normal one, so that the failure message below shows
        // everything the child printed.
        child.setProcessChannelMode(QProcess::MergedChannels);
        // Runs only this slot in the child, though initTestCase() and init() still run before it.
        // The name is a plain string: renaming the slot means changing it here too.
        child.start(QCoreApplication::applicationFilePath(), { QStringLiteral("anotherProcessReadsTheHistory") });
        // Also false when the child could not be started, not only after the minute has passed.
        QVERIFY(child.waitForFinished(60000));
        // QTest returns the number of failed tests as the exit code, so zero means that the
        // child's comparisons held.
        QVERIFY2(child.exitCode() == 0, child.readAll().constData());
    }
};

// Supplies main(). The moc file must be included below it because the class with Q_OBJECT is
// declared in this source file and not in a header.
QTEST_MAIN(TestEmojiModel)
#include "testemojimodel.moc"
