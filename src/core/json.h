// JSON reading and writing with the system's output rules.
//
// Reading: a strict RFC 8259 parser into boost::json values (integers exact as int64/uint64,
// other numbers converted exactly with from_chars), with error texts in the usual decoder
// wording ("unexpected end of JSON input", "invalid character 'x' looking for beginning of
// value"). Writing: compact by default; object members in insertion order (records are built
// in declared order) or sorted by key bytes (objects built from maps); "<", ">", "&", U+2028
// and U+2029 escaped; invalid UTF-8 written as \ufffd; numbers in shortest form without an
// exponent for 1e-6 <= |x| < 1e21.
// Thread safety: free functions without shared state.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace orvel::json {

namespace bj = boost::json;

// Nesting deeper than this is refused with "exceeded max depth".
inline constexpr int kMaxDepth = 1000;

Result<bj::value> Parse(std::string_view text);

// Checks that text is exactly one JSON value (surrounding white space allowed).
Status Validate(std::string_view text);

struct WriteOptions {
  bool sort_keys = false;  // members of every object in ascending byte order of keys
  int indent = 0;          // spaces per level; 0 writes compact
};

std::string Write(const bj::value& v, WriteOptions options = {});
void AppendValue(std::string& out, const bj::value& v, WriteOptions options = {});
// Appends a quoted, escaped JSON string.
void AppendString(std::string& out, std::string_view s);
void AppendNumber(std::string& out, double d);

// Validates raw JSON text and returns it compact: white space outside strings removed, and
// "<", ">", "&", U+2028 and U+2029 inside strings escaped; everything else is kept verbatim.
Result<std::string> Compact(std::string_view raw);
// The same, appended to out (which is left as it was when raw is not valid).
Status AppendCompact(std::string& out, std::string_view raw);
// Validates raw JSON text and tells whether Compact would return it unchanged.
Result<bool> IsCompact(std::string_view raw);

// One member of a top-level object, with its value as raw text (a view into the input).
struct RawMember {
  std::string key;  // decoded
  std::string_view raw;
};
// Splits a JSON object into its members without decoding the values (which are validated).
// Fails when the text is not valid JSON or not an object.
Result<std::vector<RawMember>> ScanObject(std::string_view text);

// ScanObject for text already known to be a valid object (a member of what ScanObject or
// ScanRecord gave): boundaries only, nothing checked, so nested records cost one light pass.
std::vector<RawMember> SplitValidObject(std::string_view text);

// Splits a text that must hold an object, for decoding a record without a value tree: accepts
// and refuses exactly what ParseObject does, with the same texts; null gives no members.
Result<std::vector<RawMember>> ScanRecord(std::string_view text, std::string_view type_name);

// Decodes raw JSON text that holds one string (quotes included).
Result<std::string> DecodeString(std::string_view raw);

// Name of a value's kind as decoders report it: "string", "number", "object", ...
std::string_view KindName(const bj::value& v);
// The same for a value given as raw JSON text.
std::string_view RawKindName(std::string_view raw);

// Lenient decoding of an object into a record: absent or null members leave the field as it
// is; a member of the wrong kind is an error. Unknown members are ignored.
class FieldReader {
 public:
  explicit FieldReader(const bj::object& object) : object_(object) {}
  Status String(std::string_view key, std::string& out) const;
  Status Bool(std::string_view key, bool& out) const;
  Status Int64(std::string_view key, std::int64_t& out) const;
  Status Int(std::string_view key, int& out) const;
  Status StringList(std::string_view key, std::vector<std::string>& out) const;
  const bj::value* Find(std::string_view key) const;

 private:
  const bj::object& object_;
};

// FieldReader's rules and texts over the members of ScanRecord: only the members asked for are
// decoded, so a large string is copied once, straight from the text.
class RawFieldReader {
 public:
  explicit RawFieldReader(const std::vector<RawMember>& members) : members_(members) {}
  Status String(std::string_view key, std::string& out) const;
  Status Bool(std::string_view key, bool& out) const;

 private:
  // The raw text of the last member named key, or null when absent or null.
  const std::string_view* Find(std::string_view key) const;
  const std::vector<RawMember>& members_;
};

// Parses text that must hold an object; a non-object gives a type error naming `type_name`.
Result<bj::object> ParseObject(std::string_view text, std::string_view type_name);

}  // namespace orvel::json
