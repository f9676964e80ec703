#include "core/json.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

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

// Eight-byte scans of string runs. The zero-byte test may also flag a harmless byte next to a
// real hit; the byte loop that follows sorts that out, so a false alarm only costs speed.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

std::uint64_t LoadWord(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}
// The high bit of each byte of w that equals c (and maybe of its neighbours).
std::uint64_t BytesEqual(std::uint64_t w, char c) {
  const std::uint64_t x = w ^ (kOnes * static_cast<unsigned char>(c));
  return (x - kOnes) & ~x & kHighs;
}

// Whether none of the eight bytes at p is a quote, a backslash, a control byte or non-ASCII.
bool PlainWord(const char* p) {
  const std::uint64_t w = LoadWord(p);
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHighs;
  return ((w & kHighs) | below_space | BytesEqual(w, '"') | BytesEqual(w, '\\')) == 0;
}

// Whether the eight bytes at p can be written as they are: PlainWord, and none of the
// characters that are escaped for HTML safety.
bool SafeWord(const char* p) {
  const std::uint64_t w = LoadWord(p);
  return PlainWord(p) && (BytesEqual(w, '<') | BytesEqual(w, '>') | BytesEqual(w, '&')) == 0;
}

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
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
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
      if (c < 0x80) {
        // Copy the whole run of plain ASCII up to the next quote, escape or control byte.
        const size_t start = pos_;
        // Eight bytes at a time while none of them can end the run.
        while (pos_ + 8 <= s_.size() && PlainWord(s_.data() + pos_)) pos_ += 8;
        while (pos_ < s_.size()) {
          const auto b = static_cast<unsigned char>(s_[pos_]);
          if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
          ++pos_;
        }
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
    if (!out) return Ok();
    const char* first = s_.data() + start;
    const char* last = s_.data() + pos_;
    if (integer) {
      std::int64_t i;
      if (auto r = std::from_chars(first, last, i); r.ec == std::errc() && r.ptr == last) {
        *out = i;
        return Ok();
      }
      std::uint64_t u;
      if (auto r = std::from_chars(first, last, u); r.ec == std::errc() && r.ptr == last) {
        *out = u;
        return Ok();
      }
    }
    double d;
    auto r = std::from_chars(first, last, d);
    if (r.ec != std::errc() || r.ptr != last) {
      return Failf("number {} out of range", std::string_view(first, last - first));
    }
    *out = d;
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
      if (auto st = String(obj ? &key : nullptr); !st) return st;
      SkipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') return Invalid("after object key");
      ++pos_;
      SkipSpace();
      if (obj) {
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
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  // Runs of bytes that need no escape are copied in one go.
  size_t run = 0;
  size_t i = 0;
  while (i < s.size()) {
    if (i + 8 <= s.size() && SafeWord(s.data() + i)) {
      i += 8;
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (kSafe[c]) {
        ++i;
        continue;
      }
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
  if (auto st = Validate(raw); !st) return Fail(st.error());
  std::string out;
  out.reserve(raw.size());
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
      size_t j = i;
      // Eight bytes at a time while none needs attention (a false alarm only slows down).
      while (j + 8 <= raw.size() && SafeWord(raw.data() + j)) j += 8;
      while (j < raw.size()) {
        const char b = raw[j];
        if (b == '\\' || b == '"' || b == '<' || b == '>' || b == '&' || b == '\xE2') break;
        ++j;
      }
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
  return out;
}

Result<std::vector<RawMember>> ScanObject(std::string_view text) {
  if (auto st = Validate(text); !st) return Fail(st.error());
  Parser p(text);
  p.SkipSpace();
  if (text[p.pos()] != '{') {
    bj::value v;
    (void)p.Value(&v, "");
    return Failf("json: cannot unmarshal {} into object", KindName(v));
  }
  // The text is valid, so a second pass only needs to find the member boundaries.
  std::vector<RawMember> members;
  size_t pos = p.pos() + 1;
  while (true) {
    while (IsSpace(text[pos])) ++pos;
    if (text[pos] == '}') break;
    if (text[pos] == ',') {
      ++pos;
      continue;
    }
    Parser key_parser(text.substr(pos));
    std::string key;
    (void)key_parser.String(&key);
    pos += key_parser.pos();
    while (IsSpace(text[pos]) || text[pos] == ':') ++pos;
    Parser value_parser(text.substr(pos));
    (void)value_parser.Value(nullptr, "");
    members.push_back({std::move(key), text.substr(pos, value_parser.pos())});
    pos += value_parser.pos();
  }
  return members;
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
