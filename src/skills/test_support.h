// Helpers for the skills tests: a temporary home and workspace with skill folders in them.
#pragma once

#include <filesystem>
#include <string>

#include "platform/test_support.h"

namespace orvel::skills::testing {

using platform::testing::TempDir;
using platform::testing::WaitUntil;

// A SKILL.md with the given front matter and a one-line body.
inline std::string SkillMd(const std::string& name, const std::string& description) {
  return "---\nname: " + name + "\ndescription: " + description + "\n---\nDo the thing.\n";
}

// Writes rel/SKILL.md under the directory.
inline void PutSkill(const TempDir& dir, const std::string& rel, const std::string& name,
                     const std::string& description = "does things") {
  dir.Put(rel + "/SKILL.md", SkillMd(name, description));
}

inline void Symlink(const std::string& target, const std::string& link) {
  std::filesystem::create_symlink(target, link);
}

}  // namespace orvel::skills::testing
