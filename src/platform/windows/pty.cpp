#include "platform/pty.h"

#include <cerrno>

namespace orvel::platform {

// No pseudo-terminals here (ConPTY is not built on): an interactive session is refused with
// the word the client shows, and commands run on pipes instead.
Result<PtyChild> StartOnPty(const PtyOptions&) { return Fail(Error("unsupported", ENOSYS)); }

Status SetPtySize(int, PtySize) { return Fail(Error("unsupported", ENOSYS)); }

Result<int> OpenPidFd(int) { return Fail(Error("unsupported", ENOSYS)); }

}  // namespace orvel::platform
