// The machine's durable state: the files in the `.orvel` directory under the home directory,
// shared by the command-line program, the daemon and the desktop program.
//
// The JSON files are one object each, members in declared order, indented two spaces, without
// a trailing line break; reading is lenient (unknown members ignored, missing ones empty).
// Loads never create or change files. Saves replace the whole file atomically (see files.h);
// there is no locking between processes, the last complete write wins.
// Thread safety: free functions without shared state.
#pragma once

#include <optional>
#include <string>

#include "core/result.h"
#include "platform/files.h"

namespace orvel::state {

// The state directory holds secrets and the daemon's log: it is private to its owner, and so
// is daemon.log. Both are what a creator asks for; the umask can only narrow them.
inline constexpr platform::FileMode kStateDirMode = 0700;
inline constexpr platform::FileMode kLogFileMode = 0600;

// The home directory joined with ".orvel", or the relative ".orvel" when the home directory
// cannot be determined. Paths are joined with the system's separator ("\\" on Windows).
std::string OrvelDir();
std::string ConfigPath();          // config.json
std::string RemoteConfigPath();    // remote.json
std::string BrowserConfigPath();   // browser.json
std::string PidPath();             // orvel.pid
std::string LogPath();             // daemon.log
std::string HostKeyPath();         // host_key
std::string ServiceBackendPath();  // service.backend
// The same for a given home directory (an empty one counts as the root).
std::string OrvelDirUnder(const std::string& home);
std::string RemoteConfigPathUnder(const std::string& home);

// Account settings, config.json.
struct CliConfig {
  std::string api_url;  // "apiUrl"
  std::string api_key;  // "apiKey"; empty when signed out
};

// Machine registration, remote.json.
struct RemoteConfig {
  std::string relay_url;  // "relayUrl"
  std::string remote_id;  // "remoteId"
  std::string secret;     // "secret"
  std::string workspace;  // "workspace"
  bool paused = false;    // "paused", omitted when false
};

// Browser pairing, browser.json.
struct BrowserConfig {
  std::string token;         // "token"
  std::string extension_id;  // "extensionId", omitted when empty
  std::string connected_at;  // "connectedAt", omitted when empty
};

// Starts from the default API URL; a missing file gives the defaults. Other read errors and
// invalid JSON are returned. An empty "apiUrl" is replaced by the default.
Result<CliConfig> LoadCliConfig();
// Creates the directory (0700) if needed, ignoring a failure to, and writes the file (0600).
Status SaveCliConfig(const CliConfig& config);

// Every read error, a missing file included (Error::IsNotFound), and invalid JSON are returned.
Result<RemoteConfig> LoadRemoteConfig();
// As SaveCliConfig, for remote.json. Members other than the five above are not kept.
Status SaveRemoteConfig(const RemoteConfig& config);

// Nothing, without error, when the file is missing; other read errors and invalid JSON are
// returned.
Result<std::optional<BrowserConfig>> LoadBrowserConfig();
// Creates the directory (0700) if needed and returns a failure to do so; writes the file (0600).
Status SaveBrowserConfig(const BrowserConfig& config);

// Creates the directory (0700) if needed, ignoring a failure to, and writes the decimal id
// without a line break (0644).
Status WritePid(int pid);
// Scans one decimal integer, with an optional sign, from the start of the file: leading blanks
// other than a line break are skipped and anything after the number is ignored. Read and scan
// errors ("unexpected EOF", "unexpected newline", "expected integer", "integer overflow on
// token %s") are returned.
Result<int> ReadPid();
// Deletes the file; errors are ignored.
void RemovePid();

// The exact bytes written for each record.
std::string EncodeCliConfig(const CliConfig& config);
std::string EncodeRemoteConfig(const RemoteConfig& config);
std::string EncodeBrowserConfig(const BrowserConfig& config);

}  // namespace orvel::state
