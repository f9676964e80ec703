// Checks a tool call's arguments against the tool's input schema before the call leaves the
// relay, so that a forgotten or mistyped argument is refused instead of reaching a tool that
// would read it as empty (an emptied file, a deleted match).
// Only the part of JSON Schema the catalogue uses is understood: "type", "properties",
// "required", "items" and an object-valued "additionalProperties". Anything else (enum,
// minimum, formats) is left to the remote, and members the schema does not name pass.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/result.h"

namespace orvel::mcp {

// The error's message names the argument: "content is required", "port must be an integer",
// "files.notes.md must be a string".
Status CheckArguments(const boost::json::object& schema, const boost::json::value& arguments);

}  // namespace orvel::mcp
