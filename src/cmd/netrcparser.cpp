#include "netrcparser.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QStringList>

namespace VYC {

Q_LOGGING_CATEGORY(lcNetrc, "skarvelin.cmd.netrc", QtInfoMsg)

namespace {

const QString defaultKeyword = QStringLiteral("default");
const QString machineKeyword = QStringLiteral("machine");
const QString loginKeyword = QStringLiteral("login");
const QString passwordKeyword = QStringLiteral("password");

bool isSeparator(QChar c)
{
    // A carriage return separates as well: a file written with Windows line
    // ends would otherwise hand the server a password ending in "\r".
    return c == QLatin1Char(' ') || c == QLatin1Char('\n') || c == QLatin1Char('\t') || c == QLatin1Char('\r');
}

bool isQuote(QChar c)
{
    return c == QLatin1Char('"') || c == QLatin1Char('\'');
}

// Splits the text at separators. A quote character opens a section, up to
// the same character again, in which separators belong to the token and a
// backslash makes the next character ordinary (the backslash stays). A token
// that starts with a quote loses its first and last characters; nothing
// else is unescaped.
QStringList tokenize(const QString &text)
{
    QStringList tokens;
    int i = 0;
    const int size = text.size();
    while (i < size) {
        while (i < size && isSeparator(text.at(i)))
            ++i;
        if (i >= size)
            break;
        const int start = i;
        QChar openQuote;
        while (i < size) {
            const QChar c = text.at(i);
            if (!openQuote.isNull()) {
                if (c == QLatin1Char('\\') && i + 1 < size)
                    ++i;
                else if (c == openQuote)
                    openQuote = QChar();
            } else if (isQuote(c)) {
                openQuote = c;
            } else if (isSeparator(c)) {
                break;
            }
            ++i;
        }
        QString token = text.mid(start, i - start);
        if (token.size() > 1 && isQuote(token.at(0)))
            token = token.mid(1, token.size() - 2);
        tokens.append(token);
    }
    return tokens;
}

} // namespace

NetrcParser::NetrcParser(const QString &file)
    : _netrcLocation(file)
{
    if (_netrcLocation.isEmpty())
        _netrcLocation = QDir::homePath() + QStringLiteral("/.netrc");
}

void NetrcParser::tryAddEntryAndClear(PendingEntry &pending)
{
    if (pending.isDefault) {
        _default = pending.pair;
    } else if (!pending.machine.isEmpty() && !pending.pair.first.isEmpty()) {
        _entries.insert(pending.machine, pending.pair);
    }
    pending = PendingEntry();
}

bool NetrcParser::parse()
{
    QFile netrc(_netrcLocation);
    if (!netrc.open(QIODevice::ReadOnly))
        return false;
    const QString content = QString::fromUtf8(netrc.readAll());

    _entries.clear();
    _default = LoginPair();

    const QStringList tokens = tokenize(content);
    PendingEntry pending;
    bool complete = true;
    for (int i = 0; i < tokens.size(); ++i) {
        const QString &key = tokens.at(i);
        if (key == defaultKeyword) {
            tryAddEntryAndClear(pending);
            pending.isDefault = true;
            continue;
        }
        if (i + 1 >= tokens.size()) {
            qCDebug(lcNetrc) << "error fetching value for" << key;
            complete = false;
            break;
        }
        const QString value = tokens.at(++i);
        if (key == machineKeyword) {
            tryAddEntryAndClear(pending);
            pending.machine = value;
        } else if (key == loginKeyword) {
            pending.pair.first = value;
        } else if (key == passwordKeyword) {
            pending.pair.second = value;
        }
        // Other keys ("account", "macdef") are read with their value and ignored.
    }

    if (!complete) {
        // A file cut short yields none of its logins, not half of them.
        _entries.clear();
        _default = LoginPair();
        return false;
    }
    tryAddEntryAndClear(pending);
    return !_entries.isEmpty() || !_default.first.isEmpty() || !_default.second.isEmpty();
}

NetrcParser::LoginPair NetrcParser::find(const QString &machine) const
{
    const auto it = _entries.constFind(machine);
    if (it != _entries.constEnd())
        return *it;
    return _default;
}

} // namespace VYC
