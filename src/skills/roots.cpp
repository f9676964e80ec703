#include "skills/roots.h"

#include <algorithm>
#include <map>
#include <set>

#include "platform/files.h"
#include "skills/skill_md.h"
#include "workspace/path.h"

namespace orvel::skills {
namespace {

struct RootDef {
  const char* label;
  const char* dir;
};

constexpr RootDef kGlobal[] = {
    {".orvel", ".orvel/skills"},
    {".agents", ".agents/skills"},
    {".claude", ".claude/skills"},
    {".cursor", ".cursor/skills"},
    {".cursor/skills-cursor", ".cursor/skills-cursor"},
    {".codex", ".codex/skills"},
    {".gemini", ".gemini/antigravity/skills"},
    {".copilot", ".copilot/skills"},
};

constexpr RootDef kProject[] = {
    {".orvel", ".orvel/skills"},
    {".agents", ".agents/skills"},
    {".claude", ".claude/skills"},
    {".cursor", ".cursor/skills"},
};

template <std::size_t N>
std::vector<Root> makeRoots(const char* scope, const std::string& base, const RootDef (&defs)[N]) {
  std::vector<Root> roots;
  if (base.empty()) return roots;
  for (const auto& d : defs) roots.push_back({scope, d.label, workspace::JoinPath(base, d.dir)});
  return roots;
}

bool isDirFollowingLinks(const std::string& path) {
  auto info = platform::Stat(path);
  return info && info->IsDir();
}

void walkBundled(const std::string& dir, const std::string& rel, std::vector<std::string>& out) {
  auto entries = platform::ListDir(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    const std::string child_rel = rel.empty() ? e.name : rel + "/" + e.name;
    if (e.type == platform::FileType::kDirectory) {
      if (e.name == ".git" || e.name == "node_modules") continue;
      walkBundled(dir + "/" + e.name, child_rel, out);
      continue;
    }
    if (child_rel == "SKILL.md") continue;
    out.push_back(child_rel);
  }
}

}  // namespace

std::vector<Root> GlobalRoots(const std::string& home) {
  return makeRoots(kScopeGlobal, home, kGlobal);
}

std::vector<Root> ProjectRoots(const std::string& project_dir) {
  return makeRoots(kScopeProject, project_dir, kProject);
}

std::string WritableRoot(const std::string& home) {
  return home.empty() ? std::string() : workspace::JoinPath(home, ".orvel/skills");
}

std::string FindGitRoot(const std::string& dir) {
  if (dir.empty()) return dir;
  auto abs = workspace::AbsPath(dir);
  if (!abs) return dir;
  std::string at = *abs;
  while (true) {
    if (auto info = platform::Stat(workspace::JoinPath(at, ".git"));
        info && (info->type == platform::FileType::kDirectory ||
                 info->type == platform::FileType::kRegular)) {
      return at;
    }
    std::string parent = workspace::DirName(at);
    if (parent == at) return dir;
    at = std::move(parent);
  }
}

std::vector<Entry> ScanRoots(const std::vector<Root>& roots) {
  std::vector<Entry> entries;
  std::set<std::string> taken;
  for (const auto& root : roots) {
    auto listing = platform::ListDir(root.path);
    if (!listing) continue;
    for (const auto& item : *listing) {
      if (item.type != platform::FileType::kDirectory &&
          item.type != platform::FileType::kSymlink) {
        continue;
      }
      if (item.name.starts_with('.')) continue;
      Entry e;
      e.dir = workspace::JoinPath(root.path, item.name);
      if (!isDirFollowingLinks(e.dir)) continue;
      auto real = platform::RealPath(e.dir);
      e.real_dir = real ? *real : e.dir;
      if (!taken.insert(e.real_dir).second) continue;
      e.name = item.name;
      e.scope = root.scope;
      e.source_root = root.path;
      e.source_label = root.label;
      e.status = kStatusOk;
      auto md = platform::ReadLimited(e.dir + "/SKILL.md", kMaxSkillMdSize);
      if (!md) {
        e.status = kStatusInvalid;
        e.invalid_reason = "missing SKILL.md";
      } else if (md->too_big) {
        e.status = kStatusInvalid;
        e.invalid_reason = "SKILL.md too large";
      } else if (auto parsed = ParseSkillMd(md->data); !parsed) {
        e.status = kStatusInvalid;
        e.invalid_reason = parsed.error().message();
      } else {
        e.name = std::move(parsed->name);
        e.description = std::move(parsed->description);
      }
      entries.push_back(std::move(e));
    }
  }

  // Collisions in scan order: the first valid entry of a name wins.
  std::map<std::string, std::size_t> winners;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    Entry& e = entries[i];
    if (e.status != kStatusOk) continue;
    auto [it, first] = winners.emplace(e.name, i);
    if (first) continue;
    Entry& winner = entries[it->second];
    e.shadowed_by = winner.source_label + ":" + winner.name;
    winner.shadows.push_back(e.source_label + ":" + e.name);
  }

  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.Active() != b.Active()) return a.Active();
    if (a.name != b.name) return a.name < b.name;
    return a.source_label < b.source_label;
  });
  return entries;
}

std::vector<std::string> ListBundledFiles(const std::string& skill_dir) {
  std::vector<std::string> files;
  walkBundled(skill_dir, "", files);
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace orvel::skills
