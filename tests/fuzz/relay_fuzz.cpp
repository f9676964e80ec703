// orvel-relay's HTTP answers (public path, /health, REST API, MCP endpoint) for one request,
// through the same routes the server runs, without sockets. Each input is a request in HTTP
// form: "METHOD TARGET", header lines, an empty line, the body. "{owner}", "{other}",
// "{remote}" and "{session}" stand for the owner's API key, another account's key, the
// owner's online remote and a live MCP session of the owner.
//
// Every input gets a fresh in-memory store: an owner with the online remote "desk", whose
// link answers calls at once, and a second account.
#include <boost/json/object.hpp>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "core/json.h"
#include "fuzz_input.h"
#include "relayserver/routes.h"

using orvel::fuzz::Broken;
namespace json = orvel::json;
namespace bj = boost::json;
using namespace orvel::relayserver;

namespace {

constexpr std::string_view kOwnerKey = "orvel_owner";
constexpr std::string_view kOtherKey = "orvel_other";

// The remote's end of its link: answers "tools/list" with two tools and "tools/call" with the
// call's own arguments, or with their "error" member as a JSON-RPC error.
class AnsweringLink : public LinkWriter {
 public:
  AnsweringLink(Hub& hub, std::string remote_id) : hub_(hub), remote_id_(std::move(remote_id)) {}
  void SetLink(std::uint64_t link) { link_ = link; }

  void SendText(std::string frame) override {
    auto request = json::Parse(frame);
    if (!request || !request->is_object()) Broken("the relay sends objects");
    const auto& req = request->get_object();
    std::string id = json::Write(req.at("id"));
    std::string answer = R"({"jsonrpc":"2.0","id":)" + id;
    const bj::value* params = req.if_contains("params");
    const bj::value* args =
        params && params->is_object() ? params->get_object().if_contains("arguments") : nullptr;
    const bj::value* error =
        args && args->is_object() ? args->get_object().if_contains("error") : nullptr;
    if (req.at("method") == "tools/list") {
      answer += R"(,"result":{"tools":[{"name":"read_file"},{"name":"execute_command"}]}})";
    } else if (error) {
      answer += ",\"error\":" + json::Write(*error) + "}";
    } else {
      answer += ",\"result\":" + (args ? json::Write(*args) : std::string("null")) + "}";
    }
    hub_.OnFrame(remote_id_, link_, answer);
  }
  void Close() override {}

 private:
  Hub& hub_;
  std::string remote_id_;
  std::uint64_t link_ = 0;
};

HttpRequest parseRequest(std::string_view text) {
  HttpRequest req;
  auto line = [&text] {
    auto nl = text.find('\n');
    std::string_view l = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (l.ends_with('\r')) l.remove_suffix(1);
    return l;
  };
  std::string_view first = line();
  auto sp = first.find(' ');
  req.method = std::string(first.substr(0, sp));
  std::string_view target = sp == std::string_view::npos ? "" : first.substr(sp + 1);
  auto q = target.find('?');
  req.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
  while (!text.empty()) {
    std::string_view h = line();
    if (h.empty()) break;
    auto colon = h.find(':');
    std::string name(h.substr(0, colon));
    for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    std::string_view value = colon == std::string_view::npos ? "" : h.substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    req.headers.emplace_back(std::move(name), std::string(value));
  }
  req.body = std::string(text);
  return req;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// Runs one request to its answer; the answer must come exactly once.
HttpResponse answer(HttpRoutes& routes, Hub& hub, const HttpRequest& req) {
  int calls = 0;
  std::optional<HttpResponse> out;
  routes.Handle(req, [&](HttpResponse r) {
    ++calls;
    out = std::move(r);
  });
  if (calls == 0) hub.DropAll();  // a call still waiting for the remote fails and answers now
  if (calls != 1) Broken("a request is answered exactly once");
  return std::move(*out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static DbThread db;
  auto store = Store::Open(":memory:");
  if (!store) Broken("an in-memory store opens");
  auto owner = (*store)->CreateAccount("owner");
  auto other = (*store)->CreateAccount("other");
  if (!owner || !other || !(*store)->AddApiKey(owner->id, kOwnerKey, "") ||
      !(*store)->AddApiKey(other->id, kOtherKey, "")) {
    Broken("accounts and keys are stored");
  }
  auto desk = (*store)->CreateRemote(owner->id, "desk");
  if (!desk || !(*store)->CreateRemote(owner->id, "spare")) Broken("remotes are stored");

  {
    auto log = orvel::Logger::Discard();
    Hub hub(**store, db, log, std::chrono::minutes(1));
    RestApi rest(**store, hub, log);
    McpOptions options;
    options.max_sessions = 4;
    McpEndpoint mcp(**store, hub, Catalogue::Default(), log, options);
    HttpRoutes routes("", rest, mcp);

    auto link = std::make_shared<AnsweringLink>(hub, desk->id);
    std::uint64_t link_id = hub.Attach(**(*store)->GetRemote(desk->id), link);
    link->SetLink(link_id);
    hub.OnFrame(
        desk->id, link_id,
        R"({"jsonrpc":"2.0","method":"system/handshake","params":{"capabilities":["files","shell"]}})");

    std::string text(orvel::fuzz::Text(data, size));
    if (text.find("{session}") != std::string::npos) {
      HttpRequest init;
      init.method = "POST";
      init.path = "/v1/mcp";
      init.headers.emplace_back("authorization", "Bearer " + std::string(kOwnerKey));
      init.body = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";
      HttpResponse started = answer(routes, hub, init);
      std::string session;
      for (const auto& [k, v] : started.headers) {
        if (k == "Mcp-Session-Id") session = v;
      }
      if (session.empty()) Broken("initialize starts a session");
      replaceAll(text, "{session}", session);
    }
    replaceAll(text, "{owner}", kOwnerKey);
    replaceAll(text, "{other}", kOtherKey);
    replaceAll(text, "{remote}", desk->id);

    HttpRequest req = parseRequest(text);
    HttpResponse res = answer(routes, hub, req);
    // ORVEL_FUZZ_SHOW=1 prints each answer, to see where the seeds lead.
    if (static const bool show = std::getenv("ORVEL_FUZZ_SHOW") != nullptr; show) {
      std::fprintf(stderr, "%s %s -> %d %s\n", req.method.c_str(), req.path.c_str(), res.status,
                   res.body.c_str());
    }
    if (res.status < 100 || res.status > 599) Broken("a real status");
    if (res.content_type == "application/json" && !json::Validate(res.body)) {
      Broken("a JSON answer is JSON");
    }
    // Only the owner's key shows the owner's remotes to anyone who does not already know them.
    if (text.find(kOwnerKey) == std::string::npos && text.find(desk->id) == std::string::npos &&
        res.body.find(desk->id) != std::string::npos) {
      Broken("another account's remote stays hidden");
    }
  }
  db.Flush();  // the hub's writes touch the store, which goes next
  return 0;
}
