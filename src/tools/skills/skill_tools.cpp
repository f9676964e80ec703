#include "tools/skills/skill_tools.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <map>

#include "core/json.h"
#include "core/text.h"

namespace orvel::tools {
namespace {

namespace bj = boost::json;

// The tool's arguments as an object; "parse args: %w" when they do not decode.
Result<bj::object> args(std::string_view raw, std::string_view type_name) {
  auto object = ParseArgs(raw, type_name);
  if (!object) return Fail(Wrap("parse args", object.error()));
  return object;
}

// Reads the string members named, in order, into the outputs.
Status strings(const bj::object& object,
               std::initializer_list<std::pair<std::string_view, std::string*>> fields) {
  json::FieldReader r(object);
  for (const auto& [key, out] : fields) {
    if (auto st = r.String(key, *out); !st) return Fail(Wrap("parse args", st.error()));
  }
  return Ok();
}

Status fileMap(const bj::object& object, std::map<std::string, std::string>& out) {
  const bj::value* v = json::FieldReader(object).Find("files");
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_object()) {
    return Failf(
        "parse args: json: cannot unmarshal {} into field files of type "
        "map[string]string",
        json::KindName(*v));
  }
  for (const auto& [key, text] : v->get_object()) {
    if (!text.is_string()) {
      return Failf("parse args: json: cannot unmarshal {} into field files of type string",
                   json::KindName(text));
    }
    out[std::string(key)] = std::string(text.get_string());
  }
  return Ok();
}

Status noManager() { return Failf("skills manager not configured"); }

std::string indented(const bj::value& v, bool sort_keys) {
  return json::Write(v, {.sort_keys = sort_keys, .indent = 2});
}

}  // namespace

Result<std::string> SkillListExecutor::Execute(const Context&, std::string_view raw_args) {
  std::string query, scope;
  if (auto trimmed = raw_args.find_first_not_of(" \t\r\n"); trimmed != std::string_view::npos) {
    auto object = args(raw_args, "SkillListArgs");
    if (!object) return Fail(object.error());
    if (auto st = strings(*object, {{"query", &query}, {"scope", &scope}}); !st)
      return Fail(st.error());
  }
  if (!manager_) return Fail(noManager().error());
  bj::array rows;
  for (const auto& e : manager_->List(query, scope)) {
    bj::object row;  // members in the row's declared order
    row["name"] = e.name;
    row["description"] = e.description;
    row["scope"] = e.scope;
    row["sourceLabel"] = e.source_label;
    row["sourceRoot"] = e.source_root;
    row["status"] = e.status;
    if (!e.invalid_reason.empty()) row["invalidReason"] = e.invalid_reason;
    if (!e.shadowed_by.empty()) row["shadowedBy"] = e.shadowed_by;
    if (!e.shadows.empty()) {
      bj::array shadows;
      for (const auto& s : e.shadows) shadows.emplace_back(s);
      row["shadows"] = std::move(shadows);
    }
    rows.emplace_back(std::move(row));
  }
  return TextResult(indented(rows, false));
}

Result<std::string> SkillLoadExecutor::Execute(const Context&, std::string_view raw_args) {
  std::string name, scope, path;
  auto object = args(raw_args, "SkillLoadArgs");
  if (!object) return Fail(object.error());
  if (auto st = strings(*object, {{"name", &name}, {"scope", &scope}, {"path", &path}}); !st) {
    return Fail(st.error());
  }
  if (name.empty()) return Failf("name is required");
  if (!manager_) return Fail(noManager().error());
  auto loaded = manager_->Load(name, scope, path);
  if (!loaded) return Fail(loaded.error());
  bj::object record;
  record["name"] = loaded->name;
  record["content"] = loaded->content;
  record["scope"] = loaded->scope;
  record["sourceLabel"] = loaded->source_label;
  if (!path.empty()) {
    record["path"] = loaded->path;
  } else {
    record["description"] = loaded->description;
    record["sourceRoot"] = loaded->source_root;
    record["dir"] = loaded->dir;
    if (loaded->files) {
      bj::array files;
      for (const auto& f : *loaded->files) files.emplace_back(f);
      record["files"] = std::move(files);
    } else {
      record["files"] = nullptr;
    }
  }
  return TextResult(indented(record, true));
}

Result<std::string> SkillSaveExecutor::Execute(const Context&, std::string_view raw_args) {
  std::string name, content, scope;
  std::map<std::string, std::string> files;
  auto object = args(raw_args, "SkillSaveArgs");
  if (!object) return Fail(object.error());
  if (auto st = strings(*object, {{"name", &name}, {"content", &content}, {"scope", &scope}});
      !st) {
    return Fail(st.error());
  }
  if (auto st = fileMap(*object, files); !st) return Fail(st.error());
  if (scope == "project") {
    return Failf(
        "project-scope writes are not supported in v1; omit scope (saves to ~/.orvel/skills)");
  }
  if (name.empty() || content.empty()) return Failf("name and content are required");
  if (!manager_) return Fail(noManager().error());
  if (auto st = manager_->Save(name, content, files); !st) return Fail(st.error());
  return TextResult(fmt::format("saved skill {} to ~/.orvel/skills/{}", Quote(name), name));
}

Result<std::string> SkillDeleteExecutor::Execute(const Context&, std::string_view raw_args) {
  std::string name;
  auto object = args(raw_args, "SkillDeleteArgs");
  if (!object) return Fail(object.error());
  if (auto st = strings(*object, {{"name", &name}}); !st) return Fail(st.error());
  if (name.empty()) return Failf("name is required");
  if (!manager_) return Fail(noManager().error());
  if (auto st = manager_->Delete(name); !st) return Fail(st.error());
  return TextResult(fmt::format("deleted skill {} from ~/.orvel/skills", Quote(name)));
}

Result<std::string> SkillImportExecutor::Execute(const Context& ctx, std::string_view raw_args) {
  std::string source, name;
  auto object = args(raw_args, "SkillImportArgs");
  if (!object) return Fail(object.error());
  if (auto st = strings(*object, {{"source", &source}, {"name", &name}}); !st) {
    return Fail(st.error());
  }
  if (source.empty()) return Failf("source is required");
  if (!manager_) return Fail(noManager().error());
  if (auto st = manager_->Import(source, name, ctx); !st) return Fail(st.error());
  return TextResult(
      fmt::format("imported skill {} into ~/.orvel/skills", Quote(name.empty() ? source : name)));
}

}  // namespace orvel::tools
