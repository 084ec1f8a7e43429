/*
 * Supplies the emoji picker from two sources: constant lists converted once from the emoji tables,
 * and a history kept in the settings store. The chosen category decides which of the two the model
 * property returns. Using an emoji rewrites the stored history and signals historyChanged, while a
 * change of category signals modelChanged.
 */
#include "emojimodel.h"

#include "emojitables.h"

namespace VYC {

namespace {

const QString historyKey = QStringLiteral("Editor/emojis");

// Wraps each table entry as an Emoji in a QVariant, the form QML reads. The characters are decoded
// as UTF-8 and the short name as Latin-1; table entries are never custom.
QVariantList toVariantList(const EmojiTable &table)
{
    QVariantList list;
    list.reserve(static_cast<int>(table.count));
    for (std::size_t i = 0; i < table.count; ++i) {
        const EmojiTableEntry &entry = table.entries[i];
        list.append(QVariant::fromValue(
            Emoji(QString::fromUtf8(entry.unicode), QString::fromLatin1(entry.shortname), false)));
    }
    return list;
}

// The categories and their lists, built once while the program starts and
// never changed; readers get implicitly shared copies.
struct EmojiData
{
    EmojiData()
    {
        // The history in the settings store names this type.
        qRegisterMetaType<Emoji>("VYC::Emoji");
        // The labels are also keys: EmojiModel::list() compares against the same strings, so a
        // label changed here must change there too. "history" has no constant list and is handled
        // by model().
        categories = {
            { QString::fromUtf8("\xE2\x8C\x9B\xEF\xB8\x8F"), QStringLiteral("history") },
            { QString::fromUtf8("\xF0\x9F\x98\x8F"), QStringLiteral("people") },
            { QString::fromUtf8("\xF0\x9F\x8C\xB2"), QStringLiteral("nature") },
            { QString::fromUtf8("\xF0\x9F\x8D\x9B"), QStringLiteral("food") },
            { QString::fromUtf8("\xF0\x9F\x9A\x81"), QStringLiteral("activity") },
            { QString::fromUtf8("\xF0\x9F\x9A\x85"), QStringLiteral("travel") },
            { QString::fromUtf8("\xF0\x9F\x92\xA1"), QStringLiteral("objects") },
            { QString::fromUtf8("\xF0\x9F\x94\xA3"), QStringLiteral("symbols") },
            { QString::fromUtf8("\xF0\x9F\x8F\x81"), QStringLiteral("flags") },
        };
        people = toVariantList(peopleEmojiTable);
        nature = toVariantList(natureEmojiTable);
        food = toVariantList(foodEmojiTable);
        activity = toVariantList(activityEmojiTable);
        travel = toVariantList(travelEmojiTable);
        objects = toVariantList(objectsEmojiTable);
        symbols = toVariantList(symbolsEmojiTable);
        flags = toVariantList(flagsEmojiTable);
    }

    QVector<EmojiCategory> categories;
    QVariantList people;
    QVariantList nature;
    QVariantList food;
    QVariantList activity;
    QVariantList travel;
    QVariantList objects;
    QVariantList symbols;
    QVariantList flags;
};

// Constructed during static initialisation, so its constructor must not need the application
// object. Static objects in other source files must not read it while they are constructed,
// because the order between files is not fixed.
const EmojiData emojiData;

// The characters of a history entry or of what QML hands back; anything
// that holds no emoji counts as one with empty characters.
QString unicodeOf(const QVariant &value)
{
    if (value.userType() == qMetaTypeId<Emoji>() || value.canConvert<Emoji>())
        return value.value<Emoji>().unicode;
    return QString();
}

} // namespace

int EmojiCategoriesModel::rowCount(const QModelIndex &parent) const
{
    // A list: its rows have no children.
    if (parent.isValid())
        return 0;
    return EmojiModel::categories().size();
}

QVariant EmojiCategoriesModel::data(const QModelIndex &index, int role) const
{
    const auto &categories = EmojiModel::categories();
    // Rejects an invalid index and a row past the end, since at() requires a row in range. An
    // unknown role ends in the same empty QVariant below.
    if (!index.isValid() || index.row() < 0 || index.row() >= categories.size())
        return QVariant();
    switch (role) {
    case EmojiRole:
        return categories.at(index.row()).emoji;
    case LabelRole:
        return categories.at(index.row()).label;
    }
    return QVariant();
}

QHash<int, QByteArray> EmojiCategoriesModel::roleNames() const
{
    // QML delegates reach the roles by these names, so renaming one breaks the delegates that use
    // it.
    return {
        { EmojiRole, "emoji" },
        { LabelRole, "label" },
    };
}

EmojiModel::EmojiModel(QObject *parent)
    : QObject(parent)
{
}

EmojiModel::~EmojiModel() = default;

const QVector<EmojiCategory> &EmojiModel::categories()
{
    return emojiData.categories;
}

QVariantList EmojiModel::list(const QString &category)
{
    if (category == QLatin1String("people"))
        return emojiData.people;
    if (category == QLatin1String("nature"))
        return emojiData.nature;
    if (category == QLatin1String("food"))
        return emojiData.food;
    if (category == QLatin1String("activity"))
        return emojiData.activity;
    if (category == QLatin1String("travel"))
        return emojiData.travel;
    if (category == QLatin1String("objects"))
        return emojiData.objects;
    if (category == QLatin1String("symbols"))
        return emojiData.symbols;
    if (category == QLatin1String("flags"))
        return emojiData.flags;
    return QVariantList();
}

QVariantList EmojiModel::history() const
{
    const QVariant value = _settings.value(historyKey, QVariantList());
    // A stored value that is no list counts as an empty history. A string list is let through as
    // well; its entries then hold no Emoji, and unicodeOf() gives empty characters for them.
    if (value.userType() != QMetaType::QVariantList && value.userType() != QMetaType::QStringList)
        return QVariantList();
    return value.toList();
}

void EmojiModel::setCategory(const QString &category)
{
    // Choosing the category already on show signals nothing, which spares the views a reload.
    if (category == _category)
        return;
    _category = category;
    emit modelChanged();
}

void EmojiModel::emojiUsed(const QVariant &modelData)
{
    QVariantList history = this->history();
    const QString unicode = unicodeOf(modelData);
    // Removes earlier uses of the same characters before the new one goes in front: with A, B, C
    // stored, using B leaves B, A, C. The short name plays no part in the comparison. erase()
    // returns the next entry, so the iterator advances only when nothing was removed.
    for (auto it = history.begin(); it != history.end();) {
        if (unicodeOf(*it) == unicode)
            it = history.erase(it);
        else
            ++it;
    }
    history.prepend(modelData);
    _settings.setValue(historyKey, history);
    emit historyChanged();
}

QVariantList EmojiModel::model() const
{
    // A category whose list is empty or unknown falls back to the history, so a mistyped label
    // shows recent emoji and not an empty page.
    if (_category == QLatin1String("history"))
        return history();
    const QVariantList categoryList = list(_category);
    return categoryList.isEmpty() ? history() : categoryList;
}

QAbstractListModel *EmojiModel::emojiCategoriesModel()
{
    // Points to a member, so it is valid only as long as this EmojiModel, and the caller must not
    // delete it.
    return &_emojiCategoriesModel;
}

QVariantList EmojiModel::people() const
{
    return emojiData.people;
}

QVariantList EmojiModel::nature() const
{
    return emojiData.nature;
}

QVariantList EmojiModel::food() const
{
    return emojiData.food;
}

QVariantList EmojiModel::activity() const
{
    return emojiData.activity;
}

QVariantList EmojiModel::travel() const
{
    return emojiData.travel;
}

QVariantList EmojiModel::objects() const
{
    return emojiData.objects;
}

QVariantList EmojiModel::symbols() const
{
    return emojiData.symbols;
}

QVariantList EmojiModel::flags() const
{
    return emojiData.flags;
}

} // namespace VYC
