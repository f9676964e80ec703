// Colour and status marks for the console output of commands. Callers indent every line by two
// spaces (kIndent). Colour is off when NO_COLOR is non-empty, when TERM is "dumb", or when
// standard output is not a terminal; the decision is taken once per process.
//
// Thread safety: all functions may be called from any thread.
#pragma once

#include <string>
#include <string_view>

namespace orvel::console {

inline constexpr std::string_view kIndent = "  ";
inline constexpr std::string_view kCheckMark = "✓";
inline constexpr std::string_view kWarnMark = "⚠";
inline constexpr std::string_view kDotMark = "●";

// The decision rule itself; null stands for an unset variable.
bool ColorWanted(const char* no_color, const char* term, bool stdout_is_terminal);
// The rule applied to this process's environment and standard output.
bool ColorEnabled();

std::string Green(std::string_view text);
std::string Cyan(std::string_view text);
std::string Yellow(std::string_view text);
std::string Red(std::string_view text);
std::string Bold(std::string_view text);
std::string Faint(std::string_view text);

// "✓" in green, "⚠" in yellow, and "●" (uncoloured).
std::string Check();
std::string Warn();
std::string Dot();

}  // namespace orvel::console
