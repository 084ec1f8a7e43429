/*
 * Writes a tinyproxy configuration, runs the program as a child process and stops it in the
 * destructor. start() comes first, because it picks the port that port() and accepting() use. Its
 * success only means that the process was launched, so callers poll accepting() until the proxy
 * takes connections.
 */
#pragma once

#include <QFile>
#include <QHostAddress>
#include <QNetworkProxy>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>

// A tinyproxy on 127.0.0.1 that lets only the given user through (Basic
// authentication), on a free port, for as long as the object lives.
class Tinyproxy
{
public:
    // False when tinyproxy is not installed or does not start.
    bool start(const QString &dir, const QString &user, const QString &password)
    {
        const QString program = QStandardPaths::findExecutable(QStringLiteral("tinyproxy"));
        if (program.isEmpty())
            return false;
        _port = freePort();
        QFile conf(dir + QStringLiteral("/tinyproxy.conf"));
        if (!conf.open(QIODevice::WriteOnly))
            return false;
        // Both strings go into one arg() call, so a "%3" inside the user name is not replaced by
        // the password.
        conf.write(QStringLiteral("Port %1\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\nMaxClients 10\n"
                                  "BasicAuth %2 %3\n")
                       .arg(_port)
                       .arg(user, password)
                       .toUtf8());
        conf.close();
        _process.setProgram(program);
        // With "-d" tinyproxy stays in the foreground, so the process the destructor ends is the
        // proxy itself.
        _process.setArguments({ QStringLiteral("-d"), QStringLiteral("-c"), conf.fileName() });
        _process.setProcessChannelMode(QProcess::MergedChannels);
        _process.start();
        return _process.waitForStarted();
    }

    bool accepting()
    {
        QTcpSocket socket;
        // Without this an application-wide proxy setting could redirect the probe.
        socket.setProxy(QNetworkProxy::NoProxy);
        socket.connectToHost(QHostAddress::LocalHost, _port);
        return socket.waitForConnected(200);
    }

    ~Tinyproxy()
    {
        if (_process.state() != QProcess::NotRunning) {
            _process.terminate();
            if (!_process.waitForFinished(5000))
                _process.kill();
        }
    }

    quint16 port() const { return _port; }
    QByteArray output() { return _process.readAll(); }

    static quint16 freePort()
    {
        // The probe's destructor gives the port back, so tinyproxy can bind it.
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        return probe.serverPort();
    }

private:
    QProcess _process;
    quint16 _port = 0;
};
