#include "tests/fakes/daemon_under_test.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/json.h"
#include "test_paths.h"

namespace orvel::fakes {

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

std::string OrvelBinary() { return std::string(ORVEL_BUILD_DIR) + "/apps/orvel/orvel"; }

Result<std::unique_ptr<DaemonUnderTest>> DaemonUnderTest::Start(FakeRelay& relay,
                                                                const DaemonOptions& options) {
  std::unique_ptr<DaemonUnderTest> d(new DaemonUnderTest());
  d->relay_ = &relay;
  d->health_port_ = FreePort();
  platform::ProcessOptions po;
  po.argv = {OrvelBinary()};
  po.argv.insert(po.argv.end(), options.args.begin(), options.args.end());
  po.output = platform::OutputMode::kMerged;
  po.env = {"HOME=" + options.home, "ORVEL_RELAY_URL=" + relay.BaseUrl(),
            "ORVEL_REMOTE_ID=" + options.remote_id, "ORVEL_SECRET=" + options.secret,
            "ORVEL_HEALTH_PORT=" + std::to_string(d->health_port_)};
  if (!options.workspace.empty()) po.env.push_back("ORVEL_WORKSPACE=" + options.workspace);
  po.env.insert(po.env.end(), options.env.begin(), options.env.end());
  auto proc = platform::Process::Start(po);
  if (!proc) return Fail(proc.error());
  d->process_ = std::move(*proc);
  DaemonUnderTest* raw = d.get();
  d->reader_ = std::thread([raw] {
    raw->process_->ReadOutput([raw](platform::Stream, std::string_view data) {
      std::lock_guard lock(raw->mu_);
      raw->output_.append(data);
    });
  });
  if (!relay.WaitForConnections(relay.Connections() + 1, std::chrono::seconds(30))) {
    return Failf("daemon did not connect to the relay; its output:\n{}", d->Output());
  }
  return d;
}

DaemonUnderTest::~DaemonUnderTest() {
  if (process_ && !stopped_) {
    (void)process_->Kill();
    process_->Wait();
  }
  if (reader_.joinable()) {
    if (process_) process_->Interrupt();
    reader_.join();
  }
}

platform::ExitStatus DaemonUnderTest::Stop(std::chrono::seconds limit) {
  stopped_ = true;
  (void)process_->Terminate();
  if (auto st = process_->WaitFor(limit)) return *st;
  (void)process_->Kill();
  return process_->Wait();
}

std::string DaemonUnderTest::CallTool(std::string_view name, std::string_view arguments,
                                      std::chrono::seconds limit) {
  std::string params = R"({"name":)";
  json::AppendString(params, name);
  if (!arguments.empty()) params += R"(,"arguments":)" + std::string(arguments);
  params += "}";
  auto resp = relay_->Call("tools/call", params, limit);
  if (!resp) return "no response: " + resp.error().message();
  if (resp->error) return fmt::format("error {}: {}", resp->error->code, resp->error->message);
  auto v = json::Parse(resp->result);
  if (!v) return "bad result: " + resp->result;
  const auto* content = v->is_object() ? v->get_object().if_contains("content") : nullptr;
  if (content == nullptr || !content->is_array() || content->get_array().empty()) {
    return "bad result: " + resp->result;
  }
  const auto* text = content->get_array()[0].is_object()
                         ? content->get_array()[0].get_object().if_contains("text")
                         : nullptr;
  if (text == nullptr || !text->is_string()) return "bad result: " + resp->result;
  return std::string(text->get_string());
}

std::string DaemonUnderTest::Output() {
  std::lock_guard lock(mu_);
  return output_;
}

}  // namespace orvel::fakes
