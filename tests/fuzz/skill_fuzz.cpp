// The SKILL.md parser, skill names and SafeJoin, on the input's two NUL-separated parts: the
// first is a SKILL.md text and a skill name, the second a relative path joined to a real skill
// folder that holds links leading inside and outside it.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz_input.h"
#include "platform/files.h"
#include "skills/skill_md.h"
#include "workspace/path.h"

using orvel::fuzz::Broken;
namespace sk = orvel::skills;
namespace ws = orvel::workspace;

namespace {

// A skill folder made once per run: docs/, a link to docs (inside) and one to its parent. The
// paths are never freed, so the removal at exit can still read them.
const std::string& skillDir() {
  static const std::string* root = nullptr;
  static const std::string* dir = [] {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "orvel-skill-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    std::error_code ec;
    std::filesystem::create_directories(tmpl + "/skill/docs", ec);
    std::filesystem::create_directory_symlink(tmpl + "/skill/docs", tmpl + "/skill/in", ec);
    std::filesystem::create_directory_symlink(tmpl, tmpl + "/skill/out", ec);
    root = new std::string(tmpl);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(*root, ignored);
    });
    return new std::string(tmpl + "/skill");
  }();
  return *dir;
}

bool hasControl(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

void checkParse(std::string_view text) {
  auto parsed = sk::ParseSkillMd(text);
  if (!parsed) return;
  if (parsed->raw != text) Broken("raw is the input unchanged");
  for (const std::string* v : {&parsed->name, &parsed->description}) {
    if (v->empty()) Broken("name and description are never empty");
    if (sk::TrimSpace(*v) != *v) Broken("name and description are trimmed");
    if (v->find('\n') != std::string::npos) Broken("values are single-line");
  }
}

void checkName(std::string_view name) {
  if (!sk::ValidateSkillName(name)) return;
  if (name.empty() || name.size() > sk::kMaxNameLength) Broken("a valid name has 1 to 128 bytes");
  if (name.find_first_of("/\\") != std::string_view::npos) Broken("a valid name has no separator");
  if (hasControl(name)) Broken("a valid name has no control character");
  if (name == "." || name == "..") Broken("a valid name is not a dot name");
  if (ws::JoinPath("/root", name) != "/root/" + std::string(name)) Broken("a name is one element");
}

void checkJoin(std::string_view rel) {
  const std::string& dir = skillDir();
  auto joined = sk::SafeJoin(dir, rel);
  if (!joined) return;
  // "a/.." cleans to the folder itself, which callers then fail to use as a file.
  if (*joined != dir && !joined->starts_with(dir + "/")) {
    Broken("a joined path is the skill folder or below it");
  }
  if (ws::CleanPath(*joined) != *joined) Broken("a joined path is clean");
  auto real_parent = orvel::platform::RealPath(ws::DirName(*joined));
  auto real_dir = orvel::platform::RealPath(dir);
  if (real_parent && real_dir && *real_parent != *real_dir &&
      !real_parent->starts_with(*real_dir + "/")) {
    Broken("the parent of a joined path resolves inside the skill folder");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = orvel::fuzz::Text(data, size);
  auto [a, b] = orvel::fuzz::SplitAtNul(in);
  checkParse(in);
  checkParse(a);
  checkName(a);
  checkName(in);
  checkJoin(b.empty() ? a : b);
  return 0;
}
