#include "platform/exec_lookup.h"

#include <windows.h>

#include <cerrno>
#include <vector>

#include "platform/windows/win_text.h"
#include "platform/windows_paths.h"

namespace orvel::platform {
namespace {

bool isRegularFile(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(win::Widen(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string> split(std::string_view list, char sep) {
  std::vector<std::string> out;
  while (true) {
    const std::size_t at = list.find(sep);
    out.emplace_back(list.substr(0, at));
    if (at == std::string_view::npos) return out;
    list.remove_prefix(at + 1);
  }
}

// The executable extensions in PATHEXT order, lower case; the usual four when it is unset.
std::vector<std::string> executableExtensions() {
  std::vector<std::string> out;
  std::string list = ".com;.exe;.bat;.cmd";
  if (const DWORD n = GetEnvironmentVariableW(L"PATHEXT", nullptr, 0); n > 0) {
    std::wstring value(n, L'\0');
    value.resize(GetEnvironmentVariableW(L"PATHEXT", value.data(), n));
    list = win::Narrow(value);
  }
  for (std::string& ext : split(list, ';')) {
    if (ext.empty()) continue;
    if (ext.front() != '.') ext.insert(ext.begin(), '.');
    out.push_back(lower(ext));
  }
  return out;
}

// The file that running `path` would start: the path itself when its extension is an
// executable one, else the path with each extension appended in turn.
std::string findExecutable(const std::string& path, const std::vector<std::string>& extensions) {
  const std::string lowered = lower(path);
  for (const std::string& ext : extensions) {
    if (lowered.ends_with(ext) && isRegularFile(path)) return path;
  }
  for (const std::string& ext : extensions) {
    if (std::string candidate = path + ext; isRegularFile(candidate)) return candidate;
  }
  return "";
}

Error notFound(std::string_view name) {
  return Error(fmt::format("exec: \"{}\": executable file not found in %PATH%", name), ENOENT);
}

}  // namespace

Result<std::string> LookPathIn(std::string_view name, std::string_view path_list) {
  if (name.empty()) return Fail(notFound(name));
  const std::vector<std::string> extensions = executableExtensions();
  if (name.find_first_of("/\\:") != std::string_view::npos) {
    if (std::string found = findExecutable(std::string(name), extensions); !found.empty()) {
      return found;
    }
    return Fail(Error(fmt::format("exec: \"{}\": {}", name, ErrnoText(ENOENT)), ENOENT));
  }
  for (const std::string& dir : split(path_list, ';')) {
    // Relative entries would pick up a file planted in the current directory.
    if (!WindowsIsAbs(dir)) continue;
    if (std::string found = findExecutable(WindowsJoin(dir, name), extensions); !found.empty()) {
      return found;
    }
  }
  return Fail(notFound(name));
}

Result<std::string> LookPath(std::string_view name) {
  std::string path;
  if (const DWORD n = GetEnvironmentVariableW(L"PATH", nullptr, 0); n > 0) {
    std::wstring value(n, L'\0');
    value.resize(GetEnvironmentVariableW(L"PATH", value.data(), n));
    path = win::Narrow(value);
  }
  return LookPathIn(name, path);
}

}  // namespace orvel::platform
