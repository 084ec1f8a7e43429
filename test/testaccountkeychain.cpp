/*
 * Checks that an account's app password is stored once, survives a second write, can be deleted
 * and written again, and comes back unchanged. Each test makes an account with its own id and
 * reads through readAppPassword, polling where a write or delete may still be under way.
 */
#include <QtTest>

#include "fakenetwork.h"

using namespace VYC;
using namespace VYC::Test;

// The account's app password in the keychain. Runs in a D-Bus session of its
// own with a fresh keyring (test/common/with-keyring.sh).
class TestAccountKeychain : public QObject
{
    Q_OBJECT

    std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();

    QString readAppPassword(const AccountPtr &account)
    {
        // wait() counts signals that arrive after it starts, so the answer has to come through the
        // event loop. A timeout gives a text of its own, because an empty string means "no
        // password".
        QSignalSpy retrieved(account.data(), &Account::appPasswordRetrieved);
        account->retrieveAppPassword();
        if (!retrieved.wait(10000))
            return QStringLiteral("<no answer>");
        return retrieved.at(0).at(0).toString();
    }

    AccountPtr makeAccount(const QString &id)
    {
        auto account = fakeAccount(server);
        account->setProperty("id", id);
        return account;
    }

private slots:
    void appPasswordIsWrittenOnceUntilDeleted()
    {
        auto account = makeAccount(QStringLiteral("0"));
        QCOMPARE(readAppPassword(account), QString());

        account->writeAppPasswordOnce(QStringLiteral("first"));
        QTRY_COMPARE_WITH_TIMEOUT(readAppPassword(account), QStringLiteral("first"), 10000);

        // The entry already holds "first", so this write must change nothing.
        account->writeAppPasswordOnce(QStringLiteral("second"));
        QCOMPARE(readAppPassword(account), QStringLiteral("first"));

        account->deleteAppPassword();
        QTRY_COMPARE_WITH_TIMEOUT(readAppPassword(account), QString(), 10000);

        account->writeAppPasswordOnce(QStringLiteral("third"));
        QTRY_COMPARE_WITH_TIMEOUT(readAppPassword(account), QStringLiteral("third"), 10000);
    }

    void appPasswordKeepsEveryCharacter()
    {
        auto account = makeAccount(QStringLiteral("1"));
        // Non-ASCII on purpose: U+1F511 takes two UTF-16 units and four UTF-8 bytes.
        const QString password = QStringLiteral("pässwört-\u20ac-\U0001F511");
        account->writeAppPasswordOnce(password);
        QTRY_COMPARE_WITH_TIMEOUT(readAppPassword(account), password, 10000);
    }

    void accountWithoutIdWritesNothing()
    {
        auto account = makeAccount(QString());
        account->writeAppPasswordOnce(QStringLiteral("x"));
        QCOMPARE(readAppPassword(account), QString());
    }
};

QTEST_GUILESS_MAIN(TestAccountKeychain)
#include "testaccountkeychain.moc"
