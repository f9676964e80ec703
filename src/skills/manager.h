// The daemon's single owner of skills: knows the workspace and its project directory, rescans
// every root into the index, answers list and load requests, and writes, deletes and imports
// skills in the writable root (home/.orvel/skills), the only folder it ever writes.
// Thread safety: every method may be called from any thread. mu_ guards only the workspace and
// watcher fields and is never held during a scan or a file operation; of two overlapping
// rescans the one that finishes last wins. Writes are not serialised with each other.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/executor.h"
#include "core/logger.h"
#include "core/result.h"
#include "skills/index.h"
#include "skills/roots.h"
#include "skills/watcher.h"

namespace orvel::skills {

inline constexpr std::int64_t kMaxResourceSize = 1048576;  // an extra file or loaded resource
// What one import may copy: a skill is a handful of small files, and a huge folder must not
// fill the disk.
inline constexpr std::size_t kMaxImportFiles = 1000;
inline constexpr std::int64_t kMaxImportBytes = 33554432;  // 32 MiB
inline constexpr const char* kDefaultGithubRawUrl = "https://raw.githubusercontent.com";
inline constexpr std::chrono::seconds kGithubFetchLimit{20};

// The record of Load: a skill (path empty) or one file of it.
struct Loaded {
  std::string name;
  std::string description;  // skill only
  std::string scope;
  std::string source_label;
  std::string source_root;  // skill only
  std::string dir;          // skill only
  std::string path;         // resource only: the relative path as requested
  std::string content;
  std::optional<std::vector<std::string>> files;  // skill only; none when nothing else is there
};

class Manager {
 public:
  struct Options {
    std::shared_ptr<Logger> log;   // a discarding logger when none
    Executor* executor = nullptr;  // lends the watcher its thread; none: no watcher
    std::string home;              // empty: the user's home directory
    std::string working_dir;       // relative import sources; empty: the current directory
    std::string github_raw_url = kDefaultGithubRawUrl;           // no trailing "/"
    std::chrono::milliseconds github_limit = kGithubFetchLimit;  // each request, in total
    std::size_t max_import_files = kMaxImportFiles;
    std::int64_t max_import_bytes = kMaxImportBytes;
    std::chrono::milliseconds watch_debounce{200};
    std::chrono::milliseconds watch_period{std::chrono::minutes(5)};
  };

  // A manager already refreshed once, with the global roots only.
  static std::shared_ptr<Manager> New(Options options);
  ~Manager();  // Close()

  // Takes the workspace and its project directory, rescans, and moves the watcher along.
  void SetWorkspace(const std::string& path);
  // Starts the watcher once; one that cannot start is WARN "skills watcher unavailable".
  void StartWatcher();
  // Stops the watcher, after a rescan it is running has returned.
  void Close();
  void Refresh();

  // Every entry when query and scope are empty; else the entries of that scope (when given)
  // whose "name description label" contains the query, case-insensitively.
  std::vector<Entry> List(const std::string& query, const std::string& scope);
  Result<Loaded> Load(const std::string& name, const std::string& scope, const std::string& path);
  // Files are written in key order; those written before a failure stay.
  Status Save(const std::string& name, const std::string& content,
              const std::map<std::string, std::string>& files);
  Status Delete(const std::string& name);
  // source: a local folder (leading "/", "./", "../" or "~/"), the name of an active skill,
  // or a GitHub reference ([github:]owner/repo[/path]). name: empty for the skill's own. A
  // fetch from GitHub ends early when ctx does (the daemon is stopping).
  Status Import(const std::string& source, const std::string& name,
                const Context& ctx = Context::Background());

  // The registered watch set (tests).
  std::vector<std::string> WatchedPaths() const;

 private:
  explicit Manager(Options options);
  std::vector<Root> rootsLocked() const;
  void applyWatchSetLocked();
  void onWatcherChange();
  Status importDir(const std::string& dir, const std::string& source, const std::string& name);
  Status importGithub(const std::string& ref, const std::string& name, const Context& ctx);

  const Options options_;
  Index index_;

  mutable std::mutex mu_;
  std::string workspace_;             // guarded by mu_
  std::string git_root_;              // guarded by mu_; empty while no workspace is set
  std::unique_ptr<Watcher> watcher_;  // guarded by mu_
  bool closed_ = false;               // guarded by mu_
};

}  // namespace orvel::skills
