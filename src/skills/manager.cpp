#include "skills/manager.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/build_target.h"
#include "platform/files.h"
#include "platform/http_client.h"
#include "platform/paths.h"
#include "skills/skill_md.h"
#include "workspace/path.h"

namespace orvel::skills {
namespace {

constexpr platform::FileMode kDirMode = 0755;
constexpr platform::FileMode kFileMode = 0644;

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  });
  return out;
}

bool escapes(const Result<std::string>& rel) { return !rel || rel->starts_with(".."); }

// Writes a skill file atomically (a reader or the watcher never sees half of it), refusing a
// link planted at its name: the write would land wherever the link points.
Status writeSkillFile(const std::string& path, std::string_view data) {
  if (auto info = platform::Lstat(path); info && info->type == platform::FileType::kSymlink) {
    return Failf("refusing to write through symbolic link: {}", path);
  }
  return platform::ReplaceFile(path, data, kFileMode);
}

// Removes path and everything below it; a link is removed as a link.
Status removeTree(const std::string& path) {
  auto info = platform::Lstat(path);
  if (!info) return Fail(info.error());
  if (info->IsDir()) {
    auto entries = platform::ListDir(path);
    if (!entries) return Fail(entries.error());
    for (const auto& e : *entries) {
      if (auto st = removeTree(path + "/" + e.name); !st) return st;
    }
  }
  return platform::Remove(path);
}

// The files of an import source below `dir` (relative keys with "/"), within the import caps.
// Links to files are read through when they stay inside the source; links to directories are
// never followed (a loop would never end) and unreadable or oversized files are left out.
class ImportCollector {
 public:
  ImportCollector(std::string real_root, std::size_t max_files, std::int64_t max_bytes)
      : real_root_(std::move(real_root)), max_files_(max_files), max_bytes_(max_bytes) {}

  Status Walk(const std::string& dir, const std::string& rel) {
    auto entries = platform::ListDir(dir);
    if (!entries) return Ok();
    for (const auto& e : *entries) {
      const std::string path = dir + "/" + e.name;
      const std::string key = rel.empty() ? e.name : rel + "/" + e.name;
      if (e.type == platform::FileType::kDirectory) {
        if (auto st = Walk(path, key); !st) return st;
        continue;
      }
      if (key == "SKILL.md") continue;
      std::string source = path;
      if (e.type == platform::FileType::kSymlink) {
        auto target = platform::RealPath(path);
        if (!target || escapes(workspace::RelPath(real_root_, *target))) continue;
        source = *target;
      } else if (e.type != platform::FileType::kRegular) {
        continue;
      }
      auto info = platform::Stat(source);
      if (!info || info->type != platform::FileType::kRegular) continue;
      auto data = platform::ReadLimited(source, kMaxResourceSize, {.regular_only = true});
      if (!data || data->too_big) continue;
      if (files_.size() >= max_files_) {
        return Failf("skill folder too large to import: more than {} files", max_files_);
      }
      bytes_ += static_cast<std::int64_t>(data->data.size());
      if (bytes_ > max_bytes_) {
        return Failf("skill folder too large to import: more than {} bytes", max_bytes_);
      }
      files_[key] = std::move(data->data);
    }
    return Ok();
  }

  std::map<std::string, std::string>& Files() { return files_; }

 private:
  const std::string real_root_;
  const std::size_t max_files_;
  const std::int64_t max_bytes_;
  std::map<std::string, std::string> files_;
  std::int64_t bytes_ = 0;
};

}  // namespace

std::shared_ptr<Manager> Manager::New(Options options) {
  if (!options.log) options.log = Logger::Discard();
  if (options.home.empty()) {
    if (auto home = platform::HomeDir(); home) options.home = *home;
  }
  std::shared_ptr<Manager> manager(new Manager(std::move(options)));
  manager->Refresh();
  return manager;
}

Manager::Manager(Options options) : options_(std::move(options)) {}

Manager::~Manager() { Close(); }

std::vector<Root> Manager::rootsLocked() const {
  std::vector<Root> roots;
  if (!git_root_.empty()) roots = ProjectRoots(git_root_);
  for (auto& r : GlobalRoots(options_.home)) roots.push_back(std::move(r));
  return roots;
}

void Manager::Refresh() {
  std::vector<Root> roots;
  {
    std::lock_guard lock(mu_);
    roots = rootsLocked();
  }
  index_.Replace(ScanRoots(roots));
}

void Manager::SetWorkspace(const std::string& path) {
  std::string git_root = FindGitRoot(path);
  {
    std::lock_guard lock(mu_);
    workspace_ = path;
    git_root_ = std::move(git_root);
  }
  Refresh();
  std::lock_guard lock(mu_);
  if (watcher_) applyWatchSetLocked();
}

void Manager::applyWatchSetLocked() {
  std::vector<std::string> paths;
  for (const auto& root : rootsLocked()) {
    paths.push_back(root.path);
    paths.push_back(workspace::DirName(root.path));
  }
  watcher_->SetPaths(paths);
}

void Manager::onWatcherChange() {
  Refresh();
  // A root that appeared since the last SetPaths is watched from now on.
  std::lock_guard lock(mu_);
  if (watcher_) applyWatchSetLocked();
}

void Manager::StartWatcher() {
  std::lock_guard lock(mu_);
  if (watcher_ || closed_) return;
  if (options_.executor == nullptr) {
    options_.log->Warn("skills watcher unavailable", {{"error", "no executor"}});
    return;
  }
  auto watcher = Watcher::New({.log = options_.log,
                               .on_change = [this] { onWatcherChange(); },
                               .executor = options_.executor,
                               .debounce = options_.watch_debounce,
                               .period = options_.watch_period});
  if (!watcher) {
    options_.log->Warn("skills watcher unavailable", {{"error", watcher.error()}});
    return;
  }
  watcher_ = std::move(*watcher);
  applyWatchSetLocked();
  if (auto st = watcher_->Start(); !st) {
    options_.log->Warn("skills watcher unavailable", {{"error", st.error()}});
    watcher_.reset();
  }
}

void Manager::Close() {
  std::unique_ptr<Watcher> watcher;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    watcher = std::move(watcher_);
  }
  // The watcher's rescan takes mu_: stop it with the lock released.
  if (watcher) watcher->Stop();
}

std::vector<std::string> Manager::WatchedPaths() const {
  std::lock_guard lock(mu_);
  return watcher_ ? watcher_->Paths() : std::vector<std::string>{};
}

std::vector<Entry> Manager::List(const std::string& query, const std::string& scope) {
  Refresh();
  std::vector<Entry> entries = index_.List();
  if (query.empty() && scope.empty()) return entries;
  const std::string needle = lower(query);
  std::erase_if(entries, [&](const Entry& e) {
    if (!scope.empty() && e.scope != scope) return true;
    if (needle.empty()) return false;
    return lower(e.name + " " + e.description + " " + e.source_label).find(needle) ==
           std::string::npos;
  });
  return entries;
}

Result<Loaded> Manager::Load(const std::string& name, const std::string& scope,
                             const std::string& path) {
  Refresh();
  std::optional<Entry> entry = scope.empty() ? index_.Get(name) : index_.GetByScope(scope, name);
  if (!entry) return Failf("skill not found: {}", name);
  if (entry->status != kStatusOk) {
    return Failf("skill {} is invalid: {}", name, entry->invalid_reason);
  }
  Loaded out;
  out.name = entry->name;
  out.scope = entry->scope;
  out.source_label = entry->source_label;
  if (!path.empty()) {
    auto file = SafeJoin(entry->dir, path);
    if (!file) return Fail(file.error());
    auto info = platform::Stat(*file);
    if (!info) return Fail(Wrap("read resource", info.error()));
    if (info->size > kMaxResourceSize) return Failf("resource exceeds size limit");
    auto data = platform::ReadLimited(*file, kMaxResourceSize);
    if (!data) return Fail(data.error());
    if (data->too_big) return Failf("resource exceeds size limit");
    out.path = path;
    out.content = std::move(data->data);
    return out;
  }
  auto data = platform::ReadLimited(entry->dir + "/SKILL.md", kMaxSkillMdSize);
  if (!data) return Fail(data.error());
  if (data->too_big) return Failf("SKILL.md exceeds size limit");
  out.description = entry->description;
  out.source_root = entry->source_root;
  out.dir = entry->dir;
  out.content = std::move(data->data);
  if (auto files = ListBundledFiles(entry->dir); !files.empty()) out.files = std::move(files);
  return out;
}

Status Manager::Save(const std::string& name, const std::string& content,
                     const std::map<std::string, std::string>& files) {
  if (auto st = ValidateSkillName(name); !st) return st;
  if (content.empty()) return Failf("content is required");
  if (static_cast<std::int64_t>(content.size()) > kMaxSkillMdSize) {
    return Failf("content exceeds size limit");
  }
  if (auto parsed = ParseSkillMd(content); !parsed) {
    return Fail(Wrap("invalid SKILL.md", parsed.error()));
  }
  const std::string root = WritableRoot(options_.home);
  if (root.empty()) return Failf("cannot resolve home directory");
  const std::string dir = root + "/" + name;
  if (auto st = platform::MakeDirs(dir, kDirMode); !st) return st;
  if (auto st = writeSkillFile(dir + "/SKILL.md", content); !st) return st;
  for (const auto& [rel, text] : files) {
    auto path = SafeJoin(dir, rel);
    if (!path) return Fail(path.error());
    if (static_cast<std::int64_t>(text.size()) > kMaxResourceSize) {
      return Failf("bundled file {} exceeds size limit", rel);
    }
    if (auto st = platform::MakeDirs(workspace::DirName(*path), kDirMode); !st) return st;
    if (auto st = writeSkillFile(*path, text); !st) return st;
  }
  Refresh();
  return Ok();
}

Status Manager::Delete(const std::string& name) {
  if (auto st = ValidateSkillName(name); !st) return st;
  const std::string root = WritableRoot(options_.home);
  if (root.empty()) return Failf("cannot resolve home directory");
  const std::string target = root + "/" + name;
  std::string real_target = target;
  if (auto real = platform::RealPath(target); real) {
    real_target = *real;
  } else if (real.error().IsNotFound()) {
    return Failf("skill not found in ~/.orvel/skills: {}", name);
  }
  auto real_root = platform::RealPath(root);
  if (escapes(workspace::RelPath(real_root ? *real_root : root, real_target))) {
    return Failf("refusing to delete outside ~/.orvel/skills");
  }
  if (auto st = removeTree(target); !st) return st;
  Refresh();
  return Ok();
}

Status Manager::Import(const std::string& source, const std::string& name, const Context& ctx) {
  if (source.empty()) return Failf("source is required");
  // A folder on this machine: absolute, or from the current directory or the home folder, with
  // either slash where Windows allows both.
  const bool windows = platform::NativePathStyle() == platform::PathStyle::kWindows;
  auto below = [&](std::string_view prefix) {
    if (!source.starts_with(prefix)) return false;
    const char next = source.size() > prefix.size() ? source[prefix.size()] : '\0';
    return next == '/' || (windows && next == '\\');
  };
  if (workspace::IsAbsPath(source)) return importDir(workspace::CleanPath(source), source, name);
  if (below(".") || below("..")) {
    std::string base = options_.working_dir;
    if (base.empty()) {
      auto cwd = platform::WorkingDir();
      if (!cwd) return Fail(cwd.error());
      base = *cwd;
    }
    return importDir(workspace::JoinPath(base, source), source, name);
  }
  if (below("~")) {
    if (options_.home.empty()) return Failf("cannot resolve home directory");
    return importDir(workspace::JoinPath(options_.home, source.substr(2)), source, name);
  }
  std::string ref = source;
  if (ref.starts_with("github:")) ref.erase(0, 7);
  const bool github = ref.find('/') != std::string::npos && ref.find(' ') == std::string::npos;
  Refresh();
  if (auto entry = index_.Get(source); entry) return importDir(entry->dir, source, name);
  if (github) return importGithub(ref, name, ctx);
  return Failf("skill not found: {}", source);
}

Status Manager::importDir(const std::string& dir, const std::string& source,
                          const std::string& name) {
  auto info = platform::Stat(dir);
  if (!info || !info->IsDir()) return Failf("source is not a skill directory: {}", source);
  auto md = platform::ReadLimited(dir + "/SKILL.md", kMaxSkillMdSize);
  if (!md) return Fail(Wrap("source missing SKILL.md", md.error()));
  if (md->too_big) return Failf("content exceeds size limit");
  auto parsed = ParseSkillMd(md->data);
  if (!parsed) return Fail(parsed.error());
  auto real = platform::RealPath(dir);
  ImportCollector collector(real ? *real : dir, options_.max_import_files,
                            options_.max_import_bytes);
  if (auto st = collector.Walk(real ? *real : dir, ""); !st) return st;
  return Save(name.empty() ? parsed->name : name, md->data, collector.Files());
}

Status Manager::importGithub(const std::string& ref, const std::string& name, const Context& ctx) {
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    const std::size_t slash = ref.find('/', start);
    parts.push_back(ref.substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (parts.size() < 2) return Failf("github source must be owner/repo[/path]");
  std::string path;
  for (std::size_t i = 2; i < parts.size(); ++i) path += (i > 2 ? "/" : "") + parts[i];
  if (path.ends_with('/')) path.pop_back();

  std::string base = options_.github_raw_url;
  while (base.ends_with('/')) base.pop_back();
  std::string text;
  std::optional<Error> last;
  for (const char* branch : {"main", "master"}) {
    const std::string url = fmt::format("{}/{}/{}/{}/{}SKILL.md", base, parts[0], parts[1], branch,
                                        path.empty() ? "" : path + "/");
    // One byte past the limit tells a body at the limit from a longer one.
    auto answer = platform::HttpFetch({.url = url,
                                       .timeout = options_.github_limit,
                                       .max_body = kMaxSkillMdSize + 1,
                                       .on_limit = platform::BodyLimit::kTruncate},
                                      ctx);
    if (!answer) {
      last = answer.error();
      continue;
    }
    if (answer->status != 200) {
      last = Errorf("HTTP {} from {}", answer->status, url);
      continue;
    }
    if (static_cast<std::int64_t>(answer->body.size()) > kMaxSkillMdSize) {
      return Failf("remote SKILL.md too large");
    }
    text = std::move(answer->body);
    break;
  }
  if (text.empty()) {
    if (last) return Fail(Wrap("fetch github skill", *last));
    return Failf("fetch github skill failed");
  }
  auto parsed = ParseSkillMd(text);
  if (!parsed) return Fail(parsed.error());
  return Save(name.empty() ? parsed->name : name, text, {});
}

}  // namespace orvel::skills
