#include "tools/files/glob.h"

#include "platform/files.h"
#include "tools/files/skip_dirs.h"
#include "workspace/path.h"

namespace orvel::tools {
namespace {

using workspace::JoinPath;

constexpr std::size_t kBad = std::string_view::npos;

// Length of the UTF-8 character at s[i] (1 for an invalid byte) and its code point.
std::size_t decodeChar(std::string_view s, std::size_t i, char32_t& c) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) {
    c = 0xFFFD;
    return 1;
  }
  c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      c = 0xFFFD;
      return 1;
    }
    c = (c << 6) | (cc & 0x3F);
  }
  return len;
}

// One possibly escaped character of a class at p[i]; gives the index after it or kBad.
std::size_t classChar(std::string_view p, std::size_t i, char32_t& c) {
  if (i >= p.size() || p[i] == '-' || p[i] == ']') return kBad;
  if (p[i] == '\\') {
    if (++i >= p.size()) return kBad;
  }
  i += decodeChar(p, i, c);
  if (i >= p.size()) return kBad;  // a class must be closed
  return i;
}

// Parses the class starting at p[i] == '['; gives the index after "]" or kBad, and whether
// `c` is in the class.
std::size_t parseClass(std::string_view p, std::size_t i, char32_t c, bool& matched) {
  ++i;
  bool negated = i < p.size() && p[i] == '^';
  if (negated) ++i;
  bool in = false;
  for (int ranges = 0;; ++ranges) {
    if (i < p.size() && p[i] == ']' && ranges > 0) {
      ++i;
      break;
    }
    char32_t lo, hi;
    i = classChar(p, i, lo);
    if (i == kBad) return kBad;
    hi = lo;
    if (p[i] == '-') {
      i = classChar(p, i + 1, hi);
      if (i == kBad) return kBad;
    }
    if (lo <= c && c <= hi) in = true;
  }
  matched = in != negated;
  return i;
}

// Matches one pattern element (not "*") at p[pi] against name[ni]; on success advances both.
bool matchOne(std::string_view p, std::size_t& pi, std::string_view name, std::size_t& ni) {
  char32_t c;
  std::size_t clen = decodeChar(name, ni, c);
  switch (p[pi]) {
    case '?':
      if (c == '/') return false;
      ++pi;
      break;
    case '[': {
      bool matched = false;
      std::size_t next = parseClass(p, pi, c, matched);
      if (next == kBad || !matched) return false;
      pi = next;
      break;
    }
    case '\\': {
      if (pi + 1 >= p.size()) return false;
      char32_t want;
      std::size_t wlen = decodeChar(p, pi + 1, want);
      if (want != c) return false;
      pi += 1 + wlen;
      break;
    }
    default: {
      char32_t want;
      std::size_t wlen = decodeChar(p, pi, want);
      if (want != c || p.substr(pi, wlen) != name.substr(ni, clen)) return false;
      pi += wlen;
    }
  }
  ni += clen;
  return true;
}

bool hasMeta(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

std::vector<std::string_view> splitElements(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = s.find('/', i);
    if (j == std::string_view::npos) j = s.size();
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool exists(const std::string& path) { return platform::Lstat(path).has_value(); }

bool isDirFollow(const std::string& path) {
  auto info = platform::Stat(path);
  return info && info->IsDir();
}

}  // namespace

bool ValidGlob(std::string_view p) {
  for (std::size_t i = 0; i < p.size();) {
    if (p[i] == '\\') {
      if (i + 1 >= p.size()) return false;
      char32_t c;
      i += 1 + decodeChar(p, i + 1, c);
    } else if (p[i] == '[') {
      bool matched;
      i = parseClass(p, i, 0, matched);
      if (i == kBad) return false;
    } else {
      ++i;
    }
  }
  return true;
}

bool GlobMatch(std::string_view p, std::string_view name) {
  if (!ValidGlob(p)) return false;
  std::size_t pi = 0, ni = 0;
  std::size_t star_p = kBad, star_n = 0;
  while (ni < name.size()) {
    if (pi < p.size() && p[pi] == '*') {
      while (pi < p.size() && p[pi] == '*') ++pi;
      star_p = pi;
      star_n = ni;
      continue;
    }
    std::size_t pj = pi, nj = ni;
    if (pi < p.size() && matchOne(p, pj, name, nj)) {
      pi = pj;
      ni = nj;
      continue;
    }
    // Let the last star take one more character, unless that character is a separator.
    if (star_p == kBad || name[star_n] == '/') return false;
    char32_t c;
    star_n += decodeChar(name, star_n, c);
    ni = star_n;
    pi = star_p;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

Result<std::vector<std::string>> GlobFiles(const std::string& root, std::string_view pattern) {
  if (!ValidGlob(pattern)) return Failf("syntax error in pattern");
  std::string joined = JoinPath(root, pattern);
  // The root is taken literally; only what the pattern adds below it is expanded. A pattern
  // that climbs out with ".." is expanded from the file-system root.
  std::string base = root;
  std::string_view rest;
  if (joined == root) {
    rest = {};
  } else if (root == "/" || joined.starts_with(root + "/")) {
    rest = std::string_view(joined).substr(root == "/" ? 1 : root.size() + 1);
  } else {
    base.assign(1, '/');
    rest = std::string_view(joined).substr(1);
  }
  std::vector<std::string> current;
  if (exists(base)) current.push_back(base);
  auto elements = splitElements(rest);
  for (std::size_t k = 0; k < elements.size() && !current.empty(); ++k) {
    bool last = k + 1 == elements.size();
    std::string_view element = elements[k];
    std::vector<std::string> next;
    for (const auto& dir : current) {
      if (!hasMeta(element)) {
        std::string p = JoinPath(dir, element);
        if (last ? exists(p) : isDirFollow(p)) next.push_back(std::move(p));
        continue;
      }
      if (!isDirFollow(dir)) continue;
      auto entries = platform::ListDir(dir);
      if (!entries) continue;
      for (const auto& e : *entries) {
        if (!GlobMatch(element, e.name)) continue;
        std::string p = JoinPath(dir, e.name);
        if (last || isDirFollow(p)) next.push_back(std::move(p));
      }
    }
    current = std::move(next);
  }
  std::vector<std::string> out;
  out.reserve(current.size());
  for (const auto& m : current) {
    auto rel = workspace::RelPath(root, m);
    if (!rel) return Fail(Wrap("rel path", rel.error()));
    out.push_back(std::move(*rel));
  }
  return out;
}

namespace {

struct Walk {
  const Context& ctx;
  const std::string& root;
  std::string_view suffix;
  bool suffix_ok;
  std::vector<std::string> out;

  // Visits one entry; fails only when the call is cancelled.
  Status Visit(const std::string& path, std::string_view name, bool is_dir) {
    if (ctx.Done()) return Fail(Wrap("recursive glob", ctx.Err()));
    if (is_dir) {
      if (IsSkipDir(name)) return Ok();
      auto entries = platform::ListDir(path);
      if (!entries) return Ok();
      for (const auto& e : *entries) {
        const bool entry_is_dir = e.type == platform::FileType::kDirectory;
        if (auto st = Visit(JoinPath(path, e.name), e.name, entry_is_dir); !st) return st;
      }
      return Ok();
    }
    if (!suffix.empty() && (!suffix_ok || !GlobMatch(suffix, name))) return Ok();
    if (auto rel = workspace::RelPath(root, path)) out.push_back(std::move(*rel));
    return Ok();
  }
};

}  // namespace

Result<std::vector<std::string>> RecursiveGlob(const Context& ctx, const std::string& root,
                                               std::string_view pattern) {
  std::size_t at = pattern.find("**");
  std::string_view prefix = pattern.substr(0, at);
  std::string_view suffix = at == std::string_view::npos ? "" : pattern.substr(at + 2);
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  while (!suffix.empty() && suffix.front() == '/') suffix.remove_prefix(1);
  std::string start = prefix.empty() ? root : JoinPath(root, prefix);
  Walk walk{ctx, root, suffix, ValidGlob(suffix), {}};
  auto info = platform::Lstat(start);
  if (!info) {
    if (ctx.Done()) return Fail(Wrap("recursive glob", ctx.Err()));
    return std::vector<std::string>();
  }
  if (auto s = walk.Visit(start, workspace::BaseName(start), info->IsDir()); !s) {
    return Fail(s.error());
  }
  return std::move(walk.out);
}

}  // namespace orvel::tools
