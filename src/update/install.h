// Putting a verified build in place of the program file, so that the program path always names
// a whole program (a service started at any moment finds one) and the previous build stays
// at hand until the new one has been seen running.
//
// The steps, for program P:
//   Stage:    P.new is created afresh (never through a link, never an existing file), mode 0700
//             while it is written, flushed to disk, then 0755.
//   Swap:     P.old becomes a second name of the current P (a hard link), and P.new is renamed
//             over P: one rename, so P never goes missing.
//   RollBack: P.old is renamed over P.
//   Forget:   P.old is removed once the new build runs (or at the next update).
// Thread safety: functions of the file system; one update at a time per program.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace orvel::update {

struct ProgramFiles {
  std::string program;
  std::string staged;    // program + ".new"
  std::string previous;  // program + ".old"
};

ProgramFiles FilesFor(const std::string& program);

// Whatever is at files.staged is removed first (a leftover, or a link someone planted: the link
// itself goes, its target is untouched); creating the file then fails if anything has appeared
// there since. On any failure the staged file is removed. Errors: "create FILE: ..." (kind
// kStageCreate) or the failed step's error.
inline constexpr std::string_view kStageCreate = "stage create";
Status StageProgram(const ProgramFiles& files, std::string_view data);

// Requires: a staged file. On failure the program is unchanged and the staged file removed.
Status SwapInProgram(const ProgramFiles& files);

// Puts the previous program back. Errors: the rename's.
Status RollBack(const ProgramFiles& files);

// Removes files.previous; a missing file is no failure.
Status ForgetPrevious(const ProgramFiles& files);

}  // namespace orvel::update
