// The tool interface, the registry that holds tools by name, and the tool result record.
//
// Every tool returns {"content":[one item]} built by TextResult or ImageResult, or an error,
// which the tools handler turns into a -32000 JSON-RPC error.
// Thread safety: ToolRegistry::Register runs during start-up; Execute and ListTools may run from
// many request tasks at once. Tools run without the registry lock held.
#pragma once

#include <boost/json/object.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"

namespace orvel::tools {

class ToolExecutor {
 public:
  virtual ~ToolExecutor() = default;
  // Runs the tool with the raw JSON "arguments" of the call (empty when absent) and returns the
  // raw JSON result.
  virtual Result<std::string> Execute(const Context& ctx, std::string_view raw_args) = 0;
  virtual std::string Name() const = 0;
  virtual std::string RequiredCapability() const = 0;
};

struct ToolInfo {
  std::string name;
  std::string required_capability;
};

class ToolRegistry {
 public:
  // Stores the tool under its name, replacing any tool of the same name.
  void Register(std::shared_ptr<ToolExecutor> tool);
  // Fails with "unknown tool: %s" for a name that is not registered.
  Result<std::string> Execute(const Context& ctx, std::string_view name,
                              std::string_view raw_args) const;
  // One entry per tool; the order is not defined.
  std::vector<ToolInfo> ListTools() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<ToolExecutor>, std::less<>> tools_;  // guarded by mu_
};

// {"content":[{"text":TEXT,"type":"text"}]}
std::string TextResult(std::string_view text);
// TextResult(Base64Encode(bytes)), encoded straight into the result.
std::string Base64TextResult(std::string_view bytes);
// How many bytes of `text` fit in `limit` bytes once escaped as a JSON string (quotes not
// counted), ending on a character boundary. Output limits count what the response carries, as
// escaping ("<" becomes "\u003c") can make a text six times its size.
std::size_t JsonTextPrefix(std::string_view text, std::size_t limit);

// {"content":[{"data":BASE64,"mimeType":MIME,"type":"image"}]}
std::string ImageResult(std::string_view bytes, std::string_view mime_type);

// Decodes a tool's raw arguments as an object: empty input fails with the decoder's
// "unexpected end of JSON input"; null gives an empty object; a non-object is a type error.
// Callers wrap the error as "parse args: %w".
Result<boost::json::object> ParseArgs(std::string_view raw_args, std::string_view type_name);

}  // namespace orvel::tools
