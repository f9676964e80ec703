// The allocator's hold on memory. A daemon that served a burst on many threads keeps the
// freed memory of one allocator arena per thread unless told otherwise.
// Thread safety: call before other threads start.
#pragma once

namespace orvel::platform {

// Caps the allocator's per-thread arenas at a small number. Call once, early at start.
void LimitMemoryArenas();

}  // namespace orvel::platform
