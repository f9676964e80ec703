#include "platform/privileges.h"

#include <windows.h>

namespace orvel::platform {

// An elevated token is what "root" means to programs that check (Chromium's sandbox).
bool RunningAsRoot() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const bool elevated =
      GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) &&
      elevation.TokenIsElevated != 0;
  CloseHandle(token);
  return elevated;
}

}  // namespace orvel::platform
