// Glob matching of one file name: pattern and name are the input's two NUL-separated parts.
#include <string>

#include "fuzz_input.h"
#include "tools/files/glob.h"

using orvel::fuzz::Broken;
using orvel::tools::globMatch;
using orvel::tools::validGlob;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [pattern, name] = orvel::fuzz::SplitAtNul(orvel::fuzz::Text(data, size));
  bool valid = validGlob(pattern);
  bool matched = globMatch(pattern, name);
  if (matched && !valid) Broken("a malformed pattern matches nothing");

  // The name with every special character escaped matches exactly itself.
  std::string escaped;
  for (char c : name) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') escaped += '\\';
    escaped += c;
  }
  if (!validGlob(escaped)) Broken("an escaped name is a valid pattern");
  if (!globMatch(escaped, name)) Broken("an escaped name matches itself");

  // "*" takes any name without a "/", and "?" any single character but "/".
  bool has_slash = name.find('/') != std::string_view::npos;
  if (globMatch("*", name) == has_slash) Broken("\"*\" matches exactly the names without /");
  if (name.size() == 1 && globMatch("?", name) != (name != "/")) Broken("\"?\" skips only /");
  return 0;
}
