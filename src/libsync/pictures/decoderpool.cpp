#include "decoderpool.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QPointer>
#include <QScopeGuard>
#include <QSet>
#include <QSocketNotifier>
#include <QThreadPool>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <memory>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "decoderprotocol.h"
#include "decoderserverprocess.h"
#include "picturecheck.h"
#include "picturelimits.h"
#include "serverlimits.h"

namespace VYC {

int Pictures::decodersAtOnce()
{
    static const int children = DecoderServer::childrenFor(QThread::idealThreadCount());
    return children;
}

namespace {
    // Pictures handed to the decoder server at once: those its children
    // decode, and as many that wait there, so that it starts the next
    // child as soon as one ends. The rest wait here.
    int handedPictures() { return 2 * Pictures::decodersAtOnce(); }
    // Pictures checked and ready for the decoder server at once, each in a
    // memory file of its own: enough to keep the server busy, and few
    // files held whatever number of pictures waits.
    int stagedPictures() { return handedPictures(); }
    // What a decoder writes back: its picture's width and height, then its
    // pixels, or a short text saying why there is no picture.
    constexpr qint64 decodedHeaderBytes = 2 * sizeof(quint32);
    constexpr qint64 maxDecodedBytes = decodedHeaderBytes + qint64(4) * Pictures::maxImageSide * Pictures::maxImageSide;
    // Milliseconds the decoder server may take to answer: to start a child
    // for a picture it was handed while it has room for one, or to end one
    // it was asked to end. Each takes it a fork or a kill; one that has not
    // answered by then is stopped or hung, and is replaced.
    constexpr int serverAnswerMs = 5000;

    std::atomic<int> decoderFaultHook { int(Pictures::DecoderFault::None) };

    // Set once the program ends: no picture is taken any more.
    std::atomic<bool> decodingStopped { false };

    // What the check of a picture found, on a worker: the picture as it is
    // decoded, in a file of its own for the child to read, once it passed.
    struct CheckedPicture
    {
        Pictures::PictureHead verdict = Pictures::PictureHead::Refused;
        bool svg = false;
        int input = -1;
    };

    // Runs on a worker: the check's cost grows with the bytes. A picture it
    // takes is copied into a memory file there too, so that the main thread
    // only hands that file on.
    CheckedPicture checkAndStage(const QByteArray &data, const QString &what)
    {
        CheckedPicture checked;
        // Out of memory, or a reason of its own: this picture fails, never
        // the program.
        try {
            QByteArray drawable;
            checked.verdict = Pictures::checkPicture(data, what, false, &checked.svg, &drawable);
            if (checked.verdict != Pictures::PictureHead::Accepted)
                return checked;
            const int input = ::memfd_create("picture", MFD_CLOEXEC);
            bool ready = input >= 0;
            for (qint64 written = 0; ready && written < drawable.size();) {
                const ssize_t n = ::write(input, drawable.constData() + written, size_t(drawable.size() - written));
                if (n < 0 && errno == EINTR)
                    continue;
                ready = n > 0;
                written += n;
            }
            ready = ready && ::lseek(input, 0, SEEK_SET) == 0;
            if (ready) {
                checked.input = input;
            } else if (input >= 0) {
                ::close(input);
            }
        } catch (...) {
            checked = CheckedPicture();
            qCWarning(lcPictures) << "Picture" << what << "dropped: its check failed, out of memory or otherwise";
        }
        return checked;
    }

    // One picture for a decoder, from the request until it is handed over
    // or dropped.
    struct DecodeRequest
    {
        // Its bytes, until its check takes them.
        QByteArray data;
        // The picture the child reads, once the check has passed it; kept
        // until its decoder is done with it, should its server stop
        // answering and the picture go to the next.
        int input = -1;
        bool svg = false;
        QSize drawSize;
        QString what;
        // Its origin's group with the decoder server (0: none).
        quint32 group = 0;
        int budgetMs = 0;
        int idleMs = 0;
        QPointer<QObject> watch; // until the requester is gone
        bool forgotten = false; // the requester is gone: nothing to tell
        bool started = false; // a child decodes it
        // It went to a second decoder (its server stopped answering, or its
        // decoder was ended for a fault of its own): it goes to no third.
        bool handedAgain = false;
        // Its bytes, from the request until a child has them: waiting for
        // its check, checked, or waiting here or in the server.
        qint64 waitingBytes = 0;
        // While the decoder server has it: its number with the decoder server, the
        // pipe its decoder writes to, what came through it, its budget.
        quint32 id = 0;
        int output = -1;
        bool outputEnded = false;
        QByteArray decoded;
        bool dropped = false;
        bool endAsked = false; // the server was asked to end its child
        QSocketNotifier *outputNotifier = nullptr;
        QTimer *budget = nullptr;
    };
    using Request = std::shared_ptr<DecodeRequest>;

    // Hands the requester its picture once, on its thread. A child of the
    // requester's context: a requester that goes drops its picture.
    class DecodeWatch : public QObject
    {
    public:
        DecodeWatch(QObject *context, Pictures::DecodedImage done, std::function<void()> gone)
            : QObject(context)
            , _done(std::move(done))
            , _gone(std::move(gone))
        {
        }

        ~DecodeWatch() override
        {
            if (_done && _gone)
                _gone();
        }

        // The last this object does: `done` may delete the context, and
        // with it this object.
        void finish(const QImage &image, bool isSvg)
        {
            if (!_done)
                return;
            const Pictures::DecodedImage done = std::move(_done);
            _done = nullptr;
            deleteLater();
            done(image, isSvg);
        }

    private:
        Pictures::DecodedImage _done;
        std::function<void()> _gone;
    };

    // The decoders at work and the pictures that wait for one. Lives on the
    // application's main thread.
    class DecoderPool : public QObject
    {
    public:
        // The pool, made on first use while the application exists.
        static DecoderPool *instance()
        {
            QPointer<DecoderPool> &pool = slot();
            if (!pool && QCoreApplication::instance()) {
                pool = new DecoderPool;
                // Deleted with the application: its decoders are ended.
                pool->setParent(QCoreApplication::instance());
            }
            return pool;
        }

        void add(const Request &request)
        {
            if (_waitingBytes + request->data.size() > Pictures::maxWaitingDecodeBytes) {
                qCWarning(lcPictures) << "Picture" << request->what << "dropped:" << _waitingBytes
                                          << "bytes of pictures wait to be decoded already";
                deliver(request, {});
                return;
            }
            _waitingBytes += request->data.size();
            request->waitingBytes = request->data.size();
            _waiting.push_back(request);
            startNext();
        }

        // Prepares for the pictures to come: the decoder server starts now
        // rather than with the first of them.
        void prepare()
        {
            if (!decodingStopped.load())
                startServer();
        }

        // The requester is gone: its picture waits no longer, or its decoder
        // is ended.
        void forget(DecodeRequest *request)
        {
            for (std::deque<Request> *queue : { &_waiting, &_staged }) {
                for (auto it = queue->begin(); it != queue->end(); ++it) {
                    if (it->get() == request) {
                        stopsWaiting(*request);
                        closeInput(*request);
                        request->data = QByteArray();
                        queue->erase(it);
                        return;
                    }
                }
            }
            if (_checking.contains(request)) {
                // Its bytes count until its check lets them go.
                request->forgotten = true;
                return;
            }
            request->forgotten = true;
            if (_running.contains(request->id))
                endDecoder(request->id);
        }

        bool stop(int waitMs)
        {
            // A check under way ends on its own; what it found is let go.
            _checkers.clear();
            _checking.clear();
            for (const Request &request : _staged)
                closeInput(*request);
            _staged.clear();
            _waiting.clear();
            _waitingBytes = 0;
            const auto decoders = _running;
            const auto atWork = std::count_if(decoders.cbegin(), decoders.cend(), [](const Request &request) { return request->started; });
            if (atWork > 0)
                qCInfo(lcPictures) << "Ending" << atWork << (atWork == 1 ? "picture decoder" : "picture decoders") << "still at work";
            // Their requesters get nothing: the program is ending. The
            // server's end ends its children (the kernel kills them with it).
            _running.clear();
            QElapsedTimer clock;
            clock.start();
            bool ended = true;
            // The server ends and reaps them first, so that none is left for
            // the system to reap; its own end would end them all the same.
            QSet<quint32> left;
            for (const Request &request : decoders) {
                if (request->started)
                    left.insert(request->id);
                endDecoder(request->id);
            }
            while (!left.isEmpty() && _control >= 0 && clock.elapsed() < waitMs) {
                pollfd watched { _control, POLLIN, 0 };
                if (::poll(&watched, 1, int(waitMs - clock.elapsed())) <= 0)
                    continue;
                DecoderServer::Reply reply;
                const ssize_t got = ::recv(_control, &reply, sizeof reply, MSG_DONTWAIT);
                if (got == 0)
                    break;
                if (got == sizeof reply && reply.event == DecoderServer::Ended)
                    left.remove(reply.id);
            }
            if (_server) {
                _server->disconnect();
                _server->kill();
                ended = _server->state() == QProcess::NotRunning || _server->waitForFinished(waitMs);
            }
            // A child has ended once the pipe it writes to is shut.
            for (const Request &request : decoders) {
                while (request->output >= 0 && !request->outputEnded) {
                    drain(*request);
                    const qint64 left = waitMs - clock.elapsed();
                    if (request->outputEnded || left <= 0)
                        break;
                    pollfd watched { request->output, POLLIN, 0 };
                    ::poll(&watched, 1, int(left));
                }
                ended = ended && request->outputEnded;
                release(*request);
            }
            closeServer();
            _waitingBytes = 0;
            return ended;
        }

        // The pool if there is one.
        static DecoderPool *existing() { return slot(); }

        // The number pictures of `origin` go to the decoder server with:
        // one for each origin while the program runs, none without one.
        quint32 groupOf(const QString &origin)
        {
            if (origin.isEmpty())
                return 0;
            quint32 &group = _groups[origin];
            if (group == 0)
                group = quint32(_groups.size());
            return group;
        }

    private:
        DecoderPool()
        {
            // Checks of pictures that come together run side by side, on
            // threads of their own: each takes some times the picture's
            // bytes while it reads them, and the machine keeps room for its
            // other work.
            _checkers.setMaxThreadCount(qBound(1, QThread::idealThreadCount() / 4, 2));
        }

        // A check on a worker, for the next picture that waits; its bytes
        // go with it and are let go as it ends.
        void startCheck(const Request &request)
        {
            DecodeRequest *key = request.get();
            _checking.insert(key, request);
            const QByteArray data = request->data;
            request->data = QByteArray();
            const QString what = request->what;
            _checkers.start([this, key, data, what] {
                const CheckedPicture checked = checkAndStage(data, what);
                QMetaObject::invokeMethod(this, [this, key, checked] { checkDone(key, checked); }, Qt::QueuedConnection);
            });
        }

        // Back on this thread: a picture that passed is ready for a decoder.
        void checkDone(DecodeRequest *key, const CheckedPicture &checked)
        {
            const Request request = _checking.take(key);
            if (!request) {
                if (checked.input >= 0)
                    ::close(checked.input);
                return;
            }
            request->svg = checked.svg;
            request->input = checked.input;
            if (request->forgotten) {
                closeInput(*request);
                stopsWaiting(*request);
                startNext();
                return;
            }
            switch (checked.verdict) {
            case Pictures::PictureHead::Refused:
                break;
            case Pictures::PictureHead::Incomplete:
                qCWarning(lcPictures) << "Picture" << request->what << "refused: no known format and readable size, or cut short";
                break;
            case Pictures::PictureHead::Accepted:
                if (request->input >= 0) {
                    _staged.push_back(request);
                    startNext();
                    return;
                }
                qCWarning(lcPictures) << "Picture" << request->what << "dropped: it could not be handed to the picture decoder";
                break;
            }
            stopsWaiting(*request);
            deliver(request, {});
            startNext();
        }

        static void closeInput(DecodeRequest &request)
        {
            if (request.input >= 0)
                ::close(request.input);
            request.input = -1;
        }

        static QPointer<DecoderPool> &slot()
        {
            static QPointer<DecoderPool> pool;
            return pool;
        }

        ~DecoderPool() override
        {
            // No check may call back into a pool that is gone.
            _checkers.clear();
            _checkers.waitForDone();
            for (const Request &request : _staged)
                closeInput(*request);
            for (const Request &request : qAsConst(_running))
                release(*request);
            _running.clear();
            if (_server) {
                _server->disconnect();
                _server->kill();
                _server->waitForFinished(1000);
            }
            closeServer();
        }

        static void deliver(const Request &request, const QImage &image)
        {
            if (auto *watch = static_cast<DecodeWatch *>(request->watch.data())) {
                // From the event loop: `done` may delete what called this.
                const bool svg = request->svg;
                QMetaObject::invokeMethod(watch, [watch, image, svg] { watch->finish(image, svg); }, Qt::QueuedConnection);
            }
        }

        // Pictures move on as far as there is room: a checked one to the
        // decoder server, a waiting one to its check.
        void startNext()
        {
            while (_running.size() < handedPictures() && !_staged.empty()) {
                const Request request = _staged.front();
                _staged.pop_front();
                start(request);
            }
            while (int(_checking.size() + _staged.size()) < stagedPictures() && !_waiting.empty()) {
                const Request request = _waiting.front();
                _waiting.pop_front();
                startCheck(request);
            }
        }

        // The server, started when there is none (the first picture, or
        // the one after it ended).
        bool startServer()
        {
            if (_server && _server->state() != QProcess::NotRunning)
                return true;
            closeServer();
            int ends[2];
            if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
                return false;
            _control = ends[0];
            _server = new DecoderServerProcess(ends[1], this);
            _server->setProgram(Pictures::pictureDecoderProgram());
            _server->setArguments({ QStringLiteral("--serve"), QString::number(Pictures::decodersAtOnce()) });
            // Nothing of the program's environment (its proxy, its session's
            // addresses) reaches the decoders. An empty environment would be
            // the program's own to Qt: it has the one neutral variable.
            QProcessEnvironment environment;
            environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
            _server->setProcessEnvironment(environment);
            _server->setWorkingDirectory(QStringLiteral("/"));
            _server->setStandardInputFile(QProcess::nullDevice());
            _server->setStandardOutputFile(QProcess::nullDevice());
            _server->setStandardErrorFile(QProcess::nullDevice());
            QProcess *server = _server;
            connect(_server, &QProcess::errorOccurred, this, [this, server](QProcess::ProcessError error) {
                if (error == QProcess::FailedToStart && server == _server)
                    serverEnded(QStringLiteral("dropped: the picture decoder %1 could not be started: %2")
                                    .arg(server->program(), server->errorString()));
            });
            connect(_server, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this, [this, server] {
                if (server == _server)
                    serverEnded(QStringLiteral("dropped: the picture decoder ended while it was decoded"));
            });
            _server->start(QIODevice::NotOpen);
            ::close(ends[1]);
            _controlNotifier = new QSocketNotifier(_control, QSocketNotifier::Read, this);
            connect(_controlNotifier, &QSocketNotifier::activated, this, &DecoderPool::readServer);
            return true;
        }

        void closeServer()
        {
            if (_serverWatch)
                _serverWatch->stop();
            delete _controlNotifier;
            _controlNotifier = nullptr;
            if (_control >= 0)
                ::close(_control);
            _control = -1;
            if (_server) {
                _server->disconnect();
                if (_server->state() != QProcess::NotRunning) {
                    // Gone once its end has been taken.
                    connect(_server, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), _server, &QObject::deleteLater);
                    _server->kill();
                } else {
                    _server->deleteLater();
                }
                _server = nullptr;
            }
        }

        // Whether the server owes an answer: a child for a picture it was
        // handed while it has room for one, or the end of a child it was
        // asked to end.
        bool serverOwesAnswer() const
        {
            int atWork = 0;
            bool waitsForChild = false;
            for (const Request &request : _running) {
                if (request->endAsked)
                    return true;
                if (request->started)
                    ++atWork;
                else
                    waitsForChild = true;
            }
            return waitsForChild && atWork < Pictures::decodersAtOnce();
        }

        // Gives the server serverAnswerMs from now (`answered`: it just
        // answered) or from when it came to owe an answer.
        void watchServer(bool answered)
        {
            if (!_server || !serverOwesAnswer()) {
                if (_serverWatch)
                    _serverWatch->stop();
                return;
            }
            if (!_serverWatch) {
                _serverWatch = new QTimer(this);
                _serverWatch->setSingleShot(true);
                connect(_serverWatch, &QTimer::timeout, this, &DecoderPool::serverSilent);
            }
            if (answered || !_serverWatch->isActive())
                _serverWatch->start(serverAnswerMs);
        }

        // The server did not answer in time: the pictures it has are
        // dropped, and it is ended; the next picture starts another.
        void serverSilent()
        {
            // What it said while this thread was busy counts.
            readServer();
            if (!_server || !serverOwesAnswer() || (_serverWatch && _serverWatch->isActive()))
                return;
            qCWarning(lcPictures) << "The picture decoder did not answer within" << serverAnswerMs << "ms; it is ended";
            serverEnded(QStringLiteral("dropped: the picture decoder did not answer"), true);
        }

        // The server is gone, and with it the children it had: their
        // pictures are dropped. The next picture starts another. When it
        // stopped answering (`handAgain`), the pictures it held go to the
        // next server first, each once: the server failed, not they; but
        // one that a second server does not answer for either is dropped,
        // never handed round for good.
        void serverEnded(const QString &why, bool handAgain = false)
        {
            auto decoders = _running.values();
            _running.clear();
            // In the order they were asked for.
            std::sort(decoders.begin(), decoders.end(), [](const Request &a, const Request &b) { return a->id < b->id; });
            std::deque<Request> again;
            for (const Request &request : qAsConst(decoders)) {
                if (handAgain && !request->handedAgain && !request->dropped && !request->endAsked && !request->forgotten
                    && readyToHandAgain(*request)) {
                    again.push_back(request);
                    continue;
                }
                drop(*request, request, why);
                release(*request);
            }
            closeServer();
            _staged.insert(_staged.begin(), again.begin(), again.end());
            startNext();
        }

        // Makes a picture that a stopped server or a faulted decoder held
        // ready for the next: no pipe, budget or output of the last, and
        // its picture read from its start through a file of its own (the
        // last decoder may still hold the last, and reading moves where it
        // stands).
        bool readyToHandAgain(DecodeRequest &request)
        {
            const int input = request.input >= 0
                ? ::open(QByteArray("/proc/self/fd/" + QByteArray::number(request.input)).constData(), O_RDONLY | O_CLOEXEC)
                : -1;
            if (input < 0)
                return false;
            closeFiles(request);
            request.input = input;
            request.outputEnded = false;
            request.decoded.clear();
            request.started = false;
            request.handedAgain = true;
            return true;
        }

        void start(const Request &request)
        {
            request->id = ++_lastId;
            _running.insert(request->id, request);
            if (!startServer()) {
                finish(request, QStringLiteral("dropped: the picture decoder could not be started"));
                return;
            }
            // The picture, as a file the child reads; the pipe it writes to.
            const int input = request->input;
            int pipe[2] = { -1, -1 };
            bool ready = input >= 0 && ::pipe2(pipe, O_CLOEXEC) == 0;
            if (ready) {
                DecoderServer::Request message;
                message.op = DecoderServer::Decode;
                message.id = request->id;
                message.svg = request->svg ? 1 : 0;
                message.width = qMax(request->drawSize.width(), 0);
                message.height = qMax(request->drawSize.height(), 0);
                switch (Pictures::DecoderFault(decoderFaultHook.load())) {
                case Pictures::DecoderFault::None:
                    break;
                case Pictures::DecoderFault::Abort:
                    message.fault = DecoderServer::Abort;
                    break;
                case Pictures::DecoderFault::Hang:
                    message.fault = DecoderServer::Hang;
                    break;
                case Pictures::DecoderFault::LyingSize:
                    message.fault = DecoderServer::LyingSize;
                    break;
                case Pictures::DecoderFault::Flood:
                    message.fault = DecoderServer::Flood;
                    break;
                case Pictures::DecoderFault::GoesOnAlways:
                    message.fault = DecoderServer::GoesOnAlways;
                    break;
                case Pictures::DecoderFault::BusyGoesOn:
                    message.fault = DecoderServer::BusyGoesOn;
                    break;
                case Pictures::DecoderFault::ReportsTwice:
                    message.fault = DecoderServer::ReportsTwice;
                    break;
                case Pictures::DecoderFault::ReportsStale:
                    message.fault = DecoderServer::ReportsStale;
                    break;
                case Pictures::DecoderFault::StopsServer:
                    message.fault = DecoderServer::StopsServer;
                    break;
                case Pictures::DecoderFault::Forks:
                    message.fault = DecoderServer::Forks;
                    break;
                }
                // Its own end, should the program's not come: a little
                // after its budget.
                message.wallSeconds = quint32(request->budgetMs / 1000 + 2);
                message.group = request->group;
                message.idleMs = quint32(qMax(request->idleMs, 0));
                ready = DecoderServer::sendRequest(_control, message, { input, pipe[1] });
            }
            if (pipe[1] >= 0)
                ::close(pipe[1]);
            request->output = pipe[0];
            if (!ready) {
                finish(request, QStringLiteral("dropped: it could not be handed to the picture decoder"));
                return;
            }
            ::fcntl(request->output, F_SETFL, ::fcntl(request->output, F_GETFL) | O_NONBLOCK);
            // Room for an avatar's pixels at once, where the system allows
            // it: the decoder then writes and ends without waiting for us.
            ::fcntl(request->output, F_SETPIPE_SZ, 1024 * 1024);
            request->outputNotifier = new QSocketNotifier(request->output, QSocketNotifier::Read, this);
            connect(request->outputNotifier, &QSocketNotifier::activated, this, [this, request] {
                drain(*request);
                if (request->decoded.size() > maxDecodedBytes)
                    drop(*request, request, QStringLiteral("dropped: its decoder wrote more than a picture"));
                if (request->outputEnded || request->dropped)
                    request->outputNotifier->setEnabled(false);
            });
            request->budget = new QTimer(this);
            request->budget->setSingleShot(true);
            connect(request->budget, &QTimer::timeout, this, [this, request] {
                drop(*request, request, QStringLiteral("dropped: not decoded within %1 ms").arg(request->budgetMs));
            });
            watchServer(false);
        }

        void endDecoder(quint32 id)
        {
            DecoderServer::Request message;
            message.op = DecoderServer::End;
            message.id = id;
            if (const Request request = _running.value(id))
                request->endAsked = true;
            DecoderServer::sendRequest(_control, message, {});
            watchServer(false);
        }

        // Reads what a decoder wrote so far.
        static void drain(DecodeRequest &request)
        {
            char buffer[64 * 1024];
            while (request.output >= 0 && !request.outputEnded) {
                const ssize_t got = ::read(request.output, buffer, sizeof buffer);
                if (got < 0 && errno == EINTR)
                    continue;
                if (got < 0)
                    return;
                if (got == 0) {
                    request.outputEnded = true;
                    return;
                }
                if (request.decoded.size() <= maxDecodedBytes)
                    request.decoded.append(buffer, int(got));
            }
        }

        // No picture: one log line, the decoder ended, the requester told.
        void drop(DecodeRequest &state, const Request &request, const QString &why)
        {
            if (state.dropped)
                return;
            state.dropped = true;
            if (_running.contains(state.id))
                endDecoder(state.id);
            if (request->forgotten)
                return;
            qCWarning(lcPictures).noquote() << "Picture" << request->what << why;
            deliver(request, {});
        }

        // Its bytes no longer wait (a child has it, or it is gone).
        void stopsWaiting(DecodeRequest &request)
        {
            _waitingBytes -= request.waitingBytes;
            request.waitingBytes = 0;
        }

        // What it held of its decoder: its picture's file, the pipe the
        // child wrote to and that pipe's budget.
        static void closeFiles(DecodeRequest &request)
        {
            closeInput(request);
            delete request.outputNotifier;
            request.outputNotifier = nullptr;
            delete request.budget;
            request.budget = nullptr;
            if (request.output >= 0)
                ::close(request.output);
            request.output = -1;
        }

        void release(DecodeRequest &request)
        {
            stopsWaiting(request);
            closeFiles(request);
        }

        // Its decoder is done with it; the next picture may have one.
        void finish(const Request &request, const QString &why)
        {
            if (!why.isEmpty())
                drop(*request, request, why);
            _running.remove(request->id);
            release(*request);
            startNext();
        }

        void readServer()
        {
            for (;;) {
                DecoderServer::Reply reply;
                const ssize_t got = ::recv(_control, &reply, sizeof reply, MSG_DONTWAIT);
                if (got < 0 && errno == EINTR)
                    continue;
                if (got <= 0) {
                    // Its end comes as the server process's end.
                    if (got == 0 && _controlNotifier)
                        _controlNotifier->setEnabled(false);
                    return;
                }
                if (got != sizeof reply)
                    continue;
                const Request request = _running.value(reply.id);
                if (!request)
                    continue;
                // Done at the end of this step, when what it changed holds.
                const auto answered = qScopeGuard([this] { watchServer(true); });
                if (reply.event == DecoderServer::Started) {
                    qCDebug(lcPictures).noquote() << "Picture" << request->what << "has its decoder, process" << reply.value;
                    request->started = true;
                    stopsWaiting(*request);
                    // The budget runs from the decoder's start.
                    if (request->budget && !request->dropped)
                        request->budget->start(request->budgetMs);
                } else if (reply.event == DecoderServer::Ended) {
                    decoderEnded(request, reply.value);
                } else if (reply.event == DecoderServer::Again) {
                    decoderFaulted(request, reply.value);
                } else if (reply.event == DecoderServer::Dropped) {
                    // Asked for by us: its requester is gone.
                    finish(request, QString());
                }
            }
        }

        void decoderEnded(const Request &request, int status)
        {
            // What it wrote is all in the pipe by now.
            drain(*request);
            if (status == -1) {
                finish(request, QStringLiteral("dropped: the picture decoder could not start a decoder for it"));
            } else if (!WIFEXITED(status)) {
                finish(request, QStringLiteral("dropped: its decoder was ended (by its CPU or memory limit, or a fault)"));
            } else if (WEXITSTATUS(status) != 0) {
                // A decoder that found no picture says why, briefly.
                const QString why = QString::fromUtf8(request->decoded.left(256)).simplified();
                finish(request, why.isEmpty() ? QStringLiteral("dropped: its decoder found no picture") : why);
            } else if (!request->dropped) {
                const QImage image = decodedImage(request->decoded);
                if (image.isNull()) {
                    finish(request, QStringLiteral("dropped: its decoder wrote no picture"));
                } else {
                    request->dropped = true;
                    deliver(request, image);
                    finish(request, QString());
                }
            } else {
                finish(request, QString());
            }
        }

        // Its decoder was ended for telling of a picture it did not have
        // while it held this one: a word that may have come before this
        // picture did. The picture goes to another decoder, read from its
        // start, once: its own bytes may have been what turned the first,
        // and a picture that loses a second decoder is dropped as one whose
        // decoder was ended.
        void decoderFaulted(const Request &request, int status)
        {
            if (request->handedAgain || request->dropped || request->endAsked || request->forgotten
                || !readyToHandAgain(*request)) {
                decoderEnded(request, status);
                return;
            }
            qCInfo(lcPictures) << "Picture" << request->what << "goes to another decoder: its first was ended for a fault of its own";
            _running.remove(request->id);
            _staged.push_front(request);
            startNext();
        }

        // Width, height, then the pixels as ARGB32, row after row.
        static QImage decodedImage(const QByteArray &output)
        {
            if (output.size() < decodedHeaderBytes)
                return {};
            quint32 width = 0;
            quint32 height = 0;
            std::memcpy(&width, output.constData(), sizeof width);
            std::memcpy(&height, output.constData() + sizeof width, sizeof height);
            if (width == 0 || height == 0 || width > quint32(Pictures::maxImageSide)
                || height > quint32(Pictures::maxImageSide)
                || output.size() != decodedHeaderBytes + qint64(4) * width * height)
                return {};
            QImage image(int(width), int(height), QImage::Format_ARGB32);
            if (image.isNull())
                return {};
            const char *pixels = output.constData() + decodedHeaderBytes;
            for (int y = 0; y < int(height); ++y)
                std::memcpy(image.scanLine(y), pixels + qint64(y) * width * 4, width * 4);
            return image;
        }

        // Pictures that wait for their check, those a worker checks, and
        // those that passed it and wait for a decoder.
        std::deque<Request> _waiting;
        QHash<DecodeRequest *, Request> _checking;
        std::deque<Request> _staged;
        QThreadPool _checkers;
        qint64 _waitingBytes = 0;
        QHash<quint32, Request> _running;
        quint32 _lastId = 0;
        QHash<QString, quint32> _groups;
        DecoderServerProcess *_server = nullptr;
        int _control = -1;
        QSocketNotifier *_controlNotifier = nullptr;
        QTimer *_serverWatch = nullptr;
    };
}

QString Pictures::pictureDecoderProgram()
{
    // Beside the program that runs it, in the build as once installed;
    // never looked up on the PATH.
    return QCoreApplication::applicationDirPath() + QStringLiteral("/brennova-picturedecoder");
}

void Pictures::decodeImageLater(const QByteArray &data, const QSize &drawSize, const QString &what, QObject *context,
    DecodedImage done, const QString &origin)
{
    if (!context || !done)
        return;
    DecoderPool *pool = DecoderPool::instance();
    auto request = std::make_shared<DecodeRequest>();
    request->what = what;
    request->drawSize = drawSize;
    const DecodeLimits limits = decodeLimits();
    request->budgetMs = limits.budgetMs;
    request->idleMs = limits.decoderIdleMs;
    auto *watch = new DecodeWatch(context, std::move(done), [request] {
        if (DecoderPool *pool = DecoderPool::existing())
            pool->forget(request.get());
    });
    request->watch = watch;
    const auto deliverNothing = [watch] {
        QMetaObject::invokeMethod(watch, [watch] { watch->finish({}, false); }, Qt::QueuedConnection);
    };
    if (decodingStopped.load() || !pool || QThread::currentThread() != pool->thread()) {
        if (!decodingStopped.load())
            qCWarning(lcPictures) << "Picture" << what << "dropped: pictures are decoded for the main thread only";
        deliverNothing();
        return;
    }
    if (data.size() > ServerLimits::maxImageBytes) {
        qCWarning(lcPictures) << "Picture" << what << "refused:" << data.size() << "bytes, more than" << ServerLimits::maxImageBytes;
        deliverNothing();
        return;
    }
    // Nothing over the bytes runs here: they are checked on a worker and
    // decoded in a process of their own.
    request->data = data;
    request->group = pool->groupOf(origin);
    pool->add(request);
}

void Pictures::prepareDecoding()
{
    if (DecoderPool *pool = DecoderPool::instance(); pool && QThread::currentThread() == pool->thread())
        pool->prepare();
}

bool Pictures::stopDecoding(int waitMs)
{
    decodingStopped.store(true);
    DecoderPool *pool = DecoderPool::existing();
    return !pool || pool->stop(waitMs);
}

Pictures::DecoderFault Pictures::decoderFault()
{
    return DecoderFault(::VYC::decoderFaultHook.load());
}

void Pictures::setDecoderFault(DecoderFault fault)
{
    decoderFaultHook.store(int(fault));
}

} // namespace VYC
