/*
 * Keeps an editable copy of one account's user status and moves it between the page and the
 * account's connector. setUserIndex picks the connector, and init subscribes to it and starts both
 * fetches. Answers land in _userStatus unless _messageEditedByUser says the user has pending
 * edits, which then win over the message, emoji and clear-after time from the server. The setters
 * change the local copy only, except setOnlineStatus, which sends at once; setUserStatus and
 * clearUserStatus send on request, and the connector's success signals lead to finished().
 * Clear-after times become text on demand, measured against _dateTimeProvider.
 */
#include "userstatusselectormodel.h"

#include <QLoggingCategory>
#include <QMetaEnum>
#include <QVariantMap>

#include <cmath>

#include "accountlifetime.h"
#include "accountstate.h"
#include "theme.h"
#include "tray/user.h"
#include "tray/usermodel.h"

Q_LOGGING_CATEGORY(lcUserStatusDialogModel, "skarvelin.gui.userstatusdialogmodel", QtInfoMsg)

namespace VYC {

namespace {

// The smiley a status without an emoji of its own shows.
const char defaultEmoji[] = "\xF0\x9F\x98\x80";

// An empty result stands for no clearing at all. Periods are in seconds, so FourHour gives 4 * 60
// * 60 = 14400, which timeDifferenceText turns into "4 hours". The units "day" and "week" are
// compared literally in clearAtText, so the spellings in both places have to match.
Optional<ClearAt> clearAtForStage(UserStatusSelectorModel::ClearStageType stage)
{
    ClearAt clearAt;
    switch (stage) {
    case UserStatusSelectorModel::ClearStageType::DontClear:
        return {};
    case UserStatusSelectorModel::ClearStageType::HalfHour:
        clearAt._type = ClearAtType::Period;
        clearAt._period = 30 * 60;
        return clearAt;
    case UserStatusSelectorModel::ClearStageType::OneHour:
        clearAt._type = ClearAtType::Period;
        clearAt._period = 60 * 60;
        return clearAt;
    case UserStatusSelectorModel::ClearStageType::FourHour:
        clearAt._type = ClearAtType::Period;
        clearAt._period = 4 * 60 * 60;
        return clearAt;
    case UserStatusSelectorModel::ClearStageType::Today:
        clearAt._type = ClearAtType::EndOf;
        clearAt._endof = QStringLiteral("day");
        return clearAt;
    case UserStatusSelectorModel::ClearStageType::Week:
        clearAt._type = ClearAtType::EndOf;
        clearAt._endof = QStringLiteral("week");
        return clearAt;
    }
    // Reached only for a value outside the enumeration, which is then treated like DontClear.
    return {};
}

} // namespace

// Leaves the connector null: nothing is fetched, and the sending methods return early, until
// setUserIndex supplies one.
UserStatusSelectorModel::UserStatusSelectorModel(QObject *parent)
    : QObject(parent)
    , _dateTimeProvider(std::make_unique<DateTimeProvider>())
{
    _userStatus.setIcon(QString::fromUtf8(defaultEmoji));
}

// A null clock is replaced by the default provider, so clearAtText can use _dateTimeProvider
// without a check. init() runs last because it needs the connector already stored in its member.
UserStatusSelectorModel::UserStatusSelectorModel(std::shared_ptr<UserStatusConnector> connector,
    std::unique_ptr<DateTimeProvider> clock, QObject *parent)
    : QObject(parent)
    , _userStatusConnector(std::move(connector))
    , _dateTimeProvider(clock ? std::move(clock) : std::make_unique<DateTimeProvider>())
{
    _userStatus.setIcon(QString::fromUtf8(defaultEmoji));
    init();
}

UserStatusSelectorModel::~UserStatusSelectorModel() = default;

// Moves the page to the account at another row. A negative index is refused before anything
// changes, so the present connector stays in use. Writing the current index again is not
// short-cut: it reconnects and fetches anew.
void UserStatusSelectorModel::setUserIndex(int userIndex)
{
    if (userIndex < 0) {
        qCWarning(lcUserStatusDialogModel) << "Invalid user index:" << userIndex;
        return;
    }

    // The connector is shared, so dropping this reference need not destroy it. Without the
    // disconnect, a surviving one could still deliver the former account's status into this page.
    if (_userStatusConnector) {
        disconnect(_userStatusConnector.get(), nullptr, this, nullptr);
        _userStatusConnector.reset();
    }

    _userIndex = userIndex;
    emit userIndexChanged();

    qCDebug(lcUserStatusDialogModel) << "Loading user status connector for user with index:" << _userIndex;
    // A null connector is tolerated: no account is watched then, and init() only logs a warning.
    _userStatusConnector = UserModel::instance()->userStatusConnector(_userIndex);
    // The page is its account's: removing the account ends it, and nothing
    // set on it afterwards reaches that account's server.
    _accountGuard = std::make_unique<QObject>();
    const auto &users = UserModel::instance()->users();
    if (_userStatusConnector && _userIndex < users.size()) {
        AccountLifetime::whenGone(_accountGuard.get(), users.at(_userIndex)->accountState().data(), [this] {
            qCInfo(lcUserStatusDialogModel) << "The account of the user status page was removed";
            disconnect(_userStatusConnector.get(), nullptr, this, nullptr);
            // With the pointer null, setOnlineStatus, setUserStatus and clearUserStatus return
            // without sending.
            _userStatusConnector.reset();
            emit finished();
        });
    }
    init();
}

// Connects before fetching, so an answer delivered while the fetch call is still running is not
// lost. It must run once per connector, since a second run would double the connections;
// setUserIndex disconnects the old connector first for that reason.
void UserStatusSelectorModel::init()
{
    if (!_userStatusConnector) {
        qCWarning(lcUserStatusDialogModel) << "No user status connector set";
        return;
    }
    UserStatusConnector *connector = _userStatusConnector.get();
    connect(connector, &UserStatusConnector::userStatusFetched, this, &UserStatusSelectorModel::onUserStatusFetched);
    connect(connector, &UserStatusConnector::predefinedStatusesFetched, this,
        &UserStatusSelectorModel::onPredefinedStatusesFetched);
    connect(connector, &UserStatusConnector::error, this, &UserStatusSelectorModel::onError);
    // Once the server holds the page's values, its answers are the page's
    // again.
    connect(connector, &UserStatusConnector::userStatusSet, this, [this] { _messageEditedByUser = false; });
    connect(connector, &UserStatusConnector::messageCleared, this, [this] { _messageEditedByUser = false; });
    // Connected after the lambdas above because Qt calls directly connected slots in connection
    // order: the edit flag is already down when finished() reaches the page.
    connect(connector, &UserStatusConnector::userStatusSet, this, &UserStatusSelectorModel::finished);
    connect(connector, &UserStatusConnector::messageCleared, this, &UserStatusSelectorModel::finished);

    connector->fetchUserStatus();
    connector->fetchPredefinedStatuses();
}

// The online state is taken over in every case, because setOnlineStatus sends it at once and it is
// never a pending edit. The remaining values follow only while the user has changed nothing.
void UserStatusSelectorModel::onUserStatusFetched(const UserStatus &userStatus)
{
    _userStatus.setState(userStatus.state());
    // The account refreshes its status in the background (on a timer, on
    // pushes) while the page is open: once the user has changed the message,
    // emoji or clear-after time here, that is what "Set status message"
    // sends, so a refresh leaves it alone.
    if (_messageEditedByUser) {
        // The online state may have changed, so the page is told; the clear-after time was kept,
        // so its signal is not needed.
        emit userStatusChanged();
        return;
    }
    _userStatus.setMessage(userStatus.message());
    _userStatus.setMessagePredefined(userStatus.messagePredefined());
    _userStatus.setId(userStatus.id());
    _userStatus.setClearAt(userStatus.clearAt());
    // A status without an emoji keeps the one shown so far.
    if (!userStatus.icon().isEmpty())
        _userStatus.setIcon(userStatus.icon());

    emit userStatusChanged();
    emit clearAtDisplayStringChanged();
}

void UserStatusSelectorModel::onPredefinedStatusesFetched(const QVector<UserStatus> &statuses)
{
    _predefinedStatuses = statuses;
    emit predefinedStatusesChanged();
}

// A later error replaces the earlier text, which stays until the next setUserStatus or
// clearUserStatus. The local copy and the edit flag are left alone and finished() is not emitted,
// so the user can simply send again.
void UserStatusSelectorModel::onError(UserStatusConnector::Error error)
{
    qCWarning(lcUserStatusDialogModel) << "Error:" << QMetaEnum::fromType<UserStatusConnector::Error>().valueToKey(static_cast<int>(error));

    switch (error) {
    case UserStatusConnector::Error::CouldNotFetchUserStatus:
        _errorMessage = tr("Could not fetch status. Make sure you are connected to the server.");
        break;
    case UserStatusConnector::Error::CouldNotFetchPredefinedUserStatuses:
        _errorMessage = tr("Could not fetch predefined statuses. Make sure you are connected to the server.");
        break;
    case UserStatusConnector::Error::UserStatusNotSupported:
        _errorMessage = tr("Status feature is not supported. You will not be able to set your status.");
        break;
    case UserStatusConnector::Error::EmojisNotSupported:
        _errorMessage = tr("Emojis are not supported. Some status functionality may not work.");
        break;
    case UserStatusConnector::Error::CouldNotSetUserStatus:
        _errorMessage = tr("Could not set status. Make sure you are connected to the server.");
        break;
    case UserStatusConnector::Error::CouldNotClearMessage:
        _errorMessage = tr("Could not clear status message. Make sure you are connected to the server.");
        break;
    }
    emit errorMessageChanged();
}

// Nothing is sent until setUserStatus. A typed message is the user's own, so the predefined mark
// goes, while the clear-after time stays.
void UserStatusSelectorModel::setUserStatusMessage(const QString &message)
{
    // Leaving the field unchanged is no edit.
    if (message != _userStatus.message())
        _messageEditedByUser = true;
    _userStatus.setMessage(message);
    _userStatus.setMessagePredefined(false);
    emit userStatusChanged();
}

// Follows the same pattern as the message: choosing the emoji already shown does not count as an
// edit, so a later refresh may still replace it.
void UserStatusSelectorModel::setUserStatusEmoji(const QString &emoji)
{
    if (emoji != _userStatus.icon())
        _messageEditedByUser = true;
    _userStatus.setIcon(emoji);
    _userStatus.setMessagePredefined(false);
    emit userStatusChanged();
}

// Takes effect without a separate send. The whole _userStatus goes to the connector, pending
// message edits included, and choosing the state already shown sends nothing.
void UserStatusSelectorModel::setOnlineStatus(UserStatus::OnlineStatus status)
{
    if (!_userStatusConnector || status == _userStatus.state())
        return;
    _userStatus.setState(status);
    _userStatusConnector->setUserStatus(_userStatus);
    emit userStatusChanged();
}

// Copies everything except the online state, which remains the user's own choice. Picking a
// predefined status counts as an edit even when it equals the present one, so a refresh cannot
// undo it before it is sent.
void UserStatusSelectorModel::setPredefinedStatus(const UserStatus &predefinedStatus)
{
    _messageEditedByUser = true;
    _userStatus.setMessagePredefined(true);
    _userStatus.setId(predefinedStatus.id());
    _userStatus.setMessage(predefinedStatus.message());
    _userStatus.setIcon(predefinedStatus.icon());
    _userStatus.setClearAt(predefinedStatus.clearAt());
    emit userStatusChanged();
    emit clearAtDisplayStringChanged();
}

// Keeps the predefined mark, unlike a message or emoji edit, so a predefined status can be given
// another clear-after time.
void UserStatusSelectorModel::setClearAt(ClearStageType clearStageType)
{
    _messageEditedByUser = true;
    _userStatus.setClearAt(clearAtForStage(clearStageType));
    emit clearAtDisplayStringChanged();
}

// The old error goes first, so a text that appears afterwards belongs to this attempt. The edit
// flag stays up until userStatusSet arrives, which keeps a refresh in between from overwriting the
// values being sent.
void UserStatusSelectorModel::setUserStatus()
{
    if (!_userStatusConnector)
        return;
    _errorMessage.clear();
    emit errorMessageChanged();
    _userStatusConnector->setUserStatus(_userStatus);
}

// The local copy is not emptied here; messageCleared reports success, lowers the edit flag and
// leads to finished().
void UserStatusSelectorModel::clearUserStatus()
{
    if (!_userStatusConnector)
        return;
    _errorMessage.clear();
    emit errorMessageChanged();
    _userStatusConnector->clearMessage();
}

// Wrapping each status in a QVariant gives QML elements it can pass back to setPredefinedStatus or
// clearAtReadable.
QVariantList UserStatusSelectorModel::predefinedStatusesForQml() const
{
    QVariantList list;
    list.reserve(_predefinedStatuses.size());
    for (const auto &status : _predefinedStatuses)
        list.append(QVariant::fromValue(status));
    return list;
}

// Labels come from the same functions as clearAtDisplayString, so an entry reads the same in the
// list and once chosen: HalfHour gives 1800 seconds and "30 minutes", OneHour gives 3600 and "1
// hour".
QVariantList UserStatusSelectorModel::clearStageTypes() const
{
    QVariantList entries;
    for (const auto stage : _clearStages) {
        QVariantMap entry;
        entry.insert(QStringLiteral("display"), clearAtText(clearAtForStage(stage)));
        entry.insert(QStringLiteral("clearStageType"), QVariant::fromValue(stage));
        entries.append(entry);
    }
    return entries;
}

QString UserStatusSelectorModel::clearAtDisplayString() const
{
    return clearAtText(_userStatus.clearAt());
}

QString UserStatusSelectorModel::clearAtReadable(const UserStatus &status) const
{
    return clearAtText(status.clearAt());
}

QString UserStatusSelectorModel::clearAtText(const Optional<ClearAt> &clearAt) const
{
    if (!clearAt)
        return tr("Don't clear");
    switch (clearAt->_type) {
    case ClearAtType::Period:
        return timeDifferenceText(clearAt->_period);
    case ClearAtType::EndOf:
        if (clearAt->_endof == QLatin1String("day"))
            return tr("Today");
        if (clearAt->_endof == QLatin1String("week"))
            return tr("This week");
        // The connector sends a unit it does not know as "now".
        return timeDifferenceText(0);
    case ClearAtType::Timestamp: {
        // A timestamp is absolute, so the time left is worked out at each call. One that has
        // already passed gives a negative difference and reads "Less than a minute".
        const qint64 now = _dateTimeProvider->currentDateTime().toSecsSinceEpoch();
        return timeDifferenceText(static_cast<qint32>(static_cast<qint64>(clearAt->_timestamp) - now));
    }
    }
    return QString();
}

// Picks the unit first and then rounds up within it, so 61 seconds read "2 minutes" and 5400 read
// "2 hours". Because rounding never moves on to the next unit, 3599 seconds read "60 minutes" and
// 86399 read "24 hours".
QString UserStatusSelectorModel::timeDifferenceText(qint32 seconds) const
{
    if (seconds < 60)
        return tr("Less than a minute");
    if (seconds < 60 * 60) {
        const auto minutes = static_cast<qint64>(std::ceil(seconds / 60.0));
        return minutes == 1 ? tr("1 minute") : tr("%1 minutes").arg(minutes);
    }
    if (seconds < 24 * 60 * 60) {
        const auto hours = static_cast<qint64>(std::ceil(seconds / 3600.0));
        return hours == 1 ? tr("1 hour") : tr("%1 hours").arg(hours);
    }
    const auto days = static_cast<qint64>(std::ceil(seconds / 86400.0));
    return days == 1 ? tr("1 day") : tr("%1 days").arg(days);
}

QUrl UserStatusSelectorModel::onlineIcon() const
{
    return Theme::instance()->statusOnlineImageSource();
}

QUrl UserStatusSelectorModel::awayIcon() const
{
    return Theme::instance()->statusAwayImageSource();
}

QUrl UserStatusSelectorModel::dndIcon() const
{
    return Theme::instance()->statusDoNotDisturbImageSource();
}

QUrl UserStatusSelectorModel::invisibleIcon() const
{
    return Theme::instance()->statusInvisibleImageSource();
}

} // namespace VYC
