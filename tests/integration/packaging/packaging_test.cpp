#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/context.h"
#include "platform/process.h"
#include "service/service.h"
#include "test_paths.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> settingLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') lines.push_back(line);
  }
  return lines;
}

// The packaged unit may add documentation, but it starts the daemon exactly like the unit that
// `orvel service install` writes for the same program, with the same restart policy.
TEST(PackagingTest, PackagedUserUnitHasEverySettingOfTheInstalledOne) {
  const auto packaged =
      settingLines(slurp(std::string(ORVEL_SOURCE_DIR) + "/packaging/systemd/orvel.service"));
  ASSERT_FALSE(packaged.empty());
  for (const std::string& line : settingLines(orvel::service::UnitFile("/usr/bin/orvel"))) {
    EXPECT_THAT(packaged, ::testing::Contains(line));
  }
}

// Renders the man page of a built program the way the package build does (with its additions
// from packaging/man), then as man shows it.
std::string manPage(const std::string& program, const std::string& name) {
  const std::string page = ::testing::TempDir() + "/" + name + ".1";
  auto r = orvel::platform::Run(
      {.argv = {"/bin/sh", "-c",
                "bash \"$0\" \"$1\" \"$2\" 1.2.3 2026-01-02 \"$3\" > \"$4\" && "
                "MANWIDTH=200 man --warnings -l \"$4\"",
                std::string(ORVEL_SOURCE_DIR) + "/scripts/manpage.sh", program, name,
                std::string(ORVEL_SOURCE_DIR) + "/packaging/man/" + name + ".roff", page},
       .env = {"LC_ALL=C.UTF-8"}},
      orvel::Context::Background(), {.timeout = std::chrono::seconds(60)});
  EXPECT_TRUE(r.has_value());
  if (!r) return {};
  EXPECT_TRUE(r->status.Success()) << r->err;
  // groff reports bad roff on standard error; the page must render without a word from it.
  EXPECT_EQ(r->err, "");
  return r->out;
}

TEST(PackagingTest, ManPagesWalkTheWholeCommandTree) {
  struct Case {
    std::string program, name;
    std::vector<std::string> shown;
  };
  const std::string apps = std::string(ORVEL_BUILD_DIR) + "/apps/";
  const Case cases[] = {
      {apps + "orvel/orvel",
       "orvel",
       {"orvel - connects your dev machine to AI agents via MCP", "orvel auth login [flags]",
        "--api-key string", "orvel service logs [flags]", "Aliases: list, ls",
        "orvel ssh <remote-name> [flags]", "--workspace string", "source <(orvel completion bash)",
        "~/.orvel/remote.json", "1.2.3"}},
      {apps + "orvel-relay/orvel-relay",
       "orvel-relay",
       {"orvel-relay - the relay, REST API and MCP endpoint for Orvel machines",
        "orvel-relay keys revoke [OPTIONS] id", "--data-dir TEXT=~/.orvel-relay",
        // a description that the help wraps onto its own line
        "MiB of output waiting for a remote that does not read", "/var/lib/orvel-relay"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = manPage(c.program, c.name);
    for (const std::string& want : c.shown) EXPECT_THAT(text, HasSubstr(want));
    // The help flag that every command repeats appears once, and the parser's own `help`
    // command is not a section.
    EXPECT_EQ(text.find("-h,"), text.rfind("-h,"));
    EXPECT_THAT(text, Not(HasSubstr("orvel help [command]")));
  }
}

}  // namespace
