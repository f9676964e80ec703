// Starting a Windows child process with exactly three inherited handles, shared by Process and
// SpawnDetached.
// Thread safety: free functions without shared state.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "core/result.h"

namespace orvel::platform::win {

// The command line for argv run as `program`. "cmd" "/C" TEXT passes TEXT as cmd reads it
// (cmd does not undo the C runtime's quoting); everything else is quoted for the C runtime.
std::wstring CommandLine(const std::string& program, const std::vector<std::string>& argv);

struct ChildOptions {
  std::string program;  // the full path
  std::vector<std::string> argv;
  std::vector<std::string> env;  // the complete environment, "NAME=value"
  std::string dir;               // empty: ours
  HANDLE in = nullptr;           // inheritable handles for the standard streams
  HANDLE out = nullptr;
  HANDLE err = nullptr;
  DWORD flags = 0;  // creation flags on top of the Unicode environment and the handle list
};

// CreateProcessW with a hidden window and only child's standard handles inherited. Fails with
// the Windows error code of the failed call.
Result<PROCESS_INFORMATION> CreateChild(const ChildOptions& child);

// The "fork/exec PROGRAM: <text>" error of a failed start.
Error StartError(const std::string& program, DWORD code);

}  // namespace orvel::platform::win
