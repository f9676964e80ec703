#include "platform/memory.h"

namespace orvel::platform {

// The Windows heap has no per-thread arenas to cap.
void LimitMemoryArenas() {}

}  // namespace orvel::platform
