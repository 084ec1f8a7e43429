/*
 * Prompts on standard output and reads one line from standard input, with queryPassword running
 * the plain line reader while echo is off.
 */
#include "consoleinput.h"

#include <cstdio>
#include <cstdlib>

#include "platform/consolemode.h"

namespace VYC {

QString readConsoleLine()
{
    char *buffer = nullptr;
    size_t capacity = 0;
    const ssize_t length = ::getline(&buffer, &capacity, stdin);
    QByteArray line;
    if (length > 0)
        line = QByteArray(buffer, int(length));
    // getline may allocate the buffer even when it fails, so it is freed on both paths.
    std::free(buffer);
    if (line.endsWith('\n'))
        line.chop(1);
    return QString::fromUtf8(line);
}

QString queryPassword(const QString &user)
{
    // Echo comes back when the guard ends, whatever way the read ended.
    ConsoleEchoOff echoOff;
    std::fputs("Password for account with username ", stdout);
    std::fputs(user.toLocal8Bit().constData(), stdout);
    std::fputs(": ", stdout);
    // The prompt has no line feed, so a buffered stdout could hold it back during the read.
    std::fflush(stdout);
    return readConsoleLine();
}

} // namespace VYC
