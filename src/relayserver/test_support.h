// Shared pieces of the relayserver unit tests: a temporary store and a link that records what
// the hub sends.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/logger.h"
#include "relayserver/hub.h"
#include "relayserver/store.h"

namespace orvel::relayserver::testing {

class RecordingLink : public LinkWriter {
 public:
  void SendText(std::string frame) override {
    std::lock_guard lock(mu);
    frames.push_back(std::move(frame));
  }
  void Close() override {
    std::lock_guard lock(mu);
    closed = true;
  }
  void CloseReplaced() override {
    std::lock_guard lock(mu);
    closed = replaced = true;
  }
  std::vector<std::string> Frames() {
    std::lock_guard lock(mu);
    return frames;
  }
  // The decoded object of the last frame.
  boost::json::object Last() {
    auto f = Frames();
    EXPECT_FALSE(f.empty());
    if (f.empty()) return {};
    auto v = json::Parse(f.back());
    EXPECT_TRUE(v && v->is_object()) << f.back();
    return v && v->is_object() ? v->get_object() : boost::json::object();
  }

  std::mutex mu;
  std::vector<std::string> frames;
  bool closed = false;
  bool replaced = false;  // closed by CloseReplaced
};

// Log lines kept for the test to read back; Attach gives a logger that writes here.
class CapturedLog : public LogSink, public std::enable_shared_from_this<CapturedLog> {
 public:
  std::shared_ptr<Logger> Attach() { return Logger::ToSinks({shared_from_this()}); }
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  // The lines whose text contains needle.
  std::vector<std::string> Matching(std::string_view needle) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class TempStore {
 public:
  TempStore() {
    char tmpl[] = "/tmp/relay-test-XXXXXX";
    if (mkdtemp(tmpl)) dir_ = tmpl;
    auto s = Store::Open(Path());
    if (s) store_ = std::move(*s);
  }
  ~TempStore() {
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  // The database file, for tests that open it a second time.
  std::string Path() const { return dir_ + "/relay.db"; }
  Store& operator*() { return *store_; }
  Store* operator->() { return store_.get(); }

 private:
  std::string dir_;
  std::unique_ptr<Store> store_;
};

}  // namespace orvel::relayserver::testing
