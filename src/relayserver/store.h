// Durable state of the relay: accounts, API keys, remotes, sign-in links and browser sessions.
//
// Two engines hold it behind one interface: an SQLite file (the default, embedded) and a
// PostgreSQL database that several relay processes can share. Both keep the same tables, and
// callers see the same results and error texts from either.
// Keys and remote secrets are never stored: only their SHA-256 digests. Every statement is
// prepared with bound parameters. The schema is versioned and migrated forward on open.
// Thread safety: all methods may be called from any thread; one mutex serialises the
// connection. A call may wait seconds for a lock held elsewhere, so the server makes its
// calls only from its database thread (db_thread.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace orvel::relayserver {

struct Account {
  std::string id;
  std::string name;
};

struct RemoteRecord {
  std::string id;
  std::string account_id;
  std::string name;
  std::string type;
  std::vector<std::string> capabilities;
  std::string workspace;
  std::string git_remote;
  std::string version;
  std::string created_at;
  std::optional<std::string> last_seen_at;  // RFC 3339; absent until the first contact
};

// An API key as the relay knows it: never the key itself.
struct ApiKeyInfo {
  std::string id;  // the first 12 hex digits of the key's digest; names the key, reveals nothing
  std::string account_id;
  std::string account_name;
  std::string label;
  std::string created_at;
  bool from_setting = false;  // valid only while the relay's setting names it
};

// The id under which a key is listed and revoked.
std::string ApiKeyId(std::string_view key);

// What registration hands back once; the secret is not kept.
struct NewRemote {
  std::string id;
  std::string name;
  std::string secret;
};

// Which relay node holds a remote's link when several nodes share the store (docs/relay.md).
// Each new link takes the lease one generation past the last, so the newest link wins.
struct Lease {
  std::string node;
  std::int64_t generation = 0;
  // What the remote's "tools/list" reported on that link; absent until it answered.
  std::optional<std::vector<std::string>> tools;
};

class Store {
 public:
  // Opens the store that location names and migrates its schema:
  //   "postgres://..." or "postgresql://..."  a libpq connection URI;
  //   "sqlite:PATH" or a bare PATH            an SQLite file, created when missing.
  static Result<std::unique_ptr<Store>> Open(const std::string& location);
  // location as it may be logged: a password in the URI is replaced by "***".
  static std::string Redacted(std::string_view location);

  Store() = default;
  virtual ~Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // -1 when it cannot be read.
  virtual int SchemaVersion() = 0;

  // The first account ever created, the owner of this relay; absent on a fresh database.
  virtual Result<std::optional<Account>> OwnerAccount() = 0;
  virtual Result<std::optional<Account>> FindAccountByName(std::string_view name) = 0;
  virtual Result<Account> CreateAccount(std::string_view name) = 0;

  // Mints a new key for the account and returns its text; only the digest is kept.
  Result<std::string> CreateApiKey(const std::string& account_id, std::string_view label);
  // Adds a key chosen elsewhere; a key already known is left as it is.
  virtual Status AddApiKey(const std::string& account_id, std::string_view key,
                           std::string_view label) = 0;
  // Makes key (empty: none) the one key that the relay's setting supplies to the account:
  // keys an earlier setting supplied are revoked. Returns how many were.
  virtual Result<int> SetSettingKey(const std::string& account_id, std::string_view key) = 0;
  // The account's keys (every account's when account_id is empty), oldest first.
  virtual Result<std::vector<ApiKeyInfo>> ListApiKeys(std::string_view account_id) = 0;
  // False when no key of the account (of any account when account_id is empty) has the id.
  virtual Result<bool> RevokeApiKey(std::string_view account_id, std::string_view key_id) = 0;
  // The account that owns the key, or absent when the key is unknown.
  virtual Result<std::optional<Account>> AccountForKey(std::string_view key) = 0;

  virtual Result<NewRemote> CreateRemote(const std::string& account_id, std::string_view name) = 0;
  // The account's remotes, oldest first.
  virtual Result<std::vector<RemoteRecord>> ListRemotes(const std::string& account_id) = 0;
  virtual Result<std::optional<RemoteRecord>> GetRemote(std::string_view remote_id) = 0;
  virtual Result<std::size_t> CountRemotes(const std::string& account_id) = 0;
  // False when the remote does not exist or belongs to another account.
  virtual Result<bool> DeleteRemote(const std::string& account_id, std::string_view remote_id) = 0;
  // The remote when the secret matches its stored digest (compared in constant time).
  virtual Result<std::optional<RemoteRecord>> AuthenticateRemote(std::string_view remote_id,
                                                                 std::string_view secret) = 0;

  virtual Status UpdateCapabilities(std::string_view remote_id,
                                    const std::vector<std::string>& caps) = 0;
  virtual Status UpdateWorkspace(std::string_view remote_id, std::string_view workspace,
                                 std::string_view git_remote) = 0;
  virtual Status UpdateVersion(std::string_view remote_id, std::string_view version) = 0;
  // Records the time of the last contact.
  virtual Status Touch(std::string_view remote_id) = 0;

  // Browser sign-in: one-time sign-in links and browser sessions, both stored as digests and
  // valid until expires_at. Expired rows are dropped whenever a new one is added.
  virtual Status AddLoginLink(const std::string& account_id, std::string_view token,
                              std::chrono::system_clock::time_point expires_at,
                              std::chrono::system_clock::time_point now) = 0;
  // The link's account when the token is known and unexpired; the link is used up either way.
  virtual Result<std::optional<Account>> ConsumeLoginLink(
      std::string_view token, std::chrono::system_clock::time_point now) = 0;
  virtual Status AddWebSession(const std::string& account_id, std::string_view token,
                               std::chrono::system_clock::time_point expires_at,
                               std::chrono::system_clock::time_point now) = 0;
  virtual Result<std::optional<Account>> WebSessionAccount(
      std::string_view token, std::chrono::system_clock::time_point now) = 0;
  virtual Status DeleteWebSession(std::string_view token) = 0;

  // Link leases of the multi-node relay; a lease is valid until its expiry.
  // Takes the remote's lease for node, one generation past the last one; returns that one.
  virtual Result<std::int64_t> TakeLease(std::string_view remote_id, std::string_view node,
                                         std::chrono::system_clock::time_point expires_at) = 0;
  // Extends the lease while node still holds that generation; false when another took it.
  virtual Result<bool> RenewLease(std::string_view remote_id, std::string_view node,
                                  std::int64_t generation,
                                  std::chrono::system_clock::time_point expires_at) = 0;
  // Ends the lease at once if node still holds that generation; the generation is kept.
  virtual Status ReleaseLease(std::string_view remote_id, std::string_view node,
                              std::int64_t generation) = 0;
  // Records the tools the remote reported on the link of that generation.
  virtual Status SetLeaseTools(std::string_view remote_id, std::int64_t generation,
                               const std::vector<std::string>& tools) = 0;
  // The remote's lease while it is valid at now.
  virtual Result<std::optional<Lease>> GetLease(std::string_view remote_id,
                                                std::chrono::system_clock::time_point now) = 0;

  // MCP sessions of a relay whose nodes share the store, kept as digests of their ids with the
  // account, the negotiated protocol version and the time of last use. A session unused for
  // idle or longer is over.
  // Adds a session and drops the idle ones; an account already holding per_account sessions
  // loses its least recently used ones to make room.
  virtual Status AddMcpSession(const std::string& account_id, std::string_view session_id,
                               std::string_view protocol_version, std::size_t per_account,
                               std::chrono::system_clock::time_point now,
                               std::chrono::seconds idle) = 0;
  // True while the session is the account's and not idle. Its time of last use moves to now
  // once it is a minute old or more, so that busy sessions cost few writes.
  virtual Result<bool> UseMcpSession(std::string_view account_id, std::string_view session_id,
                                     std::chrono::system_clock::time_point now,
                                     std::chrono::seconds idle) = 0;
  // False when the account holds no such session.
  virtual Result<bool> EndMcpSession(std::string_view account_id, std::string_view session_id) = 0;
};

}  // namespace orvel::relayserver
