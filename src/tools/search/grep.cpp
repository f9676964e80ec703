#include "tools/search/grep.h"

#include <fmt/format.h>

#include "core/json.h"
#include "platform/exec_lookup.h"
#include "platform/process.h"
#include "tools/files/skip_dirs.h"
#include "workspace/workspace.h"

namespace orvel::tools {
namespace {

constexpr std::size_t kStderrLines = 5;
constexpr std::size_t kMaxRipgrepEvents = 4 * kMaxGrepOutput;

// Cuts a result above kMaxGrepOutput after its last whole line that fits, with the note.
std::string capResult(std::string text) {
  const std::string note = TruncatedNote();
  const std::size_t room = kMaxGrepOutput - note.size() - 1;
  std::size_t keep = JsonTextPrefix(text, kMaxGrepOutput);
  if (keep == text.size()) return text;
  keep = JsonTextPrefix(text, room);
  const std::size_t nl = text.rfind('\n', keep);
  text.resize(nl == std::string::npos || keep == 0 ? 0 : nl);
  return text + (text.empty() ? "" : "\n") + note;
}

// The exit status followed by the first non-blank lines of ripgrep's own message (a bad
// pattern, a missing path), which the status alone does not tell.
std::string withStderr(std::string text, std::string_view err) {
  std::size_t kept = 0;
  while (!err.empty() && kept < kStderrLines) {
    const std::size_t end = err.find('\n');
    std::string_view line = err.substr(0, end);
    err.remove_prefix(end == std::string_view::npos ? err.size() : end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty()) continue;
    text += kept++ == 0 ? ": " : "\n";
    text += line;
  }
  return text;
}

}  // namespace

std::string TruncatedNote() {
  return fmt::format(
      "(results truncated after {} bytes; narrow the pattern or the path to see the rest)",
      kMaxGrepOutput);
}

std::vector<std::string> RipgrepAdapter::Arguments(std::string_view pattern,
                                                   const std::string& path) {
  std::vector<std::string> args = {"--json", "--binary"};
  for (std::string_view dir : skipDirs) {
    args.emplace_back("--glob");
    args.push_back("!" + std::string(dir) + "/");
  }
  args.emplace_back("--");  // the pattern can never be read as an option
  args.emplace_back(pattern);
  args.push_back(path);
  return args;
}

Result<std::string> RipgrepAdapter::Search(const Context& ctx, std::string_view pattern,
                                           const std::string& path) {
  platform::ProcessOptions opts;
  opts.argv = Arguments(pattern, path);
  opts.argv.insert(opts.argv.begin(), program_);
  // Events are decoded as ripgrep prints them, while it still searches, and the search is
  // stopped once the files it has finished fill a result: ripgrep prints each file's events
  // together, so what follows could only be cut off. Events are several times the size of the
  // lines they carry; past kMaxRipgrepEvents the rest is read and dropped (its last event cut
  // short, which decoding skips).
  const Context run_ctx = ctx.WithCancel();
  RipgrepDecoder decoder;
  std::size_t events = 0;
  bool truncated = false;
  bool full = false;
  platform::RunOptions run;
  run.on_stdout = [&](std::string_view piece) {
    if (full) return;
    const std::size_t room = kMaxRipgrepEvents - events;
    if (piece.size() > room) {
      truncated = true;
      piece = piece.substr(0, room);
    }
    events += piece.size();
    if (!piece.empty()) decoder.Feed(piece);
    if (decoder.SettledBytes() > kMaxGrepOutput) {
      full = true;
      run_ctx.Cancel();
    }
  };
  auto res = platform::Run(opts, run_ctx, run);
  if (!res) return Fail(Wrap("ripgrep", res.error()));
  auto decoded = [&] {
    std::string text = decoder.Finish();
    if (truncated || full) text += (text.empty() ? "" : "\n") + TruncatedNote();
    return text;
  };
  // A search ended by cancellation, or stopped with enough, returns what it found so far.
  if (res->interrupted && run_ctx.Done()) return decoded();
  const auto& st = res->status;
  if (st.signal == 0 && (st.code == 0 || st.code == 1)) return decoded();
  return Fail(Wrap("ripgrep", Error(withStderr(st.ToString(), res->err))));
}

std::shared_ptr<GrepProvider> ChooseGrepProvider(std::int64_t max_file_size, Executor* executor) {
  if (auto rg = platform::LookPath("rg")) return std::make_shared<RipgrepAdapter>(*rg);
  return std::make_shared<GoRegexpAdapter>(max_file_size, 0, executor);
}

namespace {

class GrepFilesExecutor : public ToolExecutor {
 public:
  GrepFilesExecutor(std::shared_ptr<workspace::SharedWorkspace> ws,
                    std::shared_ptr<GrepProvider> provider)
      : ws_(std::move(ws)), provider_(std::move(provider)) {}

  Result<std::string> Execute(const Context& ctx, std::string_view raw_args) override {
    auto args = ParseArgs(raw_args, "GrepArgs");
    if (!args) return Fail(Wrap("parse args", args.error()));
    json::FieldReader r(*args);
    std::string pattern, path;
    if (auto st = r.String("pattern", pattern); !st) return Fail(Wrap("parse args", st.error()));
    if (auto st = r.String("path", path); !st) return Fail(Wrap("parse args", st.error()));
    auto resolved = workspace::ResolvePath(ws_->Get(), path.empty() ? "." : path);
    if (!resolved) return Fail(resolved.error());
    auto text = provider_->Search(ctx, pattern, *resolved);
    if (!text) return Fail(text.error());
    return TextResult(capResult(std::move(*text)));
  }
  std::string Name() const override { return "grep_files"; }
  std::string RequiredCapability() const override { return "files"; }

 private:
  std::shared_ptr<workspace::SharedWorkspace> ws_;
  std::shared_ptr<GrepProvider> provider_;
};

}  // namespace

std::shared_ptr<ToolExecutor> NewGrepFilesTool(std::shared_ptr<workspace::SharedWorkspace> ws,
                                               std::shared_ptr<GrepProvider> provider) {
  return std::make_shared<GrepFilesExecutor>(std::move(ws), std::move(provider));
}

}  // namespace orvel::tools
