#include "core/text.h"

#include <fmt/format.h>

#include <cstdint>

namespace orvel {
namespace {

// Decodes one UTF-8 sequence at data[i]. Returns its length, 0 when it is invalid, or -1 when
// it is a valid prefix cut off by the end of data.
int decodeRune(std::string_view data, std::size_t i, char32_t& rune) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(data[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    rune = c;
    return 1;
  }
  int len;
  char32_t min;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, rune = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, rune = c & 0x0F, min = 0x800;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, rune = c & 0x07, min = 0x10000;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  for (int k = 1; k < len; ++k) {
    if (i + k >= data.size()) return -1;
    unsigned char cc = b(i + k);
    if (k == 1 ? (cc < lo || cc > hi) : (cc < 0x80 || cc > 0xBF)) return 0;
    rune = (rune << 6) | (cc & 0x3F);
  }
  if (rune < min) return 0;
  return len;
}

bool isPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  // Format and separator characters that would hide or break the text.
  if (r == 0xAD || (r >= 0x200B && r <= 0x200F) || (r >= 0x2028 && r <= 0x202E) ||
      (r >= 0x2060 && r <= 0x206F) || r == 0xFEFF) {
    return false;
  }
  return true;
}

}  // namespace

bool LooksBinary(std::string_view data) {
  if (data.empty()) return false;
  bool cut = data.size() > kBinarySniffLen;
  std::string_view head = data.substr(0, kBinarySniffLen);
  for (std::size_t i = 0; i < head.size();) {
    if (head[i] == '\0') return true;
    char32_t rune;
    int n = decodeRune(head, i, rune);
    // A character split by the window is fine when more data follows it.
    if (n == -1) return !cut;
    if (n == 0) return true;
    i += static_cast<std::size_t>(n);
  }
  return false;
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    char32_t rune;
    int n = decodeRune(text, i, rune);
    if (n <= 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    switch (rune) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (isPrintable(rune)) {
          out.append(text.substr(i, static_cast<std::size_t>(n)));
        } else if (rune < 0x80) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(rune));
        } else if (rune <= 0xFFFF) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(rune));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(rune));
        }
    }
    i += static_cast<std::size_t>(n);
  }
  out += '"';
  return out;
}

}  // namespace orvel
