#include "desktop/signin.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cctype>
#include <utility>

#include <boost/url/parse.hpp>

namespace orvel::desktop {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded decoding; a "%" without two hex digits stays as it is.
std::string formDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 &&
               hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

Result<std::string> NewSignInState() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    return Fail(Error("generate sign-in state: no secure random bytes"));
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

std::string SignInUrl(std::string_view workspace_url, std::string_view state) {
  std::string base(workspace_url);
  while (base.ends_with('/')) base.pop_back();
  return base + "/auth/cli-callback?mode=desktop&state=" + std::string(state);
}

void PendingSignIn::Set(std::string state) {
  std::lock_guard lock(mu_);
  state_ = std::move(state);
}

std::optional<std::string> PendingSignIn::Take() {
  std::lock_guard lock(mu_);
  return std::exchange(state_, std::nullopt);
}

std::optional<DeepLink> ParseDeepLink(std::string_view text) {
  auto url = boost::urls::parse_uri(text);
  if (!url) return std::nullopt;
  std::string scheme(url->scheme());
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "orvel") return std::nullopt;
  DeepLink link;
  std::string_view query = url->encoded_query();
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = pair.find('=');
    const std::string name = formDecode(pair.substr(0, eq));
    const std::string value =
        eq == std::string_view::npos ? std::string() : formDecode(pair.substr(eq + 1));
    if (name == "key") link.key = value;
    if (name == "state") link.state = value;
  }
  return link;
}

bool SameState(std::string_view a, std::string_view b) {
  // The length is not secret (it is always 32 digits); the contents are.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace orvel::desktop
