// The grep_files tool and its two back-ends: ripgrep when "rg" is on PATH, else a built-in
// walker that searches with RE2.
//
// Both produce one "path:line:text" line per matching line and close with a note naming the
// binary files they met instead of showing their contents.
// Thread safety: providers hold no mutable state; Search may run from many calls at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/executor.h"
#include "core/result.h"
#include "tools/registry.h"

namespace orvel::workspace {
class SharedWorkspace;
}

namespace orvel::tools {

// The most a grep_files result carries, in bytes as the response encodes them (escaped JSON).
// Results beyond it are cut after the last whole line that fits and end with TruncatedNote().
// Providers stop collecting well before their memory outgrows it.
inline constexpr std::size_t kMaxGrepOutput = 16 << 20;

// "(results truncated after N bytes; narrow the pattern or the path to see the rest)"
std::string TruncatedNote();

class GrepProvider {
 public:
  virtual ~GrepProvider() = default;
  // Searches below path (absolute; a directory or a single file) for lines matching pattern.
  virtual Result<std::string> Search(const Context& ctx, std::string_view pattern,
                                     const std::string& path) = 0;
};

// Runs "rg --json" and decodes its event stream.
class RipgrepAdapter : public GrepProvider {
 public:
  // program: the ripgrep executable (a bare "rg" is looked up on PATH when started).
  explicit RipgrepAdapter(std::string program = "rg") : program_(std::move(program)) {}
  Result<std::string> Search(const Context& ctx, std::string_view pattern,
                             const std::string& path) override;
  // The argument list, without the program name.
  static std::vector<std::string> Arguments(std::string_view pattern, const std::string& path);

 private:
  std::string program_;
};

// Walks the tree itself (depth-first, name order, links not followed) and searches each file
// with RE2. Files are read and searched by the calling thread and helpers on the Executor;
// results keep walk order.
class GoRegexpAdapter : public GrepProvider {
 public:
  // executor: runs the helpers and must outlive the adapter; null: the adapter keeps its own.
  explicit GoRegexpAdapter(std::int64_t max_file_size, int threads = 0,
                           Executor* executor = nullptr);
  ~GoRegexpAdapter() override;
  Result<std::string> Search(const Context& ctx, std::string_view pattern,
                             const std::string& path) override;

 private:
  // Runs work on this thread and on up to `helpers` pool threads; returns once no helper is
  // inside work.
  void RunHelpers(int helpers, const std::function<void()>& work);

  std::int64_t max_file_size_;
  int threads_;  // 0: one per core, at most 8
  std::unique_ptr<Executor> own_executor_;
  Executor* executor_;
};

// Turns ripgrep's JSON lines into the result text, fed in pieces as they arrive (split
// anywhere, a line across pieces included). Lines a decoder refuses are passed over; a line
// longer than 8 MiB ends the decoding. Not thread safe.
class RipgrepDecoder {
 public:
  RipgrepDecoder();
  ~RipgrepDecoder();
  RipgrepDecoder(const RipgrepDecoder&) = delete;
  RipgrepDecoder& operator=(const RipgrepDecoder&) = delete;

  void Feed(std::string_view piece);
  // Bytes of result text from files whose search has ended (their lines can no longer change):
  // once above kMaxGrepOutput, the rest of the search cannot reach the result.
  std::size_t SettledBytes() const;
  // Decodes a last line without its newline and returns the text; call once, after the last
  // Feed.
  std::string Finish();

 private:
  struct State;
  void decodeLine(std::string_view line);

  std::unique_ptr<State> state_;
  std::string partial_;  // the start of a line whose newline has not arrived yet
  bool stopped_ = false;
};

// The same for a whole output at once.
std::string DecodeRipgrepJson(std::string_view output);

// "[skipped N binary file(s) — ...]" with the first ten paths and a count of the rest.
std::string BinaryNote(const std::vector<std::string>& paths);

// The provider the daemon uses: ripgrep when "rg" is found on PATH, else the walker (on
// executor, or one of its own when null).
std::shared_ptr<GrepProvider> ChooseGrepProvider(std::int64_t max_file_size,
                                                 Executor* executor = nullptr);

// Tool "grep_files" (capability "files").
std::shared_ptr<ToolExecutor> NewGrepFilesTool(std::shared_ptr<workspace::SharedWorkspace> ws,
                                               std::shared_ptr<GrepProvider> provider);

}  // namespace orvel::tools
