#include "relayserver/store.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "relayserver/crypto.h"
#include "relayserver/postgres_test_support.h"

namespace orvel::relayserver {
namespace {

using testing::TestPostgres;

enum class Engine { kSqlite, kPostgres };

// One empty database of an engine, with the raw access that the cases tampering with a
// database or reading it behind the store's back need.
class EngineDb {
 public:
  virtual ~EngineDb() = default;
  virtual std::string Spec() const = 0;
  // Runs fixed SQL directly; false on failure.
  virtual bool Exec(const std::string& sql) = 0;
  // Everything the database holds, as bytes or text, for looking for what must not be there.
  virtual std::string Contents() = 0;
  // SQL that marks the schema as written by a newer program.
  virtual std::string NewerSchemaSql() const = 0;
  // SQL that turns the current schema back into the first one.
  virtual std::string FirstSchemaSql() const = 0;
};

class SqliteDb : public EngineDb {
 public:
  SqliteDb() {
    char tmpl[] = "/tmp/relay-store-XXXXXX";
    if (mkdtemp(tmpl)) dir_ = tmpl;
  }
  ~SqliteDb() override { std::filesystem::remove_all(dir_); }
  std::string Spec() const override { return "sqlite:" + dir_ + "/relay.db"; }
  bool Exec(const std::string& sql) override {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open((dir_ + "/relay.db").c_str(), &db) == SQLITE_OK &&
              sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
  }
  std::string Contents() override {
    std::string all;
    for (auto& e : std::filesystem::directory_iterator(dir_)) {
      std::ifstream in(e.path(), std::ios::binary);
      all.append(std::istreambuf_iterator<char>(in), {});
    }
    return all;
  }
  std::string NewerSchemaSql() const override { return "PRAGMA user_version=99"; }
  std::string FirstSchemaSql() const override {
    return "DROP TABLE mcp_sessions; DROP TABLE leases; ALTER TABLE api_keys DROP COLUMN "
           "from_setting; DROP TABLE "
           "login_links; "
           "DROP TABLE web_sessions; PRAGMA user_version=1";
  }

 private:
  std::string dir_;
};

class PostgresDb : public EngineDb {
 public:
  explicit PostgresDb(std::string uri) : uri_(std::move(uri)) {}
  std::string Spec() const override { return uri_; }
  bool Exec(const std::string& sql) override {
    PGconn* c = PQconnectdb(uri_.c_str());
    PGresult* r = PQexec(c, sql.c_str());
    ExecStatusType status = PQresultStatus(r);
    bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    if (!ok) ADD_FAILURE() << PQerrorMessage(c);
    PQclear(r);
    PQfinish(c);
    return ok;
  }
  std::string Contents() override {
    std::string all;
    PGconn* c = PQconnectdb(uri_.c_str());
    for (const char* table : {"accounts", "api_keys", "remotes", "login_links", "web_sessions",
                              "mcp_sessions", "schema_version"}) {
      PGresult* r = PQexec(c, fmt::format("SELECT t::text FROM {} t", table).c_str());
      for (int i = 0; i < PQntuples(r); ++i) all.append(PQgetvalue(r, i, 0)).append("\n");
      PQclear(r);
    }
    PQfinish(c);
    return all;
  }
  std::string NewerSchemaSql() const override { return "UPDATE schema_version SET version = 99"; }
  std::string FirstSchemaSql() const override {
    return "DROP TABLE mcp_sessions; DROP TABLE leases; ALTER TABLE api_keys DROP COLUMN "
           "from_setting; DROP TABLE "
           "login_links; "
           "DROP TABLE web_sessions; UPDATE schema_version SET version = 1";
  }

 private:
  std::string uri_;
};

// Every case runs against both engines: the relay must not tell them apart.
class StoreTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (GetParam() == Engine::kPostgres) {
      const std::string& why = TestPostgres::Get().Unavailable();
      if (!why.empty()) {
        std::printf("skipping the PostgreSQL cases: %s\n", why.c_str());
        GTEST_SKIP() << why;
      }
    }
    db_ = newDb();
    ASSERT_TRUE(db_);
    auto s = Store::Open(db_->Spec());
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
  }
  // A new empty database of the engine; null when PostgreSQL could not make one.
  std::unique_ptr<EngineDb> newDb() {
    if (GetParam() == Engine::kSqlite) return std::make_unique<SqliteDb>();
    std::string uri = TestPostgres::Get().NewDatabase();
    if (uri.empty()) return nullptr;
    return std::make_unique<PostgresDb>(uri);
  }
  void TearDown() override { store_.reset(); }

  std::unique_ptr<EngineDb> db_;
  std::unique_ptr<Store> store_;
};

INSTANTIATE_TEST_SUITE_P(Engines, StoreTest, ::testing::Values(Engine::kSqlite, Engine::kPostgres),
                         [](const auto& info) {
                           return info.param == Engine::kSqlite ? "Sqlite" : "Postgres";
                         });

TEST_P(StoreTest, KeysAreStoredOnlyAsDigestsAndMapToTheirAccount) {
  auto owner = store_->CreateAccount("owner");
  auto other = store_->CreateAccount("other");
  ASSERT_TRUE(owner && other);
  auto key = store_->CreateApiKey(owner->id, "test");
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->starts_with("orvel_"));
  EXPECT_EQ(key->size(), 6u + 43u);  // 32 bytes as unpadded base64url
  auto other_key = store_->CreateApiKey(other->id, "");
  ASSERT_TRUE(other_key);
  EXPECT_NE(*key, *other_key);

  auto found = store_->AccountForKey(*key);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, owner->id);
  auto found_other = store_->AccountForKey(*other_key);
  ASSERT_TRUE(found_other && *found_other);
  EXPECT_EQ((*found_other)->id, other->id);
  for (std::string_view wrong : {"", "orvel_", "orvel_x"}) {
    auto none = store_->AccountForKey(wrong);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none) << wrong;
  }
  auto owner_first = store_->OwnerAccount();
  ASSERT_TRUE(owner_first && *owner_first);
  EXPECT_EQ((*owner_first)->id, owner->id);

  // Neither the key nor the remote secret appears anywhere in the database files.
  auto remote = store_->CreateRemote(owner->id, "box");
  ASSERT_TRUE(remote);
  store_.reset();
  std::string bytes = db_->Contents();
  ASSERT_NE(bytes.find(remote->id), std::string::npos);  // the contents were read
  EXPECT_EQ(bytes.find(*key), std::string::npos);
  EXPECT_EQ(bytes.find(key->substr(6)), std::string::npos);
  EXPECT_EQ(bytes.find(remote->secret), std::string::npos);
}

TEST_P(StoreTest, RemoteSecretsAuthenticateOnlyTheirRemote) {
  auto account = store_->CreateAccount("owner");
  ASSERT_TRUE(account);
  auto a = store_->CreateRemote(account->id, "a");
  auto b = store_->CreateRemote(account->id, "b");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->secret, b->secret);

  auto ok = store_->AuthenticateRemote(a->id, a->secret);
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ((*ok)->name, "a");
  struct Case {
    std::string id, secret;
  } refused[] = {{a->id, b->secret},
                 {a->id, ""},
                 {a->id, a->secret + "x"},
                 {"missing", a->secret},
                 {b->id, a->secret}};
  for (const auto& c : refused) {
    auto r = store_->AuthenticateRemote(c.id, c.secret);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << c.id;
  }
}

TEST_P(StoreTest, RemoteRecordsFollowUpdatesAndDeletesStayInTheAccount) {
  auto mine = store_->CreateAccount("owner");
  auto theirs = store_->CreateAccount("other");
  ASSERT_TRUE(mine && theirs);
  auto r = store_->CreateRemote(mine->id, "laptop");
  ASSERT_TRUE(r);
  auto fresh = store_->GetRemote(r->id);
  ASSERT_TRUE(fresh && *fresh);
  EXPECT_FALSE((*fresh)->last_seen_at.has_value());
  EXPECT_TRUE((*fresh)->capabilities.empty());

  ASSERT_TRUE(store_->UpdateCapabilities(r->id, {"files", "shell"}));
  ASSERT_TRUE(store_->UpdateWorkspace(r->id, "/home/u/p", "git@host:p.git"));
  ASSERT_TRUE(store_->Touch(r->id));
  auto list = store_->ListRemotes(mine->id);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].capabilities, (std::vector<std::string>{"files", "shell"}));
  EXPECT_EQ((*list)[0].workspace, "/home/u/p");
  EXPECT_EQ((*list)[0].git_remote, "git@host:p.git");
  ASSERT_TRUE((*list)[0].last_seen_at.has_value());
  EXPECT_NE((*list)[0].last_seen_at->find('T'), std::string::npos);

  auto other_list = store_->ListRemotes(theirs->id);
  ASSERT_TRUE(other_list);
  EXPECT_TRUE(other_list->empty());
  auto foreign_delete = store_->DeleteRemote(theirs->id, r->id);
  ASSERT_TRUE(foreign_delete);
  EXPECT_FALSE(*foreign_delete);
  auto deleted = store_->DeleteRemote(mine->id, r->id);
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(*deleted);
  auto gone = store_->GetRemote(r->id);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

TEST_P(StoreTest, McpSessionsAreKeptAsDigestsAndEndByAccountLimitIdlenessOrRequest) {
  using namespace std::chrono_literals;
  auto owner = store_->CreateAccount("owner");
  auto other = store_->CreateAccount("other");
  ASSERT_TRUE(owner && other);
  const auto t0 = std::chrono::system_clock::now();
  const std::chrono::seconds idle = 1h;
  auto use = [&](const Account& a, const std::string& id, auto at) {
    auto r = store_->UseMcpSession(a.id, id, at, idle);
    EXPECT_TRUE(r) << r.error().message();
    return r && *r;
  };
  const std::string s1 = "session-one-secret", s2 = "session-two-secret",
                    s3 = "session-three-secret", s4 = "session-four-secret";
  ASSERT_TRUE(store_->AddMcpSession(owner->id, s1, "2025-06-18", 2, t0, idle));
  ASSERT_TRUE(store_->AddMcpSession(owner->id, s2, "2025-03-26", 2, t0 + 1min, idle));
  ASSERT_TRUE(store_->AddMcpSession(other->id, s3, "2025-06-18", 2, t0 + 1min, idle));
  EXPECT_TRUE(use(*owner, s1, t0 + 2min));
  EXPECT_FALSE(use(*other, s1, t0 + 2min)) << "another account's session";
  EXPECT_FALSE(use(*owner, "never-issued", t0 + 2min));
  EXPECT_EQ(db_->Contents().find(s1), std::string::npos) << "session id stored in the clear";

  // s1 was used last, so the owner's third session ends s2; the other account keeps s3.
  ASSERT_TRUE(store_->AddMcpSession(owner->id, s4, "2025-06-18", 2, t0 + 3min, idle));
  EXPECT_TRUE(use(*owner, s1, t0 + 3min));
  EXPECT_FALSE(use(*owner, s2, t0 + 3min));
  EXPECT_TRUE(use(*owner, s4, t0 + 3min));
  EXPECT_TRUE(use(*other, s3, t0 + 3min));

  // Only the account itself ends its session, once.
  auto ended = store_->EndMcpSession(other->id, s4);
  ASSERT_TRUE(ended);
  EXPECT_FALSE(*ended);
  ended = store_->EndMcpSession(owner->id, s4);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(*ended);
  EXPECT_FALSE(use(*owner, s4, t0 + 3min));
  ended = store_->EndMcpSession(owner->id, s4);
  ASSERT_TRUE(ended);
  EXPECT_FALSE(*ended);

  // Each use a minute or more after the last one counts; an idle hour ends the session.
  EXPECT_TRUE(use(*owner, s1, t0 + 62min));
  EXPECT_TRUE(use(*owner, s1, t0 + 121min));
  EXPECT_FALSE(use(*other, s3, t0 + 121min));
  // A use within a minute of the last counted one is not written: s1 last counted at 121 min.
  EXPECT_TRUE(use(*owner, s1, t0 + 121min + 50s));
  EXPECT_FALSE(use(*owner, s1, t0 + 181min + 30s));
}

TEST_P(StoreTest, ReopeningKeepsDataAndRefusesANewerSchema) {
  auto account = store_->CreateAccount("owner");
  ASSERT_TRUE(account);
  auto key = store_->CreateApiKey(account->id, "");
  ASSERT_TRUE(key);
  int version = store_->SchemaVersion();
  EXPECT_GE(version, 1);
  store_.reset();

  auto again = Store::Open(db_->Spec());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)->SchemaVersion(), version);
  auto found = (*again)->AccountForKey(*key);
  ASSERT_TRUE(found && *found);
  again->reset();

  ASSERT_TRUE(db_->Exec(db_->NewerSchemaSql()));
  auto newer = Store::Open(db_->Spec());
  ASSERT_FALSE(newer);
  EXPECT_NE(newer.error().message().find("newer"), std::string::npos);
}

TEST_P(StoreTest, KeysAreListedAndRevokedWithinTheirAccount) {
  auto owner = *store_->CreateAccount("owner");
  auto other = *store_->CreateAccount("other");
  auto laptop = *store_->CreateApiKey(owner.id, "laptop");
  auto theirs = *store_->CreateApiKey(other.id, "");
  auto all = store_->ListApiKeys("");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  auto mine = *store_->ListApiKeys(owner.id);
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].id, ApiKeyId(laptop));
  EXPECT_EQ(mine[0].id.size(), 12u);
  EXPECT_EQ(mine[0].label, "laptop");
  EXPECT_EQ(mine[0].account_name, "owner");
  EXPECT_FALSE(mine[0].from_setting);

  EXPECT_FALSE(*store_->RevokeApiKey(other.id, mine[0].id));  // not theirs to revoke
  EXPECT_TRUE(*store_->AccountForKey(laptop));
  EXPECT_TRUE(*store_->RevokeApiKey(owner.id, mine[0].id));
  EXPECT_FALSE(*store_->AccountForKey(laptop));
  EXPECT_FALSE(*store_->RevokeApiKey(owner.id, mine[0].id));
  EXPECT_TRUE(*store_->AccountForKey(theirs));
  // The operator revokes any account's key.
  EXPECT_TRUE(*store_->RevokeApiKey("", ApiKeyId(theirs)));
  EXPECT_FALSE(*store_->AccountForKey(theirs));
}

// A key supplied by a setting is valid only while the setting names it, also for keys an
// older relay stored as "configured".
TEST_P(StoreTest, ASettingKeyLastsOnlyAsLongAsTheSetting) {
  auto owner = *store_->CreateAccount("owner");
  const std::string first = "orvel_" + std::string(40, 'a');
  const std::string second = "orvel_" + std::string(40, 'b');
  auto minted = *store_->CreateApiKey(owner.id, "");
  struct Step {
    std::string setting;
    int revoked;
    std::string valid, invalid;
  } steps[] = {{first, 0, first, ""},
               {first, 0, first, ""},
               {second, 1, second, first},
               {"", 1, minted, second}};
  for (const auto& step : steps) {
    auto revoked = store_->SetSettingKey(owner.id, step.setting);
    ASSERT_TRUE(revoked) << revoked.error().message();
    EXPECT_EQ(*revoked, step.revoked) << step.setting;
    EXPECT_TRUE(*store_->AccountForKey(step.valid)) << step.setting;
    if (!step.invalid.empty()) {
      EXPECT_FALSE(*store_->AccountForKey(step.invalid)) << step.setting;
    }
    EXPECT_TRUE(*store_->AccountForKey(minted));
  }

  // A database of the first schema, whose setting key carried only its label.
  ASSERT_TRUE(store_->AddApiKey(owner.id, first, "configured"));
  store_.reset();
  ASSERT_TRUE(db_->Exec(db_->FirstSchemaSql()));
  auto again = Store::Open(db_->Spec());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*(*again)->SetSettingKey(owner.id, ""), 1);
  EXPECT_FALSE(*(*again)->AccountForKey(first));
  EXPECT_TRUE(*(*again)->AccountForKey(minted));
}

// Relays on several machines open one database at the same time: the schema is made once,
// and what one writes the other reads at once.
TEST_P(StoreTest, StoresOpenedTogetherOnOneDatabaseShareIt) {
  auto fresh = newDb();
  ASSERT_TRUE(fresh);
  constexpr int kStores = 4;
  std::vector<std::optional<Result<std::unique_ptr<Store>>>> opened(kStores);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kStores; ++i) {
      threads.emplace_back([&, i] { opened[i] = Store::Open(fresh->Spec()); });
    }
  }
  for (auto& s : opened) ASSERT_TRUE(*s) << s->error().message();
  Store& a = ***opened[0];
  Store& b = ***opened[kStores - 1];
  EXPECT_EQ(a.SchemaVersion(), store_->SchemaVersion());

  auto account = a.CreateAccount("owner");
  ASSERT_TRUE(account);
  auto key = a.CreateApiKey(account->id, "");
  auto remote = a.CreateRemote(account->id, "box");
  ASSERT_TRUE(key && remote);
  auto seen = b.AccountForKey(*key);
  ASSERT_TRUE(seen && *seen);
  EXPECT_EQ((*seen)->id, account->id);
  auto authenticated = b.AuthenticateRemote(remote->id, remote->secret);
  ASSERT_TRUE(authenticated && *authenticated);
  // A one-time sign-in link is used up once, whichever relay sees it first.
  auto now = std::chrono::system_clock::now();
  ASSERT_TRUE(a.AddLoginLink(account->id, "link-token", now + std::chrono::minutes(5), now));
  auto first = b.ConsumeLoginLink("link-token", now);
  auto second = a.ConsumeLoginLink("link-token", now);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(*first);
  EXPECT_FALSE(*second);
  // Names stay unique across relays, with the same error wording on both engines.
  auto twin = b.CreateAccount("owner");
  ASSERT_FALSE(twin);
  EXPECT_TRUE(twin.error().message().starts_with("create account: ")) << twin.error().message();
}

// Texts reach the database byte for byte: nothing a caller sends is read as SQL, and bytes
// that look like quoting or escapes come back as they went in.
TEST_P(StoreTest, TextsAreStoredExactly) {
  auto account = store_->CreateAccount("o'wner\\\"; DROP TABLE accounts; --");
  ASSERT_TRUE(account) << account.error().message();
  auto remote = store_->CreateRemote(account->id, "box ünïcode 🙂 $1 ?1");
  ASSERT_TRUE(remote);
  ASSERT_TRUE(store_->UpdateWorkspace(remote->id, "/home/u/it's", "\\\\x41"));
  ASSERT_TRUE(store_->UpdateCapabilities(remote->id, {"a\"b", ""}));
  auto found = store_->FindAccountByName(account->name);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, account->id);
  auto got = store_->GetRemote(remote->id);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->name, "box ünïcode 🙂 $1 ?1");
  EXPECT_EQ((*got)->workspace, "/home/u/it's");
  EXPECT_EQ((*got)->git_remote, "\\\\x41");
  EXPECT_EQ((*got)->capabilities, (std::vector<std::string>{"a\"b", ""}));
  EXPECT_EQ(*store_->CountRemotes(account->id), 1u);
}

TEST(StoreSpecTest, PasswordsAreMaskedWhereverTheUriCarriesThem) {
  struct Case {
    std::string location, logged;
  } cases[] = {
      {"postgres://relay:s3cret@db.example:5432/orvel",
       "postgres://relay:***@db.example:5432/orvel"},
      {"postgresql://relay:p/a@ss@db/orvel?sslmode=require",
       "postgresql://relay:***@db/orvel?sslmode=require"},
      {"postgresql://relay@db/orvel?sslmode=require&password=s3cret",
       "postgresql://relay@db/orvel?sslmode=require&password=***"},
      {"postgresql:///orvel?password=s3cret&host=/run/pg",
       "postgresql:///orvel?password=***&host=/run/pg"},
      {"postgresql://db/orvel", "postgresql://db/orvel"},
      {"sqlite:/var/lib/orvel/relay.db", "sqlite:/var/lib/orvel/relay.db"},
  };
  for (const auto& c : cases) EXPECT_EQ(Store::Redacted(c.location), c.logged) << c.location;

  // A server that cannot be reached: the error names it, without the password.
  auto failed = Store::Open("postgresql://relay:s3cret@/orvel?host=/nonexistent&connect_timeout=2");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("open database postgresql://relay:***@/orvel"),
            std::string::npos)
      << failed.error().message();
  EXPECT_EQ(failed.error().message().find("s3cret"), std::string::npos);
}

// A connection the server ends (a restart, an administrator, an idle limit) is replaced on
// the next call instead of failing it.
TEST(PostgresStoreTest, AConnectionTheServerEndedIsReplaced) {
  auto& server = TestPostgres::Get();
  if (!server.Unavailable().empty()) GTEST_SKIP() << server.Unavailable();
  PostgresDb db(server.NewDatabase());
  auto store = Store::Open(db.Spec());
  ASSERT_TRUE(store) << store.error().message();
  auto account = (*store)->CreateAccount("owner");
  ASSERT_TRUE(account);
  ASSERT_TRUE(
      db.Exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
              "WHERE datname = current_database() AND pid <> pg_backend_pid()"));
  auto found = (*store)->FindAccountByName("owner");
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->id, account->id);
}

TEST_P(StoreTest, TheNewestLeaseWinsAndOnlyItsHolderRenewsIt) {
  using namespace std::chrono_literals;
  auto account = store_->CreateAccount("owner");
  ASSERT_TRUE(account);
  auto remote = store_->CreateRemote(account->id, "box");
  ASSERT_TRUE(remote);
  const auto now = std::chrono::system_clock::now();
  auto none = store_->GetLease(remote->id, now);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto first = store_->TakeLease(remote->id, "node-a", now + 30s);
  auto second = store_->TakeLease(remote->id, "node-b", now + 30s);
  ASSERT_TRUE(first && second) << (first ? second.error() : first.error()).message();
  EXPECT_EQ(*second, *first + 1);
  auto held = store_->GetLease(remote->id, now);
  ASSERT_TRUE(held && *held);
  EXPECT_EQ((*held)->node, "node-b");
  EXPECT_EQ((*held)->generation, *second);
  EXPECT_FALSE((*held)->tools);

  // The old holder can neither renew, release nor describe the lease it lost.
  auto stale = store_->RenewLease(remote->id, "node-a", *first, now + 60s);
  ASSERT_TRUE(stale);
  EXPECT_FALSE(*stale);
  ASSERT_TRUE(store_->ReleaseLease(remote->id, "node-a", *first));
  ASSERT_TRUE(store_->SetLeaseTools(remote->id, *first, {"stale"}));
  held = store_->GetLease(remote->id, now);
  ASSERT_TRUE(held && *held);
  EXPECT_FALSE((*held)->tools);

  ASSERT_TRUE(store_->SetLeaseTools(remote->id, *second, {"read_file", "run_command"}));
  auto renewed = store_->RenewLease(remote->id, "node-b", *second, now + 60s);
  ASSERT_TRUE(renewed);
  EXPECT_TRUE(*renewed);
  held = store_->GetLease(remote->id, now + 45s);
  ASSERT_TRUE(held && *held);
  EXPECT_EQ((*held)->tools, (std::vector<std::string>{"read_file", "run_command"}));
  auto expired = store_->GetLease(remote->id, now + 61s);
  ASSERT_TRUE(expired);
  EXPECT_FALSE(*expired);

  // A released lease is gone, and the next link still counts on from its generation.
  ASSERT_TRUE(store_->ReleaseLease(remote->id, "node-b", *second));
  auto released = store_->GetLease(remote->id, now);
  ASSERT_TRUE(released);
  EXPECT_FALSE(*released);
  auto third = store_->TakeLease(remote->id, "node-a", now + 30s);
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, *second + 1);
}

TEST(CryptoTest, BearerTokensAndComparison) {
  EXPECT_EQ(BearerToken("Bearer abc"), "abc");
  EXPECT_EQ(BearerToken("bearer  abc "), "abc");
  EXPECT_EQ(BearerToken("Basic abc"), "");
  EXPECT_EQ(BearerToken("Bearer"), "");
  EXPECT_EQ(BearerToken(""), "");
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abcd"));
  EXPECT_EQ(Base64Url("\xfb\xff"), "-_8");
  auto uuid = RandomUuid();
  ASSERT_TRUE(uuid);
  EXPECT_EQ(uuid->size(), 36u);
  EXPECT_EQ((*uuid)[14], '4');
}

}  // namespace
}  // namespace orvel::relayserver
