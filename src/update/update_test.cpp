#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "platform/test_http_server.h"
#include "platform/test_support.h"
#include "update/install.h"
#include "update/progress.h"
#include "update/signature.h"
#include "update/update.h"

namespace orvel::update {
namespace {

namespace fs = std::filesystem;
using platform::testing::LocalHttpServer;
using platform::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A fresh Ed25519 pair: the private half signs in the test, the public half goes to the check.
class KeyPair {
 public:
  KeyPair() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}
  ~KeyPair() { EVP_PKEY_free(key_); }
  KeyPair(const KeyPair&) = delete;
  KeyPair& operator=(const KeyPair&) = delete;

  std::string PublicPem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key_);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return pem;
  }
  std::string Sign(std::string_view message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::string sig(64, '\0');
    std::size_t size = sig.size();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &size,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    sig.resize(size);
    return sig;
  }
  // What the publishing script writes beside an asset.
  std::string SignAsset(std::string_view data, std::string_view version,
                        std::string_view asset) const {
    return Sign(SignedStatement(version, asset, Sha256Hex(data)));
  }

 private:
  EVP_PKEY* key_;
};

std::string errorOf(const Status& st) { return st ? "" : st.error().message(); }

TEST(SignatureTest, OnlyTheExactBuildSignedByTheReleaseKeyPasses) {
  const KeyPair release, other;
  const std::string data =
      "\x7f"
      "ELF program bytes";
  const std::string good = release.SignAsset(data, "1.2.0", "orvel-linux-amd64");
  std::string tampered = data;
  tampered[3] ^= 1;
  std::string bad_sig = good;
  bad_sig[10] ^= 1;
  struct Case {
    const char* what;
    std::string data, signature, version, asset, key;
    std::string want;  // error text, empty for success
  } cases[] = {
      {"genuine", data, good, "1.2.0", "orvel-linux-amd64", release.PublicPem(), ""},
      {"one byte changed", tampered, good, "1.2.0", "orvel-linux-amd64", release.PublicPem(),
       "signature does not match"},
      {"truncated", data.substr(0, data.size() - 1), good, "1.2.0", "orvel-linux-amd64",
       release.PublicPem(), "signature does not match"},
      {"signature altered", data, bad_sig, "1.2.0", "orvel-linux-amd64", release.PublicPem(),
       "signature does not match"},
      {"signed by another key", data, other.SignAsset(data, "1.2.0", "orvel-linux-amd64"), "1.2.0",
       "orvel-linux-amd64", release.PublicPem(), "signature does not match"},
      {"passed off as another version", data, good, "1.3.0", "orvel-linux-amd64",
       release.PublicPem(), "signature does not match"},
      {"passed off as another system's build", data, good, "1.2.0", "orvel-linux-arm64",
       release.PublicPem(), "signature does not match"},
      {"no signature", data, "", "1.2.0", "orvel-linux-amd64", release.PublicPem(),
       "malformed signature (0 bytes)"},
      {"key is not PEM", data, good, "1.2.0", "orvel-linux-amd64", "garbage",
       "invalid update key: not a PEM public key"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf(VerifyAsset(c.data, c.signature, c.version, c.asset, c.key)), c.want)
        << c.what;
  }
}

TEST(SignatureTest, StatementMatchesWhatThePublishingScriptSigns) {
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(SignedStatement("1.0.0", "orvel-linux-amd64", "ab12"),
            "orvel-update-v1\n1.0.0\norvel-linux-amd64\nab12\n");
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Put("orvel", "old build");
    fs::permissions(dir_.Abs("orvel"), fs::perms(0755));
    files_ = FilesFor(dir_.Abs("orvel"));
    // A second name for the old build, outside the names the install steps touch, tells
    // which file a name stands for.
    fs::create_hard_link(dir_.Abs("orvel"), keep_.Abs("old-build"));
  }
  bool isOldBuild(const std::string& rel) {
    std::error_code ec;
    return fs::equivalent(dir_.Abs(rel), keep_.Abs("old-build"), ec);
  }

  TempDir dir_, keep_;
  ProgramFiles files_;
};

TEST_F(InstallTest, SwapKeepsThePreviousBuildAsAHardLinkAndLeavesNoStagedFile) {
  ASSERT_TRUE(isOldBuild("orvel"));
  ASSERT_TRUE(StageProgram(files_, "new build"));
  if (platform::testing::FilesHaveModeBits()) {
    EXPECT_EQ(fs::status(dir_.Abs("orvel.new")).permissions(), fs::perms(0755));
  }
  ASSERT_TRUE(SwapInProgram(files_));
  EXPECT_EQ(dir_.Get("orvel"), "new build");
  EXPECT_TRUE(isOldBuild("orvel.old"));
  EXPECT_THAT(dir_.Names(), ElementsAre("orvel", "orvel.old"));

  ASSERT_TRUE(RollBack(files_));
  EXPECT_EQ(dir_.Get("orvel"), "old build");
  EXPECT_TRUE(isOldBuild("orvel"));
  EXPECT_THAT(dir_.Names(), ElementsAre("orvel"));
  EXPECT_TRUE(ForgetPrevious(files_));  // nothing left to forget is no failure
}

TEST_F(InstallTest, PlantedLinkAtTheStagedPathIsNotFollowed) {
  if (!platform::testing::CanCreateSymlinks()) {
    GTEST_SKIP() << "this system cannot create symbolic links (wine does not implement them)";
  }
  dir_.Put("victim", "someone else's file");
  fs::create_symlink(dir_.Abs("victim"), dir_.Abs("orvel.new"));
  ASSERT_TRUE(StageProgram(files_, "new build"));
  EXPECT_EQ(dir_.Get("victim"), "someone else's file");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_.Abs("orvel.new"))));
  ASSERT_TRUE(SwapInProgram(files_));
  EXPECT_EQ(dir_.Get("orvel"), "new build");
  EXPECT_EQ(dir_.Get("victim"), "someone else's file");
}

TEST_F(InstallTest, FailedStepsLeaveTheProgramAsItWas) {
  // Nothing staged: the swap fails before the program moves, and leaves no ".old" behind.
  EXPECT_FALSE(SwapInProgram(files_));
  EXPECT_EQ(dir_.Get("orvel"), "old build");
  EXPECT_THAT(dir_.Names(), ElementsAre("orvel"));

  // A directory where the staged file goes cannot be cleared away: creation fails.
  dir_.Mkdir("orvel.new/x");
  const Status st = StageProgram(files_, "new build");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), kStageCreate);
  EXPECT_EQ(dir_.Get("orvel"), "old build");
}

TEST(ProgressTest, LinesShowBarPercentSizeAndSpeed) {
  EXPECT_EQ(FormatSize(512), "512 B");
  EXPECT_EQ(FormatSize(1536), "1.5 KiB");
  EXPECT_EQ(FormatSize(3 << 20), "3.0 MiB");
  EXPECT_EQ(ProgressLine(1 << 20, 4 << 20, 2 << 20),
            "[######..................]  25%  1.0 MiB / 4.0 MiB  2.0 MiB/s");
  EXPECT_EQ(ProgressLine(5 << 20, 0, 1024), "5.0 MiB  1.0 KiB/s");

  // Plain output: one line per quarter reached, however often the transfer reports.
  std::ostringstream plain;
  DownloadProgress progress(plain, false);
  for (int i = 0; i <= 100; ++i) progress.Update(i * 40, 4000);
  progress.Finish();
  EXPECT_EQ(plain.str(),
            "  Downloaded 25% (1000 B of 3.9 KiB)\n  Downloaded 50% (2.0 KiB of 3.9 KiB)\n"
            "  Downloaded 75% (2.9 KiB of 3.9 KiB)\n  Downloaded 100% (3.9 KiB of 3.9 KiB)\n");
}

// The command against an update site served from a map of paths, with a program file in a
// temporary directory and a daemon played by the hooks.
class RunUpdateTest : public ::testing::Test {
 protected:
  RunUpdateTest()
      : server_([this](const LocalHttpServer::Request& req) {
          auto it = site_.find(req.target);
          return it == site_.end() ? LocalHttpServer::Response(404, "not found") : it->second;
        }) {}

  void SetUp() override {
    dir_.Put("orvel", "old build");
    asset_ = AssetName();
    Publish("2.0.0", "new build");
  }
  void Publish(const std::string& version, const std::string& data) {
    site_["/latest/version.txt"] = LocalHttpServer::Response(200, version + "\n");
    site_["/v" + version + "/" + asset_] = LocalHttpServer::Response(200, data);
    site_["/v" + version + "/" + asset_ + ".sig"] =
        LocalHttpServer::Response(200, key_.SignAsset(data, version, asset_));
  }
  UpdateOptions Options() {
    return {.base_url = server_.Url(""),
            .current_version = "1.0.0",
            .program = dir_.Abs("orvel"),
            .public_key_pem = key_.PublicPem(),
            .daemon_running = [this] { return daemon_running_; },
            .restart = [this](std::ostream&, const std::string& program) -> Status {
              restarted_with_.push_back(dir_.Get(program.substr(dir_.path().size() + 1)));
              if (restart_fails_-- > 0) return Fail(Error("the daemon did not stay running"));
              return Ok();
            }};
  }
  std::string Run(const UpdateOptions& options) {
    out_.str("");
    return errorOf(RunUpdate(out_, options));
  }

  KeyPair key_;
  TempDir dir_;
  std::map<std::string, std::string> site_;
  LocalHttpServer server_;
  std::string asset_;
  std::ostringstream out_;
  bool daemon_running_ = false;
  int restart_fails_ = 0;
  std::vector<std::string> restarted_with_;
};

TEST_F(RunUpdateTest, InstallsTheSignedBuildAndRestartsTheDaemonOnIt) {
  dir_.Put("orvel.old", "left by an earlier update");
  daemon_running_ = true;
  ASSERT_EQ(Run(Options()), "");
  EXPECT_THAT(out_.str(), HasSubstr("  Current version: 1.0.0\n  Latest version:  2.0.0\n"));
  EXPECT_THAT(out_.str(), HasSubstr("✓ Updated to 2.0.0"));
  EXPECT_THAT(out_.str(), HasSubstr("Restarting background service..."));
  EXPECT_THAT(restarted_with_, ElementsAre("new build"));
  EXPECT_EQ(dir_.Get("orvel"), "new build");
  EXPECT_THAT(dir_.Names(), ElementsAre("orvel"));  // the new build runs: ".old" is gone

  // The same version again downloads nothing.
  const int hits = server_.Hits();
  ASSERT_EQ(Run({.base_url = server_.Url(""),
                 .current_version = "2.0.0",
                 .program = dir_.Abs("orvel"),
                 .public_key_pem = key_.PublicPem()}),
            "");
  EXPECT_THAT(out_.str(), HasSubstr("Already up to date!"));
  EXPECT_EQ(server_.Hits(), hits + 1);
}

TEST_F(RunUpdateTest, NoDaemonMeansNoRestartLines) {
  ASSERT_EQ(Run(Options()), "");
  EXPECT_THAT(out_.str(), Not(HasSubstr("Restarting")));
  EXPECT_THAT(restarted_with_, IsEmpty());
  EXPECT_THAT(dir_.Names(), ElementsAre("orvel"));
}

TEST_F(RunUpdateTest, RefusalsLeaveTheProgramUntouched) {
  const std::string v = "/v2.0.0/";
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string want;
  } cases[] = {
      {"asset signed for another version",
       [&] {
         site_[v + asset_ + ".sig"] =
             LocalHttpServer::Response(200, key_.SignAsset("new build", "1.9.0", asset_));
       },
       "refusing " + asset_ + " 2.0.0: signature does not match"},
      {"asset altered after signing",
       [&] { site_[v + asset_] = LocalHttpServer::Response(200, "new build + malware"); },
       "refusing " + asset_ + " 2.0.0: signature does not match"},
      {"unsigned", [&] { site_.erase(v + asset_ + ".sig"); },
       "refusing " + asset_ + " 2.0.0: the update site publishes no signature"},
      {"asset missing", [&] { site_.erase(v + asset_); }, "download failed: HTTP 404"},
      {"transfer cut short",
       [&] { site_[v + asset_] = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nnew bu"; },
       "download failed: Get \"" + server_.Url(v + asset_) +
           "\": transfer closed with 94 bytes remaining to read"},
      {"error page for the version",
       [&] { site_["/latest/version.txt"] = LocalHttpServer::Response(500, "<html>oops</html>"); },
       "failed to check for updates: HTTP 500"},
  };
  for (const auto& c : cases) {
    Publish("2.0.0", "new build");
    c.arrange();
    EXPECT_EQ(Run(Options()), c.want) << c.what;
    EXPECT_EQ(dir_.Get("orvel"), "old build") << c.what;
    EXPECT_THAT(dir_.Names(), ElementsAre("orvel")) << c.what;
  }

  auto unreachable = Options();
  unreachable.base_url = "http://127.0.0.1:9";
  EXPECT_THAT(Run(unreachable), HasSubstr("failed to check for updates: Get \"http://127.0.0.1:9/"
                                          "latest/version.txt\": "));
  EXPECT_EQ(dir_.Get("orvel"), "old build");

  auto packaged = Options();
  packaged.program = "/usr/bin/orvel";
  EXPECT_THAT(Run(packaged), HasSubstr("update it through apt"));
}

TEST_F(RunUpdateTest, NewBuildThatDoesNotStartIsRolledBack) {
  daemon_running_ = true;
  restart_fails_ = 1;
  EXPECT_EQ(Run(Options()),
            "update to 2.0.0 rolled back: the new version did not start: the daemon did not stay "
            "running");
  EXPECT_THAT(out_.str(), HasSubstr("⚠ Could not restart service automatically"));
  EXPECT_THAT(out_.str(), HasSubstr("Rolled back to 1.0.0."));
  // The new build was tried, then the old one started again from the program path.
  EXPECT_THAT(restarted_with_, ElementsAre("new build", "old build"));
  EXPECT_EQ(dir_.Get("orvel"), "old build");
  EXPECT_THAT(dir_.Names(), ElementsAre("orvel"));
}

}  // namespace
}  // namespace orvel::update
