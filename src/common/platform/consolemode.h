#pragma once

// Stands in for the console-mode calls with which a password prompt hides
// what is typed. On a terminal the echo flag of standard input is cleared
// for the lifetime of the guard and put back afterwards, also when the
// process is interrupted (Ctrl-C, hang-up, termination) meanwhile. Standard
// input that is not a terminal is left alone. Line editing and the other
// terminal flags are not touched.

namespace VYC {

// Lives on the stack of the thread that reads the password; one at a time.
class ConsoleEchoOff
{
public:
    ConsoleEchoOff();
    ~ConsoleEchoOff();
    ConsoleEchoOff(const ConsoleEchoOff &) = delete;
    ConsoleEchoOff &operator=(const ConsoleEchoOff &) = delete;

    // True when echo was switched off (standard input is a terminal).
    bool isActive() const { return _active; }

private:
    bool _active = false;
};

} // namespace VYC
