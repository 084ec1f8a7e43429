// A program that ends while an account's request is on its way, as the
// client may quit in the middle of a check: the job that holds the account
// waits for a deletion the event loop never gets to. Exits with 0 when the
// account's network manager, and its connection thread with it, went with
// the application; with 1 when the manager outlived it; with 2 when the
// request did not get under way.
#include <QCoreApplication>
#include <QEventLoop>
#include <QPointer>
#include <QTcpServer>
#include <QTimer>

#include <cstdio>

#include "account.h"
#include "creds/dummycredentials.h"
#include "networkjobs.h"

using namespace VYC;

int main(int argc, char *argv[])
{
    QPointer<QNetworkAccessManager> manager;
    {
        QCoreApplication app(argc, argv);
        // Takes the connection and never answers.
        QTcpServer server;
        if (!server.listen(QHostAddress::LocalHost)) {
            std::fprintf(stderr, "no server to connect to\n");
            return 2;
        }
        AccountPtr account = Account::create();
        account->setUrl(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort())));
        account->setCredentials(new DummyCredentials);
        manager = account->networkAccessManager();

        auto *job = new JsonApiJob(account, QStringLiteral("ocs/v2.php/cloud/user"));
        job->start();
        QEventLoop loop;
        QObject::connect(&server, &QTcpServer::newConnection, &loop, &QEventLoop::quit);
        QTimer::singleShot(60000, &loop, &QEventLoop::quit);
        loop.exec();
        if (!server.hasPendingConnections()) {
            std::fprintf(stderr, "the request did not reach the server\n");
            return 2;
        }
        account.clear();
        job->deleteLater();
    }
    if (manager) {
        std::fprintf(stderr, "the account's network manager outlived the application\n");
        return 1;
    }
    return 0;
}
