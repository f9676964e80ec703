#include "platform/http_client.h"

#include <curl/curl.h>

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>

namespace orvel::platform {

namespace {

using namespace std::chrono;

bool equalFold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// "GET" -> "Get", as the operation reads in error texts.
std::string operationName(std::string_view method) {
  std::string op(method);
  for (std::size_t i = 1; i < op.size(); ++i) {
    op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  }
  return op;
}

bool validHeaderText(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string secondsText(milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// State one exchange shares with its libcurl callbacks.
struct Transfer {
  const HttpRequest* request = nullptr;
  const Context* ctx = nullptr;
  HttpResponse response;
  std::optional<Error> refusal;  // from check_address or the socket call
  bool over_limit = false;
  bool cancelled = false;
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response head (after 1xx interim answers): only the last one counts.
    t->response.headers.clear();
    return line.size();
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return size * count;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->response.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string& body = t->response.body;
  const size_t room = t->request->max_body - std::min(body.size(), t->request->max_body);
  if (n <= room) {
    body.append(data, n);
    return n;
  }
  // Returning less than was given ends the transfer; the caller sorts out which case it was.
  if (t->request->on_limit == BodyLimit::kTruncate) {
    body.append(data, room);
    t->response.truncated = true;
  } else {
    t->over_limit = true;
  }
  return 0;
}

int onProgress(void* user, curl_off_t download_total, curl_off_t downloaded, curl_off_t,
               curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->ctx->Done()) {
    t->cancelled = true;
    return 1;
  }
  if (t->request->on_progress) {
    t->request->on_progress(static_cast<std::int64_t>(downloaded),
                            static_cast<std::int64_t>(download_total));
  }
  return 0;
}

curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  if (t->request->check_address) {
    auto peer = PeerAddressOf(&address->addr);
    if (!peer) {
      t->refusal = peer.error();
      return CURL_SOCKET_BAD;
    }
    if (Status allowed = t->request->check_address(*peer); !allowed) {
      t->refusal = allowed.error();
      return CURL_SOCKET_BAD;
    }
  }
  auto sock = OpenSocket(address->family, address->socktype, address->protocol);
  if (!sock) {
    t->refusal = sock.error();
    return CURL_SOCKET_BAD;
  }
  return sock->Release();
}

// The libcurl calls made here. On POSIX systems libcurl is loaded at the first request: with
// the libraries it brings (GnuTLS, Kerberos, LDAP and more, each set up as it loads) it holds
// megabytes of memory, which a daemon that never makes a request should not carry.
struct CurlApi {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

#if defined(_WIN32)
Result<CurlApi> loadCurl() {
  return CurlApi{&curl_global_init,   &curl_easy_init,    &curl_easy_cleanup,
                 &curl_easy_setopt,   &curl_easy_perform, &curl_easy_getinfo,
                 &curl_easy_strerror, &curl_slist_append, &curl_slist_free_all};
}
#else
// The run-time name of the libcurl the program is built against (Debian's libcurl4).
constexpr const char* kCurlLibrary = "libcurl.so.4";

template <typename F>
bool symbol(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(lib, name));
  return out != nullptr;
}

Result<CurlApi> loadCurl() {
  void* lib = ::dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);  // kept for the process's life
  if (lib == nullptr) {
    const char* why = ::dlerror();
    return Fail(Error(std::string("load ") + kCurlLibrary + ": " + (why ? why : "unknown error")));
  }
  CurlApi a{};
  if (!symbol(lib, "curl_global_init", a.global_init) ||
      !symbol(lib, "curl_easy_init", a.easy_init) ||
      !symbol(lib, "curl_easy_cleanup", a.easy_cleanup) ||
      !symbol(lib, "curl_easy_setopt", a.easy_setopt) ||
      !symbol(lib, "curl_easy_perform", a.easy_perform) ||
      !symbol(lib, "curl_easy_getinfo", a.easy_getinfo) ||
      !symbol(lib, "curl_easy_strerror", a.easy_strerror) ||
      !symbol(lib, "curl_slist_append", a.slist_append) ||
      !symbol(lib, "curl_slist_free_all", a.slist_free_all)) {
    return Fail(Error(std::string("load ") + kCurlLibrary + ": a function is missing"));
  }
  return a;
}
#endif

// libcurl, loaded and set up once; later calls give the same answer.
const Result<CurlApi>& curlApi() {
  static const Result<CurlApi> api = [] {
    auto a = loadCurl();
    if (a) a->global_init(CURL_GLOBAL_DEFAULT);
    return a;
  }();
  return api;
}

struct EasyDeleter {
  const CurlApi* api;
  void operator()(CURL* c) const { api->easy_cleanup(c); }
};
struct ListDeleter {
  const CurlApi* api;
  void operator()(curl_slist* l) const { api->slist_free_all(l); }
};

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalFold(h.name, name)) return h.value;
  }
  return {};
}

Result<HttpResponse> HttpFetch(const HttpRequest& request, const Context& ctx) {
  const std::string op = operationName(request.method) + " \"" + request.url + "\"";
  auto fail = [&](std::string cause) { return Fail(Error(op + ": " + cause)); };
  if (ctx.Done()) return Fail(Wrap(op, ctx.Err()));
  if (request.method.empty() || !validHeaderText(request.method) ||
      request.method.find_first_of(" \t") != std::string::npos) {
    return fail("invalid method");
  }
  for (const auto& h : request.headers) {
    if (h.name.empty() || !validHeaderText(h.name) || !validHeaderText(h.value) ||
        h.name.find_first_of(": \t") != std::string::npos) {
      return fail("invalid header field " + std::string(h.name));
    }
  }

  const auto& loaded = curlApi();
  if (!loaded) return fail(loaded.error().message());
  const CurlApi* curl = &*loaded;
  std::unique_ptr<CURL, EasyDeleter> easy(curl->easy_init(), EasyDeleter{curl});
  if (!easy) return fail("cannot start a transfer");
  CURL* c = easy.get();
  Transfer t;
  t.request = &request;
  t.ctx = &ctx;
  char errbuf[CURL_ERROR_SIZE] = {};

  // The time limit is the request's own or what is left of the context's, whichever is less.
  milliseconds limit = request.timeout;
  if (auto deadline = ctx.Deadline()) {
    const auto left = duration_cast<milliseconds>(*deadline - Context::Clock::now());
    limit = std::min(limit, std::max(left, milliseconds(1)));
  }

  curl->easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl->easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl->easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl->easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl->easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl->easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl->easy_setopt(c, CURLOPT_PROXY, "");
  curl->easy_setopt(c, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl->easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl->easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                    static_cast<long>(std::min(request.connect_timeout, limit).count()));
  curl->easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl->easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl->easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl->easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl->easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl->easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl->easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl->easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl->easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
  if (!request.ca_file.empty()) curl->easy_setopt(c, CURLOPT_CAINFO, request.ca_file.c_str());

  const bool head = request.method == "HEAD";
  const bool with_body = !request.body.empty() || request.method == "POST" ||
                         request.method == "PUT" || request.method == "PATCH";
  if (head) {
    curl->easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (with_body) {
    curl->easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl->easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    if (request.method != "POST")
      curl->easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method != "GET") {
    curl->easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  std::unique_ptr<curl_slist, ListDeleter> list(nullptr, ListDeleter{curl});
  auto add = [&](const std::string& line) {
    list.reset(curl->slist_append(list.release(), line.c_str()));
  };
  bool content_type = false;
  for (const auto& h : request.headers) {
    content_type = content_type || equalFold(h.name, "Content-Type");
    // "Name;" is how libcurl is told to send a field with an empty value.
    add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  add("Expect:");  // no 100-continue round trip for large bodies
  if (with_body && !content_type) add("Content-Type:");  // libcurl would invent a form type
  curl->easy_setopt(c, CURLOPT_HTTPHEADER, list.get());

  const CURLcode rc = curl->easy_perform(c);
  if (t.cancelled) return Fail(Wrap(op, ctx.Err()));
  if (t.refusal) return Fail(Wrap(op, *t.refusal));
  if (t.over_limit) {
    return fail("response body exceeds " + std::to_string(request.max_body) + " bytes");
  }
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    if (ctx.Done()) return Fail(Wrap(op, ctx.Err()));
    return fail("timed out after " + secondsText(limit));
  }
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.response.truncated)) {
    std::string cause = errbuf[0] ? errbuf : curl->easy_strerror(rc);
    if (!cause.empty())
      cause[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(cause[0])));
    return fail(cause);
  }
  long status = 0;
  curl->easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  t.response.status = static_cast<int>(status);
  curl_off_t head_us = 0;
  curl->easy_getinfo(c, CURLINFO_STARTTRANSFER_TIME_T, &head_us);
  t.response.head_time = duration_cast<milliseconds>(microseconds(head_us));
  return std::move(t.response);
}

}  // namespace orvel::platform
