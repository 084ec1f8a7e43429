// The console program against plain tools, all talking to the same
// brennova-testserver (files in memory) on loopback, each measured in the
// same run as its reference:
// - the initial download of many small files, next to curl fetching the
//   same files one after the other over one kept-alive connection;
// - a run over a large unchanged tree, next to `find -printf` reading the
//   same metadata (size, mtime, inode) of the same local tree.
// Prints wall time, CPU time and peak memory of each and the ratios.
//
// Usage: benchcmd <brennova-testserver> <brennovacmd> [small files] [tree files] [tree folders] [rounds]
// Defaults: 3000 files of 4 KiB; 100 000 files in 1 000 folders; 5 rounds.

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

const QString user = QStringLiteral("bench");
const QString password = QStringLiteral("bench-pw");

struct Usage
{
    double seconds = -1;
    double cpuSeconds = 0;
    long peakKiB = 0;
    bool ok() const { return seconds >= 0; }
};

// Runs a program to its end with its output discarded; wall time, CPU time
// and peak memory of that one child (wait4 reports them per child).
Usage runProgram(const QString &program, const QStringList &args)
{
    std::vector<QByteArray> store;
    store.push_back(QFile::encodeName(program));
    for (const QString &a : args)
        store.push_back(a.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &s : store)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    Usage usage;
    struct timeval start, end;
    gettimeofday(&start, nullptr);
    pid_t pid = 0;
    const int err = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        std::fprintf(stderr, "cannot start %s\n", argv[0]);
        return usage;
    }
    int status = 0;
    struct rusage ru;
    if (wait4(pid, &status, 0, &ru) != pid)
        return usage;
    gettimeofday(&end, nullptr);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s %s failed\n", argv[0], qPrintable(args.join(QLatin1Char(' '))));
        return usage;
    }
    usage.seconds = double(end.tv_sec - start.tv_sec) + double(end.tv_usec - start.tv_usec) / 1e6;
    usage.cpuSeconds = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    usage.peakKiB = ru.ru_maxrss;
    return usage;
}

// The two commands of a comparison run in turn, reference first, so that a
// machine whose speed drifts during the benchmark slows both alike. Kept:
// the fastest run of each (what is left is the program, not the noise of a
// shared machine) and the median of the ratios of the pairs.
struct Comparison
{
    Usage program;
    Usage reference;
    double medianRatio = -1;
    bool ok() const { return program.ok() && reference.ok() && medianRatio > 0; }
};

template <typename P, typename R>
Comparison compare(int rounds, P runProgram, R runReference)
{
    Comparison result;
    std::vector<double> ratios;
    for (int i = 0; i < rounds; ++i) {
        const Usage r = runReference();
        const Usage p = runProgram();
        if (!r.ok() || !p.ok() || r.seconds <= 0)
            return Comparison();
        if (!result.reference.ok() || r.seconds < result.reference.seconds)
            result.reference = r;
        if (!result.program.ok() || p.seconds < result.program.seconds)
            result.program = p;
        ratios.push_back(p.seconds / r.seconds);
    }
    std::sort(ratios.begin(), ratios.end());
    if (!ratios.empty())
        result.medianRatio = ratios.size() % 2 ? ratios[ratios.size() / 2] : (ratios[ratios.size() / 2 - 1] + ratios[ratios.size() / 2]) / 2;
    return result;
}

void printRatio(const char *what, const Comparison &c, double target)
{
    std::printf("  ratio %s: %.2f of the fastest runs, %.2f median of the pairs (target at most %.0f)\n", what,
        c.program.seconds / c.reference.seconds, c.medianRatio, target);
}

// CPU seconds the server process has used so far.
double serverCpu(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    // utime and stime are fields 14 and 15 of the whole line.
    return (fields.value(11).toLongLong() + fields.value(12).toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

class Server
{
public:
    bool start(const QString &program)
    {
        _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        _process.start(program, { QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--user"), user + QLatin1Char(':') + password });
        if (!_process.waitForReadyRead(20000))
            return false;
        _url = QString::fromUtf8(_process.readLine().trimmed()).section(QLatin1Char(' '), -1);
        return _url.startsWith(QLatin1String("http"));
    }
    ~Server()
    {
        _process.terminate();
        _process.waitForFinished(10000);
    }
    QString url() const { return _url; }
    QString davRoot() const { return _url + QStringLiteral("/remote.php/dav/files/") + user; }
    double cpu() const { return serverCpu(_process.processId()); }

private:
    QProcess _process;
    QString _url;
};

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size() || !f.flush())
        return false;
    // Old enough for the client to send it at once.
    return f.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-3600), QFileDevice::FileModificationTime);
}

QByteArray randomBytes(int size)
{
    QByteArray b(size, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(b.data()), size / 4);
    return b;
}

Usage runCmd(const QString &cmd, const QString &local, const QString &url, const QString &remotePath)
{
    return runProgram(cmd, { QStringLiteral("--silent"), QStringLiteral("--non-interactive"), QStringLiteral("-u"), user,
                               QStringLiteral("-p"), password, QStringLiteral("--path"), remotePath, local, url });
}

void printRow(const char *what, const Usage &u)
{
    if (!u.ok()) {
        std::printf("  %-40s failed\n", what);
        return;
    }
    std::printf("  %-40s %8.2f s wall %8.2f s CPU %8ld KiB peak\n", what, u.seconds, u.cpuSeconds, u.peakKiB);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3) {
        std::fprintf(stderr, "usage: %s <brennova-testserver> <brennovacmd> [small files] [tree files] [tree folders] [rounds]\n", argv[0]);
        return 2;
    }
    const QString serverProgram = args.at(1);
    const QString cmd = QFileInfo(args.at(2)).absoluteFilePath();
    const int smallCount = args.size() > 3 ? args.at(3).toInt() : 3000;
    const int treeFiles = args.size() > 4 ? args.at(4).toInt() : 100000;
    const int treeFolders = qMax(1, args.size() > 5 ? args.at(5).toInt() : 1000);
    const int rounds = qMax(1, args.size() > 6 ? args.at(6).toInt() : 5);

    QTemporaryDir work;
    const QString dir = work.path();
    // The program keeps its settings and logs under the home folder.
    qputenv("HOME", QFile::encodeName(dir + QStringLiteral("/home")));
    qunsetenv("XDG_CONFIG_HOME");
    qunsetenv("XDG_DATA_HOME");
    qunsetenv("XDG_CACHE_HOME");
    QDir().mkpath(dir + QStringLiteral("/home"));

    Server server;
    if (!server.start(serverProgram)) {
        std::fprintf(stderr, "cannot start %s\n", qPrintable(serverProgram));
        return 1;
    }
    int failed = 0;

    // Many small downloads: the files reach the server by an upload from a
    // first folder, then a fresh folder downloads them.
    if (smallCount > 0) {
        const QString source = dir + QStringLiteral("/small-up/");
        QDir().mkpath(source);
        QDir().mkpath(dir + QStringLiteral("/curl"));
        QFile config(dir + QStringLiteral("/curl.cfg"));
        if (!config.open(QIODevice::WriteOnly))
            return 1;
        for (int i = 0; i < smallCount; ++i) {
            const QString name = QStringLiteral("f%1.bin").arg(i, 5, 10, QLatin1Char('0'));
            if (!writeFile(source + name, randomBytes(4096)))
                return 1;
            config.write(QStringLiteral("url = \"%1/small/%2\"\noutput = \"%3/curl/%2\"\n").arg(server.davRoot(), name, dir).toUtf8());
        }
        config.close();
        QProcess::execute(QStringLiteral("curl"), { QStringLiteral("-sS"), QStringLiteral("-u"), user + QLatin1Char(':') + password,
                                                      QStringLiteral("-X"), QStringLiteral("MKCOL"), server.davRoot() + QStringLiteral("/small") });
        if (!runCmd(cmd, source, server.url(), QStringLiteral("/small")).ok())
            return 1;

        int round = 0;
        double serverCpuDown = 0;
        const Comparison down = compare(
            rounds,
            [&] {
                const QString target = dir + QStringLiteral("/small-down-%1/").arg(round++);
                QDir().mkpath(target);
                const double before = server.cpu();
                const Usage u = runCmd(cmd, target, server.url(), QStringLiteral("/small"));
                serverCpuDown = server.cpu() - before;
                if (u.ok() && QDir(target).entryList(QDir::Files).size() != smallCount) {
                    std::fprintf(stderr, "the download is incomplete\n");
                    return Usage();
                }
                return u;
            },
            [&] {
                // Into an empty folder, as the client writes: overwriting the
                // files of the round before costs curl up to ten times more
                // (the file system flushes a file truncated and written anew).
                QDir(dir + QStringLiteral("/curl")).removeRecursively();
                QDir().mkpath(dir + QStringLiteral("/curl"));
                return runProgram(QStringLiteral("/usr/bin/curl"), { QStringLiteral("-sS"), QStringLiteral("-f"), QStringLiteral("-u"),
                                                                       user + QLatin1Char(':') + password, QStringLiteral("-K"), config.fileName() });
            });
        std::printf("initial download of %d files of 4 KiB (fastest of %d, run in turn with curl):\n", smallCount, rounds);
        printRow("brennovacmd", down.program);
        printRow("curl, one connection", down.reference);
        std::printf("  server CPU during the last brennovacmd run: %.2f s\n", serverCpuDown);
        if (down.ok())
            printRatio("brennovacmd / curl", down, 2);
        else
            ++failed;
    }

    // A large unchanged tree: uploaded once, then a run that finds nothing
    // to do.
    if (treeFiles > 0) {
        const QString tree = dir + QStringLiteral("/tree/");
        const int perFolder = qMax(1, treeFiles / treeFolders);
        const QByteArray content = randomBytes(64);
        for (int d = 0; d < treeFolders; ++d) {
            const QString folder = tree + QStringLiteral("d%1/").arg(d, 4, 10, QLatin1Char('0'));
            QDir().mkpath(folder);
            for (int f = 0; f < perFolder; ++f) {
                if (!writeFile(folder + QStringLiteral("f%1.txt").arg(f, 4, 10, QLatin1Char('0')), content))
                    return 1;
            }
        }
        QProcess::execute(QStringLiteral("curl"), { QStringLiteral("-sS"), QStringLiteral("-u"), user + QLatin1Char(':') + password,
                                                      QStringLiteral("-X"), QStringLiteral("MKCOL"), server.davRoot() + QStringLiteral("/tree") });
        std::fprintf(stderr, "uploading %d files in %d folders\n", perFolder * treeFolders, treeFolders);
        // A run this large may end with items to retry; the next run does them.
        bool uploaded = false;
        for (int i = 0; i < 3 && !uploaded; ++i)
            uploaded = runCmd(cmd, tree, server.url(), QStringLiteral("/tree")).ok();
        if (!uploaded)
            return 1;
        // The first unchanged run may still settle things (folder mtimes);
        // the measured ones find nothing to do.
        runCmd(cmd, tree, server.url(), QStringLiteral("/tree"));

        const Comparison unchanged = compare(
            rounds, [&] { return runCmd(cmd, tree, server.url(), QStringLiteral("/tree")); },
            [&] { return runProgram(QStringLiteral("/usr/bin/find"), { tree, QStringLiteral("-printf"), QStringLiteral("%s %T@ %i\\n") }); });
        std::printf("unchanged run over %d files in %d folders (fastest of %d, run in turn with find):\n", perFolder * treeFolders,
            treeFolders, rounds);
        printRow("brennovacmd", unchanged.program);
        printRow("find -printf '%s %T@ %i'", unchanged.reference);
        if (unchanged.ok())
            printRatio("brennovacmd / find", unchanged, 3);
        else
            ++failed;
    }
    return failed == 0 ? 0 : 1;
}
