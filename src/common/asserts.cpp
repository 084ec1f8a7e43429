/*
 * Logs a failed check with its condition and source position; assertFailed then returns to the
 * caller, while enforceFailed ends the process.
 */
#include "asserts.h"

#include <QtGlobal>

#include <cstdlib>

namespace VYC {
namespace Detail {

void assertFailed(const char *cond, const char *file, int line, const char *message)
{
    // The one-argument macros pass a null message, which must not reach "%s".
    if (message) {
        qCritical("ASSERT: \"%s\" in file %s, line %d with message: %s", cond, file, line, message);
    } else {
        qCritical("ASSERT: \"%s\" in file %s, line %d", cond, file, line);
    }
}

void enforceFailed(const char *cond, const char *file, int line, const char *message)
{
    if (message) {
        qFatal("ENFORCE: \"%s\" in file %s, line %d with message: %s", cond, file, line, message);
    } else {
        qFatal("ENFORCE: \"%s\" in file %s, line %d", cond, file, line);
    }
    std::abort(); // qFatal does not return, but a custom handler might
}

}
}
