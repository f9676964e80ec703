// The store in a PostgreSQL database, which several relay processes can share.
//
// The tables are those of the SQLite file, with BYTEA for digests and an identity column
// `seq` where SQLite's rowid breaks ties in creation order. The schema version is the one row
// of schema_version; migrations run in one transaction under an advisory lock, so relays
// starting at the same time migrate once. Every statement that carries a value is a named
// prepared statement with bound parameters; texts and digests are bound in binary form, so
// their exact bytes arrive (a NUL byte is refused by the server rather than cutting a value
// short).
#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "relayserver/crypto.h"
#include "relayserver/store.h"
#include "relayserver/store_engines.h"

namespace orvel::relayserver {
namespace {

// Each entry moves the schema one version forward, in step with the SQLite file's versions;
// never edit an entry once released.
constexpr const char* kMigrations[] = {
    R"sql(
CREATE TABLE accounts (
  seq BIGINT GENERATED ALWAYS AS IDENTITY,
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  created_at TEXT NOT NULL
);
CREATE TABLE api_keys (
  seq BIGINT GENERATED ALWAYS AS IDENTITY,
  digest BYTEA PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  label TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL
);
CREATE TABLE remotes (
  seq BIGINT GENERATED ALWAYS AS IDENTITY,
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  type TEXT NOT NULL,
  secret_digest BYTEA NOT NULL,
  capabilities TEXT NOT NULL DEFAULT '[]',
  workspace TEXT NOT NULL DEFAULT '',
  git_remote TEXT NOT NULL DEFAULT '',
  version TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  last_seen_at TEXT
);
CREATE INDEX remotes_by_account ON remotes(account_id, created_at);
)sql",
    kSettingKeyMigration,
    R"sql(
CREATE TABLE login_links (
  digest BYTEA PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  expires_at BIGINT NOT NULL
);
CREATE TABLE web_sessions (
  digest BYTEA PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  created_at TEXT NOT NULL,
  expires_at BIGINT NOT NULL
);
)sql",
    kLeaseMigration,
    ORVEL_RELAY_MCP_SESSION_MIGRATION("BYTEA", "  seq BIGINT GENERATED ALWAYS AS IDENTITY,\n"),
};

// Taken for the migration transaction: "orvel" in ASCII.
constexpr std::int64_t kMigrationLock = 0x6f7276656c;

// A new connection gives up after this long unless the URI says otherwise.
constexpr const char* kConnectTimeoutSeconds = "10";

// libpq's messages end in a newline and may span lines; callers get one line.
std::string oneLine(const char* message) {
  std::string out = message ? message : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  for (char& c : out) {
    if (c == '\n') c = ' ';
  }
  return out.empty() ? std::string("unknown error") : out;
}

struct Param {
  std::string value;
  bool binary = true;  // raw bytes of a text or BYTEA value; false: a number in decimal
};

Param Text(std::string_view v) { return {std::string(v), true}; }
Param Bytes(std::string_view v) { return {std::string(v), true}; }
Param Int(std::int64_t v) { return {std::to_string(v), false}; }

// The answer to one statement, in text form.
class Rows {
 public:
  explicit Rows(PGresult* r) : r_(r, &PQclear) {}
  int Count() const { return PQntuples(r_.get()); }
  std::string Col(int row, int col) const {
    return std::string(PQgetvalue(r_.get(), row, col),
                       static_cast<std::size_t>(PQgetlength(r_.get(), row, col)));
  }
  bool IsNull(int row, int col) const { return PQgetisnull(r_.get(), row, col) != 0; }
  PGresult* raw() const { return r_.get(); }
  // Rows an INSERT, UPDATE or DELETE touched.
  int Affected() const {
    std::string_view n = PQcmdTuples(r_.get());
    int out = 0;
    std::from_chars(n.data(), n.data() + n.size(), out);
    return out;
  }

 private:
  std::unique_ptr<PGresult, decltype(&PQclear)> r_;
};

RemoteRecord readRemote(const Rows& r, int row) {
  return RemoteFromColumns([&](int i) { return r.Col(row, i); }, r.IsNull(row, 9));
}

std::optional<Account> firstAccount(const Rows& r) {
  if (r.Count() == 0) return std::nullopt;
  return Account{r.Col(0, 0), r.Col(0, 1)};
}

class PostgresStore final : public Store {
 public:
  explicit PostgresStore(PGconn* conn) : conn_(conn) {}
  ~PostgresStore() override { PQfinish(conn_); }

  Status Migrate();

  ORVEL_RELAY_STORE_OVERRIDES

 private:
  Status connectedLocked(std::string_view op);
  // Runs one statement as a prepared statement of this connection.
  Result<Rows> execLocked(std::string_view op, const std::string& sql,
                          const std::vector<Param>& params = {});
  Result<Rows> execOnceLocked(std::string_view op, const std::string& sql,
                              const std::vector<Param>& params);
  // Runs fixed text without parameters: transaction control and migrations.
  Status commandLocked(std::string_view op, const char* sql);
  // Ends the open transaction with COMMIT when st is ok, else with ROLLBACK.
  Status finishLocked(std::string_view op, Status st);
  Result<int> schemaVersionLocked();

  std::mutex mu_;
  PGconn* conn_;                                        // guarded by mu_
  std::unordered_map<std::string, std::string> named_;  // sql -> statement name; guarded by mu_
};

Status PostgresStore::connectedLocked(std::string_view op) {
  if (PQstatus(conn_) == CONNECTION_OK) return Ok();
  // The server restarted or the network dropped the connection: one new attempt per call.
  PQreset(conn_);
  named_.clear();
  if (PQstatus(conn_) != CONNECTION_OK) return Failf("{}: {}", op, oneLine(PQerrorMessage(conn_)));
  return Ok();
}

Result<Rows> PostgresStore::execOnceLocked(std::string_view op, const std::string& sql,
                                           const std::vector<Param>& params) {
  if (auto st = connectedLocked(op); !st) return Fail(st.error());
  auto named = named_.find(sql);
  if (named == named_.end()) {
    std::string name = "s" + std::to_string(named_.size());
    Rows prepared(
        PQprepare(conn_, name.c_str(), sql.c_str(), static_cast<int>(params.size()), nullptr));
    if (PQresultStatus(prepared.raw()) != PGRES_COMMAND_OK) {
      return Failf("{}: {}", op, oneLine(PQresultErrorMessage(prepared.raw())));
    }
    named = named_.emplace(sql, std::move(name)).first;
  }
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  for (const auto& p : params) {
    values.push_back(p.value.c_str());
    lengths.push_back(static_cast<int>(p.value.size()));
    formats.push_back(p.binary ? 1 : 0);
  }
  Rows rows(PQexecPrepared(conn_, named->second.c_str(), static_cast<int>(params.size()),
                           values.data(), lengths.data(), formats.data(), 0));
  ExecStatusType status = PQresultStatus(rows.raw());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    return Failf("{}: {}", op, oneLine(PQresultErrorMessage(rows.raw())));
  }
  return rows;
}

Result<Rows> PostgresStore::execLocked(std::string_view op, const std::string& sql,
                                       const std::vector<Param>& params) {
  bool in_transaction = PQtransactionStatus(conn_) != PQTRANS_IDLE;
  auto rows = execOnceLocked(op, sql, params);
  // A connection the server ended while idle (a restart, an administrator, a proxy's idle
  // limit) shows only when it is next used. Outside a transaction the statement is tried
  // once more on a new connection rather than failing the request that happened to come
  // first.
  if (!rows && !in_transaction && PQstatus(conn_) == CONNECTION_BAD) {
    rows = execOnceLocked(op, sql, params);
  }
  return rows;
}

Status PostgresStore::commandLocked(std::string_view op, const char* sql) {
  if (auto st = connectedLocked(op); !st) return st;
  Rows r(PQexec(conn_, sql));
  ExecStatusType status = PQresultStatus(r.raw());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    return Failf("{}: {}", op, oneLine(PQresultErrorMessage(r.raw())));
  }
  return Ok();
}

Status PostgresStore::finishLocked(std::string_view op, Status st) {
  if (st) st = commandLocked(op, "COMMIT");
  // After a failed COMMIT the server has already ended the transaction; ROLLBACK then only
  // warns, and on a lost connection there is nothing left to end.
  if (!st) (void)commandLocked("roll back", "ROLLBACK");
  return st;
}

Result<int> PostgresStore::schemaVersionLocked() {
  auto r = execLocked("read schema version", "SELECT version FROM schema_version");
  if (!r) return Fail(r.error());
  return r->Count() > 0 ? std::stoi(r->Col(0, 0)) : 0;
}

Status PostgresStore::Migrate() {
  std::lock_guard lock(mu_);
  if (auto st = commandLocked("begin migration", "BEGIN"); !st) return st;
  auto migrate = [&]() -> Status {
    auto locked =
        execLocked("lock schema", "SELECT pg_advisory_xact_lock($1)", {Int(kMigrationLock)});
    if (!locked) return Fail(locked.error());
    if (auto st =
            commandLocked("create schema version",
                          "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
        !st) {
      return st;
    }
    auto version = schemaVersionLocked();
    if (!version) return Fail(version.error());
    constexpr int kLatest = static_cast<int>(std::size(kMigrations));
    if (*version > kLatest) {
      return Failf("database schema version {} is newer than this program ({})", *version, kLatest);
    }
    if (*version == kLatest) return Ok();
    for (int i = *version; i < kLatest; ++i) {
      // Migrations are fixed texts of this program, never built from input.
      if (auto st = commandLocked("apply migration", kMigrations[i]); !st) {
        return Failf("version {}: {}", i + 1, st.error().message());
      }
    }
    auto cleared = execLocked("write schema version", "DELETE FROM schema_version");
    if (!cleared) return Fail(cleared.error());
    auto written = execLocked("write schema version",
                              "INSERT INTO schema_version (version) VALUES ($1)", {Int(kLatest)});
    if (!written) return Fail(written.error());
    return Ok();
  };
  return finishLocked("commit migration", migrate());
}

int PostgresStore::SchemaVersion() {
  std::lock_guard lock(mu_);
  auto v = schemaVersionLocked();
  return v ? *v : -1;
}

Result<std::optional<Account>> PostgresStore::OwnerAccount() {
  std::lock_guard lock(mu_);
  auto r = execLocked("read owner account",
                      "SELECT id, name FROM accounts ORDER BY created_at, seq LIMIT 1");
  if (!r) return Fail(r.error());
  return firstAccount(*r);
}

Result<std::optional<Account>> PostgresStore::FindAccountByName(std::string_view name) {
  std::lock_guard lock(mu_);
  auto r = execLocked("find account", "SELECT id, name FROM accounts WHERE name = $1::text",
                      {Text(name)});
  if (!r) return Fail(r.error());
  return firstAccount(*r);
}

Result<Account> PostgresStore::CreateAccount(std::string_view name) {
  auto id = RandomUuid();
  if (!id) return Fail(id.error());
  std::lock_guard lock(mu_);
  auto r = execLocked("create account",
                      "INSERT INTO accounts (id, name, created_at) VALUES ($1, $2, $3)",
                      {Text(*id), Text(name), Text(StoreNow())});
  if (!r) return Fail(r.error());
  return Account{*id, std::string(name)};
}

Status PostgresStore::AddApiKey(const std::string& account_id, std::string_view key,
                                std::string_view label) {
  std::lock_guard lock(mu_);
  auto r = execLocked("store api key",
                      "INSERT INTO api_keys (digest, account_id, label, created_at) "
                      "VALUES ($1, $2, $3, $4) ON CONFLICT (digest) DO NOTHING",
                      {Bytes(Sha256(key)), Text(account_id), Text(label), Text(StoreNow())});
  if (!r) return Fail(r.error());
  return Ok();
}

Result<int> PostgresStore::SetSettingKey(const std::string& account_id, std::string_view key) {
  std::lock_guard lock(mu_);
  const std::string digest = key.empty() ? std::string() : Sha256(key);
  if (auto st = commandLocked("begin setting key", "BEGIN"); !st) return Fail(st.error());
  int revoked = 0;
  auto change = [&]() -> Status {
    auto drop =
        execLocked("revoke setting keys",
                   "DELETE FROM api_keys WHERE from_setting = 1 AND digest <> $1", {Bytes(digest)});
    if (!drop) return Fail(drop.error());
    revoked = drop->Affected();
    if (key.empty()) return Ok();
    auto add = execLocked("store setting key",
                          "INSERT INTO api_keys (digest, account_id, label, created_at, "
                          "from_setting) VALUES ($1, $2, 'configured', $3, 1) "
                          "ON CONFLICT (digest) DO NOTHING",
                          {Bytes(digest), Text(account_id), Text(StoreNow())});
    if (!add) return Fail(add.error());
    return Ok();
  };
  if (auto st = finishLocked("commit setting key", change()); !st) return Fail(st.error());
  return revoked;
}

Result<std::vector<ApiKeyInfo>> PostgresStore::ListApiKeys(std::string_view account_id) {
  std::lock_guard lock(mu_);
  auto r = execLocked(
      "list api keys",
      "SELECT encode(substr(k.digest, 1, 6), 'hex'), k.account_id, a.name, k.label, "
      "k.created_at, k.from_setting FROM api_keys k JOIN accounts a ON a.id = k.account_id "
      "WHERE $1::text = '' OR k.account_id = $1::text ORDER BY k.created_at, k.seq",
      {Text(account_id)});
  if (!r) return Fail(r.error());
  std::vector<ApiKeyInfo> out;
  for (int i = 0; i < r->Count(); ++i) {
    out.push_back(ApiKeyInfo{r->Col(i, 0), r->Col(i, 1), r->Col(i, 2), r->Col(i, 3), r->Col(i, 4),
                             r->Col(i, 5) == "1"});
  }
  return out;
}

Result<bool> PostgresStore::RevokeApiKey(std::string_view account_id, std::string_view key_id) {
  std::lock_guard lock(mu_);
  auto r = execLocked("revoke api key",
                      "DELETE FROM api_keys WHERE encode(substr(digest, 1, 6), 'hex') = "
                      "lower($2::text) AND ($1::text = '' OR account_id = $1::text)",
                      {Text(account_id), Text(key_id)});
  if (!r) return Fail(r.error());
  return r->Affected() > 0;
}

Result<std::optional<Account>> PostgresStore::AccountForKey(std::string_view key) {
  if (key.empty()) return std::optional<Account>();
  std::lock_guard lock(mu_);
  auto r = execLocked("look up api key",
                      "SELECT a.id, a.name FROM api_keys k JOIN accounts a ON a.id = k.account_id "
                      "WHERE k.digest = $1",
                      {Bytes(Sha256(key))});
  if (!r) return Fail(r.error());
  return firstAccount(*r);
}

Result<NewRemote> PostgresStore::CreateRemote(const std::string& account_id,
                                              std::string_view name) {
  auto id = RandomUuid();
  if (!id) return Fail(id.error());
  auto secret = RandomToken(32);
  if (!secret) return Fail(secret.error());
  std::lock_guard lock(mu_);
  auto r = execLocked("create remote",
                      "INSERT INTO remotes (id, account_id, name, type, secret_digest, created_at) "
                      "VALUES ($1, $2, $3, $4, $5, $6)",
                      {Text(*id), Text(account_id), Text(name), Text(kRemoteType),
                       Bytes(Sha256(*secret)), Text(StoreNow())});
  if (!r) return Fail(r.error());
  return NewRemote{*id, std::string(name), *secret};
}

Result<std::vector<RemoteRecord>> PostgresStore::ListRemotes(const std::string& account_id) {
  std::lock_guard lock(mu_);
  auto r = execLocked("list remotes",
                      fmt::format("SELECT {} FROM remotes WHERE account_id = $1::text "
                                  "ORDER BY created_at, seq",
                                  kRemoteColumns),
                      {Text(account_id)});
  if (!r) return Fail(r.error());
  std::vector<RemoteRecord> out;
  for (int i = 0; i < r->Count(); ++i) out.push_back(readRemote(*r, i));
  return out;
}

Result<std::optional<RemoteRecord>> PostgresStore::GetRemote(std::string_view remote_id) {
  std::lock_guard lock(mu_);
  auto r = execLocked("read remote",
                      fmt::format("SELECT {} FROM remotes WHERE id = $1::text", kRemoteColumns),
                      {Text(remote_id)});
  if (!r) return Fail(r.error());
  if (r->Count() == 0) return std::optional<RemoteRecord>();
  return std::optional<RemoteRecord>(readRemote(*r, 0));
}

Result<std::size_t> PostgresStore::CountRemotes(const std::string& account_id) {
  std::lock_guard lock(mu_);
  auto r = execLocked("count remotes", "SELECT count(*) FROM remotes WHERE account_id = $1::text",
                      {Text(account_id)});
  if (!r) return Fail(r.error());
  return r->Count() > 0 ? static_cast<std::size_t>(std::stoull(r->Col(0, 0))) : 0;
}

Result<bool> PostgresStore::DeleteRemote(const std::string& account_id,
                                         std::string_view remote_id) {
  std::lock_guard lock(mu_);
  auto r = execLocked("delete remote",
                      "DELETE FROM remotes WHERE id = $1::text AND account_id = $2::text",
                      {Text(remote_id), Text(account_id)});
  if (!r) return Fail(r.error());
  return r->Affected() > 0;
}

Result<std::optional<RemoteRecord>> PostgresStore::AuthenticateRemote(std::string_view remote_id,
                                                                      std::string_view secret) {
  std::string presented = Hex(Sha256(secret));
  std::lock_guard lock(mu_);
  auto r = execLocked("read remote",
                      fmt::format("SELECT {}, encode(secret_digest, 'hex') FROM remotes "
                                  "WHERE id = $1::text",
                                  kRemoteColumns),
                      {Text(remote_id)});
  if (!r) return Fail(r.error());
  bool found = r->Count() > 0;
  // An unknown remote still costs one comparison, so timing does not tell ids apart.
  std::string stored = found ? r->Col(0, 10) : Hex(Sha256("no such remote"));
  bool match = ConstantTimeEqual(presented, stored);
  if (!found || !match || secret.empty()) return std::optional<RemoteRecord>();
  return std::optional<RemoteRecord>(readRemote(*r, 0));
}

Status PostgresStore::UpdateCapabilities(std::string_view remote_id,
                                         const std::vector<std::string>& caps) {
  std::string list = EncodeCapabilities(caps);
  std::lock_guard lock(mu_);
  auto r = execLocked("update capabilities",
                      "UPDATE remotes SET capabilities = $2::text WHERE id = $1::text",
                      {Text(remote_id), Text(list)});
  if (!r) return Fail(r.error());
  return Ok();
}

Status PostgresStore::UpdateWorkspace(std::string_view remote_id, std::string_view workspace,
                                      std::string_view git_remote) {
  std::lock_guard lock(mu_);
  auto r = execLocked("update workspace",
                      "UPDATE remotes SET workspace = $2::text, git_remote = $3::text "
                      "WHERE id = $1::text",
                      {Text(remote_id), Text(workspace), Text(git_remote)});
  if (!r) return Fail(r.error());
  return Ok();
}

Status PostgresStore::UpdateVersion(std::string_view remote_id, std::string_view version) {
  std::lock_guard lock(mu_);
  auto r = execLocked("update version", "UPDATE remotes SET version = $2::text WHERE id = $1::text",
                      {Text(remote_id), Text(version)});
  if (!r) return Fail(r.error());
  return Ok();
}

Status PostgresStore::Touch(std::string_view remote_id) {
  std::lock_guard lock(mu_);
  auto r = execLocked("update last seen",
                      "UPDATE remotes SET last_seen_at = $2::text WHERE id = $1::text",
                      {Text(remote_id), Text(StoreNow())});
  if (!r) return Fail(r.error());
  return Ok();
}

Status PostgresStore::AddLoginLink(const std::string& account_id, std::string_view token,
                                   std::chrono::system_clock::time_point expires_at,
                                   std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mu_);
  auto purge =
      execLocked("drop expired sign-in links",
                 "DELETE FROM login_links WHERE expires_at <= $1::bigint", {Int(UnixSeconds(now))});
  if (!purge) return Fail(purge.error());
  auto r = execLocked("store sign-in link",
                      "INSERT INTO login_links (digest, account_id, expires_at) "
                      "VALUES ($1, $2, $3::bigint)",
                      {Bytes(Sha256(token)), Text(account_id), Int(UnixSeconds(expires_at))});
  if (!r) return Fail(r.error());
  return Ok();
}

Result<std::optional<Account>> PostgresStore::ConsumeLoginLink(
    std::string_view token, std::chrono::system_clock::time_point now) {
  if (token.empty()) return std::optional<Account>();
  std::lock_guard lock(mu_);
  // Deleting and reading in one statement: two requests with the same link cannot both win,
  // on one relay or on several.
  auto used = execLocked("use sign-in link",
                         "DELETE FROM login_links WHERE digest = $1 AND expires_at > $2::bigint "
                         "RETURNING account_id",
                         {Bytes(Sha256(token)), Int(UnixSeconds(now))});
  if (!used) return Fail(used.error());
  if (used->Count() == 0) {
    auto expired = execLocked("drop sign-in link", "DELETE FROM login_links WHERE digest = $1",
                              {Bytes(Sha256(token))});
    if (!expired) return Fail(expired.error());
    return std::optional<Account>();
  }
  auto a = execLocked("read account", "SELECT id, name FROM accounts WHERE id = $1::text",
                      {Text(used->Col(0, 0))});
  if (!a) return Fail(a.error());
  return firstAccount(*a);
}

Status PostgresStore::AddWebSession(const std::string& account_id, std::string_view token,
                                    std::chrono::system_clock::time_point expires_at,
                                    std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mu_);
  auto purge =
      execLocked("drop expired sessions", "DELETE FROM web_sessions WHERE expires_at <= $1::bigint",
                 {Int(UnixSeconds(now))});
  if (!purge) return Fail(purge.error());
  auto r = execLocked("store session",
                      "INSERT INTO web_sessions (digest, account_id, created_at, expires_at) "
                      "VALUES ($1, $2, $3, $4::bigint)",
                      {Bytes(Sha256(token)), Text(account_id), Text(FormatRfc3339(now)),
                       Int(UnixSeconds(expires_at))});
  if (!r) return Fail(r.error());
  return Ok();
}

Result<std::optional<Account>> PostgresStore::WebSessionAccount(
    std::string_view token, std::chrono::system_clock::time_point now) {
  if (token.empty()) return std::optional<Account>();
  std::lock_guard lock(mu_);
  auto r = execLocked("look up session",
                      "SELECT a.id, a.name FROM web_sessions w JOIN accounts a "
                      "ON a.id = w.account_id WHERE w.digest = $1 AND w.expires_at > $2::bigint",
                      {Bytes(Sha256(token)), Int(UnixSeconds(now))});
  if (!r) return Fail(r.error());
  return firstAccount(*r);
}

Status PostgresStore::DeleteWebSession(std::string_view token) {
  std::lock_guard lock(mu_);
  auto r = execLocked("delete session", "DELETE FROM web_sessions WHERE digest = $1",
                      {Bytes(Sha256(token))});
  if (!r) return Fail(r.error());
  return Ok();
}

Result<std::int64_t> PostgresStore::TakeLease(std::string_view remote_id, std::string_view node,
                                              std::chrono::system_clock::time_point expires_at) {
  std::lock_guard lock(mu_);
  auto r = execLocked(
      "take lease",
      "INSERT INTO leases (remote_id, node, generation, expires_at) "
      "VALUES ($1::text, $2::text, 1, $3::bigint) "
      "ON CONFLICT (remote_id) DO UPDATE SET node = excluded.node, "
      "generation = leases.generation + 1, expires_at = excluded.expires_at, tools = NULL "
      "RETURNING generation",
      {Text(remote_id), Text(node), Int(UnixSeconds(expires_at))});
  if (!r) return Fail(r.error());
  if (r->Count() == 0) return Fail(Error("take lease: no generation returned"));
  return std::stoll(r->Col(0, 0));
}

Result<bool> PostgresStore::RenewLease(std::string_view remote_id, std::string_view node,
                                       std::int64_t generation,
                                       std::chrono::system_clock::time_point expires_at) {
  std::lock_guard lock(mu_);
  auto r = execLocked("renew lease",
                      "UPDATE leases SET expires_at = $4::bigint WHERE remote_id = $1::text AND "
                      "node = $2::text AND generation = $3::bigint",
                      {Text(remote_id), Text(node), Int(generation), Int(UnixSeconds(expires_at))});
  if (!r) return Fail(r.error());
  return r->Affected() > 0;
}

Status PostgresStore::ReleaseLease(std::string_view remote_id, std::string_view node,
                                   std::int64_t generation) {
  std::lock_guard lock(mu_);
  auto r = execLocked("release lease",
                      "UPDATE leases SET expires_at = 0 WHERE remote_id = $1::text AND "
                      "node = $2::text AND generation = $3::bigint",
                      {Text(remote_id), Text(node), Int(generation)});
  if (!r) return Fail(r.error());
  return Ok();
}

Status PostgresStore::SetLeaseTools(std::string_view remote_id, std::int64_t generation,
                                    const std::vector<std::string>& tools) {
  std::lock_guard lock(mu_);
  auto r = execLocked("record lease tools",
                      "UPDATE leases SET tools = $3::text WHERE remote_id = $1::text AND "
                      "generation = $2::bigint",
                      {Text(remote_id), Int(generation), Text(EncodeCapabilities(tools))});
  if (!r) return Fail(r.error());
  return Ok();
}

Result<std::optional<Lease>> PostgresStore::GetLease(std::string_view remote_id,
                                                     std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mu_);
  auto r = execLocked("read lease",
                      "SELECT node, generation, tools FROM leases WHERE remote_id = $1::text AND "
                      "expires_at > $2::bigint",
                      {Text(remote_id), Int(UnixSeconds(now))});
  if (!r) return Fail(r.error());
  if (r->Count() == 0) return std::optional<Lease>();
  Lease lease{r->Col(0, 0), std::stoll(r->Col(0, 1)), std::nullopt};
  if (!r->IsNull(0, 2)) lease.tools = DecodeCapabilities(r->Col(0, 2));
  return std::optional<Lease>(std::move(lease));
}

Status PostgresStore::AddMcpSession(const std::string& account_id, std::string_view session_id,
                                    std::string_view protocol_version, std::size_t per_account,
                                    std::chrono::system_clock::time_point now,
                                    std::chrono::seconds idle) {
  const std::string digest = Sha256(session_id);
  std::lock_guard lock(mu_);
  auto purge =
      execLocked("drop idle mcp sessions", "DELETE FROM mcp_sessions WHERE last_used <= $1::bigint",
                 {Int(UnixSeconds(now - idle))});
  if (!purge) return Fail(purge.error());
  auto add =
      execLocked("store mcp session",
                 "INSERT INTO mcp_sessions (digest, account_id, protocol_version, "
                 "last_used) VALUES ($1, $2::text, $3::text, $4::bigint)",
                 {Bytes(digest), Text(account_id), Text(protocol_version), Int(UnixSeconds(now))});
  if (!add) return Fail(add.error());
  // The new session stays whatever the ties in time of use.
  auto trim = execLocked(
      "end old mcp sessions",
      "DELETE FROM mcp_sessions WHERE account_id = $1::text AND digest NOT IN (SELECT digest "
      "FROM mcp_sessions WHERE account_id = $1::text ORDER BY digest = $2 DESC, last_used DESC, "
      "seq DESC LIMIT $3::bigint)",
      {Text(account_id), Bytes(digest),
       Int(static_cast<std::int64_t>(std::max<std::size_t>(1, per_account)))});
  if (!trim) return Fail(trim.error());
  return Ok();
}

Result<bool> PostgresStore::UseMcpSession(std::string_view account_id, std::string_view session_id,
                                          std::chrono::system_clock::time_point now,
                                          std::chrono::seconds idle) {
  const std::string digest = Sha256(session_id);
  std::lock_guard lock(mu_);
  auto r = execLocked("look up mcp session",
                      "SELECT last_used FROM mcp_sessions WHERE digest = $1 AND "
                      "account_id = $2::text AND last_used > $3::bigint",
                      {Bytes(digest), Text(account_id), Int(UnixSeconds(now - idle))});
  if (!r) return Fail(r.error());
  if (r->Count() == 0) return false;
  if (std::stoll(r->Col(0, 0)) > UnixSeconds(now) - kMcpSessionTouchSeconds) return true;
  auto touch = execLocked("touch mcp session",
                          "UPDATE mcp_sessions SET last_used = $2::bigint WHERE digest = $1",
                          {Bytes(digest), Int(UnixSeconds(now))});
  if (!touch) return Fail(touch.error());
  return true;
}

Result<bool> PostgresStore::EndMcpSession(std::string_view account_id,
                                          std::string_view session_id) {
  std::lock_guard lock(mu_);
  auto r = execLocked("end mcp session",
                      "DELETE FROM mcp_sessions WHERE digest = $1 AND account_id = $2::text",
                      {Bytes(Sha256(session_id)), Text(account_id)});
  if (!r) return Fail(r.error());
  return r->Affected() > 0;
}

}  // namespace

Result<std::unique_ptr<Store>> OpenPostgresStore(const std::string& uri) {
  // The URI comes after the default timeout so that a connect_timeout it carries wins.
  const char* keywords[] = {"connect_timeout", "dbname", nullptr};
  const char* values[] = {kConnectTimeoutSeconds, uri.c_str(), nullptr};
  PGconn* conn = PQconnectdbParams(keywords, values, 1);
  if (!conn) return Failf("open database {}: out of memory", Store::Redacted(uri));
  auto store = std::make_unique<PostgresStore>(conn);
  if (PQstatus(conn) != CONNECTION_OK) {
    return Failf("open database {}: {}", Store::Redacted(uri), oneLine(PQerrorMessage(conn)));
  }
  // Notices ("relation already exists, skipping") would go to standard error; the store's
  // errors reach the log through its callers instead.
  PQsetNoticeProcessor(
      conn, [](void*, const char*) {}, nullptr);
  if (PQsetClientEncoding(conn, "UTF8") != 0) {
    return Failf("open database {}: {}", Store::Redacted(uri), oneLine(PQerrorMessage(conn)));
  }
  if (auto st = store->Migrate(); !st) return Fail(Wrap("migrate database", st.error()));
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace orvel::relayserver
