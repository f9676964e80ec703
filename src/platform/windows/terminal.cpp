#include "platform/terminal.h"

#include <windows.h>

namespace orvel::platform {

bool IsTerminal(StandardStream stream) {
  DWORD which = STD_INPUT_HANDLE;
  if (stream == StandardStream::kOutput) which = STD_OUTPUT_HANDLE;
  if (stream == StandardStream::kError) which = STD_ERROR_HANDLE;
  HANDLE h = GetStdHandle(which);
  DWORD mode = 0;
  // Only a console has a console mode; a pipe, a file or NUL has none.
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode);
}

}  // namespace orvel::platform
