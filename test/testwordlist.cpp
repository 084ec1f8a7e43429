/*
 * Checks the word list and what is drawn from it. The full list is first pinned by a hash, and the
 * other tests then rely on it: draws of several sizes must hold distinct words from it, and
 * impossible sizes must give nothing. Joining words is tested on its own, with fixed input.
 */
#include <QtTest>

#include <QCryptographicHash>

#include "wordlist.h"

using namespace VYC;

class TestWordList : public QObject
{
    Q_OBJECT

private slots:
    // The list must be BIP39's English list, byte for byte as Debian's
    // python3-mnemonic ships it in mnemonic/wordlist/english.txt.
    void listIsBip39English()
    {
        const QStringList words = WordList::allWords();
        QCOMPARE(words.size(), 2048);
        // The hash covers the file's bytes, so the newline after the last word counts too.
        const QByteArray file = words.join(QLatin1Char('\n')).toLatin1() + '\n';
        QCOMPARE(QCryptographicHash::hash(file, QCryptographicHash::Sha256).toHex(),
            QByteArray("2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda"));
        QFile shipped(QStringLiteral("/usr/lib/python3/dist-packages/mnemonic/wordlist/english.txt"));
        // The package may not be installed; the hash check above stands without it.
        if (shipped.open(QIODevice::ReadOnly))
            QCOMPARE(file, shipped.readAll());
    }

    void drawsDistinctWordsOfTheList_data()
    {
        QTest::addColumn<int>("count");
        QTest::newRow("none") << 0;
        QTest::newRow("a mnemonic") << 12;
        // The largest count allowed: each word has to come exactly once.
        QTest::newRow("all") << 2048;
    }

    void drawsDistinctWordsOfTheList()
    {
        QFETCH(int, count);
        const QStringList all = WordList::allWords();
        const QStringList words = WordList::getRandomWords(count);
        QCOMPARE(words.size(), count);
        // A set drops duplicates, so equal sizes mean no word came twice.
        QCOMPARE(QSet<QString>(words.begin(), words.end()).size(), count);
        for (const QString &word : words)
            QVERIFY(all.contains(word));
    }

    void countsOutsideTheListGiveNothing()
    {
        QVERIFY(WordList::getRandomWords(-1).isEmpty());
        QVERIFY(WordList::getRandomWords(2049).isEmpty());
    }

    void unifiedStringRunsWordsTogether()
    {
        QCOMPARE(WordList::getUnifiedString({QStringLiteral("abandon"), QStringLiteral("Ability"), QStringLiteral("able")}),
            QStringLiteral("abandonAbilityable"));
        QCOMPARE(WordList::getUnifiedString({}), QString());
    }
};

// No widgets are used, so this needs no display.
QTEST_GUILESS_MAIN(TestWordList)
#include "testwordlist.moc"
