// `orvel mcp serve`: an MCP server on standard input and output that runs this machine's
// tools in process, with no relay. One JSON-RPC message per line each way; requests are
// answered as their calls finish, so a slow command does not hold up a file read.
//
// The catalogue (names, descriptions, input schemas, annotations) is the one the relay's MCP
// endpoint serves (mcp/catalogue.h), and arguments are checked against it the same way.
// Thread safety: Run is called once; calls run on the executor and write their answers
// through one lock.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/executor.h"
#include "core/logger.h"
#include "core/result.h"
#include "mcp/catalogue.h"
#include "tools/registry.h"

namespace orvel::localmcp {

// What stock MCP clients accept on one line; server-filesystem's clients break above it.
inline constexpr std::size_t kMaxAnswerBytes = 10 * 1024 * 1024;

struct ServerOptions {
  std::string server_version;
  // Tool names served, in catalogue order (see SelectTools).
  std::vector<std::string> tools;
  std::size_t max_answer = kMaxAnswerBytes;
  std::string instructions;
};

class StdioServer {
 public:
  // Called with each answer line (without its newline), never concurrently.
  using WriteLine = std::function<void(std::string_view line)>;

  StdioServer(std::shared_ptr<const tools::ToolRegistry> registry, const mcp::Catalogue& catalogue,
              Executor& executor, std::shared_ptr<Logger> log, ServerOptions options,
              WriteLine write);

  // Reads messages until the end of input or until ctx ends (which also ends the running
  // calls), and returns once every answer is written.
  void Run(std::istream& in, const Context& ctx);

 private:
  void HandleLine(std::string_view line, const Context& ctx);
  void Initialize(const std::string& id, std::string_view params);
  void ToolsList(const std::string& id);
  void ToolsCall(const std::string& id, std::string_view params, const Context& ctx);
  void Cancel(std::string_view params);
  // Writes the answer, or in its place a tool error naming its size when it is too large.
  void Answer(const std::string& id, std::string line);

  std::shared_ptr<const tools::ToolRegistry> registry_;
  const mcp::Catalogue& catalogue_;
  Executor& executor_;
  std::shared_ptr<Logger> log_;
  ServerOptions options_;
  WriteLine write_;

  std::mutex write_mu_;

  std::mutex mu_;
  std::condition_variable idle_;
  std::map<std::string, Context, std::less<>> running_;  // by raw id; guarded by mu_
  std::size_t in_flight_ = 0;                            // guarded by mu_
};

// The tools to serve: every registered tool that runs without a relay (tunnels do not), in
// catalogue order, or only those of the named families, a comma-separated list of
// "files", "search", "commands", "processes", "skills", "network", "screenshots", "browser".
// Errors: "unknown tool family \"x\" (known: files, search, ...)".
Result<std::vector<std::string>> SelectTools(std::string_view families,
                                             const std::vector<tools::ToolInfo>& registered,
                                             const mcp::Catalogue& catalogue);

}  // namespace orvel::localmcp
