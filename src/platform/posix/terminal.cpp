#include "platform/terminal.h"

#include <unistd.h>

namespace orvel::platform {

bool IsTerminal(StandardStream stream) {
  int fd = STDIN_FILENO;
  if (stream == StandardStream::kOutput) fd = STDOUT_FILENO;
  if (stream == StandardStream::kError) fd = STDERR_FILENO;
  return isatty(fd) == 1;
}

}  // namespace orvel::platform
