#include <QtTest>

#include <QLocalSocket>
#include <QLockFile>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include "messagecapture.h"
#include "platform/localsockets.h"
#include "platform/privatelocalserver.h"
#include "shortruntimedir.h"
#include "singleinstance.h"

using namespace VYC;

// The single-instance detection and its message channel, two instances in
// one process: the first takes the instance, the second sees it and hands
// over its text; a lock of a killed process is taken over; the private
// directory and the peer check keep other users out.
class TestSingleInstance : public QObject
{
    Q_OBJECT

    std::unique_ptr<ShortRuntimeDir> _runtime;

    QString instanceDir() const { return _runtime->path() + QStringLiteral("/brennova"); }

private slots:
    void init()
    {
        // Each case gets a runtime folder of its own.
        _runtime = std::make_unique<ShortRuntimeDir>();
        QVERIFY(_runtime->isValid());
        QFile::setPermissions(_runtime->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(_runtime->path()));
    }

    void secondInstanceHandsItsMessageToTheFirst_data()
    {
        QTest::addColumn<QString>("message");
        QTest::newRow("options") << QStringLiteral("MSG_PARSEOPTIONS:/usr/bin/brennova|--background");
        QTest::newRow("show") << QStringLiteral("MSG_SHOWMAINDIALOG");
        QTest::newRow("non-ascii and empty parts") << QStringLiteral("MSG_PARSEOPTIONS:p||--logdir|/tmp/Ordner äöü");
        QTest::newRow("large") << QString(200000, QLatin1Char('x'));
    }
    void secondInstanceHandsItsMessageToTheFirst()
    {
        QFETCH(QString, message);
        SingleInstance first(QStringLiteral("Brennova"));
        QVERIFY(!first.isRunning());
        QSignalSpy received(&first, &SingleInstance::messageReceived);

        // The second one blocks while it waits for the confirmation, so it
        // runs on a thread of its own while this one serves.
        bool delivered = false;
        bool secondSawFirst = false;
        QThread *sender = QThread::create([&] {
            SingleInstance second(QStringLiteral("Brennova"));
            secondSawFirst = second.isRunning();
            delivered = second.sendMessage(message, 5000);
        });
        sender->start();
        QTRY_VERIFY_WITH_TIMEOUT(sender->isFinished(), 10000);
        delete sender;

        QVERIFY(secondSawFirst);
        QVERIFY(delivered);
        QCOMPARE(received.count(), 1);
        QCOMPARE(received.at(0).at(0).toString(), message);

        // Lock and socket live in the private directory, which only this
        // user can enter.
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(instanceDir()).constData(), &st), 0);
        QCOMPARE(st.st_mode & 0777, 0700u);
        QVERIFY(QFile::exists(instanceDir() + QStringLiteral("/Brennova.lock")));
    }

    void withoutARunningInstanceNothingIsDelivered()
    {
        SingleInstance only(QStringLiteral("Brennova"));
        QVERIFY(!only.isRunning());
        QVERIFY(!only.sendMessage(QStringLiteral("MSG_SHOWMAINDIALOG"), 1000));
    }

    void lockOfAKilledProcessIsTakenOver()
    {
        // The lock and socket a killed instance left behind.
        QVERIFY(QDir().mkpath(instanceDir()));
        QProcess dead;
        dead.start(QStringLiteral("sleep"), { QStringLiteral("30") });
        QVERIFY(dead.waitForStarted());
        const qint64 deadPid = dead.processId();
        dead.kill();
        QVERIFY(dead.waitForFinished());
        QFile lock(instanceDir() + QStringLiteral("/Brennova.lock"));
        QVERIFY(lock.open(QIODevice::WriteOnly));
        lock.write(QByteArray::number(deadPid) + "\nbrennova\n" + QSysInfo::machineHostName().toUtf8() + '\n');
        lock.close();
        QFile socket(instanceDir() + QStringLiteral("/Brennova.socket"));
        QVERIFY(socket.open(QIODevice::WriteOnly));
        socket.close();

        SingleInstance next(QStringLiteral("Brennova"));
        QVERIFY(!next.isRunning());
        SingleInstance later(QStringLiteral("Brennova"));
        QVERIFY(later.isRunning());
    }

    void lockOfALiveProcessWithoutServerIsNotReached()
    {
        // Another process holds the lock but answers nothing.
        QVERIFY(QDir().mkpath(instanceDir()));
        QLockFile held(instanceDir() + QStringLiteral("/Brennova.lock"));
        QVERIFY(held.tryLock(0));
        SingleInstance second(QStringLiteral("Brennova"));
        QVERIFY(second.isRunning());
        QVERIFY(!second.sendMessage(QStringLiteral("MSG_SHOWMAINDIALOG"), 500));
    }

    // A runtime folder whose sockets' paths do not fit a local socket's
    // address: the instances still find each other through the lock, and
    // the log names the path and the limit, on both sides.
    void socketPathLongerThanTheAddressIsNamedInTheLog_data()
    {
        QTest::addColumn<bool>("instance"); // else a private server
        QTest::addColumn<int>("extra"); // bytes over the limit
        for (const bool instance : { true, false }) {
            const char *kind = instance ? "single instance" : "private server";
            QTest::addRow("%s, longest that fits", kind) << instance << 0;
            QTest::addRow("%s, one byte too long", kind) << instance << 1;
            QTest::addRow("%s, far too long", kind) << instance << 60;
        }
    }
    void socketPathLongerThanTheAddressIsNamedInTheLog()
    {
        QFETCH(bool, instance);
        QFETCH(int, extra);
        const QString socketName = instance ? QStringLiteral("Brennova.socket") : QStringLiteral("socket");
        // A runtime folder that makes what serving the socket takes exactly
        // that long: its path, or the temporary name ".XXXXXX/s" beside it
        // that a server closed to others is bound to first.
        const int fixed = _runtime->path().size() + int(qstrlen("/") + qstrlen("/brennova/"))
            + std::max(socketName.size(), int(qstrlen(".XXXXXX/s")));
        const int padding = LocalSockets::maxSocketPathBytes() + extra - fixed;
        QVERIFY(padding > 0);
        const QString runtime = _runtime->path() + QLatin1Char('/') + QString(padding, QLatin1Char('r'));
        QVERIFY(QDir().mkpath(runtime));
        QVERIFY(QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
        const QString path = runtime + QStringLiteral("/brennova/") + socketName;

        MessageCapture log;
        const auto namesTheLimit = [&log, &path] {
            const QStringList warnings = log.warnings();
            return std::count_if(warnings.cbegin(), warnings.cend(), [&path](const QString &line) {
                return line.contains(path) && line.contains(QString::number(LocalSockets::maxSocketPathBytes()));
            });
        };
        bool delivered = false;
        if (instance) {
            SingleInstance first(QStringLiteral("Brennova"));
            QVERIFY(!first.isRunning());
            QSignalSpy received(&first, &SingleInstance::messageReceived);
            QThread *sender = QThread::create([&] {
                SingleInstance second(QStringLiteral("Brennova"));
                if (second.isRunning())
                    delivered = second.sendMessage(QStringLiteral("MSG_SHOWMAINDIALOG"), 5000);
            });
            sender->start();
            QTRY_VERIFY_WITH_TIMEOUT(sender->isFinished(), 10000);
            delete sender;
            // The second start found the first one either way.
            QVERIFY(QFile::exists(runtime + QStringLiteral("/brennova/Brennova.lock")));
            QCOMPARE(received.count(), delivered ? 1 : 0);
            SingleInstance third(QStringLiteral("Brennova"));
            QVERIFY(third.isRunning());
        } else {
            PrivateLocalServer server;
            if (server.listenPrivately(socketName)) {
                QLocalSocket client;
                client.connectToServer(path);
                delivered = client.waitForConnected(5000);
            }
        }
        QCOMPARE(delivered, extra == 0);
        // One line in each process that meets the limit: both instances
        // of a pair, the one server.
        QCOMPARE(int(namesTheLimit()), extra == 0 ? 0 : (instance ? 3 : 1));
    }

    void runtimeDirectoryOfOthersIsRefused_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::newRow("symbolic link") << QStringLiteral("link");
        QTest::newRow("plain file") << QStringLiteral("file");
    }
    void runtimeDirectoryOfOthersIsRefused()
    {
        QFETCH(QString, setup);
        QTemporaryDir elsewhere;
        if (setup == QLatin1String("link"))
            QVERIFY(QFile::link(elsewhere.path(), instanceDir()));
        else
            QVERIFY(QFile(instanceDir()).open(QIODevice::WriteOnly));
        QString error;
        QVERIFY(LocalSockets::privateRuntimeDirectory(&error).isEmpty());
        QVERIFY(!error.isEmpty());

        // Then the program runs on its own and serves nothing.
        SingleInstance instance(QStringLiteral("Brennova"));
        QVERIFY(!instance.isRunning());
        QVERIFY(QDir(elsewhere.path()).isEmpty());
    }

    void looseModeOfTheDirectoryIsTightened()
    {
        QVERIFY(QDir().mkpath(instanceDir()));
        QVERIFY(::chmod(QFile::encodeName(instanceDir()).constData(), 0755) == 0);
        QCOMPARE(LocalSockets::privateRuntimeDirectory(), instanceDir());
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(instanceDir()).constData(), &st), 0);
        QCOMPARE(st.st_mode & 0777, 0700u);
    }

    // A process of another user must not get a message through, even one
    // that can pass the directory's permissions.
    void peerOfAnotherUserIsRefused_data()
    {
        QTest::addColumn<bool>("bypassPermissions");
        QTest::newRow("plain other user") << false;
        QTest::newRow("other user passing file permissions") << true;
    }
    void peerOfAnotherUserIsRefused()
    {
        QFETCH(bool, bypassPermissions);
        if (::geteuid() != 0)
            QSKIP("Connecting as another user needs root (setpriv)");
        const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
        // The system's interpreter: one in root's home is out of the other user's reach.
        const QString python = QStringLiteral("/usr/bin/python3");
        if (setpriv.isEmpty() || !QFileInfo(python).isExecutable())
            QSKIP("setpriv or python3 missing");

        SingleInstance first(QStringLiteral("Brennova"));
        QVERIFY(!first.isRunning());
        QSignalSpy received(&first, &SingleInstance::messageReceived);
        // The temporary runtime folder must be passable for the other user
        // to reach the private directory at all.
        QFile::setPermissions(_runtime->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ExeOther);

        // Sends a well-formed message and prints what came back.
        const QString script = QStringLiteral(
            "import socket, struct, sys\n"
            "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
            "try:\n"
            "    s.connect(sys.argv[1])\n"
            "except OSError as e:\n"
            "    print('refused', e.errno); sys.exit(0)\n"
            "m = b'MSG_PARSEOPTIONS:x|--quit'\n"
            "try:\n"
            "    s.sendall(struct.pack('>I', len(m)) + m)\n"
            "    print('answer', s.recv(1))\n"
            "except OSError as e:\n"
            "    print('closed', e.errno)\n");
        QStringList args { QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups") };
        if (bypassPermissions)
            args << QStringLiteral("--inh-caps=+dac_override") << QStringLiteral("--ambient-caps=+dac_override");
        args << python << QStringLiteral("-c") << script << first.serverName();

        QProcess peer;
        peer.start(setpriv, args);
        QVERIFY(peer.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(peer.state() == QProcess::NotRunning, 10000);
        const QByteArray out = peer.readAllStandardOutput();
        if (peer.exitCode() != 0)
            QSKIP(qPrintable(QStringLiteral("setpriv could not run the peer: ") + QString::fromLocal8Bit(peer.readAllStandardError())));
        QVERIFY2(out.startsWith("refused") || out.startsWith("closed") || out.startsWith("answer b''"), out.constData());
        QCoreApplication::processEvents();
        QCOMPARE(received.count(), 0);
    }
};

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "testsingleinstance.moc"
