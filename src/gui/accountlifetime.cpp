#include "accountlifetime.h"

#include <algorithm>
#include <memory>

#include <QLoggingCategory>
#include <QPointer>
#include <QWidget>
#include <QWindow>

#include "accountmanager.h"
#include "accountstate.h"
#include "folder.h"
#include "folderman.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcAccountLifetime, "skarvelin.gui.account.lifetime", QtInfoMsg)

void AccountLifetime::end(QObject *object)
{
    if (!object)
        return;
    qCInfo(lcAccountLifetime) << "Ending" << object->metaObject()->className() << object->objectName()
                              << "with its account or folder";
    // Neither a close nor a reject: both report a cancel to whoever waits.
    if (auto *widget = qobject_cast<QWidget *>(object))
        widget->hide();
    else if (auto *window = qobject_cast<QWindow *>(object))
        window->hide();
    object->deleteLater();
}

namespace {
// Calls gone at most once: the first of the signals that report the end.
std::function<void()> once(const std::function<void()> &gone)
{
    auto called = std::make_shared<bool>(false);
    return [called, gone] {
        if (*called)
            return;
        *called = true;
        gone();
    };
}
} // namespace

void AccountLifetime::whenGone(QObject *context, const Account *account, const std::function<void()> &gone)
{
    if (!context || !account)
        return;
    const auto call = once(gone);
    QObject::connect(account, &QObject::destroyed, context, call);
    // The address is only compared, never followed: the state may hold the
    // last reference to the account.
    QObject::connect(AccountManager::instance(), &AccountManager::accountRemoved, context,
        [call, account](AccountState *removed) {
            if (removed && removed->account().data() == account)
                call();
        });
}

void AccountLifetime::whenGone(QObject *context, const AccountState *accountState, const std::function<void()> &gone)
{
    if (!context || !accountState)
        return;
    const auto call = once(gone);
    QObject::connect(accountState, &QObject::destroyed, context, call);
    QObject::connect(AccountManager::instance(), &AccountManager::accountRemoved, context,
        [call, accountState](AccountState *removed) {
            if (removed == accountState)
                call();
        });
}

void AccountLifetime::whenGone(QObject *context, const Folder *folder, const std::function<void()> &gone)
{
    if (!context || !folder)
        return;
    const auto call = once(gone);
    QObject::connect(folder, &QObject::destroyed, context, call);
    // A removed folder may live on until its run ends; it has left the
    // folder manager's list at once.
    if (auto *folderMan = FolderMan::instance()) {
        QObject::connect(folderMan, &FolderMan::folderListChanged, context, [call, folder](const Folder::Map &map) {
            if (std::find(map.cbegin(), map.cend(), folder) == map.cend())
                call();
        });
    }
}

void AccountLifetime::bind(QObject *object, const Account *account)
{
    whenGone(object, account, [object] { end(object); });
}

void AccountLifetime::bind(QObject *object, const AccountState *accountState)
{
    whenGone(object, accountState, [object] { end(object); });
}

void AccountLifetime::bind(QObject *object, const Folder *folder)
{
    whenGone(object, folder, [object] { end(object); });
}

} // namespace VYC
