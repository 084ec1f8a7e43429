#pragma once

#include "quarnexport.h"

// Giving memory that the program has freed back to the system. The C
// library keeps freed blocks for reuse; after a large sync run (tens of
// thousands of items, their jobs and replies) that is many megabytes the
// idle program holds for nothing. Here: glibc's malloc_trim.

namespace VYC {
namespace Utility {

// Returns the free pages of the heap to the system. Takes a few
// milliseconds; meant for the moment after a large piece of work.
QUARN_EXPORT void releaseFreedMemory();

} // namespace Utility
} // namespace VYC
