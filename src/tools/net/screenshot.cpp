#include "tools/net/screenshot.h"

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>

#include "core/json.h"
#include "core/strip.h"
#include "platform/exec_lookup.h"
#include "platform/files.h"
#include "platform/privileges.h"
#include "platform/process.h"
#include "tools/net/http_fields.h"

namespace orvel::tools {
namespace {

constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);
// The browser's own chatter (it is verbose on stderr); enough to explain a failure.
constexpr std::size_t kMaxBrowserOutput = 64 << 10;

// An empty file of our own in the temporary directory; it is never a file someone else placed
// there, because it is opened only if it did not exist.
Result<std::string> createTempFile() {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) return Fail(Error(ec.message()));
  std::random_device random;
  for (int attempt = 0;; ++attempt) {
    const std::string path =
        (dir / fmt::format("orvel-screenshot-{:08x}{:08x}.png", random(), random())).string();
    std::ofstream file(path, std::ios::binary | std::ios::out | std::ios::noreplace);
    if (file.is_open()) return path;
    if (errno != EEXIST || attempt == 9) return Fail(PathError("open", path, errno));
  }
}

// "chrome screenshot: CAUSE: OUTPUT", without the last part when the browser said nothing.
Error browserError(std::string_view cause, std::string_view output) {
  while (!output.empty() &&
         (output.back() == '\n' || output.back() == '\r' || output.back() == ' ')) {
    output.remove_suffix(1);
  }
  if (output.empty()) return Errorf("chrome screenshot: {}", cause);
  return Errorf("chrome screenshot: {}: {}", cause, output);
}

class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  ~RemoveOnExit() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  std::string path_;
};

std::vector<std::string> browserArgs(const std::string& chrome_path, const std::string& file,
                                     const ScreenshotRequest& request) {
  std::vector<std::string> argv = {chrome_path, "--headless=new", "--disable-gpu",
                                   "--hide-scrollbars"};
  // Chromium will not start its sandbox as root and refuses to run at all without this.
  if (platform::RunningAsRoot()) argv.emplace_back("--no-sandbox");
  argv.push_back("--screenshot=" + file);
  if (request.width > 0) {
    argv.push_back(fmt::format("--window-size={},{}", request.width, request.height));
  }
  if (!request.selector.empty()) argv.push_back("--selector=" + request.selector);
  // Whatever the address says, it is never read as a switch.
  argv.emplace_back("--");
  argv.push_back(request.url);
  return argv;
}

// Decodes the arguments and checks what both tools check, in the order the errors are given.
Result<ScreenshotRequest> parseRequest(const ScreenshotConfig& config, std::string_view raw_args,
                                       bool need_selector) {
  ScreenshotRequest request;
  auto args = ParseArgs(raw_args, "ScreenshotURLArgs");
  if (!args) return Fail(Wrap("parse args", args.error()));
  const json::FieldReader reader(*args);
  for (auto st :
       {reader.String("url", request.url), reader.Int("width", request.width),
        reader.Int("height", request.height), reader.String("selector", request.selector)}) {
    if (!st) return Fail(Wrap("parse args", st.error()));
  }
  if (config.chrome_path.empty()) return Failf("chrome not available");
  if (request.url.empty()) return Failf("url is required");
  if (need_selector && request.selector.empty()) return Failf("selector is required");
  if (!need_selector) request.selector.clear();
  if (auto st = CheckWebUrl(request.url); !st) return Fail(st.error());
  return request;
}

}  // namespace

std::string FindChrome() {
  for (const char* name : {"chromium", "google-chrome", "chrome"}) {
    if (auto path = platform::LookPath(name)) return *path;
  }
  return "";
}

Result<std::string> CaptureScreenshot(const Context& ctx, const ScreenshotConfig& config,
                                      const ScreenshotRequest& request) {
  auto file = createTempFile();
  if (!file) return Fail(Wrap("create temp file", file.error()));
  const RemoveOnExit remove(*file);

  platform::ProcessOptions options;
  options.argv = browserArgs(config.chrome_path, *file, request);
  options.output = platform::OutputMode::kMerged;
  platform::RunOptions run_options;
  run_options.timeout = config.timeout;
  run_options.max_output = kMaxBrowserOutput;
  auto run = platform::Run(options, ctx, run_options);
  if (!run) return Fail(browserError(run.error().message(), ""));
  const std::string output = StripBinaryBytes(run->out);
  if (!run->status.Success() || run->interrupted) {
    std::string cause = run->status.ToString();
    if (run->status.Success()) cause = ctx.Done() ? ctx.Err().message() : "signal: killed";
    return Fail(browserError(cause, output));
  }

  auto png = platform::ReadFile(*file);
  if (!png) return Fail(Wrap("read screenshot", png.error()));
  // Browsers have been seen to exit 0 without writing anything (an unreachable page, a
  // selector that matched nothing): an empty answer must not pass for a picture.
  if (!png->starts_with(kPngSignature)) {
    return Fail(browserError("no PNG image was written", output));
  }
  return std::move(*png);
}

Result<std::string> ScreenshotExecutor::Execute(const Context& ctx, std::string_view raw_args) {
  auto request = parseRequest(config_, raw_args, element_);
  if (!request) return Fail(request.error());
  auto png = CaptureScreenshot(ctx, config_, *request);
  if (!png) return Fail(png.error());
  return ImageResult(*png, "image/png");
}

}  // namespace orvel::tools
