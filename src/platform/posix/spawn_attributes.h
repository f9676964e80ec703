// The posix_spawn attributes every child of ours starts with: a session of its own (so a new
// process group and no controlling terminal), default signal dispositions (nothing we ignore
// or handle is passed on) and an empty signal mask.
#pragma once

#include <signal.h>
#include <spawn.h>

namespace orvel::platform {

// Initializes attr; the caller destroys it with posix_spawnattr_destroy.
inline void InitChildSpawnAttributes(posix_spawnattr_t* attr) {
  posix_spawnattr_init(attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(attr, &all);
  posix_spawnattr_setsigmask(attr, &none);
  posix_spawnattr_setflags(attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

}  // namespace orvel::platform
