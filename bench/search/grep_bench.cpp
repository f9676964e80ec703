// grep_files back-ends against raw ripgrep on the same tree, measured in the same run.
// Usage: grep_bench TREE [RUNS]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/exec_lookup.h"
#include "platform/process.h"
#include "tools/search/grep.h"

using namespace orvel;
using Clock = std::chrono::steady_clock;

namespace {

double medianSeconds(int runs, const std::function<size_t()>& f, size_t* bytes) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    *bytes = f();
    times.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: grep_bench TREE [RUNS]\n");
    return 2;
  }
  const std::string tree = argv[1];
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  auto rg = platform::LookPath("rg");
  if (!rg) {
    std::fprintf(stderr, "ripgrep not found\n");
    return 1;
  }
  tools::RipgrepAdapter rg_adapter(*rg);
  tools::GoRegexpAdapter walker(10485760);
  const Context ctx = Context::Background();

  struct Pattern {
    const char* label;
    const char* text;
  } patterns[] = {{"literal", "static_assert"}, {"regex", "[A-Z]{3,}_[A-Z]+\\("}};

  fmt::print("tree {}\n", tree);
  for (const auto& p : patterns) {
    size_t raw_bytes = 0, rg_bytes = 0, walk_bytes = 0;
    // Reference: ripgrep itself with the same arguments, output read but not decoded.
    const double raw = medianSeconds(
        runs,
        [&] {
          platform::ProcessOptions opts;
          opts.argv = tools::RipgrepAdapter::Arguments(p.text, tree);
          opts.argv.insert(opts.argv.begin(), *rg);
          platform::RunOptions ro;
          ro.max_output = SIZE_MAX;
          auto r = platform::Run(opts, ctx, ro);
          return r ? r->out.size() : 0;
        },
        &raw_bytes);
    const double via_rg = medianSeconds(
        runs,
        [&] {
          auto r = rg_adapter.Search(ctx, p.text, tree);
          return r ? r->size() : 0;
        },
        &rg_bytes);
    const double via_walker = medianSeconds(
        runs,
        [&] {
          auto r = walker.Search(ctx, p.text, tree);
          return r ? r->size() : 0;
        },
        &walk_bytes);
    fmt::print(
        "  {:8} raw rg {:7.3f}s | RipgrepAdapter {:7.3f}s ({:.2f}x raw) | "
        "walker {:7.3f}s ({:.2f}x raw)   [result bytes: rg {} walker {}]\n",
        p.label, raw, via_rg, via_rg / raw, via_walker, via_walker / raw, rg_bytes, walk_bytes);
  }
  return 0;
}
