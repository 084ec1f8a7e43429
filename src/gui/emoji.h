#pragma once

#include <QDataStream>
#include <QMetaType>
#include <QString>

namespace VYC {

// One emoji of the picker: the characters shown (or, for a custom emoji, an
// image URL beginning with "image://"), its short name between colons and
// whether it is custom. A value type; wherever emoji are compared only the
// characters count.
class Emoji
{
    Q_GADGET
    Q_PROPERTY(QString unicode MEMBER unicode)
    Q_PROPERTY(QString shortname MEMBER shortname)
    Q_PROPERTY(bool isCustom MEMBER isCustom)

public:
    Emoji() = default;
    Emoji(const QString &unicode, const QString &shortname, bool isCustom = false)
        : unicode(unicode)
        , shortname(shortname)
        , isCustom(isCustom)
    {
    }

    QString unicode;
    QString shortname;
    bool isCustom = false;
};

// The settings store keeps the picker's history in this form: the
// characters, then the short name. The custom flag is not written; reading
// derives it from the characters.
inline QDataStream &operator<<(QDataStream &stream, const Emoji &emoji)
{
    return stream << emoji.unicode << emoji.shortname;
}

inline QDataStream &operator>>(QDataStream &stream, Emoji &emoji)
{
    stream >> emoji.unicode >> emoji.shortname;
    emoji.isCustom = emoji.unicode.startsWith(QLatin1String("image://"));
    return stream;
}

// One tab of the picker: the emoji it shows and the category's label.
struct EmojiCategory
{
    QString emoji;
    QString label;
};

} // namespace VYC

Q_DECLARE_METATYPE(VYC::Emoji)
