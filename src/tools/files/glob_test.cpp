#include "tools/files/glob.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tools/files/test_support.h"

namespace orvel::tools {
namespace {

using testing::TempDir;
using Paths = std::vector<std::string>;

TEST(GlobMatch, Cases) {
  struct Case {
    const char *pattern, *name;
    bool match;
  } cases[] = {
      {"*.md", "readme.md", true},
      {"*.md", "readme.mdx", false},
      {"*", ".hidden", true},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
      {"*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"?.txt", "é.txt", true},  // one character, not one byte
      {"??.txt", "é.txt", false},
      {"[abc].go", "b.go", true},
      {"[^abc].go", "b.go", false},
      {"[^abc].go", "d.go", true},
      {"[a-c]x", "cx", true},
      {"[a-c]x", "dx", false},
      {"\\*", "*", true},
      {"\\*", "x", false},
      {"[\\]]", "]", true},
      {"/*.go", "a.go", false},  // a separator never matches within a name
      {"[", "[", false},         // malformed patterns match nothing
      {"[]a]", "a", false},
      {"[a-]", "a", false},
      {"x\\", "x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GlobMatch(c.pattern, c.name), c.match) << c.pattern << " ~ " << c.name;
  }
}

class GlobTree : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* f : {"README.md", "b.md", "c.txt", ".h.md", "src/main.go", "src/util/x.go",
                          "src/util/y.txt", "src/node_modules/dep/z.go", "lib/a.go", "build/out.go",
                          "deep/target/t.go", "docs.md/inner.txt"}) {
      dir_.Put(f, "x");
    }
    ASSERT_EQ(::symlink("src", dir_.Abs("link").c_str()), 0);
  }
  TempDir dir_;
};

TEST_F(GlobTree, OneLevelPatterns) {
  struct Case {
    const char* pattern;
    Paths want;
  } cases[] = {
      {"*.md", {".h.md", "README.md", "b.md", "docs.md"}},
      {"src/*", {"src/main.go", "src/node_modules", "src/util"}},
      {"*/*.go", {"build/out.go", "lib/a.go", "link/main.go", "src/main.go"}},  // no skipping here
      {"src/util/?.go", {"src/util/x.go"}},
      {"[bc].*", {"b.md", "c.txt"}},
      {"c.txt", {"c.txt"}},
      {"missing.txt", {}},
      {"/src/*.go", {"src/main.go"}},  // an absolute pattern is still below the root
      {"", {"."}},
  };
  for (const auto& c : cases) {
    auto got = GlobFiles(dir_.path(), c.pattern);
    ASSERT_TRUE(got) << c.pattern;
    EXPECT_EQ(*got, c.want) << c.pattern;
  }
  EXPECT_EQ(GlobFiles(dir_.path(), "src/[").error().message(), "syntax error in pattern");
}

TEST_F(GlobTree, RootIsTakenLiterally) {
  TempDir outer;
  outer.Put("ws[1]/a.txt", "x");
  auto got = GlobFiles(outer.Abs("ws[1]"), "*.txt");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Paths{"a.txt"});
}

TEST_F(GlobTree, RecursivePatterns) {
  auto ctx = Context::Background();
  struct Case {
    const char* pattern;
    Paths want;
  } cases[] = {
      // Everything except below build/, node_modules/ and target/; the link is a file.
      {"**",
       {".h.md", "README.md", "b.md", "c.txt", "docs.md/inner.txt", "lib/a.go", "link",
        "src/main.go", "src/util/x.go", "src/util/y.txt"}},
      {"src/**/*.go", {"src/main.go", "src/util/x.go"}},
      {"**/*.go", {"lib/a.go", "src/main.go", "src/util/x.go"}},
      {"src**", {"src/main.go", "src/util/x.go", "src/util/y.txt"}},
      {"**/util/*.go", {}},  // the suffix is matched against names only
      {"src/util/**", {"src/util/x.go", "src/util/y.txt"}},
      {"s*/**", {}},  // the prefix is literal
      {"missing/**", {}},
      {"build/**", {}},  // a skipped start directory
      {"**[", {}},       // a malformed suffix matches nothing
  };
  for (const auto& c : cases) {
    auto got = RecursiveGlob(ctx, dir_.path(), c.pattern);
    ASSERT_TRUE(got) << c.pattern << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.pattern;
  }
}

TEST_F(GlobTree, CancelledWalkFailsInsteadOfGivingPartialResults) {
  auto ctx = Context::Background().WithCancel();
  ctx.Cancel();
  auto got = RecursiveGlob(ctx, dir_.path(), "**");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "recursive glob: context canceled");
}

}  // namespace
}  // namespace orvel::tools
