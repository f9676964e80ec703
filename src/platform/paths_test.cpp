#include "platform/paths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

namespace orvel::platform {
namespace {

namespace fs = std::filesystem;

// Sets or unsets environment variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  ~ScopedEnv() {
    for (auto& [name, old] : saved_) {
      if (old) {
        setenv(name.c_str(), old->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  void Set(const std::string& name, std::optional<std::string> value) {
    const char* old = getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::string PasswdHome() {
  passwd* pw = getpwuid(getuid());
  return pw ? pw->pw_dir : "";
}

TEST(HomeDir, PrefersHomeAndFallsBackToThePasswordDatabase) {
  ScopedEnv env;
  env.Set("HOME", "/tmp/some-home");
  EXPECT_EQ(HomeDir().value(), "/tmp/some-home");

  const std::string db_home = PasswdHome();
  ASSERT_FALSE(db_home.empty()) << "no password entry for this user";
  for (auto value : {std::optional<std::string>(""), std::optional<std::string>()}) {
    env.Set("HOME", value);
    auto home = HomeDir();
    ASSERT_TRUE(home) << home.error().message();
    EXPECT_EQ(*home, db_home);
  }
}

TEST(UserConfigDir, UsesAbsoluteXdgConfigHomeOnly) {
  ScopedEnv env;
  env.Set("HOME", "/h");
  struct Case {
    std::optional<std::string> xdg;
    std::string want;
  } cases[] = {
      {"/x/config", "/x/config"},
      {std::nullopt, "/h/.config"},
      {"", "/h/.config"},
      {"relative/config", "/h/.config"},
  };
  for (const auto& c : cases) {
    env.Set("XDG_CONFIG_HOME", c.xdg);
    EXPECT_EQ(UserConfigDir().value(), c.want) << c.xdg.value_or("<unset>");
  }
}

TEST(LoginShell, ThePasswordDatabaseWinsOverShell) {
  passwd* pw = getpwuid(getuid());
  if (pw == nullptr || pw->pw_shell == nullptr || pw->pw_shell[0] != '/') {
    GTEST_SKIP() << "this user has no absolute login shell in the password database";
  }
  ScopedEnv env;
  env.Set("SHELL", "/opt/elsewhere/fish");
  EXPECT_EQ(LoginShell(), pw->pw_shell);
}

TEST(WorkingDir, IsTheCurrentDirectoryAndFailsWhenItIsGone) {
  const fs::path old = fs::current_path();
  char tmpl[] = "/tmp/orvel-cwd-XXXXXX";
  const fs::path dir = fs::canonical(mkdtemp(tmpl));
  ASSERT_EQ(chdir(dir.c_str()), 0);
  EXPECT_EQ(WorkingDir().value(), dir.string());

  fs::remove(dir);
  auto gone = WorkingDir();
  fs::current_path(old);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "getwd: no such file or directory");
}

}  // namespace
}  // namespace orvel::platform
