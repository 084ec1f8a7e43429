#include "consolemode.h"

#include <csignal>
#include <cstring>

#include <termios.h>
#include <unistd.h>

namespace VYC {

namespace {

// The signals that end a process at a prompt. While echo is off they first
// put the terminal back, then take their earlier course.
constexpr int handledSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int handledSignalCount = sizeof(handledSignals) / sizeof(handledSignals[0]);

struct termios savedMode;
struct sigaction previousActions[handledSignalCount];

void restoreAndRedeliver(int signalNumber)
{
    // Only async-signal-safe calls here: tcsetattr, sigaction, raise.
    ::tcsetattr(STDIN_FILENO, TCSANOW, &savedMode);
    for (int i = 0; i < handledSignalCount; ++i) {
        if (handledSignals[i] == signalNumber)
            ::sigaction(signalNumber, &previousActions[i], nullptr);
    }
    // The signal is blocked while this handler runs, so it arrives again,
    // now with the earlier disposition, as soon as the handler returns.
    ::raise(signalNumber);
}

} // namespace

ConsoleEchoOff::ConsoleEchoOff()
{
    if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &savedMode) != 0)
        return;

    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = restoreAndRedeliver;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < handledSignalCount; ++i)
        ::sigaction(handledSignals[i], &action, &previousActions[i]);

    struct termios silent = savedMode;
    silent.c_lflag &= ~tcflag_t(ECHO);
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &silent) != 0) {
        for (int i = 0; i < handledSignalCount; ++i)
            ::sigaction(handledSignals[i], &previousActions[i], nullptr);
        return;
    }
    _active = true;
}

ConsoleEchoOff::~ConsoleEchoOff()
{
    if (!_active)
        return;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &savedMode);
    for (int i = 0; i < handledSignalCount; ++i)
        ::sigaction(handledSignals[i], &previousActions[i], nullptr);
}

} // namespace VYC
