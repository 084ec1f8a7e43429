#pragma once

#include <QtGlobal>

#include "quarnexport.h"

// Two checks used across the system. ASSERT marks "cannot happen, but carry
// on": it logs at critical level and the program continues. ENFORCE is for
// states where continuing would corrupt data: it logs and ends the process.
// Both evaluate their condition exactly once, in every build type.

namespace VYC {
namespace Detail {
QUARN_EXPORT void assertFailed(const char *cond, const char *file, int line, const char *message);
[[noreturn]] QUARN_EXPORT void enforceFailed(const char *cond, const char *file, int line, const char *message);
}
}

#define BRENNOVA_ASSERT_1(cond) \
    ((cond) ? static_cast<void>(0) : ::VYC::Detail::assertFailed(#cond, __FILE__, __LINE__, nullptr))
#define BRENNOVA_ASSERT_2(cond, message) \
    ((cond) ? static_cast<void>(0) : ::VYC::Detail::assertFailed(#cond, __FILE__, __LINE__, (message)))
#define BRENNOVA_ENFORCE_1(cond) \
    ((cond) ? static_cast<void>(0) : ::VYC::Detail::enforceFailed(#cond, __FILE__, __LINE__, nullptr))
#define BRENNOVA_ENFORCE_2(cond, message) \
    ((cond) ? static_cast<void>(0) : ::VYC::Detail::enforceFailed(#cond, __FILE__, __LINE__, (message)))

#define BRENNOVA_CHECK_PICK(_1, _2, name, ...) name

// ASSERT(cond) or ASSERT(cond, "message")
#define ASSERT(...) BRENNOVA_CHECK_PICK(__VA_ARGS__, BRENNOVA_ASSERT_2, BRENNOVA_ASSERT_1, unused)(__VA_ARGS__)
// ENFORCE(cond) or ENFORCE(cond, "message")
#define ENFORCE(...) BRENNOVA_CHECK_PICK(__VA_ARGS__, BRENNOVA_ENFORCE_2, BRENNOVA_ENFORCE_1, unused)(__VA_ARGS__)
