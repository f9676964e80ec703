#include "core/json.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#if (defined(__SSE2__) || defined(_M_X64)) && !defined(ORVEL_JSON_NO_SIMD)
#include <emmintrin.h>
#define ORVEL_JSON_SSE2 1
#else
#define ORVEL_JSON_SSE2 0
#endif

namespace orvel::json {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length, or -1 and 1 for
// an invalid byte (overlong forms, surrogates and values above U+10FFFF are invalid).
std::pair<int, int> DecodeRune(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c0 = b(i);
  if (c0 < 0x80) return {c0, 1};
  const size_t left = s.size() - i;
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c0 >= 0xC2 && c0 <= 0xDF && left >= 2 && cont(i + 1)) {
    return {((c0 & 0x1F) << 6) | (b(i + 1) & 0x3F), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF && left >= 3 && cont(i + 1) && cont(i + 2)) {
    int r = ((c0 & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3};
    return {-1, 1};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4 && left >= 4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    int r = ((c0 & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
            (b(i + 3) & 0x3F);
    if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
  }
  return {-1, 1};
}

void AppendUtf8(std::string& out, unsigned r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string QuoteChar(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  switch (c) {
    case '\'':
      return "'\\''";
    case '"':
      return "'\"'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\\':
      return "'\\\\'";
    default:
      break;
  }
  if (c >= 0x20 && c < 0x7F) return std::string("'") + ch + "'";
  return fmt::format("'\\x{:02x}'", c);
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Runs of string bytes are scanned sixteen at a time where the processor allows: a long text
// (a file's content in a tool call) costs a few cycles per block instead of one branch per byte.
// A scan returns how many bytes from p on need no attention: it stops at a quote, a backslash,
// and the classes of bytes its caller names.
enum StopClass : unsigned {
  kControl = 1,  // below 0x20
  kHigh = 2,     // from 0x80 on: a byte of a multi-byte character
  kHtml = 4,     // "<", ">", "&"
  kLineSep = 8,  // 0xE2, the first byte of U+2028 and U+2029
};

template <unsigned kStops>
size_t scanRun(const char* p, size_t n) {
  size_t i = 0;
#if ORVEL_JSON_SSE2
  const auto eq = [](__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i m = _mm_or_si128(eq(v, '"'), eq(v, '\\'));
    if constexpr ((kStops & kControl) && (kStops & kHigh)) {
      // A signed compare: the high bytes are negative, so one test finds both classes.
      m = _mm_or_si128(m, _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
    } else if constexpr (kStops & kControl) {
      const __m128i limit = _mm_set1_epi8(0x1F);
      m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_max_epu8(v, limit), limit));
    } else if constexpr (kStops & kHigh) {
      m = _mm_or_si128(m, _mm_cmplt_epi8(v, _mm_setzero_si128()));
    }
    if constexpr (kStops & kHtml) {
      m = _mm_or_si128(m, _mm_or_si128(_mm_or_si128(eq(v, '<'), eq(v, '>')), eq(v, '&')));
    }
    if constexpr (kStops & kLineSep) m = _mm_or_si128(m, eq(v, '\xE2'));
    if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(m))) {
      return i + static_cast<size_t>(std::countr_zero(mask));
    }
  }
#endif
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c == '"' || c == '\\' || ((kStops & kControl) && c < 0x20) ||
        ((kStops & kHigh) && c >= 0x80) ||
        ((kStops & kHtml) && (c == '<' || c == '>' || c == '&')) ||
        ((kStops & kLineSep) && c == 0xE2)) {
      break;
    }
  }
  return i;
}

// Up to what ends a string run for the parser; with `stop_high` also up to the next byte of a
// multi-byte character (which a decoder checks), else those are passed over.
size_t plainRun(const char* p, size_t n, bool stop_high) {
  return stop_high ? scanRun<kControl | kHigh>(p, n) : scanRun<kControl>(p, n);
}
// A validation's run that also stops where compacting would change the text, so that Compact
// can tell it has nothing to do.
size_t compactCheckRun(const char* p, size_t n) {
  return scanRun<kControl | kHtml | kLineSep>(p, n);
}
// Up to the next byte the writer escapes or checks.
size_t safeRun(const char* p, size_t n) { return scanRun<kControl | kHigh | kHtml>(p, n); }
// Inside a valid string: up to the next byte compacting looks at.
size_t compactRun(const char* p, size_t n) { return scanRun<kHtml | kLineSep>(p, n); }

// Recursive-descent parser. With a null output it only validates.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Status Document(bj::value* out) {
    SkipSpace();
    if (auto st = Value(out, "looking for beginning of value"); !st) return st;
    SkipSpace();
    if (pos_ < s_.size()) return Invalid("after top-level value");
    return Ok();
  }

  size_t pos() const { return pos_; }
  void SkipSpace() {
    const size_t start = pos_;
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
    if (pos_ != start) changes_ = true;
  }
  unexpected<Error> Invalid(std::string_view context) const {
    if (pos_ >= s_.size()) return Fail(Error("unexpected end of JSON input"));
    return Failf("invalid character {} {}", QuoteChar(s_[pos_]), context);
  }

  Status Value(bj::value* out, std::string_view context) {
    if (pos_ >= s_.size()) return Invalid(context);
    switch (s_[pos_]) {
      case '{':
        return Object(out);
      case '[':
        return Array(out);
      case '"': {
        std::string str;
        if (auto st = String(out ? &str : nullptr); !st) return st;
        if (out) *out = bj::string(str);
        return Ok();
      }
      case 't':
        return Literal("true", out, bj::value(true));
      case 'f':
        return Literal("false", out, bj::value(false));
      case 'n':
        return Literal("null", out, bj::value(nullptr));
      default:
        if (s_[pos_] == '-' || (s_[pos_] >= '0' && s_[pos_] <= '9')) return Number(out);
        return Invalid(context);
    }
  }

  // Parses a string starting at the opening quote; decodes into out when given.
  Status String(std::string* out) {
    ++pos_;  // opening quote
    while (true) {
      if (pos_ >= s_.size()) return Invalid("in string literal");
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return Ok();
      }
      if (c < 0x20) return Invalid("in string literal");
      if (c == '\\') {
        ++pos_;
        if (pos_ >= s_.size()) return Invalid("in string escape code");
        const char e = s_[pos_];
        char simple = 0;
        switch (e) {
          case '"':
          case '\\':
          case '/':
            simple = e;
            break;
          case 'b':
            simple = '\b';
            break;
          case 'f':
            simple = '\f';
            break;
          case 'n':
            simple = '\n';
            break;
          case 'r':
            simple = '\r';
            break;
          case 't':
            simple = '\t';
            break;
          case 'u': {
            ++pos_;
            auto r = Hex4();
            if (!r) return Fail(r.error());
            unsigned rune = *r;
            if (rune >= 0xD800 && rune < 0xDC00) {
              // A high surrogate must be followed by an escaped low surrogate.
              if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
                size_t save = pos_;
                pos_ += 2;
                auto low = Hex4();
                if (!low) return Fail(low.error());
                if (*low >= 0xDC00 && *low < 0xE000) {
                  rune = 0x10000 + ((rune - 0xD800) << 10) + (*low - 0xDC00);
                } else {
                  rune = 0xFFFD;
                  pos_ = save;
                }
              } else {
                rune = 0xFFFD;
              }
            } else if (rune >= 0xDC00 && rune < 0xE000) {
              rune = 0xFFFD;
            }
            if (out) AppendUtf8(*out, rune);
            continue;
          }
          default:
            return Invalid("in string escape code");
        }
        if (out) out->push_back(simple);
        ++pos_;
        continue;
      }
      if (note_changes_ && !out && (c == '<' || c == '>' || c == '&' || c == 0xE2)) {
        changes_ = true;  // compacting escapes these (0xE2 only maybe: U+2028, U+2029)
        ++pos_;
        continue;
      }
      if (c < 0x80 || !out) {
        // The whole run up to the next quote, escape or control byte in one go. A validation
        // passes over multi-byte characters too: every byte of one is at least 0x80, so none
        // of them can end the string, and a bad one is only replaced when decoding.
        const size_t start = pos_;
        const char* at = s_.data() + pos_;
        const size_t left = s_.size() - pos_;
        pos_ +=
            note_changes_ && !out ? compactCheckRun(at, left) : plainRun(at, left, out != nullptr);
        if (out) out->append(s_.data() + start, pos_ - start);
        continue;
      }
      auto [rune, len] = DecodeRune(s_, pos_);
      if (out) {
        if (rune < 0) {
          AppendUtf8(*out, 0xFFFD);
        } else {
          out->append(s_.substr(pos_, len));
        }
      }
      pos_ += len;
    }
  }

 private:
  Result<unsigned> Hex4() {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= s_.size()) return Invalid("in \\u hexadecimal character escape");
      const char h = s_[pos_];
      unsigned d;
      if (h >= '0' && h <= '9') {
        d = h - '0';
      } else if (h >= 'a' && h <= 'f') {
        d = h - 'a' + 10;
      } else if (h >= 'A' && h <= 'F') {
        d = h - 'A' + 10;
      } else {
        return Invalid("in \\u hexadecimal character escape");
      }
      v = v * 16 + d;
      ++pos_;
    }
    return v;
  }

  Status Literal(std::string_view word, bj::value* out, bj::value v) {
    for (size_t i = 0; i < word.size(); ++i) {
      if (pos_ >= s_.size() || s_[pos_] != word[i]) {
        if (i == 0) return Invalid("looking for beginning of value");
        return Invalid(fmt::format("in literal {} (expecting {})", word, QuoteChar(word[i])));
      }
      ++pos_;
    }
    if (out) *out = std::move(v);
    return Ok();
  }

  Status Number(bj::value* out) {
    const size_t start = pos_;
    bool integer = true;
    if (s_[pos_] == '-') ++pos_;
    auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    if (!digit()) return Invalid("in numeric literal");
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      integer = false;
      ++pos_;
      if (!digit()) return Invalid("after decimal point in numeric literal");
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      integer = false;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digit()) return Invalid("in exponent of numeric literal");
      while (digit()) ++pos_;
    }
    if (!out && !check_ranges_) return Ok();
    const char* first = s_.data() + start;
    const char* last = s_.data() + pos_;
    if (integer) {
      std::int64_t i;
      if (auto r = std::from_chars(first, last, i); r.ec == std::errc() && r.ptr == last) {
        if (out) *out = i;
        return Ok();
      }
      std::uint64_t u;
      if (auto r = std::from_chars(first, last, u); r.ec == std::errc() && r.ptr == last) {
        if (out) *out = u;
        return Ok();
      }
    }
    double d;
    auto r = std::from_chars(first, last, d);
    if (r.ec != std::errc() || r.ptr != last) {
      auto error = Failf("number {} out of range", std::string_view(first, last - first));
      if (out) return error;
      // A decoder reports this only once the whole text is known to be well formed.
      if (!range_error_) range_error_ = std::move(error.error());
      return Ok();
    }
    if (out) *out = d;
    return Ok();
  }

  Status Object(bj::value* out) {
    if (++depth_ > kMaxDepth) return Fail(Error("exceeded max depth"));
    ++pos_;
    bj::object* obj = nullptr;
    if (out) obj = &out->emplace_object();
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      --depth_;
      return Ok();
    }
    while (true) {
      SkipSpace();
      if (pos_ >= s_.size() || s_[pos_] != '"') {
        return Invalid("looking for beginning of object key string");
      }
      std::string key;
      const bool scanned = members_ != nullptr && depth_ == 1;
      if (auto st = String(obj || scanned ? &key : nullptr); !st) return st;
      SkipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') return Invalid("after object key");
      ++pos_;
      SkipSpace();
      if (scanned) {
        const size_t start = pos_;
        if (auto st = Value(nullptr, "looking for beginning of value"); !st) return st;
        members_->push_back({std::move(key), s_.substr(start, pos_ - start)});
      } else if (obj) {
        bj::value v;
        if (auto st = Value(&v, "looking for beginning of value"); !st) return st;
        (*obj)[key] = std::move(v);  // a repeated key: the last one wins
      } else if (auto st = Value(nullptr, "looking for beginning of value"); !st) {
        return st;
      }
      SkipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        --depth_;
        return Ok();
      }
      return Invalid("after object key:value pair");
    }
  }

  Status Array(bj::value* out) {
    if (++depth_ > kMaxDepth) return Fail(Error("exceeded max depth"));
    ++pos_;
    bj::array* arr = nullptr;
    if (out) arr = &out->emplace_array();
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      --depth_;
      return Ok();
    }
    while (true) {
      SkipSpace();
      if (arr) {
        bj::value v;
        if (auto st = Value(&v, "looking for beginning of value"); !st) return st;
        arr->push_back(std::move(v));
      } else if (auto st = Value(nullptr, "looking for beginning of value"); !st) {
        return st;
      }
      SkipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        --depth_;
        return Ok();
      }
      return Invalid("after array element");
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
  int depth_ = 0;

 public:
  // When set, a validation collects the members of the top-level object here.
  std::vector<RawMember>* members_ = nullptr;
  // When set, a validation also notes the first number a decoder could not hold.
  bool check_ranges_ = false;
  std::optional<Error> range_error_;
  // When set, a validation notes whether compacting would change the text (white space outside
  // strings, or a character Compact escapes).
  bool note_changes_ = false;
  bool changes_ = false;
};

void Indent(std::string& out, int indent, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(indent) * depth, ' ');
}

void AppendValueAt(std::string& out, const bj::value& v, const WriteOptions& o, int depth) {
  switch (v.kind()) {
    case bj::kind::null:
      out += "null";
      return;
    case bj::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case bj::kind::int64:
      out += std::to_string(v.get_int64());
      return;
    case bj::kind::uint64:
      out += std::to_string(v.get_uint64());
      return;
    case bj::kind::double_:
      AppendNumber(out, v.get_double());
      return;
    case bj::kind::string:
      AppendString(out, v.get_string());
      return;
    case bj::kind::array: {
      const auto& a = v.get_array();
      out.push_back('[');
      bool first = true;
      for (const auto& e : a) {
        if (!first) out.push_back(',');
        first = false;
        if (o.indent) Indent(out, o.indent, depth + 1);
        AppendValueAt(out, e, o, depth + 1);
      }
      if (o.indent && !a.empty()) Indent(out, o.indent, depth);
      out.push_back(']');
      return;
    }
    case bj::kind::object: {
      const auto& obj = v.get_object();
      std::vector<const bj::key_value_pair*> members;
      members.reserve(obj.size());
      for (const auto& kv : obj) members.push_back(&kv);
      if (o.sort_keys) {
        std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
          return std::string_view(a->key()) < std::string_view(b->key());
        });
      }
      out.push_back('{');
      bool first = true;
      for (const auto* kv : members) {
        if (!first) out.push_back(',');
        first = false;
        if (o.indent) Indent(out, o.indent, depth + 1);
        AppendString(out, kv->key());
        out.push_back(':');
        if (o.indent) out.push_back(' ');
        AppendValueAt(out, kv->value(), o, depth + 1);
      }
      if (o.indent && !members.empty()) Indent(out, o.indent, depth);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

Result<bj::value> Parse(std::string_view text) {
  // Validate the whole text first so that a syntax error anywhere is reported as such.
  if (auto st = Validate(text); !st) return Fail(st.error());
  Parser p(text);
  bj::value v;
  if (auto st = p.Document(&v); !st) return Fail(st.error());
  return v;
}

Status Validate(std::string_view text) {
  Parser p(text);
  return p.Document(nullptr);
}

std::string Write(const bj::value& v, WriteOptions options) {
  std::string out;
  AppendValueAt(out, v, options, 0);
  return out;
}

void AppendValue(std::string& out, const bj::value& v, WriteOptions options) {
  AppendValueAt(out, v, options, 0);
}

namespace {

// Bytes below 0x80 that a JSON string can carry as they are.
constexpr std::array<bool, 128> MakeSafeTable() {
  std::array<bool, 128> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}
constexpr auto kSafe = MakeSafeTable();

void AppendEscape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    default:
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
  }
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  // Room for a few escapes too, so a long text with line breaks is not copied again on growth.
  out.reserve(out.size() + s.size() + s.size() / 16 + 2);
  out.push_back('"');
  // Runs of bytes that need no escape are copied in one go.
  size_t run = 0;
  size_t i = 0;
  while (true) {
    i += safeRun(s.data() + i, s.size() - i);
    if (i >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.append(s.data() + run, i - run);
      AppendEscape(out, c);
      run = ++i;
      continue;
    }
    auto [rune, len] = DecodeRune(s, i);
    if (rune >= 0 && rune != 0x2028 && rune != 0x2029) {
      i += len;
      continue;
    }
    out.append(s.data() + run, i - run);
    out += rune < 0 ? "\\ufffd" : rune == 0x2028 ? "\\u2028" : "\\u2029";
    i += len;
    run = i;
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void AppendNumber(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";  // JSON has no NaN or infinity
    return;
  }
  char buf[64];
  const double a = std::fabs(d);
  std::to_chars_result r;
  if (a == 0 || (a >= 1e-6 && a < 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    out.append(buf, r.ptr);
    return;
  }
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view text(buf, r.ptr - buf);
  // "1e-07" is written "1e-7".
  const size_t n = text.size();
  if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
    out.append(text.substr(0, n - 2));
    out.push_back(text[n - 1]);
    return;
  }
  out.append(text);
}

Result<std::string> Compact(std::string_view raw) {
  std::string out;
  if (auto st = AppendCompact(out, raw); !st) return Fail(st.error());
  return out;
}

Result<bool> IsCompact(std::string_view raw) {
  Parser check(raw);
  check.note_changes_ = true;
  if (auto st = check.Document(nullptr); !st) return Fail(st.error());
  return !check.changes_;
}

Status AppendCompact(std::string& out, std::string_view raw) {
  auto compact = IsCompact(raw);
  if (!compact) return Fail(compact.error());
  // What the writers make (tool results above all) is compact already: one copy is all it costs.
  if (*compact) {
    out.append(raw);
    return Ok();
  }
  out.reserve(out.size() + raw.size());
  bool in_string = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (!in_string) {
      if (IsSpace(c)) continue;
      if (c == '"') in_string = true;
      out.push_back(c);
      continue;
    }
    // Inside a string: copy the run up to the next byte that needs attention in one go.
    {
      const size_t j = i + compactRun(raw.data() + i, raw.size() - i);
      if (j > i) {
        out.append(raw.data() + i, j - i);
        i = j - 1;
        continue;
      }
    }
    switch (c) {
      case '\\':
        out.push_back(c);
        out.push_back(raw[++i]);  // validated: an escape always has its next character
        break;
      case '"':
        in_string = false;
        out.push_back(c);
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      case '\xE2':
        if (i + 2 < raw.size() && raw[i + 1] == '\x80' &&
            (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
          out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
          break;
        }
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
  return Ok();
}

namespace {

// One pass that validates the text and splits its top-level object; with `check_ranges` it
// also refuses what a decoder would (a number out of range). For a valid text that is not an
// object, `kind` names what it is instead and no members are given.
Result<std::vector<RawMember>> scanMembers(std::string_view text, bool check_ranges,
                                           std::string_view& kind) {
  Parser p(text);
  std::vector<RawMember> members;
  p.members_ = &members;
  p.check_ranges_ = check_ranges;
  if (auto st = p.Document(nullptr); !st) return Fail(st.error());
  if (p.range_error_) return Fail(*p.range_error_);
  kind = RawKindName(text.substr(text.find_first_not_of(" \t\r\n")));
  return members;
}

}  // namespace

Result<std::vector<RawMember>> ScanObject(std::string_view text) {
  std::string_view kind;
  auto members = scanMembers(text, false, kind);
  if (members && kind != "object") return Failf("json: cannot unmarshal {} into object", kind);
  return members;
}

Result<std::vector<RawMember>> ScanRecord(std::string_view text, std::string_view type_name) {
  std::string_view kind;
  auto members = scanMembers(text, true, kind);
  if (members && kind != "object" && kind != "null") {
    return Failf("json: cannot unmarshal {} into value of type {}", kind, type_name);
  }
  return members;
}

namespace {

// The end of the valid string that starts at text[pos] (its opening quote).
size_t skipValidString(std::string_view text, size_t pos) {
  ++pos;
  while (true) {
    pos += scanRun<0>(text.data() + pos, text.size() - pos);
    if (pos >= text.size() || text[pos] == '"') return pos + 1;
    pos += 2;  // a backslash and the character it escapes; a \u's digits are plain
  }
}

// The end of the valid value that starts at text[pos].
size_t skipValidValue(std::string_view text, size_t pos) {
  const char c = text[pos];
  if (c == '"') return skipValidString(text, pos);
  if (c != '{' && c != '[') {
    while (pos < text.size() &&
           std::string_view(",}] \t\r\n").find(text[pos]) == std::string_view::npos) {
      ++pos;
    }
    return pos;
  }
  int depth = 0;
  while (pos < text.size()) {
    const char b = text[pos];
    if (b == '"') {
      pos = skipValidString(text, pos);
      continue;
    }
    if (b == '{' || b == '[') ++depth;
    if ((b == '}' || b == ']') && --depth == 0) return pos + 1;
    ++pos;
  }
  return pos;
}

}  // namespace

std::vector<RawMember> SplitValidObject(std::string_view text) {
  std::vector<RawMember> members;
  size_t pos = text.find('{');
  if (pos == std::string_view::npos) return members;
  ++pos;
  while (pos < text.size()) {
    while (pos < text.size() && (IsSpace(text[pos]) || text[pos] == ',')) ++pos;
    if (pos >= text.size() || text[pos] != '"') break;  // the closing brace
    const size_t key_end = skipValidString(text, pos);
    const std::string_view raw_key = text.substr(pos, key_end - pos);
    std::string key;
    // A plain ASCII key is its own text; escapes and other bytes (invalid UTF-8 is replaced)
    // are decoded as ScanObject decodes them.
    if (scanRun<kControl | kHigh>(raw_key.data() + 1, raw_key.size() - 1) == raw_key.size() - 2) {
      key.assign(raw_key.substr(1, raw_key.size() - 2));
    } else {
      key = DecodeString(raw_key).value_or(std::string());
    }
    pos = key_end;
    while (pos < text.size() && (IsSpace(text[pos]) || text[pos] == ':')) ++pos;
    const size_t end = skipValidValue(text, pos);
    members.push_back({std::move(key), text.substr(pos, end - pos)});
    pos = end;
  }
  return members;
}

Result<std::string> DecodeString(std::string_view raw) {
  if (raw.empty() || raw.front() != '"') return Failf("json: not a string");
  Parser p(raw);
  std::string out;
  out.reserve(raw.size());  // the decoded text is never longer
  if (auto st = p.String(&out); !st) return Fail(st.error());
  if (p.pos() != raw.size()) return Failf("json: not a string");
  return out;
}

std::string_view RawKindName(std::string_view raw) {
  if (raw.empty()) return "value";
  switch (raw.front()) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

std::string_view KindName(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null:
      return "null";
    case bj::kind::bool_:
      return "bool";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_:
      return "number";
    case bj::kind::string:
      return "string";
    case bj::kind::array:
      return "array";
    case bj::kind::object:
      return "object";
  }
  return "value";
}

namespace {
unexpected<Error> TypeError(const bj::value& v, std::string_view key, std::string_view type) {
  return Failf("json: cannot unmarshal {} into field {} of type {}", KindName(v), key, type);
}
}  // namespace

const bj::value* FieldReader::Find(std::string_view key) const {
  const bj::value* v = object_.if_contains(key);
  if (v == nullptr || v->is_null()) return nullptr;
  return v;
}

Status FieldReader::String(std::string_view key, std::string& out) const {
  const bj::value* v = Find(key);
  if (!v) return Ok();
  if (!v->is_string()) return TypeError(*v, key, "string");
  out = std::string(v->get_string());
  return Ok();
}

Status FieldReader::Bool(std::string_view key, bool& out) const {
  const bj::value* v = Find(key);
  if (!v) return Ok();
  if (!v->is_bool()) return TypeError(*v, key, "bool");
  out = v->get_bool();
  return Ok();
}

Status FieldReader::Int64(std::string_view key, std::int64_t& out) const {
  const bj::value* v = Find(key);
  if (!v) return Ok();
  if (v->is_int64()) {
    out = v->get_int64();
    return Ok();
  }
  if (v->is_uint64() || v->is_double()) {
    return Failf("json: cannot unmarshal number {} into field {} of type int64", Write(*v), key);
  }
  return TypeError(*v, key, "int64");
}

Status FieldReader::Int(std::string_view key, int& out) const {
  std::int64_t wide = out;
  if (auto st = Int64(key, wide); !st) return st;
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
    return Failf("json: cannot unmarshal number {} into field {} of type int", wide, key);
  }
  out = static_cast<int>(wide);
  return Ok();
}

Status FieldReader::StringList(std::string_view key, std::vector<std::string>& out) const {
  const bj::value* v = Find(key);
  if (!v) return Ok();
  if (!v->is_array()) return TypeError(*v, key, "[]string");
  std::vector<std::string> items;
  for (const auto& e : v->get_array()) {
    if (e.is_null()) {
      items.emplace_back();
      continue;
    }
    if (!e.is_string()) return TypeError(e, key, "string");
    items.emplace_back(e.get_string());
  }
  out = std::move(items);
  return Ok();
}

const std::string_view* RawFieldReader::Find(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {  // the last duplicate wins
    if (it->key == key) return it->raw == "null" ? nullptr : &it->raw;
  }
  return nullptr;
}

Status RawFieldReader::String(std::string_view key, std::string& out) const {
  const std::string_view* raw = Find(key);
  if (!raw) return Ok();
  if (raw->front() != '"') {
    return Failf("json: cannot unmarshal {} into field {} of type string", RawKindName(*raw), key);
  }
  auto decoded = DecodeString(*raw);
  if (!decoded) return Fail(decoded.error());
  out = std::move(*decoded);
  return Ok();
}

Status RawFieldReader::Bool(std::string_view key, bool& out) const {
  const std::string_view* raw = Find(key);
  if (!raw) return Ok();
  if (*raw != "true" && *raw != "false") {
    return Failf("json: cannot unmarshal {} into field {} of type bool", RawKindName(*raw), key);
  }
  out = *raw == "true";
  return Ok();
}

Result<bj::object> ParseObject(std::string_view text, std::string_view type_name) {
  auto v = Parse(text);
  if (!v) return Fail(v.error());
  if (v->is_null()) return bj::object();
  if (!v->is_object()) {
    return Failf("json: cannot unmarshal {} into value of type {}", KindName(*v), type_name);
  }
  return std::move(v->get_object());
}

}  // namespace orvel::json
