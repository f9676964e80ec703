#include "platform/memory.h"

#include <cstdlib>  // defines __GLIBC__ on glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace orvel::platform {

// Two arenas: threads rarely contend on them in this program, and each extra arena keeps its
// own free memory.
void LimitMemoryArenas() {
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, 2);
#endif
}

}  // namespace orvel::platform
