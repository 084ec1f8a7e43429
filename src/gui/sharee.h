#pragma once

#include <QMetaType>
#include <QSharedPointer>
#include <QString>

namespace VYC {

// One possible or actual share recipient: a user, group, e-mail address,
// remote user, circle or conversation, or the search model's own
// search-globally entry. A plain value with a meta-object for QML; always on
// the heap, owned by ShareePtr. GUI thread only.
class Sharee
{
    Q_GADGET
    Q_PROPERTY(QString format READ format)
    Q_PROPERTY(QString shareWith MEMBER _shareWith)
    Q_PROPERTY(QString displayName MEMBER _displayName)
    Q_PROPERTY(QString iconUrlColoured MEMBER _iconUrlColoured)
    Q_PROPERTY(Type type MEMBER _type)

public:
    // The server's share-type numbers, and two entries of the client's own.
    enum Type {
        Invalid = -1,
        User = 0,
        Group = 1,
        Email = 4,
        Federated = 6,
        Circle = 7,
        Room = 10,
        LookupServerSearch = 999,
        LookupServerSearchResults = 1000,
    };
    Q_ENUM(Type)

    explicit Sharee(const QString &shareWith, const QString &displayName, Type type, const QString &iconFileName = QString());

    // The display name with a suffix that tells the kind of recipient.
    QString format() const;
    QString shareWith() const { return _shareWith; }
    QString displayName() const { return _displayName; }
    Type type() const { return _type; }
    QString iconUrlColoured() const { return _iconUrlColoured; }

    void setDisplayName(const QString &displayName);
    void setType(Type type);
    void setColouredIconEnabled(bool enabled);
    // Recomputes the icon URL for the current colour scheme; true when it
    // changed.
    bool updateIconUrlColoured();

private:
    QString _shareWith;
    QString _displayName;
    QString _iconUrlColoured;
    QString _iconColour;
    Type _type = Invalid;
    QString _iconFileName;
    bool _colouredIconEnabled = false;
};

using ShareePtr = QSharedPointer<Sharee>;

}

Q_DECLARE_METATYPE(VYC::ShareePtr)
