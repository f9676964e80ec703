// What the desktop program knows about the machine: the two state files as it reads them, the
// serialised read-modify-write of remote.json, the status record the page reads, and the
// daemon's health probe. No Qt here: the logic is tested without an event loop.
// Thread safety: RemoteStore serialises its updates with one mutex; the free functions have
// no shared state.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "state/state.h"

namespace orvel::desktop {

// The desktop program's version, reported to the page.
std::string_view Version();

// config.json; any failure to read it gives empty fields (the page shows "unauthenticated").
state::CliConfig ReadCliConfig();

// remote.json and every change the desktop makes to it. Each update is one read, one change
// and one atomic save under the store's lock, so a pause from the tray and a workspace change
// from the page cannot undo each other.
class RemoteStore {
 public:
  // Nothing when the file is missing or unreadable.
  std::optional<state::RemoteConfig> Read() const;
  // Applies change to the current file and saves it. A missing or unreadable file is left
  // alone: false, without error. A failed save returns its error and leaves the file as it was.
  Result<bool> Update(const std::function<void(state::RemoteConfig&)>& change);

 private:
  std::mutex mu_;
};

// Whether a GET of url answers 200-299 within limit. Refusal, a time-out or any other error
// is false; the body is not read.
bool ProbeHealth(const std::string& url, std::chrono::milliseconds limit);

// The status record as JSON text: "status", "workspace", "remoteId", "version" in this order.
// healthy is asked only when the machine is signed in, registered and not paused.
std::string StatusJson(const state::CliConfig& cli,
                       const std::optional<state::RemoteConfig>& remote,
                       const std::function<bool()>& healthy);

}  // namespace orvel::desktop
