#include "skills/skill_md.h"

#include <map>

#include "platform/files.h"
#include "workspace/path.h"

namespace orvel::skills {
namespace {

// Length of the white-space character that starts `s`, 0 when it starts with anything else.
std::size_t leadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (c == 0xC2 && s.size() >= 2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (s.size() < 3) return 0;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && at(1) == 0x80 &&
      ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF)) {
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  }
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the white-space character that ends `s`, 0 when it ends with anything else.
std::size_t trailingSpace(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (leadingSpace(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

std::string_view unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  while (std::size_t n = leadingSpace(text)) text.remove_prefix(n);
  while (std::size_t n = trailingSpace(text)) text.remove_suffix(n);
  return text;
}

Result<ParsedSkill> ParseSkillMd(std::string_view text) {
  std::string_view s = text;
  if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  s = TrimSpace(s);
  if (!s.starts_with("---")) return Failf("missing frontmatter: expected leading ---");
  s.remove_prefix(3);
  while (!s.empty() && (s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  const std::size_t close = s.find("\n---");
  if (close == std::string_view::npos) return Failf("missing frontmatter closing ---");
  const std::string_view front = s.substr(0, close);
  std::string_view body = s.substr(close + 4);
  while (!body.empty() && (body.front() == '\r' || body.front() == '\n')) body.remove_prefix(1);

  std::map<std::string, std::string, std::less<>> fields;
  std::string_view rest = front;
  while (true) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = TrimSpace(rest.substr(0, nl));
    if (!line.empty() && !line.starts_with('#')) {
      if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
        fields[std::string(TrimSpace(line.substr(0, colon)))] =
            std::string(unquote(TrimSpace(line.substr(colon + 1))));
      }
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  ParsedSkill parsed;
  if (auto it = fields.find("name"); it != fields.end()) parsed.name = TrimSpace(it->second);
  if (auto it = fields.find("description"); it != fields.end()) {
    parsed.description = TrimSpace(it->second);
  }
  if (parsed.name.empty()) return Failf("frontmatter missing name");
  if (parsed.description.empty()) return Failf("frontmatter missing description");
  parsed.body = body;
  parsed.raw = text;
  return parsed;
}

Status ValidateSkillName(std::string_view name) {
  if (name.empty()) return Failf("skill name is empty");
  if (name.size() > kMaxNameLength) return Failf("skill name too long");
  if (name.find_first_of("/\\") != std::string_view::npos) {
    return Failf("skill name must not contain path separators");
  }
  for (const char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Failf("skill name must not contain control characters");
    }
  }
  if (name == "." || name == "..") return Failf("invalid skill name");
  return Ok();
}

Result<std::string> SafeJoin(std::string_view skill_dir, std::string_view rel) {
  if (rel.empty() || rel == ".") return Failf("path is required");
  if (workspace::IsRootedPath(rel)) return Failf("absolute paths are not allowed");
  const std::string cleaned = workspace::CleanPath(rel);
  if (cleaned == ".." || cleaned.starts_with("../") || cleaned.starts_with("..\\")) {
    return Failf("path escapes skill folder");
  }
  std::string joined = workspace::JoinPath(skill_dir, cleaned);

  auto real_parent = platform::RealPath(workspace::DirName(joined));
  auto real_dir = platform::RealPath(std::string(skill_dir));
  if (real_parent && real_dir) {
    auto inside = workspace::RelPath(*real_dir, *real_parent);
    if (!inside || inside->starts_with("..")) return Failf("path escapes skill folder");
  }
  auto inside = workspace::RelPath(skill_dir, joined);
  if (!inside || inside->starts_with("..")) return Failf("path escapes skill folder");
  return joined;
}

}  // namespace orvel::skills
