// Durable state of the relay in one SQLite file: accounts, API keys, remotes.
//
// Keys and remote secrets are never stored: only their SHA-256 digests. Every statement is
// prepared with bound parameters. The schema is versioned with PRAGMA user_version and
// migrated forward on open.
// Thread safety: all methods may be called from any thread; one mutex serialises the
// connection. A call may wait up to 5 s for another process's lock, so the server makes its
// calls only from its database thread (db_thread.h).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

struct sqlite3;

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

class Store {
 public:
  // Opens (creating when missing) the database file and migrates it.
  static Result<std::unique_ptr<Store>> Open(const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  int SchemaVersion();

  // The first account ever created, the owner of this relay; absent on a fresh database.
  Result<std::optional<Account>> OwnerAccount();
  Result<std::optional<Account>> FindAccountByName(std::string_view name);
  Result<Account> CreateAccount(std::string_view name);

  // Mints a new key for the account and returns its text; only the digest is kept.
  Result<std::string> CreateApiKey(const std::string& account_id, std::string_view label);
  // Adds a key chosen elsewhere; a key already known is left as it is.
  Status AddApiKey(const std::string& account_id, std::string_view key, std::string_view label);
  // Makes key (empty: none) the one key that the relay's setting supplies to the account:
  // keys an earlier setting supplied are revoked. Returns how many were.
  Result<int> SetSettingKey(const std::string& account_id, std::string_view key);
  // The account's keys (every account's when account_id is empty), oldest first.
  Result<std::vector<ApiKeyInfo>> ListApiKeys(std::string_view account_id);
  // False when no key of the account (of any account when account_id is empty) has the id.
  Result<bool> RevokeApiKey(std::string_view account_id, std::string_view key_id);
  // The account that owns the key, or absent when the key is unknown.
  Result<std::optional<Account>> AccountForKey(std::string_view key);

  Result<NewRemote> CreateRemote(const std::string& account_id, std::string_view name);
  // The account's remotes, oldest first.
  Result<std::vector<RemoteRecord>> ListRemotes(const std::string& account_id);
  Result<std::optional<RemoteRecord>> GetRemote(std::string_view remote_id);
  Result<std::size_t> CountRemotes(const std::string& account_id);
  // False when the remote does not exist or belongs to another account.
  Result<bool> DeleteRemote(const std::string& account_id, std::string_view remote_id);
  // The remote when the secret matches its stored digest (compared in constant time).
  Result<std::optional<RemoteRecord>> AuthenticateRemote(std::string_view remote_id,
                                                         std::string_view secret);

  Status UpdateCapabilities(std::string_view remote_id, const std::vector<std::string>& caps);
  Status UpdateWorkspace(std::string_view remote_id, std::string_view workspace,
                         std::string_view git_remote);
  Status UpdateVersion(std::string_view remote_id, std::string_view version);
  // Records the time of the last contact.
  Status Touch(std::string_view remote_id);

  // Browser sign-in: one-time sign-in links and browser sessions, both stored as digests and
  // valid until expires_at. Expired rows are dropped whenever a new one is added.
  Status AddLoginLink(const std::string& account_id, std::string_view token,
                      std::chrono::system_clock::time_point expires_at,
                      std::chrono::system_clock::time_point now);
  // The link's account when the token is known and unexpired; the link is used up either way.
  Result<std::optional<Account>> ConsumeLoginLink(std::string_view token,
                                                  std::chrono::system_clock::time_point now);
  Status AddWebSession(const std::string& account_id, std::string_view token,
                       std::chrono::system_clock::time_point expires_at,
                       std::chrono::system_clock::time_point now);
  Result<std::optional<Account>> WebSessionAccount(std::string_view token,
                                                   std::chrono::system_clock::time_point now);
  Status DeleteWebSession(std::string_view token);

 private:
  explicit Store(sqlite3* db) : db_(db) {}
  Status MigrateLocked();

  std::mutex mu_;
  sqlite3* db_;  // guarded by mu_
};

}  // namespace orvel::relayserver
