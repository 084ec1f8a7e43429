#pragma once

#include <QJsonObject>

#include "accountstate.h"
#include "creds/httpcredentials.h"
#include "testserver.h"

// Pieces shared by the tests of the GUI's account state, connection check
// and user information: credentials whose prompt a test answers, and an
// account state that runs no checks of its own.
namespace VYC {

class TestCredentials : public HttpCredentials
{
public:
    using HttpCredentials::HttpCredentials;

    // What the prompt does: give this password, or cancel when empty.
    QString answer;
    int askCount = 0;

    void askFromUser() override
    {
        ++askCount;
        // The prompt ends later, as a dialog would.
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (!answer.isEmpty()) {
                    _password = answer;
                    _ready = true;
                }
                emit asked();
            },
            Qt::QueuedConnection);
    }
};

// Holds still: checks run only when a test starts a validator itself.
class IdleAccountState : public AccountState
{
public:
    using AccountState::AccountState;
    using AccountState::setState;
    void checkConnectivity() override {}
};

// The server's capabilities without the push channel, which no test here
// serves unless it starts one.
inline void withoutPushChannel(TestServer &server)
{
    QJsonObject caps = server.capabilities();
    caps.remove(QStringLiteral("notify_push"));
    server.setCapabilities(caps);
}

}
