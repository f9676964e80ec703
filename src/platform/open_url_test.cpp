#include "platform/open_url.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "platform/test_support.h"

namespace orvel::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WaitUntil;

TEST(IsOpenableUrl, OnlyWebAndOrvelAddresses) {
  const struct {
    std::string_view url;
    bool ok;
  } cases[] = {
      {"https://example.com/a?b=c", true},
      {"http://127.0.0.1:8080/", true},
      {"HTTPS://EXAMPLE.COM", true},
      {"orvel://signin?code=abc", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"mailto:someone@example.com", false},
      {"-https://example.com", false},
      {"--help", false},
      {"example.com", false},
      {"", false},
      {"https://example.com/\nsecond-line", false},
      {"https://example.com/\x7f", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsOpenableUrl(c.url), c.ok) << c.url;
}

TEST(HasDesktopSession, NeedsADisplayOrAWaylandDisplay) {
  const struct {
    const char* display;
    const char* wayland;
    bool session;
  } cases[] = {
      {nullptr, nullptr, false},    {"", "", false},         {":0", nullptr, true},
      {nullptr, "wayland-0", true}, {"", "wayland-0", true},
  };
  const char* old_display = std::getenv("DISPLAY");
  const char* old_wayland = std::getenv("WAYLAND_DISPLAY");
  const std::string saved_display = old_display ? old_display : "";
  const std::string saved_wayland = old_wayland ? old_wayland : "";
  auto set = [](const char* name, const char* value) {
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  };
  for (const auto& c : cases) {
    set("DISPLAY", c.display);
    set("WAYLAND_DISPLAY", c.wayland);
    EXPECT_EQ(HasDesktopSession(), c.session)
        << (c.display ? c.display : "unset") << " " << (c.wayland ? c.wayland : "unset");
  }
  set("DISPLAY", old_display ? saved_display.c_str() : nullptr);
  set("WAYLAND_DISPLAY", old_wayland ? saved_wayland.c_str() : nullptr);
}

// PATH pointing at a fake xdg-open for the life of the test.
class OpenUrlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir_.Abs("bin") + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }

  // A fake opener that records its arguments, its pid and where its standard streams go.
  void InstallFakeOpener() {
    const std::string out = dir_.Abs("calls");
    // The streams are read before the block's own redirection replaces standard output.
    dir_.Put("bin/xdg-open",
             "#!/bin/sh\nstreams=$(for n in 0 1 2; do readlink /proc/$$/fd/$n; done)\n"
             "{ printf '%s|' \"$#\" \"$@\"; echo; echo $$; echo \"$streams\";"
             " cut -d' ' -f6 /proc/$$/stat; } >" +
                 out + ".tmp && mv " + out + ".tmp " + out + "\n");
    fs::permissions(dir_.Abs("bin/xdg-open"), fs::perms::owner_all);
  }

  TempDir dir_;
  std::string saved_path_;
};

TEST_F(OpenUrlTest, PassesTheUrlAsOneArgumentToADetachedOpener) {
  InstallFakeOpener();
  const std::string url = "https://example.com/a b?c=$(touch x)&d='e'";
  ASSERT_TRUE(OpenUrl(url).has_value());
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(dir_.Abs("calls")); }));

  std::istringstream lines(dir_.Get("calls"));
  std::string args, pid, in, out, err, sid;
  std::getline(lines, args);
  lines >> pid >> in >> out >> err >> sid;
  EXPECT_EQ(args, "1|" + url + "|");
  EXPECT_EQ(in, "/dev/null");
  EXPECT_EQ(out, "/dev/null");
  EXPECT_EQ(err, "/dev/null");
  EXPECT_EQ(sid, pid) << "not in a session of its own";
  // Reaped once it ends: a zombie of ours would keep its /proc entry.
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists("/proc/" + pid); }));
}

TEST_F(OpenUrlTest, RefusesOtherUrlsWithoutStartingTheOpener) {
  InstallFakeOpener();
  for (std::string_view url : {"file:///etc/passwd", "--version", "-https://x"}) {
    auto st = OpenUrl(url);
    ASSERT_FALSE(st.has_value()) << url;
    EXPECT_TRUE(st.error().message().starts_with("refusing to open url")) << st.error().message();
  }
  EXPECT_FALSE(fs::exists(dir_.Abs("calls")));
}

TEST_F(OpenUrlTest, FailsWhenNoOpenerIsInstalled) {
  ::setenv("PATH", dir_.Abs("bin").c_str(), 1);
  auto st = OpenUrl("https://example.com");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "open url: exec: \"xdg-open\": executable file not found in $PATH");
}

}  // namespace
}  // namespace orvel::platform
