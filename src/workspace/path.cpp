#include "workspace/path.h"

#include <vector>

#include "platform/paths.h"
#include "platform/windows_paths.h"

namespace orvel::workspace {
namespace {

bool isWinSep(char c) { return c == '/' || c == '\\'; }

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

bool sameName(std::string_view a, std::string_view b, PathStyle style) {
  if (style == PathStyle::kPosix) return a == b;
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

std::string posixClean(std::string_view path) {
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

}  // namespace

bool IsAbsPath(std::string_view path, PathStyle style) {
  if (style == PathStyle::kWindows) return platform::WindowsIsAbs(path);
  return !path.empty() && path[0] == '/';
}

bool IsRootedPath(std::string_view path, PathStyle style) {
  if (style == PathStyle::kWindows) {
    return platform::WindowsVolumeNameLen(path) > 0 || (!path.empty() && isWinSep(path[0]));
  }
  return IsAbsPath(path, style);
}

std::string CleanPath(std::string_view path, PathStyle style) {
  return style == PathStyle::kWindows ? platform::WindowsClean(path) : posixClean(path);
}

std::string JoinPath(std::string_view base, std::string_view elem, PathStyle style) {
  if (style == PathStyle::kWindows) return platform::WindowsJoin(base, elem);
  if (base.empty() && elem.empty()) return "";
  if (base.empty()) return posixClean(elem);
  if (elem.empty()) return posixClean(base);
  std::string joined(base);
  joined += '/';
  joined.append(elem);
  return posixClean(joined);
}

std::string AbsPathFrom(std::string_view path, std::string_view base, PathStyle style) {
  if (IsAbsPath(path, style)) return CleanPath(path, style);
  if (style == PathStyle::kWindows) return platform::WindowsAbs(path, base);
  return JoinPath(base, path, style);
}

Result<std::string> AbsPath(std::string_view path, PathStyle style) {
  if (IsAbsPath(path, style)) return CleanPath(path, style);
  auto cwd = platform::WorkingDir();
  if (!cwd) return Fail(cwd.error());
  return AbsPathFrom(path, *cwd, style);
}

Result<std::string> RelPath(std::string_view base_in, std::string_view target_in, PathStyle style) {
  std::string base = CleanPath(base_in, style), target = CleanPath(target_in, style);
  const char sep = style == PathStyle::kWindows ? '\\' : '/';
  auto cannot = [&] { return Failf("can't make {} relative to {}", target_in, base_in); };
  // Windows: the volumes must match and both be rooted or both not; the rest is compared as
  // on POSIX, without regard to case.
  std::size_t base_vol = 0, target_vol = 0;
  if (style == PathStyle::kWindows) {
    base_vol = platform::WindowsVolumeNameLen(base);
    target_vol = platform::WindowsVolumeNameLen(target);
    if (!sameName(std::string_view(base).substr(0, base_vol),
                  std::string_view(target).substr(0, target_vol), style)) {
      return cannot();
    }
  }
  std::string_view b_rest = std::string_view(base).substr(base_vol);
  std::string_view t_rest = std::string_view(target).substr(target_vol);
  if (sameName(b_rest, t_rest, style)) return std::string(".");
  const bool b_rooted = !b_rest.empty() && b_rest[0] == sep;
  const bool t_rooted = !t_rest.empty() && t_rest[0] == sep;
  if (b_rooted != t_rooted) return cannot();
  if (b_rest == ".") b_rest = {};
  auto split = [sep](std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i < s.size()) {
      std::size_t j = s.find(sep, i);
      if (j == std::string_view::npos) j = s.size();
      if (j > i) parts.push_back(s.substr(i, j - i));
      i = j + 1;
    }
    return parts;
  };
  auto b = split(b_rest), t = split(t_rest);
  std::size_t common = 0;
  while (common < b.size() && common < t.size() && sameName(b[common], t[common], style)) {
    ++common;
  }
  for (std::size_t k = common; k < b.size(); ++k) {
    if (b[k] == "..") return cannot();
  }
  std::string out;
  for (std::size_t k = common; k < b.size(); ++k) {
    if (!out.empty()) out += sep;
    out += "..";
  }
  for (std::size_t k = common; k < t.size(); ++k) {
    if (!out.empty()) out += sep;
    out.append(t[k]);
  }
  return out.empty() ? std::string(".") : out;
}

std::string DirName(std::string_view path, PathStyle style) {
  if (style == PathStyle::kWindows) {
    const std::size_t vol = platform::WindowsVolumeNameLen(path);
    std::size_t i = path.size();
    while (i > vol && !isWinSep(path[i - 1])) --i;
    // No separator after the volume: "." for a bare name, "C:." for "C:x", the share itself.
    return platform::WindowsClean(path.substr(0, i));
  }
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return posixClean(path.substr(0, slash + 1));
}

std::string BaseName(std::string_view path, PathStyle style) {
  if (path.empty()) return ".";
  if (style == PathStyle::kWindows) {
    while (!path.empty() && isWinSep(path.back())) path.remove_suffix(1);
    path.remove_prefix(platform::WindowsVolumeNameLen(path));
    if (path.empty()) return "\\";
    std::size_t i = path.size();
    while (i > 0 && !isWinSep(path[i - 1])) --i;
    return std::string(path.substr(i));
  }
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace orvel::workspace
