// Whether the standard streams of this process are terminals, for deciding if output may carry
// colour codes.
// Thread safety: a pure query of the system; call from any thread.
#pragma once

namespace orvel::platform {

enum class StandardStream { kInput, kOutput, kError };

// True when the stream is open on a terminal (a console on Windows); false for a pipe, a file,
// /dev/null or a closed stream.
bool IsTerminal(StandardStream stream);

}  // namespace orvel::platform
