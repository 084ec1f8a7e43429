/*
 * Implements the user status value, the connector's base class and the clock. A status picks its
 * picture from the theme by online state, while the connector's constructor registers the signal
 * argument types.
 */
#include "userstatusconnector.h"

#include "theme.h"

namespace VYC {

UserStatus::UserStatus() = default;

UserStatus::UserStatus(const QString &id, const QString &message, const QString &icon, OnlineStatus state,
    bool messagePredefined, const Optional<ClearAt> &clearAt)
    : _id(id)
    , _message(message)
    , _icon(icon)
    , _state(state)
    , _messagePredefined(messagePredefined)
    , _clearAt(clearAt)
{
}

QUrl UserStatus::stateIcon() const
{
    switch (_state) {
    case OnlineStatus::Away:
        return Theme::instance()->statusAwayImageSource();
    case OnlineStatus::DoNotDisturb:
        return Theme::instance()->statusDoNotDisturbImageSource();
    case OnlineStatus::Invisible:
    case OnlineStatus::Offline:
        return Theme::instance()->statusInvisibleImageSource();
    // Leaves the switch for the final return, so a value outside the enumeration gets the online
    // picture too. Offline and Invisible share one picture above.
    case OnlineStatus::Online:
        break;
    }
    return Theme::instance()->statusOnlineImageSource();
}

UserStatusConnector::UserStatusConnector(QObject *parent)
    : QObject(parent)
{
    // The signals' argument types, for queued connections and spies.
    qRegisterMetaType<UserStatus>("VYC::UserStatus");
    // The registered name must match the spelling in the signal's declaration, with the VYC
    // prefix, for lookups by name to succeed.
    qRegisterMetaType<QVector<UserStatus>>("QVector<VYC::UserStatus>");
    qRegisterMetaType<UserStatusConnector::Error>("VYC::UserStatusConnector::Error");
}

UserStatusConnector::~UserStatusConnector() = default;

DateTimeProvider::~DateTimeProvider() = default;

QDateTime DateTimeProvider::currentDateTime() const
{
    return QDateTime::currentDateTime();
}

QDate DateTimeProvider::currentDate() const
{
    return QDate::currentDate();
}

}
