#pragma once

#include <functional>

class QObject;

namespace VYC {

class Account;
class AccountState;
class Folder;

// What a window, dialog, job or timer of one account or one folder lives
// by. Bound here, the object ends when the account manager removes its
// account (or the account or its state goes) or when its folder leaves the
// folder manager: a window is hidden, without a close event, and the object
// is deleted from the event loop. Hiding instead of closing matters: a
// close reports a cancel to whoever waits for the window, and that would
// act for an account that is gone. GUI thread; bind only objects on the
// heap that nothing else deletes at once.
class AccountLifetime
{
public:
    static void bind(QObject *object, const Account *account);
    static void bind(QObject *object, const AccountState *accountState);
    static void bind(QObject *object, const Folder *folder);

    // For what ends in its own way (a job that answers its caller): calls
    // gone once, while the context lives, when the account or the folder
    // goes as above.
    static void whenGone(QObject *context, const Account *account, const std::function<void()> &gone);
    static void whenGone(QObject *context, const AccountState *accountState, const std::function<void()> &gone);
    static void whenGone(QObject *context, const Folder *folder, const std::function<void()> &gone);

    // Hides and deletes the object as a removal does.
    static void end(QObject *object);
};

} // namespace VYC
