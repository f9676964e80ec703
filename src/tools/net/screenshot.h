// The tools "screenshot_url" and "screenshot_element": render an http(s) address in a headless
// Chromium-family browser found on PATH and answer with the PNG as an image result. They are
// registered only when capability discovery found such a browser.
//
// Only http and https addresses are rendered: a file: URL would turn any local file the daemon
// can read (the API key in ~/.orvel/config.json, say) into a picture handed to the relay.
// Thread safety: Execute may run on many tasks at once; each call runs its own browser with its
// own temporary file.
#pragma once

#include <chrono>
#include <string>

#include "core/context.h"
#include "core/result.h"
#include "tools/registry.h"

namespace orvel::tools {

inline constexpr std::chrono::seconds kScreenshotTimeout{30};

// The first of "chromium", "google-chrome" and "chrome" found on PATH, or "".
std::string FindChrome();

struct ScreenshotConfig {
  std::string chrome_path;  // empty: no browser was found; the tools fail
  std::chrono::milliseconds timeout = kScreenshotTimeout;
};

struct ScreenshotRequest {
  std::string url;
  int width = 0;   // 0 or less: the browser's default window size
  int height = 0;  // used only with a width above 0
  std::string selector;
};

// Runs the browser once, writing into a temporary file "orvel-screenshot-*.png" in the system's
// temporary directory that is removed on every way out. At the time limit or when ctx ends, the
// browser's whole process group is killed. A browser that succeeds without writing a PNG is an
// error too. Errors: "create temp file: %w", "chrome screenshot: %w: %s" (the process error and
// the browser's output), "read screenshot: %w".
Result<std::string> CaptureScreenshot(const Context& ctx, const ScreenshotConfig& config,
                                      const ScreenshotRequest& request);

// What both tools share; they differ in name and in whether the selector is required.
class ScreenshotExecutor : public ToolExecutor {
 public:
  Result<std::string> Execute(const Context& ctx, std::string_view raw_args) override;
  std::string RequiredCapability() const override { return "screenshot"; }

 protected:
  ScreenshotExecutor(ScreenshotConfig config, bool element)
      : config_(std::move(config)), element_(element) {}

 private:
  const ScreenshotConfig config_;
  const bool element_;
};

// Arguments {"url", "width", "height"}; a "selector" is ignored.
class ScreenshotUrlExecutor : public ScreenshotExecutor {
 public:
  explicit ScreenshotUrlExecutor(ScreenshotConfig config)
      : ScreenshotExecutor(std::move(config), false) {}
  std::string Name() const override { return "screenshot_url"; }
};

// Arguments {"url", "selector", "width", "height"}; the browser is given the selector, and
// whether it crops to the element is up to it.
class ScreenshotElementExecutor : public ScreenshotExecutor {
 public:
  explicit ScreenshotElementExecutor(ScreenshotConfig config)
      : ScreenshotExecutor(std::move(config), true) {}
  std::string Name() const override { return "screenshot_element"; }
};

}  // namespace orvel::tools
