// Path cleaning, joining and relative paths, on the input's two NUL-separated parts.
#include <string>

#include "fuzz_input.h"
#include "workspace/path.h"

using orvel::fuzz::Broken;
namespace ws = orvel::workspace;

namespace {

// The shape every cleaned path has.
void checkClean(std::string_view in, const std::string& c) {
  if (c.empty()) Broken("a cleaned path is never empty");
  if (ws::CleanPath(c) != c) Broken("cleaning twice changes nothing");
  if (!in.empty() && ws::IsAbsPath(c) != ws::IsAbsPath(in)) Broken("cleaning keeps the root");
  if (c.find("//") != std::string::npos) Broken("no empty element");
  if (c.size() > 1 && c.back() == '/') Broken("no trailing slash");
  bool leading = !ws::IsAbsPath(c);  // ".." may only open a relative path
  std::size_t i = ws::IsAbsPath(c) ? 1 : 0;
  while (i < c.size()) {
    std::size_t j = c.find('/', i);
    if (j == std::string::npos) j = c.size();
    std::string_view element = std::string_view(c).substr(i, j - i);
    if (element == "." && c != ".") Broken("no \".\" element");
    if (element == ".." && !leading) Broken("\"..\" only at the start of a relative path");
    if (element != "..") leading = false;
    i = j + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [a, b] = orvel::fuzz::SplitAtNul(orvel::fuzz::Text(data, size));
  checkClean(a, ws::CleanPath(a));
  checkClean(b, ws::CleanPath(b));
  if (!a.empty() || !b.empty()) checkClean("", ws::JoinPath(a, b));

  // A relative path found for the pair leads from the base back to the target.
  auto rel = ws::RelPath(a, b);
  if (rel) {
    // Not always clean: a base of "a" and a target of "." give "../.", which still joins back.
    if (ws::IsAbsPath(*rel)) Broken("a relative path is relative");
    if (ws::JoinPath(ws::CleanPath(a), *rel) != ws::CleanPath(b)) Broken("base + rel = target");
  } else if (ws::IsAbsPath(ws::CleanPath(a)) == ws::IsAbsPath(ws::CleanPath(b)) &&
             ws::CleanPath(a).find("..") == std::string::npos) {
    Broken("a base without \"..\" reaches every target of its kind");
  }

  std::string base = ws::BaseName(a);
  if (base != "/" && base.find('/') != std::string::npos) Broken("a base name has no slash");
  checkClean("", ws::DirName(a));
  return 0;
}
