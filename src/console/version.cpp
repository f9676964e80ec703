#include "console/version.h"

namespace orvel::console {

// Defined in the build_info.cpp that cmake/BuildInfo.cmake writes at build time.
extern const char kBuildVersion[];
extern const char kBuildCommit[];

std::string_view Version() { return kBuildVersion; }
std::string_view Commit() { return kBuildCommit; }

std::string VersionLine() {
  std::string line = "orvel ";
  line += Version();
  line += " (";
  line += Commit();
  line += ")\n";
  return line;
}

}  // namespace orvel::console
