#include "relayserver/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "relayserver/crypto.h"

namespace orvel::relayserver {
namespace {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/relay-store-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto s = Store::Open(dir_ + "/relay.db");
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
  }
  void TearDown() override {
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::string fileBytes() {
    std::string all;
    for (auto& e : std::filesystem::directory_iterator(dir_)) {
      std::ifstream in(e.path(), std::ios::binary);
      all.append(std::istreambuf_iterator<char>(in), {});
    }
    return all;
  }

  std::string dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, KeysAreStoredOnlyAsDigestsAndMapToTheirAccount) {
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
  std::string bytes = fileBytes();
  EXPECT_EQ(bytes.find(*key), std::string::npos);
  EXPECT_EQ(bytes.find(key->substr(6)), std::string::npos);
  EXPECT_EQ(bytes.find(remote->secret), std::string::npos);
}

TEST_F(StoreTest, RemoteSecretsAuthenticateOnlyTheirRemote) {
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

TEST_F(StoreTest, RemoteRecordsFollowUpdatesAndDeletesStayInTheAccount) {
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

TEST_F(StoreTest, ReopeningKeepsDataAndRefusesANewerSchema) {
  auto account = store_->CreateAccount("owner");
  ASSERT_TRUE(account);
  auto key = store_->CreateApiKey(account->id, "");
  ASSERT_TRUE(key);
  int version = store_->SchemaVersion();
  EXPECT_GE(version, 1);
  store_.reset();

  auto again = Store::Open(dir_ + "/relay.db");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)->SchemaVersion(), version);
  auto found = (*again)->AccountForKey(*key);
  ASSERT_TRUE(found && *found);
  again->reset();

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ + "/relay.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version=99", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  auto newer = Store::Open(dir_ + "/relay.db");
  ASSERT_FALSE(newer);
  EXPECT_NE(newer.error().message().find("newer"), std::string::npos);
}

TEST_F(StoreTest, KeysAreListedAndRevokedWithinTheirAccount) {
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
TEST_F(StoreTest, ASettingKeyLastsOnlyAsLongAsTheSetting) {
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
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ + "/relay.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "ALTER TABLE api_keys DROP COLUMN from_setting; DROP TABLE login_links; "
                         "DROP TABLE web_sessions; PRAGMA user_version=1",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  auto again = Store::Open(dir_ + "/relay.db");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*(*again)->SetSettingKey(owner.id, ""), 1);
  EXPECT_FALSE(*(*again)->AccountForKey(first));
  EXPECT_TRUE(*(*again)->AccountForKey(minted));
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
