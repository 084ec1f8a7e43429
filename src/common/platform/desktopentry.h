#pragma once

#include <QString>

#include <algorithm>

// Writing values of freedesktop.org desktop entries (autostart entries, the
// "zv" link handler): string values and arguments of the Exec key.

namespace VYC {
namespace DesktopEntry {

// A string value: backslash and line breaks escaped.
inline QString escapeValue(const QString &value)
{
    QString out;
    for (const QChar c : value) {
        if (c == QLatin1Char('\\'))
            out += QStringLiteral("\\\\");
        else if (c == QLatin1Char('\n'))
            out += QStringLiteral("\\n");
        else if (c == QLatin1Char('\r'))
            out += QStringLiteral("\\r");
        else if (c == QLatin1Char('\t'))
            out += QStringLiteral("\\t");
        else
            out += c;
    }
    return out;
}

// One argument of an Exec line: quoted, with the characters the quoting
// reserves escaped and '%' doubled so it is not read as a field code.
inline QString quoteExecArgument(const QString &argument)
{
    QString out = QStringLiteral("\"");
    for (const QChar c : argument) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            out += QLatin1Char('\\');
        if (c == QLatin1Char('%'))
            out += QLatin1Char('%');
        out += c;
    }
    out += QLatin1Char('"');
    return out;
}

// One argument of an Exec line, quoted only when it holds a character the
// specification reserves. xdg-open without a desktop environment reads the
// program as the line's first word and cannot take a quoted one, so a plain
// path stays plain; '%' is doubled either way.
inline QString execArgument(const QString &argument)
{
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    const bool needsQuotes = argument.isEmpty()
        || std::any_of(argument.cbegin(), argument.cend(), [](QChar c) { return reserved.contains(c); });
    if (needsQuotes)
        return quoteExecArgument(argument);
    QString out = argument;
    out.replace(QLatin1Char('%'), QStringLiteral("%%"));
    return out;
}

} // namespace DesktopEntry
} // namespace VYC
