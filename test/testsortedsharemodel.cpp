/*
 * Checks the order in which SortedShareModel lists shares. Rows are written as small Row records,
 * turned into share objects by makeShare() and put into a QStandardItemModel under
 * ShareModel::ShareRole by sourceOf(). The pair tests hand two source indexes straight to
 * lessThan(), once each way, so that false both ways means equal. The last test lets the proxy
 * sort a whole list and reads the result back through the proxy's own indexes.
 */
#include <QtTest>

#include <QAbstractItemModelTester>
#include <QStandardItemModel>

#include "filedetails/sharemodel.h"
#include "filedetails/sortedsharemodel.h"

using namespace VYC;

// The order of the sharing page's list, decided for pairs of rows; rows of
// the same place compare equal both ways, so the order is a strict weak one.
namespace {

struct Row
{
    // A Share::ShareType kept as int; makeShare() casts it to the share's type and, for a
    // recipient, to Sharee::Type as well.
    int type;
    QString text; // the label of a link, the recipient of another share
    bool isLinkObject = true; // false: a link typed row that is a plain share
};

SharePtr makeShare(const AccountPtr &account, const Row &row, int id)
{
    const QString shareId = QString::number(id);
    const auto type = Share::ShareType(row.type);
    // Only LinkShare is given the text as a label; a link typed row with isLinkObject false falls
    // through and becomes a plain Share of the same type.
    if (row.type == Share::TypeLink && row.isLinkObject)
        return SharePtr(new LinkShare(account, shareId, QStringLiteral("alice"), QString(), QStringLiteral("/a"), QString(), QString(),
            Share::PermissionRead, false, QUrl(), QDate(), QString(), row.text, false));
    // Stays null when the text is empty, which is how the rows without a recipient come about.
    ShareePtr sharee;
    if (!row.text.isEmpty())
        sharee.reset(new Sharee(row.text, row.text, Sharee::Type(row.type)));
    return SharePtr(new Share(account, shareId, QStringLiteral("alice"), QString(), QStringLiteral("/a"), type, false,
        Share::PermissionRead, sharee));
}

// Makes lessThan(), protected in QSortFilterProxyModel, callable from the tests.
class Sorted : public SortedShareModel
{
public:
    using SortedShareModel::lessThan;
};

}

// Needed so that QtTest can carry a Row in a QVariant; the macro specialises a Qt template and so
// stands outside the unnamed namespace.
Q_DECLARE_METATYPE(Row)

class TestSortedShareModel : public QObject
{
    Q_OBJECT

    AccountPtr account = Account::create();

    // The caller owns the model and has to keep it alive while a proxy uses it, as
    // setSourceModel() takes no ownership. Ids count up from 1 in row order.
    std::unique_ptr<QStandardItemModel> sourceOf(const QList<Row> &rows)
    {
        auto source = std::make_unique<QStandardItemModel>();
        int id = 0;
        for (const auto &row : rows) {
            auto *item = new QStandardItem;
            item->setData(QVariant::fromValue(makeShare(account, row, ++id)), ShareModel::ShareRole);
            source->appendRow(item);
        }
        return source;
    }

private slots:
    void pairs_data()
    {
        QTest::addColumn<Row>("left");
        QTest::addColumn<Row>("right");
        QTest::addColumn<bool>("leftFirst");
        QTest::addColumn<bool>("rightFirst");

        const Row placeholder { Share::TypePlaceholderLink, QString() };
        const Row internal { Share::TypeInternalLink, QString() };
        const Row drop { Share::TypeSecureFileDropPlaceholderLink, QString() };
        const auto link = [](const char *label) { return Row { Share::TypeLink, QString::fromUtf8(label) }; };
        const auto to = [](int type, const char *who) { return Row { type, QString::fromUtf8(who) }; };

        QTest::newRow("placeholder before a link without label") << placeholder << link("") << true << false;
        QTest::newRow("two placeholders are equal") << placeholder << placeholder << false << false;
        QTest::newRow("two internal links are equal") << internal << internal << false << false;
        QTest::newRow("internal link after a room share") << internal << to(Share::TypeRoom, "r") << false << true;
        QTest::newRow("empty label before B") << link("") << link("B") << true << false;
        // A comparison that ignored case would report these two as equal.
        QTest::newRow("B before b") << link("B") << link("b") << true << false;
        QTest::newRow("same label") << link("x") << link("x") << false << false;
        QTest::newRow("link before the file drop placeholder") << link("z") << drop << true << false;
        QTest::newRow("file drop placeholder before a user") << drop << to(Share::TypeUser, "a") << true << false;
        QTest::newRow("user before group whatever the names") << to(Share::TypeUser, "zz") << to(Share::TypeGroup, "aa") << true << false;
        QTest::newRow("e-mail before remote") << to(Share::TypeEmail, "z@x") << to(Share::TypeRemote, "a@y") << true << false;
        QTest::newRow("recipients by text") << to(Share::TypeUser, "Ann") << to(Share::TypeUser, "Bob") << true << false;
        QTest::newRow("same recipient text") << to(Share::TypeUser, "Ann") << to(Share::TypeUser, "Ann") << false << false;
        // The empty text gives a share with a null Sharee, which goes behind the one for "c".
        QTest::newRow("without recipient last") << to(Share::TypeCircle, "") << to(Share::TypeCircle, "c") << false << true;
        QTest::newRow("link typed plain share") << Row { Share::TypeLink, QString(), false } << link("a") << false << false;
    }

    void pairs()
    {
        QFETCH(Row, left);
        QFETCH(Row, right);
        QFETCH(bool, leftFirst);
        QFETCH(bool, rightFirst);

        auto source = sourceOf({ left, right });
        Sorted sorted;
        sorted.setSourceModel(source.get());
        // lessThan() takes indexes of the source, not of the proxy. For a placeholder and an
        // unlabelled link the two calls must give true, then false.
        QCOMPARE(sorted.lessThan(source->index(0, 0), source->index(1, 0)), leftFirst);
        QCOMPARE(sorted.lessThan(source->index(1, 0), source->index(0, 0)), rightFirst);
    }

    void invalidIndexesCompareFalse()
    {
        auto source = sourceOf({ { Share::TypePlaceholderLink, QString() } });
        // Its ShareRole data is an invalid QVariant, so reading a SharePtr from it gives null;
        // neither direction may put such a row first.
        source->appendRow(new QStandardItem); // a row without a share
        Sorted sorted;
        sorted.setSourceModel(source.get());
        QVERIFY(!sorted.lessThan(QModelIndex(), source->index(0, 0)));
        QVERIFY(!sorted.lessThan(source->index(0, 0), QModelIndex()));
        QVERIFY(!sorted.lessThan(source->index(0, 0), source->index(1, 0)));
        QVERIFY(!sorted.lessThan(source->index(1, 0), source->index(0, 0)));
    }

    // A whole list comes out in the page's order.
    void listOrder()
    {
        auto source = sourceOf({ { Share::TypeInternalLink, QString() }, { Share::TypeGroup, QStringLiteral("g") },
            { Share::TypeLink, QStringLiteral("b") }, { Share::TypeUser, QStringLiteral("u") }, { Share::TypeLink, QStringLiteral("B") },
            { Share::TypePlaceholderLink, QString() }, { Share::TypeSecureFileDropPlaceholderLink, QString() } });
        SortedShareModel sorted;
        // Attached before the source is set, so it also watches the reset which that causes.
        QAbstractItemModelTester tester(&sorted, QAbstractItemModelTester::FailureReportingMode::QtTest);
        sorted.setSourceModel(source.get());
        QStringList order;
        for (int row = 0; row < sorted.rowCount(); ++row) {
            const auto share = sorted.index(row, 0).data(ShareModel::ShareRole).value<SharePtr>();
            const auto link = share.objectCast<LinkShare>();
            // Type number followed by the label, so the link labelled B becomes 3B and the user
            // share just 0.
            order << QStringLiteral("%1%2").arg(int(share->getShareType())).arg(link ? link->getLabel() : QString());
        }
        QCOMPARE(order.join(QLatin1Char(' ')), QStringLiteral("-1 3B 3b -3 0 1 -2"));
    }
};

QTEST_GUILESS_MAIN(TestSortedShareModel)
#include "testsortedsharemodel.moc"
