// The JSON reader: parsing, validation, compaction and the top-level object scan agree with
// each other, and what the writer makes of a parsed value reads back to the same text.
#include <boost/json/value.hpp>

#include "core/json.h"
#include "fuzz_input.h"

using orvel::fuzz::Broken;
namespace json = orvel::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = orvel::fuzz::Text(data, size);
  auto value = json::Parse(text);
  bool valid = json::Validate(text).has_value();
  if (value && !valid) Broken("Parse accepts only what Validate accepts");
  // Validate checks the syntax; Parse also needs every number to fit a double.
  if (valid && !value && value.error().message().find("out of range") == std::string::npos) {
    Broken("Parse refuses valid text only for a number out of range");
  }

  auto compact = json::Compact(text);
  if (compact.has_value() != valid) Broken("Compact accepts what Validate accepts");
  if (compact && value) {
    auto again = json::Parse(*compact);
    if (!again) Broken("compacted text parses");
    if (*again != *value) Broken("compacting keeps the value");
  }

  auto members = json::ScanObject(text);
  if (members && !valid) Broken("ScanObject takes only valid text");
  if (value && value->is_object() && !members) Broken("ScanObject takes every object");
  if (members) {
    auto split = json::SplitValidObject(text);
    if (split.size() != members->size()) Broken("the unchecked split finds every member");
    for (size_t i = 0; i < split.size() && i < members->size(); ++i) {
      if (split[i].key != (*members)[i].key || split[i].raw != (*members)[i].raw) {
        Broken("the unchecked split agrees with ScanObject");
      }
    }
  }
  if (members && value) {
    for (const auto& m : *members) {
      if (!json::Validate(m.raw)) Broken("a member's raw text is valid");
      if (!value->get_object().contains(m.key)) Broken("every scanned key is in the object");
    }
  }

  // Reading a record without a value tree accepts, refuses and decodes as the tree does.
  auto object = json::ParseObject(text, "T");
  auto record = json::ScanRecord(text, "T");
  if (object.has_value() != record.has_value()) Broken("ScanRecord accepts what ParseObject does");
  if (!object && object.error().message() != record.error().message()) {
    Broken("ScanRecord refuses with ParseObject's text");
  }
  if (object && record) {
    for (const auto& m : *record) {
      std::string from_tree = "keep", from_raw = "keep";
      auto a = json::FieldReader(*object).String(m.key, from_tree);
      auto b = json::RawFieldReader(*record).String(m.key, from_raw);
      if (a.has_value() != b.has_value() || from_tree != from_raw) {
        Broken("RawFieldReader reads a string member as FieldReader does");
      }
    }
  }

  if (value) {
    for (json::WriteOptions options : {json::WriteOptions{}, json::WriteOptions{true, 2}}) {
      auto reread = json::Parse(json::Write(*value, options));
      if (!reread) Broken("written text parses");
      // One round may change the text: a double -0 is written "-0", which reads back as the
      // integer 0. From then on the text stays as it is.
      std::string written = json::Write(*reread, options);
      auto again = json::Parse(written);
      if (!again || json::Write(*again, options) != written) Broken("writing is stable");
    }
  }
  return 0;
}
