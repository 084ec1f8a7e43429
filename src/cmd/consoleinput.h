#pragma once

#include <QString>

namespace VYC {

// Reads one line from standard input, up to the line feed (not kept),
// decoded as UTF-8. An empty string at the end of the input.
QString readConsoleLine();

// Asks for the password of the user on standard output and reads it from
// standard input with echo off; no line end follows the input. Input that is
// not a terminal is read as it is.
QString queryPassword(const QString &user);

} // namespace VYC
