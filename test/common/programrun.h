#pragma once

#include <algorithm>
#include <memory>
#include <vector>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSignalSpy>
#include <QStringList>

#include "shortruntimedir.h"
#include "testhookpreload.h"

// The brennova program as a user starts it: the real executable (named by
// BRENNOVA) under the test's X server, with a home and runtime folder of
// the test's own and the test's keyring session. A small library loaded
// into it (test/apphook, named by BRENNOVA_TEST_HOOK) writes every window,
// message box and URL given to the desktop to a report file and answers
// the boxes, so the test reads what a user would see.
namespace VYC {
namespace Test {

    struct ProgramRun
    {
        bool finished = false;
        int exitCode = -2;
        QString standardError;
        QString standardOutput;
    };

    class ProgramUnderTest
    {
    public:
        // The program and the hook library the test environment names; empty
        // with the reason in why when one is missing.
        static QString programFromEnvironment(QString *why)
        {
            const QString program = qEnvironmentVariable("BRENNOVA");
            if (!QFileInfo(program).isExecutable()) {
                *why = QStringLiteral("BRENNOVA names no program");
                return QString();
            }
            if (!QFileInfo::exists(qEnvironmentVariable("BRENNOVA_TEST_HOOK"))) {
                *why = QStringLiteral("BRENNOVA_TEST_HOOK names no library");
                return QString();
            }
            return program;
        }

        void setProgram(const QString &program) { _program = program; }

        // The folder the program sees as its home. Its runtime folder is a
        // fresh one of its own, readable by its owner only, short enough for
        // the program's sockets wherever the home lies.
        bool setHome(const QString &home)
        {
            _home = home;
            _runtime = std::make_unique<ShortRuntimeDir>();
            return QDir().mkpath(home) && _runtime->isValid();
        }

        QString home() const { return _home; }
        QString runtimeDir() const { return _runtime ? _runtime->path() : QString(); }
        QString reportFile() const { return home() + QStringLiteral("/report.txt"); }
        // For the program's --logfile.
        QString logFile() const { return home() + QStringLiteral("/brennova.log"); }
        QString log() const { return readAll(logFile()); }

        static QString readAll(const QString &path)
        {
            QFile file(path);
            return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
        }

        // answer: what the hook answers message boxes with.
        QProcessEnvironment environment(const QString &answer = QString()) const
        {
            auto env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("HOME"), home());
            env.insert(QStringLiteral("XDG_CONFIG_HOME"), home() + QStringLiteral("/.config"));
            env.insert(QStringLiteral("XDG_DATA_HOME"), home() + QStringLiteral("/.local/share"));
            env.insert(QStringLiteral("XDG_CACHE_HOME"), home() + QStringLiteral("/.cache"));
            env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir());
            env.insert(QStringLiteral("LD_PRELOAD"), testHookPreload());
            env.insert(QStringLiteral("BRENNOVA_TEST_REPORT"), reportFile());
            env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
            env.insert(QStringLiteral("LANGUAGE"), QStringLiteral("en_US"));
            env.insert(QStringLiteral("TZ"), QStringLiteral("UTC"));
            env.remove(QStringLiteral("LC_ALL"));
            // No update check leaves the machine.
            env.insert(QStringLiteral("VYC_UPDATE_URL"), QStringLiteral("http://./"));
            if (!answer.isEmpty())
                env.insert(QStringLiteral("BRENNOVA_TEST_ANSWER"), answer);
            return env;
        }

        // The started process lives until this object goes, which ends it if
        // it still runs.
        QProcess *start(const QStringList &args, const QProcessEnvironment &env, const QString &program = QString())
        {
            // For spies on QProcess::finished.
            qRegisterMetaType<QProcess::ExitStatus>("QProcess::ExitStatus");
            _processes.push_back(std::make_unique<QProcess>());
            QProcess *process = _processes.back().get();
            process->setProcessEnvironment(env);
            process->setProcessChannelMode(QProcess::SeparateChannels);
            process->start(program.isEmpty() ? _program : program, args);
            return process;
        }

        // Runs the program to its end; the caller's event loop (a test
        // server served from the test's process) keeps running meanwhile.
        ProgramRun run(const QStringList &args, const QProcessEnvironment &env, const QString &program = QString(),
            int timeoutMs = 60000)
        {
            QProcess *process = start(args, env, program);
            ProgramRun result;
            QSignalSpy finished(process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
            result.finished = finished.wait(timeoutMs) || !finished.isEmpty();
            if (!result.finished) {
                process->kill();
                process->waitForFinished();
            }
            result.exitCode = process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -2;
            result.standardError = QString::fromUtf8(process->readAllStandardError());
            result.standardOutput = QString::fromUtf8(process->readAllStandardOutput());
            _processes.erase(std::find_if(_processes.begin(), _processes.end(),
                [process](const std::unique_ptr<QProcess> &p) { return p.get() == process; }));
            return result;
        }

        // The report's lines of that kind (WINDOW, DIALOG, BOX, OPEN), without
        // the kind.
        QStringList report(const QString &kind) const
        {
            QFile file(reportFile());
            QStringList lines;
            if (!file.open(QIODevice::ReadOnly))
                return lines;
            const auto all = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
            for (const auto &line : all) {
                if (line.startsWith(kind + QLatin1Char('\t')))
                    lines << line.mid(kind.size() + 1);
            }
            return lines;
        }

        // The windows and dialogs shown that ask for a login.
        QStringList loginWindows() const
        {
            QStringList found;
            for (const QString &window : report(QStringLiteral("WINDOW")) + report(QStringLiteral("DIALOG"))) {
                if (window.contains(QLatin1String("Credentials"), Qt::CaseInsensitive))
                    found << window;
            }
            return found;
        }

    private:
        QString _program;
        QString _home;
        // Goes after the processes that use it.
        std::unique_ptr<ShortRuntimeDir> _runtime;
        std::vector<std::unique_ptr<QProcess>> _processes;
    };

} // namespace Test
} // namespace VYC
