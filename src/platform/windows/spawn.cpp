#include "platform/windows/spawn.h"

#include <algorithm>

#include "platform/windows/win_text.h"

namespace orvel::platform::win {
namespace {

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lowerAscii(x) == lowerAscii(y);
         });
}

bool isCmdText(const std::string& program, const std::vector<std::string>& argv) {
  std::string_view base = program;
  if (const auto sep = base.find_last_of("/\\:"); sep != std::string_view::npos) {
    base.remove_prefix(sep + 1);
  }
  return (equalsIgnoreCase(base, "cmd") || equalsIgnoreCase(base, "cmd.exe")) && argv.size() >= 3 &&
         equalsIgnoreCase(argv[1], "/c");
}

// "NAME=value\0...\0\0" as CreateProcessW takes it.
std::wstring environmentBlock(const std::vector<std::string>& env) {
  std::wstring block;
  for (const std::string& entry : env) {
    block += Widen(entry);
    block += L'\0';
  }
  block += L'\0';
  return block;
}

}  // namespace

std::wstring CommandLine(const std::string& program, const std::vector<std::string>& argv) {
  std::wstring line = QuoteArg(Widen(program));
  if (isCmdText(program, argv)) {
    // /S: cmd removes exactly the outer quotes added here and keeps the text as it is.
    line += L" /S /C \"";
    for (std::size_t i = 2; i < argv.size(); ++i) {
      if (i > 2) line += L' ';
      line += Widen(argv[i]);
    }
    line += L'"';
    return line;
  }
  for (std::size_t i = 1; i < argv.size(); ++i) {
    line += L' ';
    line += QuoteArg(Widen(argv[i]));
  }
  return line;
}

Result<PROCESS_INFORMATION> CreateChild(const ChildOptions& child) {
  // Only the standard handles reach the child, whatever else of ours is inheritable.
  HANDLE inherited[3];
  DWORD count = 0;
  for (HANDLE h : {child.in, child.out, child.err}) {
    if (std::find(inherited, inherited + count, h) == inherited + count) inherited[count++] = h;
  }
  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<char> attr_storage(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_storage.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) {
    return Fail(StartError(child.program, GetLastError()));
  }
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                 count * sizeof(HANDLE), nullptr, nullptr)) {
    const DWORD code = GetLastError();
    DeleteProcThreadAttributeList(attrs);
    return Fail(StartError(child.program, code));
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = child.in;
  si.StartupInfo.hStdOutput = child.out;
  si.StartupInfo.hStdError = child.err;
  si.lpAttributeList = attrs;

  std::wstring line = CommandLine(child.program, child.argv);
  std::wstring env = environmentBlock(child.env);
  const std::wstring dir = Widen(child.dir);
  PROCESS_INFORMATION pi{};
  const BOOL created =
      CreateProcessW(Widen(child.program).c_str(), line.data(), nullptr, nullptr, TRUE,
                     child.flags | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                     env.data(), dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
  const DWORD code = GetLastError();
  DeleteProcThreadAttributeList(attrs);
  if (!created) return Fail(StartError(child.program, code));
  return pi;
}

Error StartError(const std::string& program, DWORD code) {
  return Error(fmt::format("fork/exec {}: {}", program, ErrnoText(ErrnoOf(code))), ErrnoOf(code));
}

}  // namespace orvel::platform::win
