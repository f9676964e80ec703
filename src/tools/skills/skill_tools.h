// The five skill tools: skill_list, skill_load, skill_save, skill_delete, skill_import. Each
// decodes its arguments, checks them, and hands the work to the daemon's skills manager.
// Thread safety: the executors hold only the manager, which is safe to share; Execute may run
// from many tasks at once.
#pragma once

#include <memory>
#include <string>

#include "skills/manager.h"
#include "tools/registry.h"

namespace orvel::tools {

// What the five have in common: the manager and the capability.
class SkillTool : public ToolExecutor {
 public:
  explicit SkillTool(std::shared_ptr<skills::Manager> manager) : manager_(std::move(manager)) {}
  std::string RequiredCapability() const override { return "skills"; }

 protected:
  std::shared_ptr<skills::Manager> manager_;  // may be null: every call then fails
};

// {"query", "scope"}: the matching skills as an indented JSON array of rows.
class SkillListExecutor : public SkillTool {
 public:
  using SkillTool::SkillTool;
  Result<std::string> Execute(const Context& ctx, std::string_view raw_args) override;
  std::string Name() const override { return "skill_list"; }
};

// {"name", "scope", "path"}: the skill (or one of its files) as an indented JSON object.
class SkillLoadExecutor : public SkillTool {
 public:
  using SkillTool::SkillTool;
  Result<std::string> Execute(const Context& ctx, std::string_view raw_args) override;
  std::string Name() const override { return "skill_load"; }
};

// {"name", "content", "files", "scope"}: writes the skill into ~/.orvel/skills.
class SkillSaveExecutor : public SkillTool {
 public:
  using SkillTool::SkillTool;
  Result<std::string> Execute(const Context& ctx, std::string_view raw_args) override;
  std::string Name() const override { return "skill_save"; }
};

// {"name"}: removes the skill's folder from ~/.orvel/skills.
class SkillDeleteExecutor : public SkillTool {
 public:
  using SkillTool::SkillTool;
  Result<std::string> Execute(const Context& ctx, std::string_view raw_args) override;
  std::string Name() const override { return "skill_delete"; }
};

// {"source", "name"}: copies a skill from a folder, another root or GitHub.
class SkillImportExecutor : public SkillTool {
 public:
  using SkillTool::SkillTool;
  Result<std::string> Execute(const Context& ctx, std::string_view raw_args) override;
  std::string Name() const override { return "skill_import"; }
};

}  // namespace orvel::tools
