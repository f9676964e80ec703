// The backend's REST API as the command-line program uses it: list, register and delete the
// account's remotes, authenticated with the user's API key.
//
// Requests never follow redirects and never use a proxy (platform/http_client.h), so the key
// header only ever goes to the configured API host.
// Thread safety: a Client is used by one thread at a time; each command builds its own.
#pragma once

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace orvel::api {

// The Error kind of an "API error 404: ..." answer, for callers to whom a missing object is
// not a failure.
inline constexpr std::string_view kNotFound = "api not found";

// One element of GET /remotes.
struct RemoteRecord {
  std::string id;
  std::string name;
  std::string type;
  std::string status;
  std::vector<std::string> capabilities;
  std::optional<std::string> last_seen_at;  // RFC 3339; empty when never seen
};

// The answer of POST /remotes.
struct RegisterResult {
  std::string id;
  std::string name;
  std::string secret;
};

class Client {
 public:
  // base_url: the API base, to which paths are appended as they are. api_key: sent as
  // X-API-Key when non-empty.
  Client(std::string base_url, std::string api_key);

  // GET base+path, the body decoded as JSON (an empty body is a decoding error).
  Result<boost::json::value> Get(std::string_view path) const;
  // POST base+path with body as JSON; the answer decoded as JSON.
  Result<boost::json::value> Post(std::string_view path, const boost::json::value& body) const;
  // DELETE base+path; the answer's body is ignored.
  Status Delete(std::string_view path) const;

  Result<std::vector<RemoteRecord>> ListRemotes() const;
  Result<RegisterResult> RegisterRemote(std::string_view name) const;
  Status DeleteRemote(std::string_view id) const;

 private:
  Result<std::string> send(std::string_view method, std::string_view path, std::string body) const;

  std::string base_url_;
  std::string api_key_;
};

// Decodes the answer of GET /remotes.
Result<std::vector<RemoteRecord>> DecodeRemotes(const boost::json::value& v);

}  // namespace orvel::api
