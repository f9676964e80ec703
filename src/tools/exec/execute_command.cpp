#include "tools/exec/execute_command.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

#include "core/json.h"
#include "core/strip.h"
#include "platform/process.h"
#include "workspace/blocklist.h"

namespace orvel::tools {
namespace {

// White space as trimming understands it: ASCII and the Unicode space characters.
constexpr std::array<std::string_view, 25> kSpaces = {
    " ",      "\t",     "\n",     "\v",     "\f",     "\r",     "\u0085", "\u00a0", "\u1680",
    "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
    "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};

std::size_t leadingSpace(std::string_view s) {
  for (std::string_view sp : kSpaces) {
    if (s.starts_with(sp)) return sp.size();
  }
  return 0;
}

std::size_t trailingSpace(std::string_view s) {
  for (std::string_view sp : kSpaces) {
    if (s.ends_with(sp)) return sp.size();
  }
  return 0;
}

std::string_view trimSpace(std::string_view s) {
  while (std::size_t n = leadingSpace(s)) s.remove_prefix(n);
  while (std::size_t n = trailingSpace(s)) s.remove_suffix(n);
  return s;
}

std::string truncatedLine(std::string_view stream) {
  return fmt::format("({} truncated after {} bytes)", stream, kMaxCommandOutput);
}

// What went wrong with a command, as the exit-error line shows it.
std::string processError(const platform::RunResult& r, const Context& ctx) {
  if (!r.status.Success() || !r.interrupted) return r.status.ToString();
  // The shell itself exited cleanly, but something it left behind held the output open until
  // the limit or the cancellation.
  if (ctx.Done() && ctx.Err().message() == "context canceled") return "context canceled";
  return "context deadline exceeded";
}

}  // namespace

std::chrono::seconds CommandTimeout(std::int64_t requested_seconds) {
  if (requested_seconds <= 0) return kDefaultCommandTimeout;
  if (requested_seconds > kMaxCommandTimeout.count()) return kMaxCommandTimeout;
  return std::chrono::seconds(requested_seconds);
}

Result<std::string> CommandDir(const ShellConfig& config, const std::string& cwd) {
  const std::string ws = config.workspace ? config.workspace->Get() : std::string();
  if (cwd.empty()) return ws;
  auto resolved = workspace::ResolvePath(ws, cwd);
  if (!resolved) return Fail(Wrap("invalid cwd", resolved.error()));
  return *resolved;
}

Result<std::string> ExecuteCommandExecutor::Execute(const Context& ctx, std::string_view raw_args) {
  std::string command, cwd;
  std::int64_t timeout = 0;
  auto args = ParseArgs(raw_args, "ExecuteCommandArgs");
  if (!args) return Fail(Wrap("parse args", args.error()));
  const json::FieldReader reader(*args);
  for (auto st : {reader.String("command", command), reader.Int64("timeout", timeout),
                  reader.String("cwd", cwd)}) {
    if (!st) return Fail(Wrap("parse args", st.error()));
  }
  if (command.empty()) return Failf("command is required");
  if (workspace::IsBlocklisted(command, config_.blocklist)) return Failf("command is blocklisted");

  platform::RunOptions run_options;
  run_options.timeout = CommandTimeout(timeout);
  run_options.max_output = kMaxCommandOutput;
  run_options.exit_grace = kCommandExitGrace;
  auto dir = CommandDir(config_, cwd);
  if (!dir) return Fail(dir.error());

  platform::ProcessOptions options;
  options.argv = platform::ShellArgv(command);
  options.dir = *dir;
  auto run = platform::Run(options, ctx, run_options);
  if (!run) return Fail(Wrap("command failed", run.error()));

  // The cap counts the stream as the response carries it, escaped: 32 MiB of "<" would
  // otherwise become a 192 MiB response.
  auto capped = [](std::string s, bool& truncated) {
    if (const std::size_t keep = JsonTextPrefix(s, kMaxCommandOutput); keep < s.size()) {
      s.resize(keep);
      truncated = true;
    }
    return s;
  };
  std::string text = capped(std::string(trimSpace(StripBinaryBytes(run->out))), run->out_truncated);
  if (run->out_truncated) {
    if (!text.empty()) text += '\n';
    text += truncatedLine("stdout");
  }
  if (!run->err.empty()) {
    if (!text.empty()) text += '\n';
    text += capped(std::string(trimSpace(StripBinaryBytes(run->err))), run->err_truncated);
    if (run->err_truncated) text += "\n" + truncatedLine("stderr");
  }

  if (run->output_left_open) {
    if (!text.empty()) text += '\n';
    text += "(processes the command started are still running; their later output is not shown)";
  }
  if (!run->status.Success() || run->interrupted) {
    std::string error = processError(*run, ctx);
    // Killed by our own limit rather than by the call's context: say so, as "signal: killed"
    // alone reads like the command crashed.
    std::string limit;
    if (run->interrupted && !ctx.Done()) {
      limit =
          fmt::format("the command hit the time limit after {} s", CommandTimeout(timeout).count());
    }
    if (text.empty()) {
      if (!limit.empty()) error += "; " + limit;
      return Fail(Wrap("command failed", Error(error)));
    }
    text += "\n(exit error: " + error + ")";
    if (!limit.empty()) text += "\n(" + limit + ")";
  }
  return TextResult(text);
}

}  // namespace orvel::tools
