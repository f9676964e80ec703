#include "console/console.h"

#include <cstdlib>
#include <cstring>

#include "platform/terminal.h"

namespace orvel::console {
namespace {

std::string paint(std::string_view code, std::string_view text) {
  if (!ColorEnabled()) return std::string(text);
  std::string out = "\x1b[";
  out += code;
  out += 'm';
  out += text;
  out += "\x1b[0m";
  return out;
}

}  // namespace

bool ColorWanted(const char* no_color, const char* term, bool stdout_is_terminal) {
  if (no_color != nullptr && no_color[0] != '\0') return false;
  if (term != nullptr && std::strcmp(term, "dumb") == 0) return false;
  return stdout_is_terminal;
}

bool ColorEnabled() {
  static const bool enabled = ColorWanted(std::getenv("NO_COLOR"), std::getenv("TERM"),
                                          platform::IsTerminal(platform::StandardStream::kOutput));
  return enabled;
}

std::string Green(std::string_view text) { return paint("32", text); }
std::string Cyan(std::string_view text) { return paint("36", text); }
std::string Yellow(std::string_view text) { return paint("33", text); }
std::string Red(std::string_view text) { return paint("31", text); }
std::string Bold(std::string_view text) { return paint("1", text); }
std::string Faint(std::string_view text) { return paint("2", text); }

std::string Check() { return Green(kCheckMark); }
std::string Warn() { return Yellow(kWarnMark); }
std::string Dot() { return std::string(kDotMark); }

}  // namespace orvel::console
