#include "tools/search/grep.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <random>

#include "core/base64.h"
#include "core/json.h"
#include "platform/exec_lookup.h"
#include "workspace/workspace.h"

namespace orvel::tools {
namespace {

namespace fs = std::filesystem;

class TempTree {
 public:
  TempTree() {
    char tmpl[] = "/tmp/orvel-grep-XXXXXX";
    root_ = mkdtemp(tmpl);
  }
  ~TempTree() { fs::remove_all(root_); }
  std::string Put(const std::string& rel, std::string_view content) {
    const fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  std::string root() const { return root_.string(); }

 private:
  fs::path root_;
};

std::string Hex(std::string_view s) { return Base64Encode(s); }

TEST(DecodeRipgrepJson, BuildsLinesInFirstAppearanceOrderAndReportsBinaries) {
  const std::string out =
      R"({"type":"begin","data":{"path":{"text":"/w/b.txt"}}})"
      "\n"
      R"({"type":"begin","data":{"path":{"text":"/w/a.txt"}}})"
      "\n"
      R"({"type":"match","data":{"path":{"text":"/w/a.txt"},"lines":{"text":"alpha\r\n"},"line_number":3}})"
      "\n"
      "not json\n"
      R"({"type":"match","data":{"path":{"text":""},"lines":{"text":"x\n"},"line_number":1}})"
      "\n"
      R"({"type":"match","data":{"path":{"text":"/w/b.txt"},"lines":{"bytes":")" +
      Hex("caf\xe9 ok\n") + R"("},"line_number":7,"binary_offset":12}})" + "\n" +
      R"({"type":"match","data":{"path":{"text":"/w/b.txt"},"lines":{"text":"second"},"line_number":9}})"
      "\n"
      R"({"type":"match","data":{"path":{"text":"/w/bin"},"lines":{"bytes":")" +
      Hex(std::string("a\0b", 3)) + R"("},"line_number":1}})" + "\n" +
      R"({"type":"match","data":{"path":{"text":"/w/c"},"lines":{"text":"hit"},"line_number":1}})"
      "\n"
      R"({"type":"end","data":{"path":{"text":"/w/c"},"binary_offset":40}})"
      "\n"
      R"({"type":"match","data":{"path":{"text":"/w/nonum"},"lines":{}}})";
  // "caf\xe9 ok" is not UTF-8 but has no zero byte in the sniffed prefix... it is not valid
  // UTF-8, so it counts as binary and b.txt is reported by name.
  EXPECT_EQ(DecodeRipgrepJson(out),
            "/w/a.txt:3:alpha\r\n"
            "/w/nonum:0:\n"
            "[skipped 3 binary file(s) — contents are not text and cannot be searched]\n"
            "- /w/b.txt\n- /w/bin\n- /w/c");
}

TEST(DecodeRipgrepJson, MarksTruncatedUtf8LinesAndStopsAtOverlongLine) {
  const std::string ok = R"({"type":"match","data":{"path":{"text":"/w/t"},"lines":{"bytes":")" +
                         Hex("good line\n") + R"("},"line_number":2,"binary_offset":9}})";
  EXPECT_EQ(DecodeRipgrepJson(ok), "/w/t:2:good line …(line truncated at a binary byte)");
  const std::string overlong =
      ok + "\n" + std::string(8 * 1024 * 1024 + 1, ' ') + "\n" +
      R"({"type":"match","data":{"path":{"text":"/w/late"},"lines":{"text":"x"},"line_number":1}})";
  EXPECT_EQ(DecodeRipgrepJson(overlong), "/w/t:2:good line …(line truncated at a binary byte)");
  EXPECT_EQ(DecodeRipgrepJson(""), "");
}

TEST(RipgrepDecoder, GivesTheSameTextWhereverThePiecesSplit) {
  const std::string out =
      R"({"type":"match","data":{"path":{"text":"/w/a"},"lines":{"text":"one\n"},"line_number":1}})"
      "\n"
      R"({"type":"match","data":{"path":{"text":"/w/b"},"lines":{"text":"two\n"},"line_number":2}})"
      "\n"
      R"({"type":"match","data":{"path":{"text":"/w/a"},"lines":{"text":"три"},"line_number":5}})"
      "\n"
      R"({"type":"match","data":{"path":{"text":"/w/c"},"lines":{"text":"last"},"line_number":7}})";
  const std::string whole = DecodeRipgrepJson(out);
  ASSERT_EQ(whole, "/w/a:1:one\n/w/a:5:три\n/w/b:2:two\n/w/c:7:last");
  for (size_t a = 0; a <= out.size(); a += 7) {
    for (size_t b = a; b <= out.size(); b += 13) {
      RipgrepDecoder d;
      d.Feed(std::string_view(out).substr(0, a));
      d.Feed(std::string_view(out).substr(a, b - a));
      d.Feed(std::string_view(out).substr(b));
      ASSERT_EQ(d.Finish(), whole) << a << " " << b;
    }
  }
  // A line grown past the limit across pieces ends the decoding as a whole one does.
  RipgrepDecoder d;
  d.Feed(std::string_view(out).substr(0, out.find('\n') + 1));
  const std::string spaces(1 << 20, ' ');
  for (int i = 0; i < 9; ++i) d.Feed(spaces);
  d.Feed("\n" + out);
  EXPECT_EQ(d.Finish(), "/w/a:1:one");
}

TEST(BinaryNote, ListsTenAndCountsTheRest) {
  std::vector<std::string> paths;
  for (int i = 1; i <= 12; ++i) paths.push_back("/p" + std::to_string(i));
  const std::string note = BinaryNote(paths);
  EXPECT_EQ(note.substr(0, note.find('\n')),
            "[skipped 12 binary file(s) — contents are not text and cannot be searched]");
  EXPECT_NE(note.find("\n- /p10\n- …and 2 more"), std::string::npos);
  EXPECT_EQ(note.find("/p11"), std::string::npos);
  EXPECT_EQ(BinaryNote({"/only"}),
            "[skipped 1 binary file(s) — contents are not text and cannot be searched]\n- /only");
}

// Both back-ends over the same real tree.
class GrepBackends : public ::testing::TestWithParam<std::string> {
 protected:
  std::shared_ptr<GrepProvider> Provider() {
    if (GetParam() == "rg") {
      auto rg = platform::LookPath("rg");
      if (!rg) ADD_FAILURE() << "ripgrep must be installed for these tests";
      return std::make_shared<RipgrepAdapter>(rg.value_or("rg"));
    }
    return std::make_shared<GoRegexpAdapter>(0);
  }
  Result<std::string> Search(std::string_view pattern, const std::string& path) {
    return Provider()->Search(Context::Background(), pattern, path);
  }
  TempTree tree_;
};

TEST_P(GrepBackends, FindsMatchesSkipsDirsAndReportsBinaries) {
  tree_.Put("a.txt", "one\n-flag here\nthree\n");
  tree_.Put("sub/b.txt", "nothing\n-flag again");
  tree_.Put("node_modules/c.txt", "-flag hidden\n");
  tree_.Put("deep/x/build/d.txt", "-flag hidden\n");
  tree_.Put("img.bin", std::string("-flag\0\x01\x02", 8));
  const std::string r = tree_.root();
  auto res = Search("-flag", r);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  // ripgrep searches files in parallel: the files' order is not fixed, each file's lines are.
  const std::string a = r + "/a.txt:2:-flag here\n", b = r + "/sub/b.txt:2:-flag again\n";
  const std::string binaries =
      "[skipped 1 binary file(s) — contents are not text and cannot be searched]\n- " + r +
      "/img.bin";
  EXPECT_TRUE(*res == a + b + binaries || *res == b + a + binaries) << *res;
  // ripgrep names binary files only when it met a match in them; the walker names every one.
  const std::string binary_only = GetParam() == "rg" ? "" : res->substr(res->find("[skipped"));
  EXPECT_EQ(*Search("no such text", r), binary_only);
  fs::remove(r + "/img.bin");
  EXPECT_EQ(*Search("no such text", r), "");
  EXPECT_EQ(*Search("three", r + "/a.txt"), r + "/a.txt:3:three");
}

// A result is capped by its size once escaped: lines of "<" (six bytes each in the response)
// are cut long before their raw size reaches the cap, after the last whole line, with a note.
TEST_P(GrepBackends, ResultsAreCappedAfterEncoding) {
  const std::string line = "m" + std::string(20, '<');
  std::string content;
  for (int i = 0; i < 200000; ++i) content += line + "\n";
  const std::string file = tree_.Put("big.txt", content);
  auto ws = std::make_shared<workspace::SharedWorkspace>(tree_.root());
  auto result =
      NewGrepFilesTool(ws, Provider())->Execute(Context::Background(), R"({"pattern":"m"})");
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_LE(result->size(), kMaxGrepOutput + 64);  // the text, escaped, plus the envelope
  auto value = json::Parse(*result);
  ASSERT_TRUE(value);
  const std::string text(value->at("content").at(0).at("text").as_string());
  ASSERT_TRUE(text.ends_with("\n" + TruncatedNote())) << text.substr(text.size() - 200);
  EXPECT_LT(text.size(), kMaxGrepOutput / 2);        // raw it would have fitted
  EXPECT_GT(result->size(), kMaxGrepOutput - 1000);  // cut no earlier than needed
  // Every line shown is whole and in order.
  std::string_view rest(text);
  rest.remove_suffix(TruncatedNote().size() + 1);
  int n = 0;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    ASSERT_EQ(rest.substr(0, nl), file + ":" + std::to_string(++n) + ":" + line);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  EXPECT_GT(n, 50000);
}

// Matches beyond what a result carries end the search early, with the note, after whole lines.
TEST_P(GrepBackends, StopsOnceTheMatchesOutgrowAResult) {
  const std::string line = "m" + std::string(999, 'x');
  std::string content;
  for (int i = 0; i < 1000; ++i) content += line + "\n";
  constexpr int kFiles = 20;  // about 20 MB of matching lines, beyond kMaxGrepOutput
  for (int f = 0; f < kFiles; ++f) tree_.Put("f" + std::to_string(f) + ".txt", content);
  auto res = Search("^m", tree_.root());
  ASSERT_TRUE(res.has_value()) << res.error().message();
  ASSERT_TRUE(res->ends_with("\n" + TruncatedNote())) << res->substr(0, 200);
  EXPECT_GT(res->size(), kMaxGrepOutput / 2);
  EXPECT_LT(res->size(), kFiles * content.size());
  std::string_view rest(*res);
  rest.remove_suffix(TruncatedNote().size() + 1);
  int n = 0;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view got = rest.substr(0, nl);
    ASSERT_TRUE(got.ends_with(".txt:" + std::to_string(n % 1000 + 1) + ":" + line))
        << got.substr(0, 200);
    ++n;
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
}

TEST_P(GrepBackends, ReportsBadPatternsInEachBackendsWords) {
  tree_.Put("a.txt", "x\n");
  auto res = Search("(unclosed", tree_.root());
  ASSERT_FALSE(res.has_value());
  if (GetParam() == "rg") {
    EXPECT_EQ(res.error().message(),
              "ripgrep: exit status 2: regex parse error:\n    (unclosed\n    ^\n"
              "error: unclosed group");
    auto missing = Search("x", tree_.root() + "/missing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "ripgrep: exit status 2: " + tree_.root() +
                                             "/missing: No such file or directory (os error 2)");
  } else {
    EXPECT_EQ(res.error().message().rfind("compile pattern: ", 0), 0u) << res.error().message();
  }
}

INSTANTIATE_TEST_SUITE_P(Both, GrepBackends, ::testing::Values("rg", "walker"));

TEST(GoRegexpAdapter, KeepsWalkerSemantics) {
  TempTree tree;
  const std::string r = tree.root();
  tree.Put("crlf.txt", "end\r\nmiddle end\r\n");
  tree.Put(".hidden/h.txt", "end\n");
  tree.Put("big.txt", std::string(20 << 20, 'e'));  // above the default limit: passed over
  auto res = GoRegexpAdapter(0).Search(Context::Background(), "end$", r);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(*res,
            r + "/.hidden/h.txt:1:end\n" + r + "/crlf.txt:1:end\n" + r + "/crlf.txt:2:middle end");
  // A search rooted at a skipped directory finds nothing.
  tree.Put("node_modules/m.txt", "end\n");
  EXPECT_EQ(*GoRegexpAdapter(0).Search(Context::Background(), "end", r + "/node_modules"), "");
  // Links are not followed.
  ASSERT_EQ(symlink("/etc/hostname", (r + "/link").c_str()), 0);
  EXPECT_EQ(GoRegexpAdapter(0).Search(Context::Background(), ".", r)->find("/link:"),
            std::string::npos);
  // A cancelled call fails with the walk error.
  Context cancelled = Context::Background().WithCancel();
  cancelled.Cancel();
  EXPECT_EQ(GoRegexpAdapter(0).Search(cancelled, "x", r).error().message(),
            "walk directory: context canceled");
}

// A search that runs on the pool must not wait for helpers the busy pool cannot start: the
// calling thread searches alone, in walk order, and the late helpers find nothing to do.
TEST(GoRegexpAdapter, SearchesAloneWhenThePoolIsBusy) {
  TempTree tree;
  std::string want;
  for (int f = 0; f < 20; ++f) {
    const std::string path = tree.Put("d" + std::to_string(10 + f) + "/f.txt", "x\nneedle\n");
    want += (want.empty() ? "" : "\n") + path + ":2:needle";
  }
  Executor executor({.max_threads = 1});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(executor.Post([released] { released.wait(); }));
  GoRegexpAdapter walker(0, 4, &executor);
  auto got = walker.Search(Context::Background(), "needle", tree.root());
  release.set_value();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, want);
  executor.WaitIdle();  // the queued helpers ran after the search and touched nothing
  // With the pool free the helpers take part, and the order still holds.
  EXPECT_EQ(*walker.Search(Context::Background(), "needle", tree.root()), want);
}

// The walker searches whole buffers for candidates; compare it with plain line-by-line
// matching on random files and tricky patterns.
TEST(GoRegexpAdapter, AgreesWithLineByLineMatching) {
  TempTree tree;
  std::mt19937 rng(7);
  const std::string alphabet = "ab \n\nx\r\t";
  std::vector<std::string> contents;
  for (int f = 0; f < 40; ++f) {
    std::string s;
    const int len = static_cast<int>(rng() % 200);
    // Files without a carriage return take the whole-buffer path; the others the plain one.
    const size_t letters = f % 2 == 0 ? alphabet.size() - 2 : alphabet.size();
    for (int i = 0; i < len; ++i) s += alphabet[rng() % letters];
    contents.push_back(s);
    tree.Put("f" + std::to_string(100 + f), s);
  }
  const char* patterns[] = {"",     "a",    "^a",     "a$",  "^$",     "b\\s+a", "a\\nb",
                            "\\Aa", "a\\z", "(?s).b", "x*$", "^\\s*$", "[^a]b",  "\\bab\\b"};
  for (const char* pat : patterns) {
    RE2 re(pat);
    ASSERT_TRUE(re.ok()) << pat;
    std::string want;
    for (int f = 0; f < 40; ++f) {
      const std::string path = tree.root() + "/f" + std::to_string(100 + f);
      const std::string& s = contents[f];
      size_t start = 0;
      int n = 0;
      while (start < s.size()) {
        size_t nl = s.find('\n', start);
        std::string line = s.substr(start, (nl == std::string::npos ? s.size() : nl) - start);
        ++n;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (RE2::PartialMatch(line, re)) {
          if (!want.empty()) want += '\n';
          want += path + ":" + std::to_string(n) + ":" + line;
        }
        if (nl == std::string::npos) break;
        start = nl + 1;
      }
    }
    auto got = GoRegexpAdapter(0, 2).Search(Context::Background(), pat, tree.root());
    ASSERT_TRUE(got.has_value()) << pat;
    EXPECT_EQ(*got, want) << "pattern " << pat;
  }
}

TEST(GrepFilesTool, ResolvesPathAndParsesArgs) {
  TempTree tree;
  tree.Put("src/main.c", "int main() {}\n");
  auto ws = std::make_shared<workspace::SharedWorkspace>(tree.root());
  auto tool = NewGrepFilesTool(ws, std::make_shared<GoRegexpAdapter>(0));
  EXPECT_EQ(tool->Name(), "grep_files");
  EXPECT_EQ(tool->RequiredCapability(), "files");
  auto ctx = Context::Background();
  EXPECT_EQ(*tool->Execute(ctx, R"({"pattern":"main","path":"src"})"),
            TextResult(tree.root() + "/src/main.c:1:int main() {}"));
  EXPECT_EQ(*tool->Execute(ctx, R"({"pattern":"main"})"),
            TextResult(tree.root() + "/src/main.c:1:int main() {}"));
  EXPECT_EQ(tool->Execute(ctx, "").error().message(), "parse args: unexpected end of JSON input");
  EXPECT_EQ(tool->Execute(ctx, R"({"pattern":5})").error().message(),
            "parse args: json: cannot unmarshal number into field pattern of type string");
  EXPECT_EQ(*tool->Execute(ctx, "null"), TextResult(tree.root() + "/src/main.c:1:int main() {}"));
}

TEST(ChooseGrepProvider, FallsBackToWalkerWithoutRipgrep) {
  const char* old = getenv("PATH");
  const std::string saved = old ? old : "";
  setenv("PATH", "/nonexistent", 1);
  EXPECT_NE(dynamic_cast<GoRegexpAdapter*>(ChooseGrepProvider(0).get()), nullptr);
  setenv("PATH", saved.c_str(), 1);
  EXPECT_NE(dynamic_cast<RipgrepAdapter*>(ChooseGrepProvider(0).get()), nullptr);
}

}  // namespace
}  // namespace orvel::tools
