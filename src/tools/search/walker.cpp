// The built-in grep back-end: a depth-first walk in name order, then a parallel search of the
// collected files whose results are joined back in walk order.
#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "core/text.h"
#include "platform/files.h"
#include "tools/files/skip_dirs.h"
#include "tools/search/grep.h"

namespace orvel::tools {
namespace {

constexpr std::int64_t kDefaultLimit = 10485760;

std::string joinPath(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// Collects the files below root in walk order. Unreadable directories are passed over.
// Returns false when the context ended during the walk.
bool collectFiles(const Context& ctx, const std::string& dir, std::vector<std::string>& out) {
  auto entries = platform::ListDir(dir);
  if (!entries) return true;
  for (auto& e : *entries) {
    std::string path = joinPath(dir, e.name);
    if (e.type == platform::FileType::kDirectory) {
      if (IsSkipDir(e.name)) continue;
      if (ctx.Done()) return false;
      if (!collectFiles(ctx, path, out)) return false;
    } else if (e.type == platform::FileType::kSymlink) {
      continue;  // links are not followed, so a link cannot lead the search out of the tree
    } else {
      out.push_back(std::move(path));
    }
  }
  return true;
}

// Reads a regular file whole when it is within the limit; nullopt to pass over it. A link is
// not followed here either, even when it was made after the walk saw the name.
std::optional<std::string> readWithin(const std::string& path, std::int64_t limit) {
  auto read = platform::ReadLimited(path, limit, {.follow_links = false, .regular_only = true});
  if (!read || read->too_big) return std::nullopt;
  return std::move(read->data);
}

struct FileResult {
  std::string matches;  // "path:n:text" lines joined with \n
  bool binary = false;
};

std::string_view trimLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Appends the matching lines of one file. Lines end at \n; a last line without one counts.
void searchLines(const RE2& re, const RE2* prefilter, const std::string& path,
                 std::string_view data, std::string& out) {
  size_t line_no = 0;  // number of the line starting at `counted`
  size_t counted = 0;  // offset up to which newlines have been counted
  auto emit = [&](size_t start, size_t end) {
    // Line numbers are counted lazily: only files with matches pay for it.
    line_no += static_cast<size_t>(std::count(data.begin() + counted, data.begin() + start, '\n'));
    counted = start;
    if (!out.empty()) out += '\n';
    out += path;
    out += ':';
    out += std::to_string(line_no + 1);
    out += ':';
    out += trimLine(data.substr(start, end - start));
  };
  if (prefilter == nullptr) {
    size_t start = 0;
    while (start < data.size()) {
      size_t nl = data.find('\n', start);
      const size_t end = nl == std::string_view::npos ? data.size() : nl;
      if (RE2::PartialMatch(trimLine(data.substr(start, end - start)), re)) emit(start, end);
      if (nl == std::string_view::npos || out.size() > kMaxGrepOutput) break;
      start = nl + 1;
    }
    return;
  }
  // Find candidates with one search over the whole buffer, then confirm each line on its own.
  size_t pos = 0;
  while (pos < data.size()) {
    std::string_view rest = data.substr(pos);
    re2::StringPiece m;
    if (!prefilter->Match(re2::StringPiece(rest.data(), rest.size()), 0, rest.size(),
                          RE2::UNANCHORED, &m, 1)) {
      return;
    }
    const size_t at = pos + static_cast<size_t>(m.data() - rest.data());
    // An empty match after the final line feed is not on a line.
    if (at == data.size() && data.back() == '\n') return;
    const size_t prev = at == 0 ? std::string_view::npos : data.rfind('\n', at - 1);
    size_t start = prev == std::string_view::npos ? 0 : prev + 1;
    if (start < pos) start = pos;
    size_t nl = data.find('\n', at);
    const size_t end = nl == std::string_view::npos ? data.size() : nl;
    if (RE2::PartialMatch(trimLine(data.substr(start, end - start)), re)) emit(start, end);
    // More than a result can carry: the caller cuts it and says so.
    if (nl == std::string_view::npos || out.size() > kMaxGrepOutput) return;
    pos = nl + 1;
  }
}

}  // namespace

GoRegexpAdapter::GoRegexpAdapter(std::int64_t max_file_size, int threads, Executor* executor)
    : max_file_size_(max_file_size), threads_(threads), executor_(executor) {
  if (!executor_) {
    own_executor_ = std::make_unique<Executor>();
    executor_ = own_executor_.get();
  }
}

GoRegexpAdapter::~GoRegexpAdapter() = default;

void GoRegexpAdapter::RunHelpers(int helpers, const std::function<void()>& work) {
  // Helpers still queued when this thread is done must not wait to run (the search itself
  // may hold the last free pool thread): they find the search closed and return untouched.
  struct Helpers {
    std::mutex mu;
    std::condition_variable cv;
    int active = 0;       // guarded by mu; helpers inside work
    bool closed = false;  // guarded by mu
  };
  auto shared = std::make_shared<Helpers>();
  for (int i = 0; i < helpers; ++i) {
    // Refused: search with the threads we have (at least this one).
    if (!executor_->Post([shared, &work] {
          {
            std::lock_guard lock(shared->mu);
            if (shared->closed) return;
            ++shared->active;
          }
          work();
          std::lock_guard lock(shared->mu);
          --shared->active;
          shared->cv.notify_all();
        })) {
      break;
    }
  }
  work();
  std::unique_lock lock(shared->mu);
  shared->closed = true;
  shared->cv.wait(lock, [&] { return shared->active == 0; });
}

Result<std::string> GoRegexpAdapter::Search(const Context& ctx, std::string_view pattern,
                                            const std::string& path) {
  RE2::Options opts;
  opts.set_log_errors(false);
  RE2 re(pattern, opts);
  if (!re.ok()) return Fail(Wrap("compile pattern", Error(re.error())));
  // The whole-buffer candidate search agrees with per-line matching except for \A, \z and a
  // $ before a carriage return; for those, every line is tested on its own.
  const std::string pat(pattern);
  std::unique_ptr<RE2> prefilter;
  if (pat.find("\\A") == std::string::npos && pat.find("\\z") == std::string::npos) {
    prefilter = std::make_unique<RE2>("(?m)" + pat, opts);
    if (!prefilter->ok()) prefilter.reset();
  }
  const std::int64_t limit = max_file_size_ >= 1 ? max_file_size_ : kDefaultLimit;

  std::vector<std::string> files;
  if (auto info = platform::Lstat(path); info && !info->IsDir()) {
    files.push_back(path);
  } else if (!IsSkipDir(path.substr(path.find_last_of('/') + 1))) {
    if (!collectFiles(ctx, path, files)) return Fail(Wrap("walk directory", ctx.Err()));
  }

  std::vector<FileResult> results(files.size());
  std::atomic<size_t> next{0};
  std::atomic<bool> cancelled{false};
  // Matches found so far: once they fill the result, files further on are not searched.
  std::atomic<size_t> found{0};
  std::atomic<bool> full{false};
  auto worker = [&] {
    for (size_t i = next++; i < files.size(); i = next++) {
      if (ctx.Done()) {
        cancelled = true;
        return;
      }
      if (found.load() > kMaxGrepOutput) {
        full = true;
        return;
      }
      auto data = readWithin(files[i], limit);
      if (!data) continue;
      if (LooksBinary(*data)) {
        results[i].binary = true;
        continue;
      }
      const bool has_cr = data->find('\r') != std::string::npos;
      searchLines(re, has_cr ? nullptr : prefilter.get(), files[i], *data, results[i].matches);
      found += results[i].matches.size();
    }
  };
  int threads = threads_ > 0 ? threads_ : static_cast<int>(std::thread::hardware_concurrency());
  threads = std::clamp(threads, 1, 8);
  if (files.size() < 2) threads = 1;
  RunHelpers(threads - 1, worker);
  if (cancelled) return Fail(Wrap("walk directory", ctx.Err()));

  std::string out;
  std::vector<std::string> binaries;
  for (size_t i = 0; i < files.size(); ++i) {
    if (results[i].binary) {
      binaries.push_back(files[i]);
    } else if (!results[i].matches.empty()) {
      if (!out.empty()) out += '\n';
      out += results[i].matches;
    }
  }
  if (!binaries.empty()) {
    if (!out.empty()) out += '\n';
    out += BinaryNote(binaries);
  }
  if (full) out += (out.empty() ? "" : "\n") + TruncatedNote();
  return out;
}

}  // namespace orvel::tools
