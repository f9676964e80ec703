#include "platform/windows_paths.h"

#include <algorithm>

namespace orvel::platform {
namespace {

bool isSlash(char c) { return c == '\\' || c == '/'; }

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::size_t WindowsVolumeNameLen(std::string_view path) {
  if (path.size() >= 2 && isLetter(path[0]) && path[1] == ':') return 2;
  // UNC: two slashes, a host name, a slash, a share name.
  if (path.size() >= 5 && isSlash(path[0]) && isSlash(path[1]) && !isSlash(path[2]) &&
      path[2] != '.') {
    std::size_t n = 3;
    while (n < path.size() && !isSlash(path[n])) ++n;
    if (n + 1 < path.size() && isSlash(path[n]) && !isSlash(path[n + 1])) {
      ++n;
      while (n < path.size() && !isSlash(path[n])) ++n;
      return n;
    }
  }
  return 0;
}

bool WindowsIsAbs(std::string_view path) {
  std::size_t vol = WindowsVolumeNameLen(path);
  if (vol == 0) return false;
  if (isSlash(path[0]) && isSlash(path[1])) return true;  // UNC
  return vol < path.size() && isSlash(path[vol]);
}

std::string WindowsClean(std::string_view path) {
  std::size_t vol_len = WindowsVolumeNameLen(path);
  std::string vol(path.substr(0, vol_len));
  std::replace(vol.begin(), vol.end(), '/', '\\');
  std::string_view rest = path.substr(vol_len);
  if (rest.empty()) {
    if (vol_len > 1 && isSlash(path[0]) && isSlash(path[1])) return vol;  // UNC share root
    return vol + ".";
  }
  bool rooted = isSlash(rest[0]);
  std::string out;
  std::size_t dotdot = 0;  // out may not be shortened below this
  if (rooted) {
    out = "\\";
    dotdot = 1;
  }
  std::size_t r = 0, n = rest.size();
  while (r < n) {
    if (isSlash(rest[r])) {
      ++r;
    } else if (rest[r] == '.' && (r + 1 == n || isSlash(rest[r + 1]))) {
      ++r;
    } else if (rest[r] == '.' && rest[r + 1] == '.' && (r + 2 == n || isSlash(rest[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '\\') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '\\';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '\\';
      for (; r < n && !isSlash(rest[r]); ++r) out += rest[r];
    }
  }
  if (out.empty()) out = ".";
  return vol + out;
}

std::string WindowsJoin(std::string_view base, std::string_view elem) {
  if (base.empty()) return elem.empty() ? std::string() : WindowsClean(elem);
  if (elem.empty()) return WindowsClean(base);
  std::string joined(base);
  if (!isSlash(joined.back())) joined += '\\';
  // Never let the join create a UNC prefix out of a rooted element.
  std::size_t skip = 0;
  while (skip < elem.size() && isSlash(elem[skip])) ++skip;
  joined.append(elem.substr(skip));
  return WindowsClean(joined);
}

std::string WindowsAbs(std::string_view path, std::string_view cwd) {
  if (WindowsIsAbs(path)) return WindowsClean(path);
  if (!path.empty() && isSlash(path[0])) {
    return WindowsClean(std::string(cwd.substr(0, WindowsVolumeNameLen(cwd))) + std::string(path));
  }
  return WindowsJoin(cwd, path);
}

}  // namespace orvel::platform
