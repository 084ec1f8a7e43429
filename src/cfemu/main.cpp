// brennova-cfemu: plays the system's requests to the cloud-files stand-in
// of a running Brennova program, which owns the placeholders' sync root:
// "hydrate PATH" as a program reading the file would, "cancel PATH" as a
// program giving up. Exit code 0 when the program answered "ok".

#include <QCoreApplication>
#include <QFileInfo>
#include <QLocalSocket>
#include <QTextStream>

#include "platform/cloudfilesrequests.h"
#include "platform/privatelocalserver.h"

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    QTextStream err(stderr);
    if (args.size() != 3 || (args.at(1) != QLatin1String("hydrate") && args.at(1) != QLatin1String("cancel"))) {
        err << "usage: brennova-cfemu hydrate|cancel PATH\n";
        return 2;
    }
    const QString path = QFileInfo(args.at(2)).absoluteFilePath();
    if (path.contains(QLatin1Char('\n'))) {
        err << "brennova-cfemu: a path with a line break cannot be sent\n";
        return 2;
    }

    const QString serverPath = VYC::PrivateLocalServer::socketPath(VYC::CloudFiles::requestServerName());
    QLocalSocket socket;
    socket.connectToServer(serverPath);
    if (!socket.waitForConnected(5000)) {
        err << "brennova-cfemu: no running program takes requests at " << serverPath << ": " << socket.errorString() << "\n";
        return 1;
    }
    socket.write(args.at(1).toUtf8() + ' ' + path.toUtf8() + '\n');
    socket.flush();

    // A hydration lasts as long as the download: wait for the answer or the
    // end of the connection, however long that takes.
    QByteArray reply;
    while (!reply.contains('\n')) {
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(-1))
            break;
        reply += socket.readAll();
    }
    reply = reply.trimmed();
    if (reply == "ok") {
        QTextStream(stdout) << "ok\n";
        return 0;
    }
    err << "brennova-cfemu: " << (reply.isEmpty() ? QStringLiteral("no answer") : QString::fromUtf8(reply)) << "\n";
    return 1;
}
