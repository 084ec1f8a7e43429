#pragma once

#include <QProcess>

namespace VYC {

// The decoder server: one process, started once and again whenever it
// has ended, that forks a limited child for each picture (see the
// picture decoder's program). It gets its own limits and the closing of
// every file but its socket to the program in the child, after the fork
// and before its program is run, so they hold from its first
// instruction. Only calls that are safe between a fork and an exec are
// made here.
class DecoderServerProcess : public QProcess
{
public:
    // `control` becomes its standard input: its socket to the program.
    DecoderServerProcess(int control, QObject *parent);

protected:
    void setupChildProcess() override;

private:
    int _control;
};

} // namespace VYC
