// ripgrep's JSON event stream, as a broken or hostile rg could print it, decoded into the
// grep result text.
#include "fuzz_input.h"
#include "tools/search/grep.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string out = orvel::tools::DecodeRipgrepJson(orvel::fuzz::Text(data, size));
  // Every result line comes from a match event, which needs the "data" key.
  if (!out.empty() && orvel::fuzz::Text(data, size).find("\"data\"") == std::string_view::npos) {
    orvel::fuzz::Broken("output only from events with data");
  }
  return 0;
}
