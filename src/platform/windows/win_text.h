// Helpers shared by the Windows implementations: UTF-8 <-> UTF-16 for the wide Windows calls,
// and Windows error codes as the errno values callers test (Error::IsNotFound and friends).
// Thread safety: pure functions.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "core/result.h"

namespace orvel::platform::win {

// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::wstring Widen(std::string_view text);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string Narrow(std::wstring_view text);

// The errno closest to a Windows error code (EIO for the unmapped ones).
int ErrnoOf(DWORD code);

// "op path: <text>", keeping the errno equivalent of code.
Error PathError(std::string_view op, std::string_view path, DWORD code);
// "op: <text>".
Error SysError(std::string_view op, DWORD code);

// Quotes one argument the way CommandLineToArgvW and the C runtime split a command line.
std::wstring QuoteArg(std::wstring_view arg);

}  // namespace orvel::platform::win
