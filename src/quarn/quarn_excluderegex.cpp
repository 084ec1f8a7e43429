/*
 * Runs exclude patterns through PCRE2 directly on Qt's UTF-16 data. The constructor only stores
 * the pattern and options; the first isValid, errorString or match call compiles it and looks up
 * the group numbers. From then on match reuses the stored code and one match block, and turns the
 * groups that took part into flags. Copies share all of this state, including the use count,
 * through one Data.
 */
#include "quarn_excluderegex.h"

#include <QLoggingCategory>

// Must precede the pcre2.h include; 16 makes the code units the same size as QString's, so
// patterns and subjects are passed without conversion.
#define PCRE2_CODE_UNIT_WIDTH 16
#include <pcre2.h>

Q_LOGGING_CATEGORY(lcExcludeRegex, "skarvelin.sync.quarn.excluded", QtInfoMsg)

namespace {

// Interpreted matches before an expression is worth machine code.
constexpr int jitAfterMatches = 100;

// Gives an empty subject a valid address, since a null QStringRef has no data to point to.
const char16_t emptySubject[1] = { 0 };

}

struct ExcludeRegex::Data
{
    QString pattern;
    uint32_t options = 0;
    bool compiled = false;
    pcre2_code *code = nullptr;
    int errorCode = 0;
    PCRE2_SIZE errorOffset = 0;
    int groups[3] = { -1, -1, -1 }; // exclude, excluderemove, trigger
    int uses = 0;
    bool jit = false;
    pcre2_match_data *matchData = nullptr; // kept between matches: one thread at a time

    ~Data()
    {
        if (matchData)
            pcre2_match_data_free(matchData);
        if (code)
            pcre2_code_free(code);
    }

    void compile()
    {
        // Set before the attempt, so a pattern that fails is not compiled again and match warns
        // about it at most once.
        compiled = true;
        code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.utf16()), PCRE2_SIZE(pattern.size()), options,
            &errorCode, &errorOffset, nullptr);
        if (!code)
            return;
        const char16_t *names[3] = { u"exclude", u"excluderemove", u"trigger" };
        for (int i = 0; i < 3; ++i) {
            const int n = pcre2_substring_number_from_name(code, reinterpret_cast<PCRE2_SPTR>(names[i]));
            groups[i] = n > 0 ? n : -1;
        }
    }
};

ExcludeRegex::ExcludeRegex(const QString &pattern, bool caseInsensitive)
    : d(new Data)
{
    d->pattern = pattern;
    // The options QRegularExpression compiles with.
    d->options = PCRE2_UTF | (caseInsensitive ? PCRE2_CASELESS : 0);
}

bool ExcludeRegex::isValid() const
{
    if (!d)
        return false;
    if (!d->compiled)
        d->compile();
    return d->code != nullptr;
}

QString ExcludeRegex::errorString() const
{
    // isValid comes first because it may run the compilation that fills in errorCode and
    // errorOffset.
    if (isValid() || !d)
        return QString();
    char16_t buffer[256];
    const int n = pcre2_get_error_message(d->errorCode, reinterpret_cast<PCRE2_UCHAR *>(buffer), 256);
    return QStringLiteral("%1 at offset %2")
        .arg(QString::fromUtf16(buffer, n > 0 ? n : 0))
        .arg(qulonglong(d->errorOffset));
}

int ExcludeRegex::match(const QStringRef &subject) const
{
    if (!d)
        return 0;
    if (!d->compiled && !isValid()) {
        qCWarning(lcExcludeRegex) << "Exclude patterns form an invalid expression, which matches nothing:"
                                  << errorString() << d->pattern;
    }
    if (!d->code)
        return 0;
    // Matches 1 to 100 are interpreted; the 101st requests machine code before it runs.
    if (!d->jit && ++d->uses > jitAfterMatches) {
        // Only complete matches are ever asked for. Without machine code
        // (no JIT on this system) the interpreter goes on.
        pcre2_jit_compile(d->code, PCRE2_JIT_COMPLETE);
        // Set whatever pcre2_jit_compile returned, so a failure is not retried at each match.
        d->jit = true;
    }
    if (!d->matchData)
        d->matchData = pcre2_match_data_create_from_pattern(d->code, nullptr);
    pcre2_match_data *data = d->matchData;
    if (!data)
        return 0;
    const PCRE2_SPTR text = subject.isEmpty() ? reinterpret_cast<PCRE2_SPTR>(emptySubject)
                                              : reinterpret_cast<PCRE2_SPTR>(subject.unicode());
    int rc = pcre2_match(d->code, text, PCRE2_SIZE(subject.size()), 0, 0, data, nullptr);
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
        rc = pcre2_match(d->code, text, PCRE2_SIZE(subject.size()), 0, PCRE2_NO_JIT, data, nullptr);
    int result = 0;
    // A subject that is no valid UTF-16 matches nothing, as with
    // QRegularExpression.
    if (rc >= 0) {
        result = Matched;
        const PCRE2_SIZE *ovector = pcre2_get_ovector_pointer(data);
        const uint32_t pairs = pcre2_get_ovector_count(data);
        const int flags[3] = { Exclude, ExcludeRemove, Trigger };
        for (int i = 0; i < 3; ++i) {
            const int g = d->groups[i];
            // Unused groups hold PCRE2_UNSET. A match in which only "trigger" took part gives
            // Matched | Trigger, 1 + 8 = 9.
            if (g > 0 && uint32_t(g) < pairs && ovector[2 * g] != PCRE2_UNSET)
                result |= flags[i];
        }
    }
    return result;
}
