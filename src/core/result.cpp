#include "core/result.h"

#include <cctype>
#include <cerrno>
#include <system_error>

namespace orvel {

bool Error::IsNotFound() const { return errno_ == ENOENT; }

Error Wrap(std::string_view context, Error cause) {
  std::string text;
  text.reserve(context.size() + 2 + cause.message_.size());
  text.append(context).append(": ").append(cause.message_);
  cause.message_ = std::move(text);
  return cause;
}

std::string ErrnoText(int err) {
  // The C library's text for err, without strerror's shared buffer, on every system.
  std::string text = std::generic_category().message(err);
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      !(text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, ErrnoText(err)), err);
}

Error SysError(std::string_view op, int err) {
  return Error(fmt::format("{}: {}", op, ErrnoText(err)), err);
}

}  // namespace orvel
