// brennova-testserver: the Skarvelin test server on 127.0.0.1, for the demo,
// the console program and the end-to-end tests.

#include "httpfrontend.h"
#include "pushserver.h"
#include "testserver.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTimer>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QSslCertificate>
#include <QJsonDocument>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

using namespace VYC;

namespace {
// onSignal() writes to [1] and the notifier in main() watches [0]. Both are -1 until socketpair()
// succeeds, which has to happen before the handlers are installed.
int signalPipe[2] = {-1, -1};

void onSignal(int)
{
    // Only async-signal-safe work here: the event loop does the rest.
    const char byte = 1;
    // One byte is enough to wake the event loop; its value is not looked at. A failed write could
    // not be reported from a handler, so the result is dropped.
    ssize_t ignored = ::write(signalPipe[1], &byte, 1);
    (void)ignored;
}

// Prints the reason and returns the exit status for a failed setup, so that main() can end with
// "return fail(...)".
int fail(const QString &message)
{
    fprintf(stderr, "brennova-testserver: %s\n", qPrintable(message));
    return 2;
}
}

// Reads the options, sets up the server from them, opens the ports, installs the signal handlers
// and only then reports the address. The first bad option ends the program with status 2, before
// the line that says it is listening.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("brennova-testserver"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Skarvelin test server for Brennova's tests and demo."));
    parser.addHelpOption();
    const QCommandLineOption portOpt(QStringLiteral("port"), QStringLiteral("Port on 127.0.0.1 (0: a free one)."), QStringLiteral("N"), QStringLiteral("0"));
    const QCommandLineOption userOpt(QStringLiteral("user"), QStringLiteral("A user (repeatable)."), QStringLiteral("NAME:PASSWORD"));
    const QCommandLineOption dataOpt(QStringLiteral("data"), QStringLiteral("Keep files in DIR/NAME/ instead of memory."), QStringLiteral("DIR"));
    const QCommandLineOption capsOpt(QStringLiteral("capabilities"), QStringLiteral("JSON merged over the default capabilities."), QStringLiteral("FILE"));
    const QCommandLineOption httpsOpt(QStringLiteral("https"), QStringLiteral("Serve TLS with a fresh self-signed certificate."));
    const QCommandLineOption certOpt(QStringLiteral("certificate"), QStringLiteral("Write the TLS certificate (PEM) to FILE."), QStringLiteral("FILE"));
    const QCommandLineOption logOpt(QStringLiteral("log"), QStringLiteral("Append one line per request to FILE."), QStringLiteral("FILE"));
    const QCommandLineOption faultOpt(QStringLiteral("fault"),
        QStringLiteral("Inject a fault (repeatable): \"METHOD REGEX [status=N] [body=TEXT] [header=N:V] [delay=MS] [drop=BYTES] [stall] [times=N]\"."),
        QStringLiteral("RULE"));
    const QCommandLineOption versionOpt(QStringLiteral("server-version"), QStringLiteral("Version reported by status.php."), QStringLiteral("X.Y.Z.W"));
    const QCommandLineOption maintenanceOpt(QStringLiteral("maintenance"), QStringLiteral("Start in maintenance mode."));
    const QCommandLineOption asyncOpt(QStringLiteral("async-uploads"), QStringLiteral("Answer uploads with 202 and a job-status location."));
    const QCommandLineOption pushPortOpt(QStringLiteral("push-port"),
        QStringLiteral("Serve the push WebSocket on a port of its own (0: a free one) instead of at /push/ws of --port."),
        QStringLiteral("N"));
    const QCommandLineOption pushOversizedOpt(QStringLiteral("push-oversized"),
        QStringLiteral("After each login on the push channel, send one text message of BYTES bytes (in frames of FRAME "
                       "bytes; one frame by default)."),
        QStringLiteral("BYTES[:FRAME]"));
    const QCommandLineOption pushFloodOpt(QStringLiteral("push-flood"),
        QStringLiteral("After each login on the push channel, send FRAMES frames as fast as the client takes them: "
                       "unread-pings (pings whose pongs are never read), answered-pings, pongs (no ping asked for them) "
                       "or messages (\"notify_file\")."),
        QStringLiteral("KIND:FRAMES"));
    const QCommandLineOption updateDocOpt(QStringLiteral("update-document"), QStringLiteral("XML answer of the client update endpoint /client/."), QStringLiteral("FILE"));
    const QCommandLineOption updateDownloadOpt(QStringLiteral("update-download"),
        QStringLiteral("Installer served at /client/download/NAME (repeatable)."), QStringLiteral("NAME=FILE"));
    const QCommandLineOption updateAnswerOpt(QStringLiteral("update-answer"),
        QStringLiteral("How /client/ answers: document (default), unparsable or stall."), QStringLiteral("MODE"));
    const QCommandLineOption updateRedirectOpt(QStringLiteral("update-redirect"),
        QStringLiteral("Redirect installer downloads (302) to the same path on BASE."), QStringLiteral("BASE"));
    const QCommandLineOption loginMethodOpt(QStringLiteral("login-method"),
        QStringLiteral("How the server wants logins: basic (default), browser or oauth2."), QStringLiteral("METHOD"));
    const QCommandLineOption pathPrefixOpt(QStringLiteral("path-prefix"),
        QStringLiteral("Serve only below this path (for example /skarvelin)."), QStringLiteral("PATH"));
    const QCommandLineOption oauthClientOpt(QStringLiteral("oauth-client"),
        QStringLiteral("The OAuth2 client identity the token endpoint accepts."), QStringLiteral("ID:SECRET"));
    const QCommandLineOption clientCaOpt(QStringLiteral("client-ca"),
        QStringLiteral("With --https: demand client certificates issued by the CA in FILE (PEM)."), QStringLiteral("FILE"));
    const QCommandLineOption hstsOpt(QStringLiteral("hsts"), QStringLiteral("Send Strict-Transport-Security with every answer."));
    parser.addOptions({loginMethodOpt, pathPrefixOpt, oauthClientOpt, clientCaOpt, hstsOpt});
    const QCommandLineOption groupOpt(QStringLiteral("group"), QStringLiteral("A group to share with (repeatable)."),
        QStringLiteral("ID:NAME[:MEMBER,...]"));
    const QCommandLineOption shareeOpt(QStringLiteral("sharee"),
        QStringLiteral("A recipient the search offers (repeatable); GROUP is emails, remotes, circles, rooms or lookup."),
        QStringLiteral("GROUP:TYPE:ID:LABEL"));
    parser.addOptions({groupOpt, shareeOpt});
    const QCommandLineOption notificationOpt(QStringLiteral("notification"),
        QStringLiteral("A server notification for the user, with a Dismiss action only (repeatable)."), QStringLiteral("USER:SUBJECT"));
    parser.addOption(notificationOpt);
    const QCommandLineOption callOpt(QStringLiteral("call"),
        QStringLiteral("An incoming call for USER from CALLER in conversation TOKEN, announced DELAY seconds after start "
                       "(0 by default); the caller stays in the call (repeatable)."),
        QStringLiteral("USER:TOKEN:CALLER[:DELAY]"));
    const QCommandLineOption chatOpt(QStringLiteral("chat"),
        QStringLiteral("A chat message from AUTHOR in conversation TOKEN, with a notification for USER that can be "
                       "answered (repeatable)."),
        QStringLiteral("USER:TOKEN:AUTHOR:MESSAGE"));
    parser.addOptions({ callOpt, chatOpt });
    const QCommandLineOption editTokenOpt(QStringLiteral("edit-locally-token"),
        QStringLiteral("A token of an edit-locally request for the user's file, good once (repeatable)."),
        QStringLiteral("USER:TOKEN:PATH"));
    parser.addOption(editTokenOpt);
    parser.addOptions({portOpt, userOpt, dataOpt, capsOpt, httpsOpt, certOpt, logOpt, faultOpt, versionOpt, maintenanceOpt, asyncOpt, pushPortOpt,
        pushOversizedOpt, pushFloodOpt, updateDocOpt, updateDownloadOpt, updateAnswerOpt, updateRedirectOpt});
    // Handles --help and unknown options by itself and ends the process there, without passing
    // through fail(). Every option must have been added by now, or it would count as unknown.
    parser.process(app);

    // Declared before the front end and the push server, which are given its address: locals are
    // destroyed in reverse order, so it outlives both.
    TestServer server;
    QString error;
    if (parser.isSet(dataOpt) && !server.setDataDirectory(parser.value(dataOpt), &error))
        return fail(error);
    const QStringList users = parser.values(userOpt);
    if (users.isEmpty())
        return fail(QStringLiteral("at least one --user NAME:PASSWORD is needed"));
    for (const QString &u : users) {
        // Splits at the first colon, so a password may contain colons: "ada:pw:1" is user "ada"
        // with password "pw:1".
        const int colon = u.indexOf(QLatin1Char(':'));
        // colon is -1 without a separator and 0 for an empty name; both are refused. The message
        // shows only the part before the colon, to keep the password out of the output.
        if (colon <= 0 || !server.addUser(u.left(colon), u.mid(colon + 1)))
            return fail(QStringLiteral("bad --user '%1'").arg(u.left(colon < 0 ? u.size() : colon)));
        // Every user has a picture, as on a real server.
        server.setAvatar(u.left(colon), TestServer::generatedAvatar(u.left(colon)));
    }
    // Server activities and the user status are announced, as a current
    // server does, so that the program run against this server shows them;
    // --capabilities merges over them.
    server.mergeCapabilities(ActivityApi::activityCapability());
    server.mergeCapabilities(TestServer::userStatusCapability(true, true));
    // Read after the two defaults above so that the file can override them. The capability for
    // calls and chats is merged further down, after the file.
    if (parser.isSet(capsOpt)) {
        QFile f(parser.value(capsOpt));
        if (!f.open(QIODevice::ReadOnly))
            return fail(QStringLiteral("open '%1': %2").arg(f.fileName(), f.errorString()));
        QJsonParseError pe;
        const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &pe);
        // Covers broken JSON as well as valid JSON of another kind, such as an array.
        if (!doc.isObject())
            return fail(QStringLiteral("'%1' is not a JSON object: %2").arg(f.fileName(), pe.errorString()));
        server.mergeCapabilities(doc.object());
    }
    for (const QString &spec : parser.values(groupOpt)) {
        // "staff:Staff:ada,bob" gives id "staff", name "Staff" and two members. More than three
        // parts are refused, so a group name cannot contain a colon.
        const QStringList parts = spec.split(QLatin1Char(':'));
        if (parts.size() < 2 || parts.size() > 3 || parts.first().isEmpty())
            return fail(QStringLiteral("bad --group '%1'").arg(spec));
        // value(2) is empty when no members are given, and SkipEmptyParts turns that into an empty
        // list instead of one member without a name.
        server.sharingApi().addGroup(parts.at(0), parts.at(1), parts.value(2).split(QLatin1Char(','), Qt::SkipEmptyParts));
    }
    for (const QString &spec : parser.values(shareeOpt)) {
        const QStringList parts = spec.split(QLatin1Char(':'));
        bool typeOk = false;
        // value(1) yields an empty string for a spec that is too short; the conversion then fails,
        // and the check below refuses it without reading past the end of the list.
        const int type = parts.value(1).toInt(&typeOk);
        if (parts.size() < 4 || !typeOk || parts.at(2).isEmpty())
            return fail(QStringLiteral("bad --sharee '%1'").arg(spec));
        // Everything after the third colon belongs to the label, so "emails:4:x:Team: north" keeps
        // the label "Team: north".
        server.sharingApi().addShareeEntry(parts.at(0), type, parts.at(2), parts.mid(3).join(QLatin1Char(':')));
    }
    for (const QString &spec : parser.values(editTokenOpt)) {
        const QString user = spec.section(QLatin1Char(':'), 0, 0);
        const QString token = spec.section(QLatin1Char(':'), 1, 1);
        // The path takes the rest of the spec, colons included: "ada:t1:dir/a:b.txt" means the
        // file "dir/a:b.txt".
        const QString path = spec.section(QLatin1Char(':'), 2);
        // All three parts are required. The message names the user only, not the token.
        if (user.isEmpty() || token.isEmpty() || path.isEmpty())
            return fail(QStringLiteral("bad --edit-locally-token for '%1'").arg(user));
        server.editLocallyApi().issueToken(user, path, token);
    }
    // parse() fills in the error text itself, so it is passed on unchanged.
    for (const QString &spec : parser.values(faultOpt)) {
        FaultRule rule;
        if (!FaultRule::parse(spec, &rule, &error))
            return fail(error);
        server.addFault(rule);
    }
    for (const QString &n : parser.values(notificationOpt)) {
        // The subject runs to the end of the spec and may contain colons.
        server.activityApi().addNotification(n.section(QLatin1Char(':'), 0, 0),
            QJsonObject{ { QStringLiteral("subject"), n.section(QLatin1Char(':'), 1) }, { QStringLiteral("object_type"), QStringLiteral("admin") } });
    }
    // Calls and chats are announced through the notifications app.
    if (parser.isSet(callOpt) || parser.isSet(chatOpt))
        server.mergeCapabilities(ActivityApi::notificationsCapability());
    for (const QString &spec : parser.values(chatOpt)) {
        const QStringList parts = spec.split(QLatin1Char(':'));
        // The message may be empty, but user, token and author may not. The size test comes first
        // because at() must not be called beyond the end of the list.
        if (parts.size() < 4 || parts.at(0).isEmpty() || parts.at(1).isEmpty() || parts.at(2).isEmpty())
            return fail(QStringLiteral("bad --chat '%1'").arg(spec));
        // Joins what the split took apart: "ada:t1:bob:see 10:30" gives the message "see 10:30".
        const QString message = parts.mid(3).join(QLatin1Char(':'));
        // The message has to be stored first, because its id becomes part of the notification's
        // object_id, in the form TOKEN/ID.
        const qint64 id = server.parvexApi().addMessage(parts.at(1), parts.at(2), message);
        server.activityApi().addNotification(parts.at(0),
            QJsonObject{ { QStringLiteral("app"), QStringLiteral("parvex") },
                { QStringLiteral("subject"), QStringLiteral("%1 sent you a message").arg(parts.at(2)) },
                { QStringLiteral("message"), message }, { QStringLiteral("object_type"), QStringLiteral("chat") },
                { QStringLiteral("subjectRichParameters"),
                    QJsonObject{ { QStringLiteral("user"),
                        QJsonObject{ { QStringLiteral("type"), QStringLiteral("user") }, { QStringLiteral("id"), parts.at(2) },
                            { QStringLiteral("name"), parts.at(2) } } } } },
                { QStringLiteral("object_id"), QStringLiteral("%1/%2").arg(parts.at(1)).arg(id) } });
    }
    // The push channel that announces a call; made further down.
    PushServer *callPush = nullptr;
    for (const QString &spec : parser.values(callOpt)) {
        const QStringList parts = spec.split(QLatin1Char(':'));
        // Starts as true so that a spec without a delay passes the check; toInt() overwrites it
        // only when a fourth part exists.
        bool delayOk = true;
        const int delay = parts.size() > 3 ? parts.at(3).toInt(&delayOk) : 0;
        if (parts.size() < 3 || parts.size() > 4 || parts.at(0).isEmpty() || parts.at(1).isEmpty() || !delayOk || delay < 0)
            return fail(QStringLiteral("bad --call '%1'").arg(spec));
        // Plain copies for the timer's lambda, which captures them by value because the loop
        // variables are gone when it runs. It takes server and callPush by reference, and both
        // live until main() returns.
        const QString user = parts.at(0);
        const QString token = parts.at(1);
        const QString caller = parts.at(2);
        // The caller is in the conversation from the start, even when the announcement comes
        // later.
        server.parvexApi().setParticipants(token, { caller });
        // A call rings for two minutes at most: the notification is made
        // when it is announced, so that it is fresh then.
        QTimer::singleShot(std::chrono::seconds(delay), &app, [&server, &callPush, user, token, caller] {
            // Links that start with "/" are answered on the server's origin.
            const QString link = QStringLiteral("/index.php/call/") + token;
            // The notification is added before the push message goes out, so a client that fetches
            // as soon as it is told finds it.
            server.activityApi().addNotification(user,
                QJsonObject{ { QStringLiteral("app"), QStringLiteral("parvex") },
                    { QStringLiteral("subject"), QStringLiteral("%1 would like to talk with you").arg(caller) },
                    { QStringLiteral("object_type"), QStringLiteral("call") }, { QStringLiteral("object_id"), token },
                    { QStringLiteral("subjectRichParameters"),
                        QJsonObject{ { QStringLiteral("user"),
                            QJsonObject{ { QStringLiteral("type"), QStringLiteral("user") }, { QStringLiteral("id"), caller },
                                { QStringLiteral("name"), caller } } } } },
                    { QStringLiteral("link"), link },
                    { QStringLiteral("actions"),
                        QJsonArray{ QJsonObject{ { QStringLiteral("label"), QStringLiteral("Answer call") },
                            { QStringLiteral("link"), link }, { QStringLiteral("type"), QStringLiteral("WEB") },
                            { QStringLiteral("primary"), true } } } } });
            // Timers fire only once app.exec() runs, even with a delay of 0. By then callPush has
            // been set below, and the lambda sees that value because it holds a reference.
            if (callPush)
                callPush->notifyNotification(user);
        });
    }
    if (parser.isSet(versionOpt))
        server.setVersion(parser.value(versionOpt));
    server.setMaintenance(parser.isSet(maintenanceOpt));
    server.setAsyncUploads(parser.isSet(asyncOpt));
    if (parser.isSet(updateDocOpt)) {
        QFile f(parser.value(updateDocOpt));
        if (!f.open(QIODevice::ReadOnly))
            return fail(QStringLiteral("open '%1': %2").arg(f.fileName(), f.errorString()));
        // The content is read once, at start; later changes to the file do not show in the
        // answers.
        server.setUpdateDocument(f.readAll());
    }
    for (const QString &spec : parser.values(updateDownloadOpt)) {
        // Splits at the first "=", so the file name may contain more of them:
        // "setup.exe=/tmp/a=b.exe" serves "/tmp/a=b.exe" as "setup.exe".
        const int eq = spec.indexOf(QLatin1Char('='));
        const QString name = spec.left(eq);
        // Without a "=" eq is -1 and name holds the whole spec; the test refuses that and an empty
        // name. A slash is refused because NAME is a single path segment below /client/download/.
        if (eq <= 0 || name.contains(QLatin1Char('/')))
            return fail(QStringLiteral("bad --update-download '%1'").arg(spec));
        QFile f(spec.mid(eq + 1));
        if (!f.open(QIODevice::ReadOnly))
            return fail(QStringLiteral("open '%1': %2").arg(f.fileName(), f.errorString()));
        server.setUpdateDownload(name, f.readAll());
    }
    // Without the option the server keeps its own setting; an unknown word is an error and does
    // not fall back to "document".
    if (parser.isSet(updateAnswerOpt)) {
        const QString mode = parser.value(updateAnswerOpt);
        if (mode == QLatin1String("document"))
            server.setUpdateAnswer(TestServer::UpdateAnswer::Document);
        else if (mode == QLatin1String("unparsable"))
            server.setUpdateAnswer(TestServer::UpdateAnswer::Unparsable);
        else if (mode == QLatin1String("stall"))
            server.setUpdateAnswer(TestServer::UpdateAnswer::Stall);
        else
            return fail(QStringLiteral("bad --update-answer '%1'").arg(mode));
    }
    if (parser.isSet(updateRedirectOpt)) {
        const QUrl base(parser.value(updateRedirectOpt));
        if (!base.isValid() || base.host().isEmpty())
            return fail(QStringLiteral("bad --update-redirect '%1'").arg(parser.value(updateRedirectOpt)));
        server.setUpdateDownloadRedirect(base);
    }
    if (parser.isSet(loginMethodOpt)) {
        TestServer::LoginMethod method;
        // method has no value until parseLoginMethod() succeeds, so it is used only after this
        // check.
        if (!TestServer::parseLoginMethod(parser.value(loginMethodOpt), &method))
            return fail(QStringLiteral("bad --login-method '%1'").arg(parser.value(loginMethodOpt)));
        server.setLoginMethod(method);
    }
    if (parser.isSet(pathPrefixOpt))
        server.setPathPrefix(parser.value(pathPrefixOpt));
    if (parser.isSet(oauthClientOpt)) {
        const QString client = parser.value(oauthClientOpt);
        // The id ends at the first colon and the rest is the secret, which may contain colons
        // itself.
        server.oauth2().setClient(client.section(QLatin1Char(':'), 0, 0), client.section(QLatin1Char(':'), 1));
    }
    server.setStrictTransportSecurity(parser.isSet(hstsOpt));
    if (parser.isSet(logOpt) && !server.setLogFile(parser.value(logOpt), &error))
        return fail(error);

    HttpFrontEnd http(&server);
    // --client-ca and --certificate are looked at only in here, so they have no effect without
    // --https. TLS has to be set up before listen() below.
    if (parser.isSet(httpsOpt)) {
        if (!http.enableTls(&error))
            return fail(error);
        if (parser.isSet(clientCaOpt)) {
            const auto cas = QSslCertificate::fromPath(parser.value(clientCaOpt));
            // fromPath() gives an empty list both for a file that cannot be read and for one
            // without a PEM certificate, hence the general message.
            if (cas.isEmpty())
                return fail(QStringLiteral("no certificate in '%1'").arg(parser.value(clientCaOpt)));
            http.requireClientCertificate(cas);
        }
        if (parser.isSet(certOpt)) {
            // The file is closed at the end of this block, before the listening line is printed,
            // so a program that waits for that line can then read the whole certificate.
            QFile f(parser.value(certOpt));
            if (!f.open(QIODevice::WriteOnly) || f.write(http.certificate().toPem()) < 0)
                return fail(QStringLiteral("write '%1': %2").arg(f.fileName(), f.errorString()));
        }
    }
    bool portOk = false;
    const uint port = parser.value(portOpt).toUInt(&portOk);
    // Checked before the cast to quint16, which would wrap: 65536 would become 0 and silently pick
    // a free port. toUInt() already refuses negative numbers and text.
    if (!portOk || port > 65535)
        return fail(QStringLiteral("bad --port '%1'").arg(parser.value(portOpt)));
    // Connections are handled by the event loop, which is not running yet, so the push channel can
    // still be attached below before the first request is read.
    if (!http.listen(quint16(port), &error))
        return fail(error);
    PushServer push(&server);
    // From here on the call timers set up above have a channel to announce on.
    callPush = &push;
    if (parser.isSet(pushPortOpt)) {
        bool pushPortOk = false;
        const uint pushPort = parser.value(pushPortOpt).toUInt(&pushPortOk);
        if (!pushPortOk || pushPort > 65535)
            return fail(QStringLiteral("bad --push-port '%1'").arg(parser.value(pushPortOpt)));
        // Uses the certificate and key of the front end, so a push port of its own has TLS under
        // the same certificate. Without --https both are null.
        if (!push.listen(quint16(pushPort), &error, http.certificate(), http.privateKey()))
            return fail(error);
    } else {
        push.attach(&http);
    }
    if (parser.isSet(pushOversizedOpt)) {
        const QString spec = parser.value(pushOversizedOpt);
        bool bytesOk = false;
        // Starts as true because FRAME may be left out; frame is then 0, which stands for a single
        // frame. "1000000:4096" asks for 1000000 bytes in frames of 4096.
        bool frameOk = true;
        const qint64 bytes = spec.section(QLatin1Char(':'), 0, 0).toLongLong(&bytesOk);
        const QString frameText = spec.section(QLatin1Char(':'), 1);
        const qint64 frame = frameText.isEmpty() ? 0 : frameText.toLongLong(&frameOk);
        // Refused together with --push-port, since this test message belongs to the channel that
        // is attached to the main port.
        if (!bytesOk || !frameOk || bytes <= 0 || frame < 0 || parser.isSet(pushPortOpt))
            return fail(QStringLiteral("bad --push-oversized '%1' (it needs the push channel at /push/ws of --port)").arg(spec));
        push.setOversizedMessage(bytes, frame);
    }
    if (parser.isSet(pushFloodOpt)) {
        const QString spec = parser.value(pushFloodOpt);
        static const QHash<QString, PushServer::Flood> kinds { { QStringLiteral("unread-pings"), PushServer::Flood::UnreadPings },
            { QStringLiteral("answered-pings"), PushServer::Flood::AnsweredPings }, { QStringLiteral("pongs"), PushServer::Flood::Pongs },
            { QStringLiteral("messages"), PushServer::Flood::Messages } };
        bool framesOk = false;
        const QString kind = spec.section(QLatin1Char(':'), 0, 0);
        const qint64 frames = spec.section(QLatin1Char(':'), 1).toLongLong(&framesOk);
        // The kind must be checked with contains(), because value() would return a default Flood
        // for an unknown word. "pongs:500" passes; a count of 0 does not, nor does a combination
        // with --push-oversized.
        if (!kinds.contains(kind) || !framesOk || frames <= 0 || parser.isSet(pushPortOpt) || parser.isSet(pushOversizedOpt))
            return fail(QStringLiteral("bad --push-flood '%1' (KIND:FRAMES, KIND one of unread-pings, answered-pings, pongs, "
                                       "messages; it needs the push channel at /push/ws of --port and no --push-oversized)")
                            .arg(spec));
        push.setFlood(kinds.value(kind), frames);
    }

    // Has to come before sigaction(), so that the handler finds a valid descriptor to write to.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0)
        return fail(QStringLiteral("socketpair: %1").arg(QString::fromLocal8Bit(strerror(errno))));
    QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
    // The byte is not read, as the first one already ends the loop. Quitting from here and not
    // from the handler lets main() return normally and run the destructors of its locals.
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [] { QCoreApplication::quit(); });
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    // System calls that can be restarted go on after the signal and do not fail with EINTR.
    sa.sa_flags = SA_RESTART;
    // Until this point either signal ends the process at once by its default action; from now on
    // both go through the event loop.
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    // Printed when setup is complete, so a script can wait for this line. With --port 0 it is also
    // how the caller learns which port was picked.
    printf("listening on %s\n", qPrintable(http.url().toString()));
    // stdout is buffered when it goes to a pipe, and a waiting reader would not get the line
    // without the flush.
    fflush(stdout);
    // Returns 0 after SIGTERM or SIGINT, because quit() ends the loop with that code; status 2 is
    // left to failed setups.
    const int rc = app.exec();
    // Metadata is written after every change; nothing else to save.
    return rc;
}
