// The MCP face of the daemon's tools: a description and a JSON input schema for each tool, as
// the daemon's argument records define them.
// Thread safety: immutable after construction; shared freely.
#pragma once

#include <boost/json/object.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace orvel::mcp {

struct CatalogueTool {
  std::string name;
  std::string capability;  // the capability the daemon declares for it; may be empty
  std::string description;
  boost::json::object input_schema;
  bool read_only = false;
  // Whether a call may destroy or overwrite something; only meaningful when not read-only.
  bool destructive = true;
};

class Catalogue {
 public:
  // The built-in catalogue of the daemon's tools.
  static const Catalogue& Default();

  const std::vector<CatalogueTool>& Tools() const { return tools_; }
  const CatalogueTool* Find(std::string_view name) const;
  // The entry for a tool the catalogue does not describe: its arguments pass unchecked.
  static CatalogueTool Unknown(std::string_view name);

 private:
  std::vector<CatalogueTool> tools_;
};

}  // namespace orvel::mcp
