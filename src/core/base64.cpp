#include "core/base64.h"

#include <array>

namespace orvel {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<signed char, 256> MakeTable() {
  std::array<signed char, 256> t{};
  for (auto& e : t) e = -1;
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  return t;
}
constexpr auto kTable = MakeTable();

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  Base64EncodeTo(out, data);
  return out;
}

void Base64EncodeTo(std::string& out, std::string_view data) {
  const size_t start = out.size();
  out.resize(start + (data.size() + 2) / 3 * 4);
  char* o = out.data() + start;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const unsigned v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  const size_t rest = data.size() - i;
  if (rest == 1) {
    const unsigned v = in[i] << 16;
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = '=';
    *o++ = '=';
  } else if (rest == 2) {
    const unsigned v = (in[i] << 16) | (in[i + 1] << 8);
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = '=';
  }
}

Result<std::string> Base64Decode(std::string_view text) {
  // Line breaks are skipped, as the common decoders do; anything else must be in the alphabet.
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned acc = 0;
  int have = 0;  // sextets in acc
  size_t quad_start = 0;
  int padding = 0;
  size_t i = 0;
  // Fast path: whole quantums of four alphabet characters, written straight into the output.
  {
    out.resize(text.size() / 4 * 3);
    char* o = out.data();
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    while (i + 4 <= text.size()) {
      const int a = kTable[in[i]], b = kTable[in[i + 1]], c = kTable[in[i + 2]],
                d = kTable[in[i + 3]];
      if ((a | b | c | d) < 0) break;  // padding, a line break or a bad byte: slow path
      const unsigned v =
          (unsigned(a) << 18) | (unsigned(b) << 12) | (unsigned(c) << 6) | unsigned(d);
      *o++ = static_cast<char>(v >> 16);
      *o++ = static_cast<char>((v >> 8) & 0xFF);
      *o++ = static_cast<char>(v & 0xFF);
      i += 4;
    }
    out.resize(static_cast<size_t>(o - out.data()));
  }
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding is allowed only in the last quantum, after at least two characters.
      if (have < 2) return Failf("illegal base64 data at input byte {}", i);
      padding = 1;
      size_t j = i + 1;
      while (j < text.size() && (text[j] == '\r' || text[j] == '\n')) ++j;
      if (have == 2) {
        if (j >= text.size() || text[j] != '=') {
          return Failf("illegal base64 data at input byte {}", j < text.size() ? j : text.size());
        }
        padding = 2;
        ++j;
      }
      while (j < text.size() && (text[j] == '\r' || text[j] == '\n')) ++j;
      if (j != text.size()) return Failf("illegal base64 data at input byte {}", j);
      break;
    }
    const int v = kTable[static_cast<unsigned char>(c)];
    if (v < 0) return Failf("illegal base64 data at input byte {}", i);
    if (have == 0) quad_start = i;
    acc = (acc << 6) | static_cast<unsigned>(v);
    if (++have == 4) {
      out.push_back(static_cast<char>((acc >> 16) & 0xFF));
      out.push_back(static_cast<char>((acc >> 8) & 0xFF));
      out.push_back(static_cast<char>(acc & 0xFF));
      acc = 0;
      have = 0;
    }
  }
  if (padding == 0 && have != 0) {
    // A final quantum without its padding.
    return Failf("illegal base64 data at input byte {}", have == 1 ? quad_start : text.size());
  }
  if (have == 2) {
    out.push_back(static_cast<char>((acc >> 4) & 0xFF));
  } else if (have == 3) {
    out.push_back(static_cast<char>((acc >> 10) & 0xFF));
    out.push_back(static_cast<char>((acc >> 2) & 0xFF));
  }
  return out;
}

}  // namespace orvel
