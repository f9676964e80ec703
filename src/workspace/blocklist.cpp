#include "workspace/blocklist.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>

namespace orvel::workspace {

const std::vector<std::string>& DefaultBlocklist() {
  static const std::vector<std::string> patterns = {
      R"(rd\s+/s\s+/q\s+[a-z]:\\?\s*$)",
      R"(remove-item\s+.*-recurse.*[a-z]:\\?\s*$)",
      R"(format\s+[a-z]:)",
      R"(shutdown)",
      R"(stop-computer)",
      R"(restart-computer)",
      // rm whose arguments include the root itself or everything directly below it.
      R"(\brm\s+(?:[^\s;&|]+\s+)*["']?/+\*?["']?(?:\s|$|[;&|]))",
      R"(\bmk(?:e2)?fs\b)",
      R"(\b(?:poweroff|reboot|halt)\b)",
      R"(\b(?:tel)?init\s+[06]\b)",
  };
  return patterns;
}

bool IsBlocklisted(std::string_view command, const std::vector<std::string>& patterns) {
  const auto& list = patterns.empty() ? DefaultBlocklist() : patterns;
  std::string lower(command);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  RE2::Options options;
  options.set_log_errors(false);
  for (const auto& pattern : list) {
    RE2 re(pattern, options);
    if (!re.ok()) continue;
    if (RE2::PartialMatch(lower, re)) return true;
  }
  return false;
}

}  // namespace orvel::workspace
