#include "update/update.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>

#include "console/console.h"
#include "console/version.h"
#include "endpoints/endpoints.h"
#include "platform/build_target.h"
#include "platform/daemonize.h"
#include "platform/http_client.h"
#include "platform/terminal.h"
#include "update/install.h"
#include "update/progress.h"
#include "update/release_key.h"
#include "update/signature.h"

namespace orvel::update {
namespace {

constexpr std::size_t kMaxVersionBody = 64 * 1024;
constexpr std::size_t kMaxSignatureBody = 4 * 1024;
constexpr std::size_t kMaxAssetBody = std::size_t{512} << 20;
// Generous for a slow line; the transfer still ends when the server stops sending.
constexpr auto kAssetTimeout = std::chrono::hours(1);

void line(std::ostream& out, const std::string& text) { out << console::kIndent << text << "\n"; }

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// What may stand between "/v" and "/" in the asset's address.
bool validVersion(std::string_view v) {
  if (v.empty() || v.size() > 64 || v.front() == '.') return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' ||
           c == '_';
  });
}

platform::HttpRequest get(const UpdateOptions& o, std::string url, std::size_t max_body) {
  platform::HttpRequest req;
  req.url = std::move(url);
  req.max_body = max_body;
  req.ca_file = o.ca_file;
  return req;
}

// The asset and its signature, both checked. Nothing is written before this succeeds.
Result<std::string> downloadVerified(std::ostream& out, const UpdateOptions& o,
                                     const std::string& version) {
  const std::string asset = AssetName();
  const std::string url = fmt::format("{}/v{}/{}", o.base_url, version, asset);
  line(out, fmt::format("Downloading {}...", asset));
  auto req = get(o, url, kMaxAssetBody);
  req.timeout = kAssetTimeout;
  DownloadProgress progress(out, o.terminal);
  req.on_progress = [&](std::int64_t received, std::int64_t total) {
    progress.Update(received, total);
  };
  auto res = platform::HttpFetch(req);
  progress.Finish();
  if (!res) return Fail(Wrap("download failed", res.error()));
  if (res->status != 200) return Failf("download failed: HTTP {}", res->status);

  auto sig = platform::HttpFetch(get(o, url + ".sig", kMaxSignatureBody));
  if (!sig) return Fail(Wrap("download signature failed", sig.error()));
  if (sig->status == 404)
    return Failf("refusing {} {}: the update site publishes no signature", asset, version);
  if (sig->status != 200) return Failf("download signature failed: HTTP {}", sig->status);
  if (auto st = VerifyAsset(res->body, sig->body, version, asset, o.public_key_pem); !st) {
    return Fail(Wrap(fmt::format("refusing {} {}", asset, version), st.error()));
  }
  return std::move(res->body);
}

// The new build is in place and the daemon was running: start it on the new build, and put
// the previous build back when it does not stay up.
Status restartOrRollBack(std::ostream& out, const UpdateOptions& o, const ProgramFiles& files,
                         const std::string& version) {
  line(out, "Restarting background service...");
  auto restarted = o.restart(out, files.program);
  if (restarted) {
    (void)ForgetPrevious(files);
    return Ok();
  }
  line(out, console::Yellow(fmt::format("{} Could not restart service automatically: {}",
                                        console::kWarnMark, restarted.error().message())));
  if (auto st = RollBack(files); !st) {
    line(out, "Run `orvel service restart` so the new version takes effect.");
    return Fail(Wrap(fmt::format("{} did not start and rollback failed", version), st.error()));
  }
  line(out, fmt::format("Rolled back to {}.", o.current_version));
  if (auto st = o.restart(out, files.program); !st) {
    line(out, "Run `orvel service restart` to start it again.");
  }
  return Failf("update to {} rolled back: the new version did not start: {}", version,
               restarted.error().message());
}

}  // namespace

Result<UpdateOptions> OptionsForThisProgram() {
  UpdateOptions o;
  const char* url = std::getenv("ORVEL_UPDATE_URL");
  o.base_url = url && *url ? std::string(url) : endpoints::DefaultUpdateUrl();
  while (o.base_url.ends_with('/')) o.base_url.pop_back();
  o.current_version = std::string(console::Version());
  o.public_key_pem = std::string(ReleaseKeyPem());
  o.terminal = platform::IsTerminal(platform::StandardStream::kOutput);
  auto program = platform::SelfExecutable();
  if (!program) return Fail(Wrap("failed to find executable", program.error()));
  o.program = std::move(*program);
  return o;
}

std::string AssetName() {
  return fmt::format("orvel-{}-{}{}", platform::TargetOs(), platform::TargetArch(),
                     platform::ProgramSuffix());
}

bool InstalledByPackageManager(const std::string& program) { return program.starts_with("/usr/"); }

Status RunUpdate(std::ostream& out, const UpdateOptions& o) {
  if (InstalledByPackageManager(o.program)) {
    return Failf(
        "{} was installed by the package manager; update it through apt: sudo apt update && "
        "sudo apt install --only-upgrade orvel",
        o.program);
  }
  if (o.public_key_pem.empty()) {
    return Fail(Error("this build has no update key: install a newer release by hand"));
  }
  line(out, fmt::format("Current version: {}", o.current_version));
  auto latest = platform::HttpFetch([&] {
    auto req = get(o, o.base_url + "/latest/version.txt", kMaxVersionBody);
    req.on_limit = platform::BodyLimit::kTruncate;
    return req;
  }());
  if (!latest) return Fail(Wrap("failed to check for updates", latest.error()));
  // An error page is not a version: it would only turn into a download of a nonsense path.
  if (latest->status != 200) return Failf("failed to check for updates: HTTP {}", latest->status);
  const std::string version = trim(latest->body);
  if (!validVersion(version)) {
    return Failf("failed to check for updates: not a version: {:?}", version.substr(0, 64));
  }
  const ProgramFiles files = FilesFor(o.program);
  // The build an earlier update replaced has served its purpose by now.
  (void)ForgetPrevious(files);
  if (version == o.current_version) {
    line(out, console::Green("Already up to date!"));
    return Ok();
  }
  line(out, fmt::format("Latest version:  {}", version));

  auto data = downloadVerified(out, o, version);
  if (!data) return Fail(data.error());
  if (auto st = StageProgram(files, *data); !st) {
    if (st.error().kind() == kStageCreate)
      return Fail(Wrap("failed to create temp file", st.error()));
    return Fail(Wrap("download interrupted", st.error()));
  }
  if (auto st = SwapInProgram(files); !st)
    return Fail(Wrap("failed to replace binary", st.error()));
  line(out, console::Green(fmt::format("{} Updated to {}", console::kCheckMark, version)));

  if (o.daemon_running && o.daemon_running()) return restartOrRollBack(out, o, files, version);
  (void)ForgetPrevious(files);
  return Ok();
}

}  // namespace orvel::update
