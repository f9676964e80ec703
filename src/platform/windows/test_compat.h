// The few POSIX calls the shared tests use, for the Windows build of those tests only (the test
// targets include this first; the programs never see it).
#pragma once

#include <direct.h>
#include <io.h>
#include <stdlib.h>

#include <cerrno>
#include <string>

inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && std::getenv(name) != nullptr) return 0;
  return _putenv_s(name, value) == 0 ? 0 : -1;
}

// An empty value removes the variable from the C runtime's and the process's environment.
inline int unsetenv(const char* name) { return _putenv_s(name, "") == 0 ? 0 : -1; }

// Replaces the trailing "XXXXXX" and creates the directory; retries names taken meanwhile.
inline char* mkdtemp(char* tmpl) {
  const std::string original = tmpl;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::copy(original.begin(), original.end(), tmpl);
    if (_mktemp_s(tmpl, original.size() + 1) != 0) return nullptr;
    if (_mkdir(tmpl) == 0) return tmpl;
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}
