// A child for the Windows process tests, which cannot count on POSIX tools:
//   test_child args A B...   prints each argument on a line of its own, as it received it
//   test_child exit N        exits with N after writing "out" to stdout and "err" to stderr
//   test_child sleep         sleeps a minute
//   test_child tree          starts "test_child sleep", prints its pid and sleeps a minute
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int wmain(int argc, wchar_t** argv) {
  const std::wstring mode = argc > 1 ? argv[1] : L"";
  if (mode == L"args") {
    for (int i = 2; i < argc; ++i) std::wprintf(L"%ls\n", argv[i]);
    return 0;
  }
  if (mode == L"exit" && argc > 2) {
    std::fputs("out", stdout);
    std::fputs("err", stderr);
    return _wtoi(argv[2]);
  }
  if (mode == L"tree") {
    std::wstring line = L"\"" + std::wstring(argv[0]) + L"\" sleep";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &si, &pi)) {
      return 2;
    }
    std::printf("%lu\n", pi.dwProcessId);
    std::fflush(stdout);
  }
  if (mode == L"sleep" || mode == L"tree") {
    Sleep(60000);
    return 0;
  }
  return 64;
}
