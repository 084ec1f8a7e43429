#pragma once

#include <QEventLoop>
#include <QJsonObject>

#include <qt5keychain/keychain.h>

#include "accountstate.h"
#include "creds/httpcredentials.h"
#include "testserver.h"
#include "theme.h"

// Pieces shared by the tests of the GUI's accounts (account state,
// connection check, user information, account manager, remote wipe):
// credentials whose prompt a test answers, an account state that runs no
// checks of its own, fault rules and keychain access.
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

// A test server fault rule; a rule that does not parse is a broken test.
inline FaultRule rule(const QString &spec)
{
    FaultRule r;
    QString error;
    if (!FaultRule::parse(spec, &r, &error))
        qFatal("bad fault rule %s: %s", qPrintable(spec), qPrintable(error));
    return r;
}

// The application's keychain entry under a key, read and written in place.
inline QString readKeychain(const QString &key, QKeychain::Error *error = nullptr)
{
    QKeychain::ReadPasswordJob job(Theme::instance()->appName());
    job.setAutoDelete(false);
    job.setInsecureFallback(false);
    job.setKey(key);
    QEventLoop loop;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
    job.start();
    loop.exec();
    if (error)
        *error = job.error();
    return job.textData();
}

inline void writeKeychain(const QString &key, const QString &text)
{
    QKeychain::WritePasswordJob job(Theme::instance()->appName());
    job.setAutoDelete(false);
    job.setInsecureFallback(false);
    job.setKey(key);
    job.setTextData(text);
    QEventLoop loop;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
    job.start();
    loop.exec();
}

}

