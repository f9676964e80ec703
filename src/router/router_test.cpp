#include "router/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "core/json.h"
#include "platform/exec_lookup.h"
#include "platform/log_file.h"

namespace orvel::router {
namespace {

using jsonrpc::JsonRpcRequest;
using jsonrpc::JsonRpcResponse;
using ::testing::HasSubstr;

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_file_ = std::tmpfile();
    ASSERT_NE(log_file_, nullptr);
    log_ = platform::DescriptorLogger({::fileno(log_file_)});
    Handlers handlers;
    handlers.tools = [this](const Context&, const JsonRpcRequest& req) {
      tools_methods_.push_back(req.method);
      if (req.params == R"("throw")") throw std::runtime_error("boom");
      if (req.params == R"("throw int")") throw 42;
      return std::optional(jsonrpc::ResultResponse(req, R"({"from":"tools"})"));
    };
    router_ = std::make_unique<Router>(log_, std::move(handlers));
  }
  void TearDown() override { std::fclose(log_file_); }

  // The encoded answer, or "none".
  std::string Send(std::string method, std::string params = "", std::string id = "1") {
    JsonRpcRequest req;
    req.id = std::move(id);
    req.method = std::move(method);
    req.params = std::move(params);
    auto resp = router_->Handle(Context::Background(), req);
    if (!resp) return "none";
    return *jsonrpc::EncodeResponse(*resp);
  }
  // Read back through the stream itself (the file has no name); reading to the end leaves the
  // offset where the logger goes on writing.
  std::string Log() {
    std::fflush(log_file_);
    std::rewind(log_file_);
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, log_file_)) > 0;) out.append(buf, n);
    return out;
  }

  std::FILE* log_file_ = nullptr;
  std::shared_ptr<Logger> log_;
  std::vector<std::string> tools_methods_;
  std::unique_ptr<Router> router_;
};

std::string errorJson(std::string_view id, int code, std::string_view msg) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"error":{"code":)" +
         std::to_string(code) + R"(,"message":")" + std::string(msg) + R"("}})";
}

TEST_F(RouterTest, RoutesByExactNamespace) {
  struct Case {
    std::string method, params, id, want;
  };
  const Case cases[] = {
      {"ping", "", R"("a")", errorJson(R"("a")", -32601, "invalid method")},
      {"", "", "3", errorJson("3", -32601, "invalid method")},
      {"/x", "", "3", errorJson("3", -32601, "unknown namespace")},
      {"Tools/list", "", "3", errorJson("3", -32601, "unknown namespace")},
      {"files/read", "", "", errorJson("null", -32601, "unknown namespace")},
      {"system/", "", "3", errorJson("3", -32601, "unknown system method")},
      {"system/Heartbeat", "", "3", errorJson("3", -32601, "unknown system method")},
      {"system/heartbeat", "", R"({"k":[1]})",
       R"({"jsonrpc":"2.0","id":{"k":[1]},"result":{"status":"ok"}})"},
      {"system/heartbeat", "", "", R"({"jsonrpc":"2.0","id":null,"result":{"status":"ok"}})"},
      {"system/handshake", R"({"x":1})", "4", "none"},
      {"system/detect-git-remote", "", "5", errorJson("5", -32602, "invalid params")},
      {"system/detect-git-remote", "[1]", "5", errorJson("5", -32602, "invalid params")},
      {"system/detect-git-remote", R"({"path":7})", "5", errorJson("5", -32602, "invalid params")},
      {"system/detect-git-remote", R"({"path":""})", "5",
       R"({"jsonrpc":"2.0","id":5,"result":{"gitRemote":""}})"},
      {"system/detect-git-remote", "null", "5",
       R"({"jsonrpc":"2.0","id":5,"result":{"gitRemote":""}})"},
      {"ssh/open", "{}", "6", errorJson("6", -32601, "unknown ssh method: ssh/open")},
      {"tunnel/list", "", "6", errorJson("6", -32601, "unknown tunnel method: tunnel/list")},
      {"terminal/open", "", "8", errorJson("8", -32000, "terminal transport not yet implemented")},
      {"tools/", "", "9", R"({"jsonrpc":"2.0","id":9,"result":{"from":"tools"}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Send(c.method, c.params, c.id), c.want) << c.method << " " << c.params;
  }
  EXPECT_EQ(tools_methods_, std::vector<std::string>{"tools/"});
  EXPECT_THAT(
      Log(),
      HasSubstr(
          R"("level":"INFO","msg":"terminal transport not yet implemented","method":"terminal/open"})"));
}

TEST_F(RouterTest, DetectsGitRemoteOfARealRepository) {
  if (!platform::LookPath("git")) GTEST_SKIP() << "git is not installed";
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvel-router-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string dir = tmpl;
  // Double quotes mean the same to sh and cmd.
  ASSERT_EQ(std::system(("git -C \"" + dir + "\" init -q && git -C \"" + dir +
                         "\" remote add origin \"https://example.com/a&b.git\"")
                            .c_str()),
            0);
  EXPECT_EQ(
      Send("system/detect-git-remote",
           [&] {
             std::string params = R"({"path":)";
             json::AppendString(params, dir);
             return params + "}";
           }()),
      R"({"jsonrpc":"2.0","id":1,"result":{"gitRemote":"https://example.com/a\u0026b.git"}})");
  std::filesystem::remove_all(dir);
}

TEST_F(RouterTest, CrashInHandlerBecomesInternalErrorAndRouterGoesOn) {
  EXPECT_EQ(Send("tools/call", R"("throw")", R"("req-1")"),
            errorJson(R"("req-1")", -32603, "internal error: handler panicked"));
  EXPECT_EQ(Send("tools/call", R"("throw int")", "2"),
            errorJson("2", -32603, "internal error: handler panicked"));
  EXPECT_EQ(Send("tools/call", "{}", "3"), R"({"jsonrpc":"2.0","id":3,"result":{"from":"tools"}})");
  const std::string log = Log();
  EXPECT_THAT(
      log,
      HasSubstr(
          R"("level":"ERROR","msg":"panic in request handler","method":"tools/call","error":"boom"})"));
  EXPECT_THAT(
      log,
      HasSubstr(
          R"("msg":"panic in request handler","method":"tools/call","error":"unknown exception"})"));
}

TEST(RouterDefaults, MissingHandlersFallBackToPlaceholders) {
  Router router(Logger::Discard(), Handlers{});
  JsonRpcRequest req;
  req.id = "1";
  req.method = "tools/list";
  auto resp = router.AsMessageHandler()(Context::Background(), req);
  ASSERT_TRUE(resp && resp->error);
  EXPECT_EQ(resp->error->code, -32601);
  EXPECT_EQ(resp->error->message, "unknown tools method: tools/list");
}

}  // namespace
}  // namespace orvel::router
