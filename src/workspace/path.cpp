#include "workspace/path.h"

#include <vector>

#include "platform/paths.h"

namespace orvel::workspace {

bool IsAbsPath(std::string_view path) { return !path.empty() && path[0] == '/'; }

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::size_t n = path.size();
  std::string out;
  out.reserve(n);
  std::size_t r = 0, dotdot = 0;  // out is never shortened below dotdot
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view base, std::string_view elem) {
  if (base.empty() && elem.empty()) return "";
  if (base.empty()) return CleanPath(elem);
  if (elem.empty()) return CleanPath(base);
  std::string joined(base);
  joined += '/';
  joined.append(elem);
  return CleanPath(joined);
}

Result<std::string> AbsPath(std::string_view path) {
  if (IsAbsPath(path)) return CleanPath(path);
  auto cwd = platform::WorkingDir();
  if (!cwd) return Fail(cwd.error());
  return JoinPath(*cwd, path);
}

Result<std::string> RelPath(std::string_view base_in, std::string_view target_in) {
  std::string base = CleanPath(base_in), target = CleanPath(target_in);
  if (base == target) return std::string(".");
  if (IsAbsPath(base) != IsAbsPath(target)) {
    return Failf("can't make {} relative to {}", target_in, base_in);
  }
  if (base == ".") base.clear();
  auto split = [](const std::string& p) {
    std::vector<std::string_view> parts;
    std::string_view s = p;
    std::size_t i = 0;
    while (i < s.size()) {
      std::size_t j = s.find('/', i);
      if (j == std::string_view::npos) j = s.size();
      if (j > i) parts.push_back(s.substr(i, j - i));
      i = j + 1;
    }
    return parts;
  };
  auto b = split(base), t = split(target);
  std::size_t common = 0;
  while (common < b.size() && common < t.size() && b[common] == t[common]) ++common;
  for (std::size_t k = common; k < b.size(); ++k) {
    if (b[k] == "..") return Failf("can't make {} relative to {}", target_in, base_in);
  }
  std::string out;
  for (std::size_t k = common; k < b.size(); ++k) out += out.empty() ? ".." : "/..";
  for (std::size_t k = common; k < t.size(); ++k) {
    if (!out.empty()) out += '/';
    out.append(t[k]);
  }
  return out.empty() ? std::string(".") : out;
}

std::string DirName(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace orvel::workspace
