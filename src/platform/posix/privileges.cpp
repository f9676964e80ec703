#include "platform/privileges.h"

#include <unistd.h>

namespace orvel::platform {

bool RunningAsRoot() { return ::geteuid() == 0; }

}  // namespace orvel::platform
