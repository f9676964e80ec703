#include "tools/net/screenshot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "core/base64.h"
#include "core/json.h"
#include "platform/privileges.h"
#include "platform/test_http_server.h"
#include "platform/test_support.h"

namespace orvel::tools {
namespace {

using platform::testing::LocalHttpServer;
using platform::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

constexpr std::string_view kPng("\x89PNG\r\n\x1a\n", 8);

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A fake browser that records its arguments and acts on the last path segment of the address:
// /hang never ends, /fail exits 1 with a message, /nothing exits 0 without writing, /junk writes
// something that is not a PNG, anything else writes a tiny PNG.
class ScreenshotTest : public ::testing::Test {
 protected:
  ScreenshotTest() : tmp_env_("TMPDIR", tmp_.path()) {
    bin_.Put("chromium", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + bin_.Abs("args") + R"(
shot=
for a in "$@"; do case "$a" in --screenshot=*) shot="${a#--screenshot=}";; esac; done
for url in "$@"; do :; done
case "$url" in
  */hang) sleep 60 & wait ;;
  */fail) echo "cannot render this" >&2; exit 1 ;;
  */nothing) exit 0 ;;
  */junk) printf 'GIF89a' > "$shot" ;;
  *) printf '\211PNG\r\n\032\nfake' > "$shot" ;;
esac
)");
    std::filesystem::permissions(bin_.Abs("chromium"), std::filesystem::perms::owner_all);
    config_.chrome_path = bin_.Abs("chromium");
  }

  Result<std::string> run(const ToolExecutor& tool, const std::string& raw_args) {
    return const_cast<ToolExecutor&>(tool).Execute(Context::Background(), raw_args);
  }
  Result<std::string> url(const std::string& raw_args) {
    return run(ScreenshotUrlExecutor(config_), raw_args);
  }
  Result<std::string> element(const std::string& raw_args) {
    return run(ScreenshotElementExecutor(config_), raw_args);
  }
  // The arguments the fake browser was started with, without the program; empty if never run.
  std::vector<std::string> browserArgs() {
    if (!std::filesystem::exists(bin_.Abs("args"))) return {};
    std::vector<std::string> args;
    std::istringstream in(bin_.Get("args"));
    for (std::string line; std::getline(in, line);) args.push_back(line);
    std::filesystem::remove(bin_.Abs("args"));
    return args;
  }
  // What the browser is always given before the screenshot switch.
  static std::vector<std::string> leadingArgs() {
    std::vector<std::string> args = {"--headless=new", "--disable-gpu", "--hide-scrollbars"};
    if (platform::RunningAsRoot()) args.emplace_back("--no-sandbox");
    return args;
  }

  TempDir bin_, tmp_;
  ScopedEnv tmp_env_;
  ScreenshotConfig config_;
};

TEST_F(ScreenshotTest, RefusalsComeBeforeAnyBrowserStarts) {
  struct Case {
    bool element;
    std::string args;
    std::string error;
  };
  const Case cases[] = {
      {false, "", "parse args: unexpected end of JSON input"},
      {true, R"({"url":"http://x","width":"wide"})", "parse args: "},
      {false, "null", "url is required"},
      {true, R"({"url":"http://example.test/"})", "selector is required"},
      {true, R"({"url":"http://example.test/","selector":""})", "selector is required"},
      {false, R"({"url":"file:///root/.orvel/config.json"})",
       "only http and https URLs are allowed"},
      {true, R"({"url":"FILE:///etc/passwd","selector":"body"})",
       "only http and https URLs are allowed"},
      {false, R"j({"url":"javascript:alert(1)"})j", "only http and https URLs are allowed"},
      {false, R"({"url":"--renderer-cmd-prefix=sh"})", "only http and https URLs are allowed"},
  };
  for (const auto& c : cases) {
    auto r = c.element ? element(c.args) : url(c.args);
    ASSERT_FALSE(r.has_value()) << c.args;
    EXPECT_THAT(r.error().message(), StartsWith(c.error)) << c.args;
  }
  config_.chrome_path.clear();
  EXPECT_EQ(url(R"({"url":"http://example.test/"})").error().message(), "chrome not available");
  EXPECT_EQ(element(R"({"url":"http://example.test/","selector":"#a"})").error().message(),
            "chrome not available");
  EXPECT_THAT(browserArgs(), IsEmpty());
}

TEST_F(ScreenshotTest, BrowserArgumentsAndTheImageResult) {
  struct Case {
    bool element;
    std::string args;
    std::vector<std::string> sized;  // between the screenshot switch and the end marker
  };
  const Case cases[] = {
      {false,
       R"({"url":"http://example.test/a","width":800,"height":600})",
       {"--window-size=800,600"}},
      {false, R"({"url":"http://example.test/a","width":0,"height":600})", {}},
      {false, R"({"url":"http://example.test/a","selector":"#ignored"})", {}},
      {true,
       R"({"url":"http://example.test/a","selector":"div > p","width":1024,"height":-1})",
       {"--window-size=1024,-1", "--selector=div > p"}},
  };
  for (const auto& c : cases) {
    auto r = c.element ? element(c.args) : url(c.args);
    ASSERT_TRUE(r.has_value()) << c.args << ": " << r.error().message();
    EXPECT_EQ(*r, R"({"content":[{"data":")" + Base64Encode(std::string(kPng) + "fake") +
                      R"(","mimeType":"image/png","type":"image"}]})");
    auto args = browserArgs();
    auto want = leadingArgs();
    ASSERT_GT(args.size(), want.size()) << c.args;
    EXPECT_THAT(args[want.size()],
                MatchesRegex("--screenshot=" + tmp_.path() + "/orvel-screenshot-[0-9a-f]+\\.png"));
    want.push_back(args[want.size()]);
    want.insert(want.end(), c.sized.begin(), c.sized.end());
    want.insert(want.end(), {"--", "http://example.test/a"});
    EXPECT_EQ(args, want) << c.args;
  }
  EXPECT_THAT(tmp_.Names(), IsEmpty());
}

TEST_F(ScreenshotTest, BrowserFailuresAndMissingPictures) {
  config_.timeout = std::chrono::seconds(1);
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"/fail", "chrome screenshot: exit status 1: cannot render this"},
      {"/nothing", "chrome screenshot: no PNG image was written"},
      {"/junk", "chrome screenshot: no PNG image was written"},
      {"/hang", "chrome screenshot: signal: killed"},
  };
  for (const auto& c : cases) {
    auto r = url(R"({"url":"http://example.test)" + c.path + "\"}");
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_THAT(tmp_.Names(), IsEmpty());

  // Ending the call's context ends the browser as well.
  config_.timeout = std::chrono::seconds(60);
  const Context ctx = Context::Background().WithCancel();
  std::thread canceller([&] {
    platform::testing::WaitUntil([&] { return std::filesystem::exists(bin_.Abs("args")); });
    ctx.Cancel();
  });
  auto r = ScreenshotUrlExecutor(config_).Execute(ctx, R"({"url":"http://example.test/hang"})");
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), StartsWith("chrome screenshot: "));
  EXPECT_THAT(tmp_.Names(), IsEmpty());
}

TEST_F(ScreenshotTest, FindChromeTakesTheFirstNameInOrder) {
  TempDir path;
  ScopedEnv path_env("PATH", path.path());
  EXPECT_EQ(FindChrome(), "");
  for (const char* name : {"chrome", "google-chrome", "chromium"}) {
    path.Put(name, "#!/bin/sh\n");
    std::filesystem::permissions(path.Abs(name), std::filesystem::perms::owner_all);
    EXPECT_EQ(FindChrome(), path.Abs(name));
  }
}

// The real browser from the distribution, rendering a page of a local server.
TEST(ScreenshotWithChromium, CapturesAPageAtTheAskedSize) {
  ScreenshotConfig config{FindChrome()};
  if (config.chrome_path.empty()) GTEST_SKIP() << "no chromium on PATH";
  LocalHttpServer server([](const auto&) {
    return LocalHttpServer::Response(
        200, "<!doctype html><body style='background:#c33'><h1 id=t>Orvel</h1></body>",
        {"Content-Type: text/html"});
  });
  struct Case {
    int width, height;
    unsigned want_width, want_height;
  };
  // Without a size the window is whatever the browser picks, so only asked sizes are checked.
  for (const auto& c : {Case{800, 600, 800, 600}, Case{640, 480, 640, 480}}) {
    auto png =
        CaptureScreenshot(Context::Background(), config, {server.Url("/page"), c.width, c.height});
    ASSERT_TRUE(png.has_value()) << png.error().message();
    ASSERT_GE(png->size(), 24u);
    ASSERT_TRUE(png->starts_with(kPng));
    auto be32 = [&](std::size_t at) {
      unsigned v = 0;
      for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>((*png)[at + i]);
      return v;
    };
    EXPECT_EQ(png->substr(12, 4), "IHDR");
    EXPECT_EQ(be32(16), c.want_width);
    EXPECT_EQ(be32(20), c.want_height);
  }
  EXPECT_GE(server.Hits(), 2);
}

}  // namespace
}  // namespace orvel::tools
