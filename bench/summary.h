// Appends a headline figure to the run's summary file (ORVEL_BENCH_SUMMARY, set by
// bench/run.sh), which the run prints as one table at its end. value and reference carry
// their units; ratio is value over reference, or whatever the aim compares.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace orvel::bench {

inline void AddFigure(const std::string& figure, const std::string& value,
                      const std::string& reference, const std::string& ratio,
                      const std::string& aim) {
  const char* path = std::getenv("ORVEL_BENCH_SUMMARY");
  if (!path || !*path) return;
  if (std::FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s|%s|%s|%s|%s\n", figure.c_str(), value.c_str(), reference.c_str(),
                 ratio.c_str(), aim.c_str());
    std::fclose(f);
  }
}

}  // namespace orvel::bench
