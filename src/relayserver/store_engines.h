// What the two store engines share: how each is opened, and the encodings both write so that
// a database of either holds the same values.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "relayserver/store.h"

namespace orvel::relayserver {

Result<std::unique_ptr<Store>> OpenSqliteStore(const std::string& path);
Result<std::unique_ptr<Store>> OpenPostgresStore(const std::string& uri);

// Version 2 of the schema, the same text for both engines.
inline constexpr const char* kSettingKeyMigration = R"sql(
ALTER TABLE api_keys ADD COLUMN from_setting INTEGER NOT NULL DEFAULT 0;
UPDATE api_keys SET from_setting = 1 WHERE label = 'configured';
)sql";

// Version 4: link leases of the multi-node relay, the same text for both engines.
inline constexpr const char* kLeaseMigration = R"sql(
CREATE TABLE leases (
  remote_id TEXT PRIMARY KEY REFERENCES remotes(id) ON DELETE CASCADE,
  node TEXT NOT NULL,
  generation BIGINT NOT NULL,
  expires_at BIGINT NOT NULL,
  tools TEXT
);
)sql";

// Version 5: MCP sessions shared by the nodes. The engines differ in the digest's type and in
// the column that orders rows added in the same second (SQLite has its rowid).
#define ORVEL_RELAY_MCP_SESSION_MIGRATION(digest_type, seq_column)                 \
  "CREATE TABLE mcp_sessions (\n" seq_column "  digest " digest_type               \
  " PRIMARY KEY,\n"                                                                \
  "  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,\n"        \
  "  protocol_version TEXT NOT NULL,\n"                                            \
  "  last_used BIGINT NOT NULL\n"                                                  \
  ");\n"                                                                           \
  "CREATE INDEX mcp_sessions_by_account ON mcp_sessions(account_id, last_used);\n" \
  "CREATE INDEX mcp_sessions_by_use ON mcp_sessions(last_used);\n"

// A session's time of last use is written again only once it is this old.
inline constexpr std::int64_t kMcpSessionTouchSeconds = 60;

// The columns RemoteFromColumns reads, in its order.
inline constexpr std::string_view kRemoteColumns =
    "id, account_id, name, type, capabilities, workspace, git_remote, version, created_at, "
    "last_seen_at";
RemoteRecord RemoteFromColumns(const std::function<std::string(int)>& column, bool last_seen_null);

// The only type of remote registered so far.
inline constexpr std::string_view kRemoteType = "machine";

// The current time as stored in created_at and last_seen_at (RFC 3339).
std::string StoreNow();
// Expiry times are stored as whole seconds since the epoch.
std::int64_t UnixSeconds(std::chrono::system_clock::time_point t);
// Capabilities are stored as a JSON array of strings; anything else reads as none.
std::string EncodeCapabilities(const std::vector<std::string>& caps);
std::vector<std::string> DecodeCapabilities(std::string_view text);

}  // namespace orvel::relayserver

// The overrides every engine declares: one list, so that no engine drifts from Store.
#define ORVEL_RELAY_STORE_OVERRIDES                                                                \
  int SchemaVersion() override;                                                                    \
  Result<std::optional<Account>> OwnerAccount() override;                                          \
  Result<std::optional<Account>> FindAccountByName(std::string_view name) override;                \
  Result<Account> CreateAccount(std::string_view name) override;                                   \
  Status AddApiKey(const std::string& account_id, std::string_view key, std::string_view label)    \
      override;                                                                                    \
  Result<int> SetSettingKey(const std::string& account_id, std::string_view key) override;         \
  Result<std::vector<ApiKeyInfo>> ListApiKeys(std::string_view account_id) override;               \
  Result<bool> RevokeApiKey(std::string_view account_id, std::string_view key_id) override;        \
  Result<std::optional<Account>> AccountForKey(std::string_view key) override;                     \
  Result<NewRemote> CreateRemote(const std::string& account_id, std::string_view name) override;   \
  Result<std::vector<RemoteRecord>> ListRemotes(const std::string& account_id) override;           \
  Result<std::optional<RemoteRecord>> GetRemote(std::string_view remote_id) override;              \
  Result<std::size_t> CountRemotes(const std::string& account_id) override;                        \
  Result<bool> DeleteRemote(const std::string& account_id, std::string_view remote_id) override;   \
  Result<std::optional<RemoteRecord>> AuthenticateRemote(std::string_view remote_id,               \
                                                         std::string_view secret) override;        \
  Status UpdateCapabilities(std::string_view remote_id, const std::vector<std::string>& caps)      \
      override;                                                                                    \
  Status UpdateWorkspace(std::string_view remote_id, std::string_view workspace,                   \
                         std::string_view git_remote) override;                                    \
  Status UpdateVersion(std::string_view remote_id, std::string_view version) override;             \
  Status Touch(std::string_view remote_id) override;                                               \
  Status AddLoginLink(const std::string& account_id, std::string_view token,                       \
                      std::chrono::system_clock::time_point expires_at,                            \
                      std::chrono::system_clock::time_point now) override;                         \
  Result<std::optional<Account>> ConsumeLoginLink(                                                 \
      std::string_view token, std::chrono::system_clock::time_point now) override;                 \
  Status AddWebSession(const std::string& account_id, std::string_view token,                      \
                       std::chrono::system_clock::time_point expires_at,                           \
                       std::chrono::system_clock::time_point now) override;                        \
  Result<std::optional<Account>> WebSessionAccount(                                                \
      std::string_view token, std::chrono::system_clock::time_point now) override;                 \
  Status DeleteWebSession(std::string_view token) override;                                        \
  Result<std::int64_t> TakeLease(std::string_view remote_id, std::string_view node,                \
                                 std::chrono::system_clock::time_point expires_at) override;       \
  Result<bool> RenewLease(std::string_view remote_id, std::string_view node,                       \
                          std::int64_t generation,                                                 \
                          std::chrono::system_clock::time_point expires_at) override;              \
  Status ReleaseLease(std::string_view remote_id, std::string_view node, std::int64_t generation)  \
      override;                                                                                    \
  Status SetLeaseTools(std::string_view remote_id, std::int64_t generation,                        \
                       const std::vector<std::string>& tools) override;                            \
  Result<std::optional<Lease>> GetLease(std::string_view remote_id,                                \
                                        std::chrono::system_clock::time_point now) override;       \
  Status AddMcpSession(const std::string& account_id, std::string_view session_id,                 \
                       std::string_view protocol_version, std::size_t per_account,                 \
                       std::chrono::system_clock::time_point now, std::chrono::seconds idle)       \
      override;                                                                                    \
  Result<bool> UseMcpSession(std::string_view account_id, std::string_view session_id,             \
                             std::chrono::system_clock::time_point now, std::chrono::seconds idle) \
      override;                                                                                    \
  Result<bool> EndMcpSession(std::string_view account_id, std::string_view session_id) override;
