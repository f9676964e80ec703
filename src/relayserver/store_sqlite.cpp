// The store in one SQLite file; the schema version is PRAGMA user_version.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

#include "core/clock.h"
#include "relayserver/crypto.h"
#include "relayserver/store.h"
#include "relayserver/store_engines.h"

namespace orvel::relayserver {
namespace {

// Each entry moves the schema one version forward; never edit an entry once released.
constexpr const char* kMigrations[] = {
    R"sql(
CREATE TABLE accounts (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  created_at TEXT NOT NULL
);
CREATE TABLE api_keys (
  digest BLOB PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  label TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL
);
CREATE TABLE remotes (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  type TEXT NOT NULL,
  secret_digest BLOB NOT NULL,
  capabilities TEXT NOT NULL DEFAULT '[]',
  workspace TEXT NOT NULL DEFAULT '',
  git_remote TEXT NOT NULL DEFAULT '',
  version TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  last_seen_at TEXT
);
CREATE INDEX remotes_by_account ON remotes(account_id, created_at);
)sql",
    // Keys supplied by a setting are told apart so that removing the setting revokes them;
    // before, such keys were labelled "configured".
    kSettingKeyMigration,
    R"sql(
CREATE TABLE login_links (
  digest BLOB PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  expires_at INTEGER NOT NULL
);
CREATE TABLE web_sessions (
  digest BLOB PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  created_at TEXT NOT NULL,
  expires_at INTEGER NOT NULL
);
)sql",
    kLeaseMigration,
    ORVEL_RELAY_MCP_SESSION_MIGRATION("BLOB", ""),
};

Error dbError(sqlite3* db, std::string_view op) { return Errorf("{}: {}", op, sqlite3_errmsg(db)); }

// One prepared statement; finalised on destruction.
class Stmt {
 public:
  Stmt(sqlite3* db, std::string_view sql) : db_(db) {
    rc_ = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  }
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return rc_ == SQLITE_OK; }
  Stmt& Text(int i, std::string_view v) {
    if (ok())
      rc_ = sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& Blob(int i, std::string_view v) {
    if (ok())
      rc_ = sqlite3_bind_blob(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& Int(int i, std::int64_t v) {
    if (ok()) rc_ = sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }
  // A row is ready (true), the statement is done (false), or it failed.
  Result<bool> Step(std::string_view op) {
    if (!ok()) return Fail(dbError(db_, op));
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return Fail(dbError(db_, op));
  }
  Status Run(std::string_view op) {
    auto r = Step(op);
    if (!r) return Fail(r.error());
    return Ok();
  }
  std::string Col(int i) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_blob(stmt_, i));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)))
             : std::string();
  }
  bool IsNull(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int rc_;
};

RemoteRecord readRemote(const Stmt& s) {
  return RemoteFromColumns([&](int i) { return s.Col(i); }, s.IsNull(9));
}

class SqliteStore final : public Store {
 public:
  explicit SqliteStore(sqlite3* db) : db_(db) {}
  ~SqliteStore() override { sqlite3_close(db_); }

  ORVEL_RELAY_STORE_OVERRIDES

  Status Migrate() {
    std::lock_guard lock(mu_);
    return MigrateLocked();
  }

 private:
  Status MigrateLocked();

  std::mutex mu_;
  sqlite3* db_;  // guarded by mu_
};

}  // namespace

Result<std::unique_ptr<Store>> OpenSqliteStore(const std::string& path) {
  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error e = Errorf("open database {}: {}", path, db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return Fail(std::move(e));
  }
  sqlite3_busy_timeout(db, 5000);
  auto store = std::make_unique<SqliteStore>(db);
  for (const char* pragma :
       {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=ON"}) {
    // Turning a new file to WAL while another process does the same can be refused at once,
    // without the busy timeout; it is tried again for as long as that timeout would wait.
    for (int attempt = 1;; ++attempt) {
      Stmt s(db, pragma);
      auto r = s.Step("configure database");
      if (r) break;
      if (sqlite3_errcode(db) != SQLITE_BUSY || attempt == 50) return Fail(r.error());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  if (auto st = store->Migrate(); !st) return Fail(Wrap("migrate database", st.error()));
  return std::unique_ptr<Store>(std::move(store));
}

int SqliteStore::SchemaVersion() {
  std::lock_guard lock(mu_);
  Stmt s(db_, "PRAGMA user_version");
  auto r = s.Step("read schema version");
  return r && *r ? std::stoi(s.Col(0)) : -1;
}

Status SqliteStore::MigrateLocked() {
  // The write lock comes before reading the version: two processes opening one new file at
  // once (a relay starting while `keys create` runs) would otherwise both read the old
  // version, and the second would fail to write the same migration.
  if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return Fail(dbError(db_, "begin migration"));
  }
  auto migrate = [&]() -> Status {
    Stmt v(db_, "PRAGMA user_version");
    auto row = v.Step("read schema version");
    if (!row) return Fail(row.error());
    int version = *row ? std::stoi(v.Col(0)) : 0;
    constexpr int kLatest = static_cast<int>(std::size(kMigrations));
    if (version > kLatest) {
      return Failf("database schema version {} is newer than this program ({})", version, kLatest);
    }
    for (int i = version; i < kLatest; ++i) {
      char* err = nullptr;
      std::string sql =
          std::string(kMigrations[i]) + "PRAGMA user_version=" + std::to_string(i + 1) + ";";
      // Migrations are fixed texts of this program, never built from input.
      if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        Error e = Errorf("version {}: {}", i + 1, err ? err : "unknown error");
        sqlite3_free(err);
        return Fail(std::move(e));
      }
    }
    return Ok();
  };
  Status st = migrate();
  if (st && sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    st = Fail(dbError(db_, "commit migration"));
  }
  if (!st) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  return st;
}

Result<std::optional<Account>> SqliteStore::OwnerAccount() {
  std::lock_guard lock(mu_);
  Stmt s(db_, "SELECT id, name FROM accounts ORDER BY created_at, rowid LIMIT 1");
  auto row = s.Step("read owner account");
  if (!row) return Fail(row.error());
  if (!*row) return std::optional<Account>();
  return std::optional<Account>(Account{s.Col(0), s.Col(1)});
}

Result<std::optional<Account>> SqliteStore::FindAccountByName(std::string_view name) {
  std::lock_guard lock(mu_);
  Stmt s(db_, "SELECT id, name FROM accounts WHERE name = ?1");
  s.Text(1, name);
  auto row = s.Step("find account");
  if (!row) return Fail(row.error());
  if (!*row) return std::optional<Account>();
  return std::optional<Account>(Account{s.Col(0), s.Col(1)});
}

Result<Account> SqliteStore::CreateAccount(std::string_view name) {
  auto id = RandomUuid();
  if (!id) return Fail(id.error());
  std::lock_guard lock(mu_);
  Stmt s(db_, "INSERT INTO accounts (id, name, created_at) VALUES (?1, ?2, ?3)");
  s.Text(1, *id).Text(2, name).Text(3, StoreNow());
  if (auto st = s.Run("create account"); !st) return Fail(st.error());
  return Account{*id, std::string(name)};
}

Status SqliteStore::AddApiKey(const std::string& account_id, std::string_view key,
                              std::string_view label) {
  std::lock_guard lock(mu_);
  Stmt s(db_,
         "INSERT INTO api_keys (digest, account_id, label, created_at) VALUES (?1, ?2, ?3, ?4) "
         "ON CONFLICT(digest) DO NOTHING");
  s.Blob(1, Sha256(key)).Text(2, account_id).Text(3, label).Text(4, StoreNow());
  return s.Run("store api key");
}

Result<int> SqliteStore::SetSettingKey(const std::string& account_id, std::string_view key) {
  std::lock_guard lock(mu_);
  const std::string digest = key.empty() ? std::string() : Sha256(key);
  if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return Fail(dbError(db_, "begin setting key"));
  }
  Stmt drop(db_, "DELETE FROM api_keys WHERE from_setting = 1 AND digest != ?1");
  drop.Blob(1, digest);
  Status st = drop.Run("revoke setting keys");
  int revoked = sqlite3_changes(db_);
  if (st && !key.empty()) {
    Stmt add(db_,
             "INSERT INTO api_keys (digest, account_id, label, created_at, from_setting) "
             "VALUES (?1, ?2, 'configured', ?3, 1) ON CONFLICT(digest) DO NOTHING");
    add.Blob(1, digest).Text(2, account_id).Text(3, StoreNow());
    st = add.Run("store setting key");
  }
  if (!st) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return Fail(st.error());
  }
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    Error e = dbError(db_, "commit setting key");
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return Fail(std::move(e));
  }
  return revoked;
}

Result<std::vector<ApiKeyInfo>> SqliteStore::ListApiKeys(std::string_view account_id) {
  std::lock_guard lock(mu_);
  Stmt s(db_,
         "SELECT lower(hex(substr(k.digest, 1, 6))), k.account_id, a.name, k.label, k.created_at, "
         "k.from_setting FROM api_keys k JOIN accounts a ON a.id = k.account_id "
         "WHERE ?1 = '' OR k.account_id = ?1 ORDER BY k.created_at, k.rowid");
  s.Text(1, account_id);
  std::vector<ApiKeyInfo> out;
  for (;;) {
    auto row = s.Step("list api keys");
    if (!row) return Fail(row.error());
    if (!*row) break;
    out.push_back(ApiKeyInfo{s.Col(0), s.Col(1), s.Col(2), s.Col(3), s.Col(4), s.Col(5) == "1"});
  }
  return out;
}

Result<bool> SqliteStore::RevokeApiKey(std::string_view account_id, std::string_view key_id) {
  std::lock_guard lock(mu_);
  Stmt s(db_,
         "DELETE FROM api_keys WHERE lower(hex(substr(digest, 1, 6))) = lower(?2) "
         "AND (?1 = '' OR account_id = ?1)");
  s.Text(1, account_id).Text(2, key_id);
  if (auto st = s.Run("revoke api key"); !st) return Fail(st.error());
  return sqlite3_changes(db_) > 0;
}

Result<std::optional<Account>> SqliteStore::AccountForKey(std::string_view key) {
  if (key.empty()) return std::optional<Account>();
  std::lock_guard lock(mu_);
  Stmt s(db_,
         "SELECT a.id, a.name FROM api_keys k JOIN accounts a ON a.id = k.account_id "
         "WHERE k.digest = ?1");
  s.Blob(1, Sha256(key));
  auto row = s.Step("look up api key");
  if (!row) return Fail(row.error());
  if (!*row) return std::optional<Account>();
  return std::optional<Account>(Account{s.Col(0), s.Col(1)});
}

Result<NewRemote> SqliteStore::CreateRemote(const std::string& account_id, std::string_view name) {
  auto id = RandomUuid();
  if (!id) return Fail(id.error());
  auto secret = RandomToken(32);
  if (!secret) return Fail(secret.error());
  std::lock_guard lock(mu_);
  Stmt s(db_,
         "INSERT INTO remotes (id, account_id, name, type, secret_digest, created_at) "
         "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  s.Text(1, *id).Text(2, account_id).Text(3, name).Text(4, kRemoteType).Blob(5, Sha256(*secret));
  s.Text(6, StoreNow());
  if (auto st = s.Run("create remote"); !st) return Fail(st.error());
  return NewRemote{*id, std::string(name), *secret};
}

Result<std::vector<RemoteRecord>> SqliteStore::ListRemotes(const std::string& account_id) {
  std::lock_guard lock(mu_);
  Stmt s(db_, fmt::format("SELECT {} FROM remotes WHERE account_id = ?1 "
                          "ORDER BY created_at, rowid",
                          kRemoteColumns));
  s.Text(1, account_id);
  std::vector<RemoteRecord> out;
  for (;;) {
    auto row = s.Step("list remotes");
    if (!row) return Fail(row.error());
    if (!*row) break;
    out.push_back(readRemote(s));
  }
  return out;
}

Result<std::optional<RemoteRecord>> SqliteStore::GetRemote(std::string_view remote_id) {
  std::lock_guard lock(mu_);
  Stmt s(db_, fmt::format("SELECT {} FROM remotes WHERE id = ?1", kRemoteColumns));
  s.Text(1, remote_id);
  auto row = s.Step("read remote");
  if (!row) return Fail(row.error());
  if (!*row) return std::optional<RemoteRecord>();
  return std::optional<RemoteRecord>(readRemote(s));
}

Result<std::size_t> SqliteStore::CountRemotes(const std::string& account_id) {
  std::lock_guard lock(mu_);
  Stmt s(db_, "SELECT count(*) FROM remotes WHERE account_id = ?1");
  s.Text(1, account_id);
  auto row = s.Step("count remotes");
  if (!row) return Fail(row.error());
  return *row ? static_cast<std::size_t>(std::stoull(s.Col(0))) : 0;
}

Result<bool> SqliteStore::DeleteRemote(const std::string& account_id, std::string_view remote_id) {
  std::lock_guard lock(mu_);
  Stmt s(db_, "DELETE FROM remotes WHERE id = ?1 AND account_id = ?2");
  s.Text(1, remote_id).Text(2, account_id);
  if (auto st = s.Run("delete remote"); !st) return Fail(st.error());
  return sqlite3_changes(db_) > 0;
}

Result<std::optional<RemoteRecord>> SqliteStore::AuthenticateRemote(std::string_view remote_id,
                                                                    std::string_view secret) {
  std::string presented = Sha256(secret);
  std::lock_guard lock(mu_);
  Stmt s(db_, fmt::format("SELECT {}, secret_digest FROM remotes WHERE id = ?1", kRemoteColumns));
  s.Text(1, remote_id);
  auto row = s.Step("read remote");
  if (!row) return Fail(row.error());
  // An unknown remote still costs one comparison, so timing does not tell ids apart.
  std::string stored = *row ? s.Col(10) : Sha256("no such remote");
  bool match = ConstantTimeEqual(presented, stored);
  if (!*row || !match || secret.empty()) return std::optional<RemoteRecord>();
  return std::optional<RemoteRecord>(readRemote(s));
}

Status SqliteStore::UpdateCapabilities(std::string_view remote_id,
                                       const std::vector<std::string>& caps) {
  std::string list = EncodeCapabilities(caps);
  std::lock_guard lock(mu_);
  Stmt s(db_, "UPDATE remotes SET capabilities = ?2 WHERE id = ?1");
  s.Text(1, remote_id).Text(2, list);
  return s.Run("update capabilities");
}

Status SqliteStore::UpdateWorkspace(std::string_view remote_id, std::string_view workspace,
                                    std::string_view git_remote) {
  std::lock_guard lock(mu_);
  Stmt s(db_, "UPDATE remotes SET workspace = ?2, git_remote = ?3 WHERE id = ?1");
  s.Text(1, remote_id).Text(2, workspace).Text(3, git_remote);
  return s.Run("update workspace");
}

Status SqliteStore::UpdateVersion(std::string_view remote_id, std::string_view version) {
  std::lock_guard lock(mu_);
  Stmt s(db_, "UPDATE remotes SET version = ?2 WHERE id = ?1");
  s.Text(1, remote_id).Text(2, version);
  return s.Run("update version");
}

Status SqliteStore::Touch(std::string_view remote_id) {
  std::lock_guard lock(mu_);
  Stmt s(db_, "UPDATE remotes SET last_seen_at = ?2 WHERE id = ?1");
  s.Text(1, remote_id).Text(2, StoreNow());
  return s.Run("update last seen");
}

Status SqliteStore::AddLoginLink(const std::string& account_id, std::string_view token,
                                 std::chrono::system_clock::time_point expires_at,
                                 std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mu_);
  Stmt purge(db_, "DELETE FROM login_links WHERE expires_at <= ?1");
  if (auto st = purge.Int(1, UnixSeconds(now)).Run("drop expired sign-in links"); !st) return st;
  Stmt s(db_, "INSERT INTO login_links (digest, account_id, expires_at) VALUES (?1, ?2, ?3)");
  s.Blob(1, Sha256(token)).Text(2, account_id).Int(3, UnixSeconds(expires_at));
  return s.Run("store sign-in link");
}

Result<std::optional<Account>> SqliteStore::ConsumeLoginLink(
    std::string_view token, std::chrono::system_clock::time_point now) {
  if (token.empty()) return std::optional<Account>();
  std::lock_guard lock(mu_);
  // Deleting and reading in one statement: two requests with the same link cannot both win.
  Stmt s(db_,
         "DELETE FROM login_links WHERE digest = ?1 AND expires_at > ?2 "
         "RETURNING account_id");
  s.Blob(1, Sha256(token)).Int(2, UnixSeconds(now));
  auto row = s.Step("use sign-in link");
  if (!row) return Fail(row.error());
  if (!*row) {
    Stmt expired(db_, "DELETE FROM login_links WHERE digest = ?1");
    if (auto st = expired.Blob(1, Sha256(token)).Run("drop sign-in link"); !st) {
      return Fail(st.error());
    }
    return std::optional<Account>();
  }
  std::string account_id = s.Col(0);
  if (auto st = s.Run("use sign-in link"); !st) return Fail(st.error());
  Stmt a(db_, "SELECT id, name FROM accounts WHERE id = ?1");
  a.Text(1, account_id);
  auto found = a.Step("read account");
  if (!found) return Fail(found.error());
  if (!*found) return std::optional<Account>();
  return std::optional<Account>(Account{a.Col(0), a.Col(1)});
}

Status SqliteStore::AddWebSession(const std::string& account_id, std::string_view token,
                                  std::chrono::system_clock::time_point expires_at,
                                  std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mu_);
  Stmt purge(db_, "DELETE FROM web_sessions WHERE expires_at <= ?1");
  if (auto st = purge.Int(1, UnixSeconds(now)).Run("drop expired sessions"); !st) return st;
  Stmt s(db_,
         "INSERT INTO web_sessions (digest, account_id, created_at, expires_at) "
         "VALUES (?1, ?2, ?3, ?4)");
  s.Blob(1, Sha256(token)).Text(2, account_id).Text(3, FormatRfc3339(now));
  s.Int(4, UnixSeconds(expires_at));
  return s.Run("store session");
}

Result<std::optional<Account>> SqliteStore::WebSessionAccount(
    std::string_view token, std::chrono::system_clock::time_point now) {
  if (token.empty()) return std::optional<Account>();
  std::lock_guard lock(mu_);
  Stmt s(db_,
         "SELECT a.id, a.name FROM web_sessions w JOIN accounts a ON a.id = w.account_id "
         "WHERE w.digest = ?1 AND w.expires_at > ?2");
  s.Blob(1, Sha256(token)).Int(2, UnixSeconds(now));
  auto row = s.Step("look up session");
  if (!row) return Fail(row.error());
  if (!*row) return std::optional<Account>();
  return std::optional<Account>(Account{s.Col(0), s.Col(1)});
}

Status SqliteStore::DeleteWebSession(std::string_view token) {
  std::lock_guard lock(mu_);
  Stmt s(db_, "DELETE FROM web_sessions WHERE digest = ?1");
  return s.Blob(1, Sha256(token)).Run("delete session");
}

Result<std::int64_t> SqliteStore::TakeLease(std::string_view remote_id, std::string_view node,
                                            std::chrono::system_clock::time_point expires_at) {
  std::lock_guard lock(mu_);
  Stmt s(db_,
         "INSERT INTO leases (remote_id, node, generation, expires_at) VALUES (?1, ?2, 1, ?3) "
         "ON CONFLICT (remote_id) DO UPDATE SET node = excluded.node, "
         "generation = leases.generation + 1, expires_at = excluded.expires_at, tools = NULL "
         "RETURNING generation");
  s.Text(1, remote_id).Text(2, node).Int(3, UnixSeconds(expires_at));
  auto row = s.Step("take lease");
  if (!row) return Fail(row.error());
  if (!*row) return Fail(Error("take lease: no generation returned"));
  return std::stoll(s.Col(0));
}

Result<bool> SqliteStore::RenewLease(std::string_view remote_id, std::string_view node,
                                     std::int64_t generation,
                                     std::chrono::system_clock::time_point expires_at) {
  std::lock_guard lock(mu_);
  Stmt s(db_,
         "UPDATE leases SET expires_at = ?4 WHERE remote_id = ?1 AND node = ?2 AND "
         "generation = ?3");
  s.Text(1, remote_id).Text(2, node).Int(3, generation).Int(4, UnixSeconds(expires_at));
  if (auto st = s.Run("renew lease"); !st) return Fail(st.error());
  return sqlite3_changes(db_) > 0;
}

Status SqliteStore::ReleaseLease(std::string_view remote_id, std::string_view node,
                                 std::int64_t generation) {
  std::lock_guard lock(mu_);
  Stmt s(db_,
         "UPDATE leases SET expires_at = 0 WHERE remote_id = ?1 AND node = ?2 AND "
         "generation = ?3");
  return s.Text(1, remote_id).Text(2, node).Int(3, generation).Run("release lease");
}

Status SqliteStore::SetLeaseTools(std::string_view remote_id, std::int64_t generation,
                                  const std::vector<std::string>& tools) {
  std::lock_guard lock(mu_);
  Stmt s(db_, "UPDATE leases SET tools = ?3 WHERE remote_id = ?1 AND generation = ?2");
  return s.Text(1, remote_id)
      .Int(2, generation)
      .Text(3, EncodeCapabilities(tools))
      .Run("record lease tools");
}

Result<std::optional<Lease>> SqliteStore::GetLease(std::string_view remote_id,
                                                   std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mu_);
  Stmt s(db_,
         "SELECT node, generation, tools FROM leases WHERE remote_id = ?1 AND expires_at > ?2");
  s.Text(1, remote_id).Int(2, UnixSeconds(now));
  auto row = s.Step("read lease");
  if (!row) return Fail(row.error());
  if (!*row) return std::optional<Lease>();
  Lease lease{s.Col(0), std::stoll(s.Col(1)), std::nullopt};
  if (!s.IsNull(2)) lease.tools = DecodeCapabilities(s.Col(2));
  return std::optional<Lease>(std::move(lease));
}

Status SqliteStore::AddMcpSession(const std::string& account_id, std::string_view session_id,
                                  std::string_view protocol_version, std::size_t per_account,
                                  std::chrono::system_clock::time_point now,
                                  std::chrono::seconds idle) {
  const std::string digest = Sha256(session_id);
  std::lock_guard lock(mu_);
  Stmt purge(db_, "DELETE FROM mcp_sessions WHERE last_used <= ?1");
  if (auto st = purge.Int(1, UnixSeconds(now - idle)).Run("drop idle mcp sessions"); !st) {
    return st;
  }
  Stmt add(db_,
           "INSERT INTO mcp_sessions (digest, account_id, protocol_version, last_used) "
           "VALUES (?1, ?2, ?3, ?4)");
  add.Blob(1, digest).Text(2, account_id).Text(3, protocol_version).Int(4, UnixSeconds(now));
  if (auto st = add.Run("store mcp session"); !st) return st;
  // The new session stays whatever the ties in time of use.
  Stmt trim(db_,
            "DELETE FROM mcp_sessions WHERE account_id = ?1 AND digest NOT IN (SELECT digest "
            "FROM mcp_sessions WHERE account_id = ?1 ORDER BY digest = ?2 DESC, last_used DESC, "
            "rowid DESC LIMIT ?3)");
  trim.Text(1, account_id)
      .Blob(2, digest)
      .Int(3, static_cast<std::int64_t>(std::max<std::size_t>(1, per_account)));
  return trim.Run("end old mcp sessions");
}

Result<bool> SqliteStore::UseMcpSession(std::string_view account_id, std::string_view session_id,
                                        std::chrono::system_clock::time_point now,
                                        std::chrono::seconds idle) {
  const std::string digest = Sha256(session_id);
  std::lock_guard lock(mu_);
  Stmt s(db_,
         "SELECT last_used FROM mcp_sessions WHERE digest = ?1 AND account_id = ?2 AND "
         "last_used > ?3");
  s.Blob(1, digest).Text(2, account_id).Int(3, UnixSeconds(now - idle));
  auto row = s.Step("look up mcp session");
  if (!row) return Fail(row.error());
  if (!*row) return false;
  if (std::stoll(s.Col(0)) > UnixSeconds(now) - kMcpSessionTouchSeconds) return true;
  Stmt touch(db_, "UPDATE mcp_sessions SET last_used = ?2 WHERE digest = ?1");
  if (auto st = touch.Blob(1, digest).Int(2, UnixSeconds(now)).Run("touch mcp session"); !st) {
    return Fail(st.error());
  }
  return true;
}

Result<bool> SqliteStore::EndMcpSession(std::string_view account_id, std::string_view session_id) {
  std::lock_guard lock(mu_);
  Stmt s(db_, "DELETE FROM mcp_sessions WHERE digest = ?1 AND account_id = ?2");
  s.Blob(1, Sha256(session_id)).Text(2, account_id);
  if (auto st = s.Run("end mcp session"); !st) return Fail(st.error());
  return sqlite3_changes(db_) > 0;
}

}  // namespace orvel::relayserver
