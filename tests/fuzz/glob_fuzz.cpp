// Glob matching of one file name: pattern and name are the input's two NUL-separated parts.
#include <string>

#include "fuzz_input.h"
#include "tools/files/glob.h"

using orvel::fuzz::Broken;
using orvel::tools::GlobMatch;
using orvel::tools::ValidGlob;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [pattern, name] = orvel::fuzz::SplitAtNul(orvel::fuzz::Text(data, size));
  bool valid = ValidGlob(pattern);
  bool matched = GlobMatch(pattern, name);
  if (matched && !valid) Broken("a malformed pattern matches nothing");

  // The name with every special character escaped matches exactly itself.
  std::string escaped;
  for (char c : name) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') escaped += '\\';
    escaped += c;
  }
  if (!ValidGlob(escaped)) Broken("an escaped name is a valid pattern");
  if (!GlobMatch(escaped, name)) Broken("an escaped name matches itself");

  // "*" takes any name without a "/", and "?" any single character but "/".
  bool has_slash = name.find('/') != std::string_view::npos;
  if (GlobMatch("*", name) == has_slash) Broken("\"*\" matches exactly the names without /");
  if (name.size() == 1 && GlobMatch("?", name) != (name != "/")) Broken("\"?\" skips only /");
  return 0;
}
