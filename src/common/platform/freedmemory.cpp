#include "freedmemory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace VYC {
namespace Utility {

void releaseFreedMemory()
{
#if defined(__GLIBC__)
    // 0: keep no padding at the top of the heap; the whole of every arena
    // is searched for free pages, not only its top.
    ::malloc_trim(0);
#endif
}

} // namespace Utility
} // namespace VYC
