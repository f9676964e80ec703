// Where skills live (the system's own folder and the skill folders of other AI tools, in the
// home directory and in the project) and the scan that turns those folders into one list, with
// the winner of each name collision.
// Thread safety: free functions; ScanRoots and ListBundledFiles read the file system and may
// run concurrently with writers (a half-written skill shows as invalid until the next scan).
#pragma once

#include <string>
#include <vector>

#include "core/result.h"

namespace orvel::skills {

inline constexpr const char* kScopeGlobal = "global";
inline constexpr const char* kScopeProject = "project";
inline constexpr const char* kStatusOk = "ok";
inline constexpr const char* kStatusInvalid = "invalid";

struct Root {
  std::string scope;  // kScopeGlobal or kScopeProject
  std::string label;  // ".orvel", ".claude", ...
  std::string path;
};

struct Entry {
  std::string name;  // the front matter's name when valid, else the folder name
  std::string description;
  std::string scope;
  std::string source_root;
  std::string source_label;
  std::string dir;       // root path + folder name
  std::string real_dir;  // dir with its links resolved; dir when that fails
  std::string status;    // kStatusOk or kStatusInvalid
  std::string invalid_reason;
  std::string shadowed_by;           // "label:name" of the winner that hides this entry
  std::vector<std::string> shadows;  // "label:name" of each entry this one hides, scan order

  bool Active() const { return status == kStatusOk && shadowed_by.empty(); }
};

// The eight roots under `home`, in precedence order; none for an empty home.
std::vector<Root> GlobalRoots(const std::string& home);
// The four roots under a project directory, in precedence order; none for an empty one.
std::vector<Root> ProjectRoots(const std::string& project_dir);
// home/.orvel/skills, the only root this system writes; empty for an empty home.
std::string WritableRoot(const std::string& home);

// The closest directory at or above dir holding a ".git" folder or file; dir unchanged when
// there is none.
std::string FindGitRoot(const std::string& dir);

// Every skill folder of the roots, taken in the given order: a folder reached twice (by two
// roots, or through a link) counts once, at its first sighting; the first valid entry of a
// name wins over later ones. Sorted: active entries first, then by name, then by label.
// Never fails: unreadable roots contribute nothing, broken skills come back "invalid".
std::vector<Entry> ScanRoots(const std::vector<Root>& roots);

// The files of a skill folder other than its top-level SKILL.md, as sorted "/"-separated
// relative paths; links are listed, not followed; ".git" and "node_modules" are left out.
std::vector<std::string> ListBundledFiles(const std::string& skill_dir);

}  // namespace orvel::skills
