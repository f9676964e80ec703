// The SKILL.md format (a front-matter header with a name and a description, then free text),
// skill names, and the rule that keeps a caller's relative path inside a skill folder.
// Thread safety: pure functions, except SafeJoin, which reads the file system (links).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace orvel::skills {

inline constexpr std::int64_t kMaxSkillMdSize = 524288;  // SKILL.md, scanned or saved
inline constexpr std::size_t kMaxNameLength = 128;       // bytes

struct ParsedSkill {
  std::string name;
  std::string description;
  std::string body;  // the text after the front matter
  std::string raw;   // the input exactly as received
};

// Errors: "missing frontmatter: expected leading ---", "missing frontmatter closing ---",
// "frontmatter missing name", "frontmatter missing description".
Result<ParsedSkill> ParseSkillMd(std::string_view text);

// A name is used as a folder name in the writable root, so it must be one path element.
// Errors, checked in this order: "skill name is empty", "skill name too long", "skill name must
// not contain path separators", "skill name must not contain control characters" (NUL
// included: the system call would see the name cut short), "invalid skill name" (. and ..).
Status ValidateSkillName(std::string_view name);

// skill_dir joined with a caller-given relative path that must stay inside it, lexically and
// after resolving the links of the parent folder. A link at the final name is not looked at:
// writers check it themselves. Errors: "path is required", "absolute paths are not allowed",
// "path escapes skill folder".
Result<std::string> SafeJoin(std::string_view skill_dir, std::string_view rel);

// Trims white space (ASCII and the Unicode spaces) from both ends.
std::string_view TrimSpace(std::string_view text);

}  // namespace orvel::skills
