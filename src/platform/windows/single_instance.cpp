#include "platform/single_instance.h"

#include <windows.h>

#include <cstdint>

#include "platform/files.h"
#include "platform/windows/win_text.h"

namespace orvel::platform {
namespace {

// A kernel handle fits in 32 bits on 64-bit Windows (they stay 32-bit compatible).
HANDLE handleOf(int value) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(value)); }

}  // namespace

InstanceLock::~InstanceLock() {
  if (fd_ != 0) {
    HANDLE mutex = handleOf(fd_);
    ReleaseMutex(mutex);
    CloseHandle(mutex);  // the last handle gone, the name is free again
  }
}

// A named mutex in the session's namespace ("Local\" + name): the kernel releases it when the
// holder dies, and a second process opening it learns that it already exists.
Result<std::unique_ptr<InstanceLock>> AcquireInstanceLock(const std::string& dir,
                                                          std::string_view name) {
  // The state directory is created as on POSIX; callers write their files there next.
  if (auto made = MakeDirs(dir, 0700); !made) return Fail(std::move(made.error()));
  const std::wstring mutex_name = L"Local\\" + win::Widen(name);
  // Not inheritable: a child that outlives us (a background process) must not keep the lock.
  HANDLE mutex = CreateMutexW(nullptr, TRUE, mutex_name.c_str());
  if (mutex == nullptr) {
    return Fail(win::SysError("create mutex " + std::string(name), GetLastError()));
  }
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    return Fail(Error("another daemon holds " + std::string(name)).WithKind(kAlreadyRunning));
  }
  return std::unique_ptr<InstanceLock>(
      new InstanceLock(static_cast<int>(reinterpret_cast<std::intptr_t>(mutex))));
}

}  // namespace orvel::platform
