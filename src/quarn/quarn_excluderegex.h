#pragma once

#include <QSharedPointer>
#include <QString>
#include <QStringRef>

// One compiled expression of the exclude rules, with the named groups
// "exclude", "excluderemove" and "trigger". It is compiled on first use and
// run by the PCRE2 interpreter until it has been used often, and only then
// compiled to machine code: most expressions belong to one folder's list and
// are matched against that folder's few names, while making (and giving
// back) machine code costs as much as hundreds of interpreted matches. Both
// ways give the same results; the syntax and options are those of
// QRegularExpression (Unicode, optionally caseless). Copies share the
// compiled form. Not for use from two threads at once.
class ExcludeRegex
{
public:
    enum Group {
        Matched = 1,
        Exclude = 2,
        ExcludeRemove = 4,
        Trigger = 8,
    };

    ExcludeRegex() = default;
    ExcludeRegex(const QString &pattern, bool caseInsensitive);

    bool isValid() const;
    QString errorString() const;
    // Matched when the expression matches subject, together with the named
    // groups that took part in the match; 0 when it does not match.
    int match(const QStringRef &subject) const;
    int match(const QString &subject) const { return match(QStringRef(&subject)); }

private:
    struct Data;
    QSharedPointer<Data> d;
};
