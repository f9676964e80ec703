#include "core/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <thread>

#include "core/json.h"

namespace orvel {
namespace {

// Member names in order and the raw text of each value.
std::vector<std::pair<std::string, std::string>> Members(const std::string& line) {
  std::vector<std::pair<std::string, std::string>> out;
  auto members = json::ScanObject(line);
  EXPECT_TRUE(members.has_value()) << line;
  if (members) {
    for (const auto& m : *members) out.emplace_back(m.key, std::string(m.raw));
  }
  return out;
}

TEST(Logger, WritesMembersInOrderWithTypedAttributes) {
  const std::string line =
      Logger::FormatLine(LogLevel::kWarn, "websocket disconnected",
                         {{"error", Error("dial websocket: refused <x>")},
                          {"reconnectIn", "2s"},
                          {"sshPort", 40123},
                          {"connected", true},
                          {"capabilities", std::vector<std::string>{"files", "shell"}}});
  const auto m = Members(line);
  ASSERT_EQ(m.size(), 8u) << line;
  const std::vector<std::pair<std::string, std::string>> rest(m.begin() + 1, m.end());
  EXPECT_EQ(rest, (std::vector<std::pair<std::string, std::string>>{
                      {"level", R"("WARN")"},
                      {"msg", R"("websocket disconnected")"},
                      {"error", R"("dial websocket: refused \u003cx\u003e")"},
                      {"reconnectIn", R"("2s")"},
                      {"sshPort", "40123"},
                      {"connected", "true"},
                      {"capabilities", R"(["files","shell"])"}}));
  // RFC 3339 with up to nine fraction digits, trailing zeros dropped, and the zone. RE2:
  // GoogleTest's own regular expressions on Windows have no brackets or counts, and GCC 12
  // warns inside std::regex under the sanitizers.
  EXPECT_EQ(m[0].first, "time");
  const RE2 rfc3339(
      R"re("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]{0,8}[1-9])?)re"
      R"re((Z|[+-][0-9]{2}:[0-9]{2})")re");
  EXPECT_TRUE(RE2::FullMatch(m[0].second, rfc3339)) << m[0].second;
}

// Remembers every line and notices a sink called from two threads at once.
class RecordingSink : public LogSink {
 public:
  void Write(std::string_view line) override {
    if (inside_.exchange(true)) overlapped_ = true;
    lines_.emplace_back(line);
    std::this_thread::yield();
    inside_ = false;
  }
  std::vector<std::string> lines_;
  std::atomic<bool> inside_{false};
  std::atomic<bool> overlapped_{false};
};

TEST(Logger, EverySinkGetsWholeLinesOneThreadAtATime) {
  auto a = std::make_shared<RecordingSink>();
  auto b = std::make_shared<RecordingSink>();
  {
    auto logger = Logger::ToSinks({a, b});
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i)
          logger->Info("tick", {{"payload", std::string(500, 'a' + t)}});
      });
    }
    for (auto& th : threads) th.join();
    logger->Error("second", {{"n", 1}});
  }
  EXPECT_FALSE(a->overlapped_);
  EXPECT_EQ(a->lines_, b->lines_);
  ASSERT_EQ(a->lines_.size(), 1601u);
  for (const auto& line : a->lines_) {
    ASSERT_EQ(line.find('\n'), line.size() - 1) << line.substr(0, 120);
    ASSERT_GE(Members(line.substr(0, line.size() - 1)).size(), 4u) << line.substr(0, 120);
  }
  EXPECT_NE(a->lines_.back().find("\"level\":\"ERROR\",\"msg\":\"second\",\"n\":1}\n"),
            std::string::npos);
  Logger::Discard()->Info("dropped");  // no output at all: must not crash
}

// The "msg" of each line, with the value of attribute `key` when it has one.
std::vector<std::string> Summaries(const std::vector<std::string>& lines, std::string_view key) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    std::string text;
    for (const auto& [k, v] : Members(line.substr(0, line.size() - 1))) {
      if (k == "level" || k == "msg" || k == key) text += (text.empty() ? "" : " ") + v;
    }
    out.push_back(text);
  }
  return out;
}

TEST(Logger, RepeatsBeyondTheLimitAreCountedInsteadOfWritten) {
  auto sink = std::make_shared<RecordingSink>();
  auto now = std::chrono::steady_clock::time_point{};
  {
    auto logger = Logger::ToSinks({sink});
    logger->SetRepeatLimit(
        {.lines = 2, .window = std::chrono::seconds(1), .clock = [&] { return now; }});
    for (int i = 0; i < 5; ++i) logger->Warn("connection refused", {{"count", i}});
    logger->Info("other");  // other messages are not held back
    now += std::chrono::seconds(1);
    logger->Warn("connection refused", {{"count", 5}});  // a new window
    for (int i = 0; i < 3; ++i) logger->Error("bad frame");
  }  // the last window's count is written when the logger goes
  EXPECT_THAT(
      Summaries(sink->lines_, "count"),
      ::testing::ElementsAre(R"("WARN" "connection refused" 0)", R"("WARN" "connection refused" 1)",
                             R"("INFO" "other")", R"("WARN" "similar lines suppressed" 3)",
                             R"("WARN" "connection refused" 5)", R"("ERROR" "bad frame")",
                             R"("ERROR" "bad frame")", R"("ERROR" "similar lines suppressed" 1)"));
  EXPECT_NE(sink->lines_[3].find(R"("similarTo":"connection refused")"), std::string::npos);
}

}  // namespace
}  // namespace orvel
