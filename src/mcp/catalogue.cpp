#include "mcp/catalogue.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "core/json.h"
#include "mcp/browser_tools.h"

namespace orvel::mcp {
namespace {

struct Entry {
  const char* name;
  const char* capability;
  bool read_only;
  const char* description;
  const char* schema;  // the "properties" and "required" of an object schema
};

constexpr const char* kOpen = R"j({"properties":{},"additionalProperties":true})j";

constexpr Entry kEntries[] = {
    {"read_file", "files", true,
     "Read a file on the remote machine. Relative paths resolve against the workspace; paths "
     "are not confined to it. Text comes back whole; binary files are described instead of "
     "shown unless encoding is base64. Files above the remote's size limit (10 MiB by default) "
     "are refused.",
     R"j({"properties":{
          "path":{"type":"string","description":"File to read, absolute or relative to the workspace"},
          "encoding":{"type":"string","enum":["utf8","base64"],"description":"utf8 (default) or base64"}},
        "required":["path"]})j"},
    {"write_file", "files", false,
     "Create or replace a file (atomically; missing parent folders are created). Relative "
     "paths resolve against the workspace; paths are not confined to it.",
     R"j({"properties":{
          "path":{"type":"string","description":"File to write, absolute or relative to the workspace"},
          "content":{"type":"string","description":"The new content: text, or base64 when encoding is base64"},
          "encoding":{"type":"string","enum":["utf8","base64"],"description":"utf8 (default) or base64"}},
        "required":["path","content"]})j"},
    {"list_directory", "files", true,
     "List a directory: one line per entry with its kind (dir or file), name and size in bytes, "
     "separated by tabs. Relative paths resolve against the workspace; paths are not confined "
     "to it.",
     R"j({"properties":{
          "path":{"type":"string","description":"Directory to list; empty for the workspace itself"}}})j"},
    {"delete_file", "files", false,
     "Delete a file or an empty directory; the workspace folder itself is never deleted. "
     "Relative paths resolve against the workspace; paths are not confined to it.",
     R"j({"properties":{
          "path":{"type":"string","description":"File or empty directory to remove"}},
        "required":["path"]})j"},
    {"glob_files", "files", true,
     "Find files by glob pattern relative to the workspace. Without ** the pattern matches at "
     "one level (*, ?, [...]); with ** the part after it matches file names anywhere below "
     "(e.g. src/**/*.go). Dependency and build folders such as node_modules and .git are "
     "skipped.",
     R"j({"properties":{
          "pattern":{"type":"string","description":"Glob pattern, e.g. *.md or src/**/*.ts"}},
        "required":["pattern"]})j"},
    {"grep_files", "files", true,
     "Search files for lines matching a regular expression (RE2 syntax). Answers one "
     "path:line:text line per match; binary files are listed by name only.",
     R"j({"properties":{
          "pattern":{"type":"string","description":"Regular expression to search for"},
          "path":{"type":"string","description":"Directory or file to search; empty for the workspace"}},
        "required":["pattern"]})j"},
    {"execute_command", "shell", false,
     "Run a command line through the remote machine's shell and return its combined output. "
     "For long-running programs use process_start instead.",
     R"j({"properties":{
          "command":{"type":"string","description":"The command line to run"},
          "timeout":{"type":"integer","description":"Time limit in seconds (default 300, at most 1800)"},
          "cwd":{"type":"string","description":"Working directory, relative to the workspace; empty for the workspace"}},
        "required":["command"]})j"},
    {"str_replace", "code-edit", false,
     "Edit a file by replacing text: the first occurrence of old_string, or every occurrence "
     "with replace_all.",
     R"j({"properties":{
          "path":{"type":"string","description":"File to edit"},
          "old_string":{"type":"string","description":"Exact text to find; must not be empty"},
          "new_string":{"type":"string","description":"Replacement text"},
          "replace_all":{"type":"boolean","description":"Replace every occurrence (default: the first only)"}},
        "required":["path","old_string","new_string"]})j"},
    {"tunnel_start", "tunnel", false,
     "Register a named tunnel to a web server on a local port of the remote machine.",
     R"j({"properties":{
          "name":{"type":"string","description":"Tunnel name"},
          "port":{"type":"integer","minimum":1,"maximum":65535,"description":"Local port"}},
        "required":["name","port"]})j"},
    {"tunnel_stop", "tunnel", false, "Remove a registered tunnel.",
     R"j({"properties":{
          "name":{"type":"string","description":"Tunnel name"}},
        "required":["name"]})j"},
    {"tunnel_list", "tunnel", true, "List the registered tunnels as a JSON array.",
     R"j({"properties":{}})j"},
    {"process_start", "shell", false,
     "Start a long-running command in the background (a dev server, a watcher, a build). "
     "Answers the process id to use with process_logs and process_stop.",
     R"j({"properties":{
          "command":{"type":"string","description":"The command line to run"},
          "label":{"type":"string","description":"Free label for the process"},
          "cwd":{"type":"string","description":"Working directory, relative to the workspace; empty for the workspace"}},
        "required":["command"]})j"},
    {"process_list", "shell", true, "List background processes as a JSON array.",
     R"j({"properties":{}})j"},
    {"process_logs", "shell", true,
     "Show the output of a background process (its newest megabyte is kept).",
     R"j({"properties":{
          "id":{"type":"string","description":"Process id, e.g. p1"},
          "tail":{"type":"integer","description":"Number of last lines; 0 for everything kept"}},
        "required":["id"]})j"},
    {"process_stop", "shell", false,
     "Stop a background process: politely first, forcibly after five seconds.",
     R"j({"properties":{
          "id":{"type":"string","description":"Process id, e.g. p1"}},
        "required":["id"]})j"},
    {"set_workspace", "files", false,
     "Switch the remote machine's workspace to another existing directory.",
     R"j({"properties":{
          "path":{"type":"string","description":"Absolute path of the new workspace"}},
        "required":["path"]})j"},
    {"health_check", "", true,
     "Fetch a public http(s) URL and report its status code, response time, headers and the "
     "first 512 bytes of its body. Private and local addresses are refused.",
     R"j({"properties":{
          "url":{"type":"string","description":"The http or https address to fetch"},
          "timeout":{"type":"integer","description":"Time limit in seconds (default 30, at most 120)"}},
        "required":["url"]})j"},
    {"skill_list", "skills", true,
     "List the skills (instruction bundles with a SKILL.md) found on the remote machine.",
     R"j({"properties":{
          "query":{"type":"string","description":"Case-insensitive filter text"},
          "scope":{"type":"string","enum":["global","project"],"description":"Only skills of this scope"}}})j"},
    {"skill_load", "skills", true, "Load a skill's SKILL.md, or one file inside the skill.",
     R"j({"properties":{
          "name":{"type":"string","description":"Skill name"},
          "scope":{"type":"string","enum":["global","project"],"description":"Take the skill of this scope, even if another hides it"},
          "path":{"type":"string","description":"A file inside the skill folder, relative to it"}},
        "required":["name"]})j"},
    {"skill_save", "skills", false, "Create or replace a skill in ~/.orvel/skills.",
     R"j({"properties":{
          "name":{"type":"string","description":"Skill name (the folder name)"},
          "content":{"type":"string","description":"The whole SKILL.md text"},
          "files":{"type":"object","additionalProperties":{"type":"string"},"description":"Extra files: relative path to text"},
          "scope":{"type":"string","description":"Leave out; project-scope writes are not supported"}},
        "required":["name","content"]})j"},
    {"skill_delete", "skills", false, "Delete a skill from ~/.orvel/skills.",
     R"j({"properties":{
          "name":{"type":"string","description":"Skill name"}},
        "required":["name"]})j"},
    {"skill_import", "skills", false,
     "Import a skill from a local folder, another tool's skill folder or a GitHub repository.",
     R"j({"properties":{
          "source":{"type":"string","description":"Local folder, skill name or GitHub reference"},
          "name":{"type":"string","description":"Name to save it under"}},
        "required":["source"]})j"},
    {"screenshot_url", "screenshot", true,
     "Render an http(s) page in a headless browser on the remote machine and return a PNG.",
     R"j({"properties":{
          "url":{"type":"string","description":"The http or https address to render"},
          "width":{"type":"integer","description":"Window width in pixels"},
          "height":{"type":"integer","description":"Window height in pixels (with width)"}},
        "required":["url"]})j"},
    {"screenshot_element", "screenshot", true,
     "Render an http(s) page in a headless browser on the remote machine and return a PNG "
     "of one element.",
     R"j({"properties":{
          "url":{"type":"string","description":"The http or https address to render"},
          "selector":{"type":"string","description":"CSS selector of the element"},
          "width":{"type":"integer","description":"Window width in pixels"},
          "height":{"type":"integer","description":"Window height in pixels (with width)"}},
        "required":["url","selector"]})j"},
};

boost::json::object schemaOf(const char* text) {
  auto v = json::Parse(text);
  // The schemas are fixed texts of this program; a broken one is a build defect.
  if (!v || !v->is_object()) std::abort();
  boost::json::object schema;
  schema["type"] = "object";
  for (auto& [k, val] : v->get_object()) schema[k] = val;
  return schema;
}

// Tools that change state but only add to it (or switch it), never destroying anything.
constexpr std::string_view kOnlyAdd[] = {"set_workspace", "process_start", "tunnel_start",
                                         "browser_tabs_new"};

bool onlyAdds(std::string_view name) {
  return std::find(std::begin(kOnlyAdd), std::end(kOnlyAdd), name) != std::end(kOnlyAdd);
}

}  // namespace

const Catalogue& Catalogue::Default() {
  static const Catalogue* catalogue = [] {
    auto* c = new Catalogue();
    for (const auto& e : kEntries) {
      c->tools_.push_back(CatalogueTool{e.name, e.capability, e.description, schemaOf(e.schema),
                                        e.read_only, !e.read_only && !onlyAdds(e.name)});
    }
    // The browser tools last, as the daemon registers them.
    auto browser = json::Parse(BrowserToolsJson());
    if (!browser || !browser->is_array()) std::abort();  // a build defect, like the above
    for (const auto& v : browser->get_array()) {
      const auto& t = v.as_object();
      const std::string name(t.at("name").as_string());
      const bool read_only = t.at("readOnly").as_bool();
      c->tools_.push_back(
          CatalogueTool{name, "browser", std::string(t.at("description").as_string()),
                        t.at("inputSchema").as_object(), read_only, !read_only && !onlyAdds(name)});
    }
    return c;
  }();
  return *catalogue;
}

const CatalogueTool* Catalogue::Find(std::string_view name) const {
  for (const auto& t : tools_) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

CatalogueTool Catalogue::Unknown(std::string_view name) {
  return CatalogueTool{std::string(name), "",
                       "A tool of the remote machine; its arguments are passed on unchanged.",
                       schemaOf(kOpen), false};
}

}  // namespace orvel::mcp
