// Decoding of raw waitpid statuses, shared by the POSIX process and pseudo-terminal code.
// Thread safety: pure function.
#pragma once

#include "platform/process.h"

namespace orvel::platform {

// The status waitpid reported for a child that has ended (exited or killed by a signal).
ExitStatus DecodeWaitStatus(int raw);

}  // namespace orvel::platform
