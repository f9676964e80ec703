// Browser sign-in of the desktop program: the one-time state value, the page that asks the
// user to approve, and the orvel:// link that brings the API key back.
// Thread safety: PendingSignIn locks internally; the free functions have no shared state.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace orvel::desktop {

// 16 random bytes from the system's secure source as 32 lower-case hexadecimal digits.
Result<std::string> NewSignInState();

// The approval page below the web workspace URL:
// <workspace>/auth/cli-callback?mode=desktop&state=<state>.
std::string SignInUrl(std::string_view workspace_url, std::string_view state);

// The state of the newest sign-in still waiting for its link. Only the newest can complete,
// and a link that carries a key consumes it whether it is accepted or not.
class PendingSignIn {
 public:
  void Set(std::string state);
  std::optional<std::string> Take();

 private:
  std::mutex mu_;
  std::optional<std::string> state_;  // guarded by mu_
};

// The query of an orvel:// link, form-decoded ("+" is a space); the last "key" and the last
// "state" win. Nothing when the text is not a URL of the scheme "orvel" (in any case).
struct DeepLink {
  std::optional<std::string> key;
  std::optional<std::string> state;
};
std::optional<DeepLink> ParseDeepLink(std::string_view text);

// Equality that takes the same time wherever the texts differ: the state is a secret the page
// of another site could otherwise probe.
bool SameState(std::string_view a, std::string_view b);

}  // namespace orvel::desktop
