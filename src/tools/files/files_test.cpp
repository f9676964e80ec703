#include "tools/files/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "core/base64.h"
#include "core/json.h"
#include "platform/files.h"
#include "tools/files/fileutil.h"
#include "tools/files/test_support.h"
#include "tools/workspace/set_workspace.h"
#include "workspace/path.h"

namespace orvel::tools {
namespace {

using testing::TempDir;

class FilesTest : public ::testing::Test {
 protected:
  FilesTest() : ws_(std::make_shared<workspace::SharedWorkspace>(dir_.path())) {}

  FilesystemConfig Cfg(std::int64_t max = kDefaultMaxFileSize) { return {ws_, max}; }

  // Runs a tool and gives the text of its result, or the error text prefixed with "error: ".
  static std::string Run(ToolExecutor& tool, const std::string& args,
                         const Context& ctx = Context::Background()) {
    auto got = tool.Execute(ctx, args);
    if (!got) return "error: " + got.error().message();
    auto v = json::Parse(*got);
    EXPECT_TRUE(v) << *got;
    return std::string(v->at("content").at(0).at("text").get_string());
  }

  static std::string Args(std::initializer_list<std::pair<const char*, std::string>> members) {
    std::string out = "{";
    for (const auto& [k, v] : members) {
      if (out.size() > 1) out += ',';
      json::AppendString(out, k);
      out += ':';
      json::AppendString(out, v);
    }
    return out + "}";
  }

  TempDir dir_;
  std::shared_ptr<workspace::SharedWorkspace> ws_;
};

TEST_F(FilesTest, NamesAndCapabilities) {
  ReadFileExecutor read(Cfg());
  WriteFileExecutor write(Cfg());
  ListDirectoryExecutor list(Cfg());
  DeleteFileExecutor del(Cfg());
  GlobFilesExecutor glob(Cfg());
  StrReplaceExecutor edit(CodeEditConfig{ws_, kDefaultMaxFileSize});
  ToolExecutor* tools[] = {&read, &write, &list, &del, &glob, &edit};
  const char* names[] = {"read_file",   "write_file", "list_directory",
                         "delete_file", "glob_files", "str_replace"};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(tools[i]->Name(), names[i]);
    EXPECT_EQ(tools[i]->RequiredCapability(), i == 5 ? "code-edit" : "files");
  }
}

TEST_F(FilesTest, ArgumentsThatDoNotDecode) {
  ReadFileExecutor read(Cfg());
  WriteFileExecutor write(Cfg());
  StrReplaceExecutor edit(CodeEditConfig{ws_, kDefaultMaxFileSize});
  GlobFilesExecutor glob(Cfg());
  struct Case {
    ToolExecutor* tool;
    std::string args, want;
  } cases[] = {
      {&read, "", "error: parse args: unexpected end of JSON input"},
      {&read, "[1]",
       "error: parse args: json: cannot unmarshal array into value of type ReadFileArgs"},
      {&read, R"({"path":1})",
       "error: parse args: json: cannot unmarshal number into field path of type string"},
      {&read, R"({"path":"a","encoding":false})",
       "error: parse args: json: cannot unmarshal bool into field encoding of type string"},
      {&read, "null", "error: path is required"},
      {&write, "\"x\"",
       "error: parse args: json: cannot unmarshal string into value of type WriteFileArgs"},
      {&edit, R"({"path":"a","old_string":"x","replace_all":"yes"})",
       "error: parse args: json: cannot unmarshal string into field replace_all of type bool"},
      {&edit, "null", "error: old_string must not be empty"},
      {&glob, "{", "error: parse args: unexpected end of JSON input"},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(*c.tool, c.args), c.want) << c.args;
}

TEST_F(FilesTest, EveryToolNeedsAWorkspace) {
  auto none = std::make_shared<workspace::SharedWorkspace>("");
  FilesystemConfig cfg{none, kDefaultMaxFileSize};
  ReadFileExecutor read(cfg);
  WriteFileExecutor write(cfg);
  ListDirectoryExecutor list(cfg);
  DeleteFileExecutor del(cfg);
  GlobFilesExecutor glob(cfg);
  StrReplaceExecutor edit(CodeEditConfig{none, kDefaultMaxFileSize});
  std::string abs = Args({{"path", dir_.Abs("x")}, {"old_string", "a"}, {"pattern", "*"}});
  for (ToolExecutor* tool :
       std::initializer_list<ToolExecutor*>{&read, &write, &list, &del, &glob, &edit}) {
    EXPECT_EQ(Run(*tool, abs), "error: workspace is not configured") << tool->Name();
  }
}

TEST_F(FilesTest, PathsWithANulByteAreRefused) {
  dir_.Put("a.txt", "secret");
  ReadFileExecutor read(Cfg());
  WriteFileExecutor write(Cfg());
  DeleteFileExecutor del(Cfg());
  GlobFilesExecutor glob(Cfg());
  // Cut at the NUL, these would name a.txt.
  EXPECT_EQ(Run(read, R"({"path":"a.txt\u0000.png"})"),
            R"(error: invalid path "a.txt\x00.png": contains a NUL byte)");
  EXPECT_EQ(Run(write, R"({"path":"a.txt\u0000x","content":"y"})"),
            R"(error: invalid path "a.txt\x00x": contains a NUL byte)");
  EXPECT_EQ(Run(del, R"({"path":"a.txt\u0000x"})"),
            R"(error: invalid path "a.txt\x00x": contains a NUL byte)");
  EXPECT_EQ(Run(glob, R"({"pattern":"a.txt\u0000*"})"),
            R"(error: invalid path "a.txt\x00*": contains a NUL byte)");
  EXPECT_EQ(dir_.Get("a.txt"), "secret");
}

TEST_F(FilesTest, ReadFileTextLimitsAndErrors) {
  dir_.Put("a.txt", "line 1\nline <2> & é\n");
  dir_.Put("sixteen", std::string(16, 'x'));
  dir_.Put("seventeen", std::string(17, 'x'));
  ReadFileExecutor read(Cfg());
  ReadFileExecutor small(Cfg(16));
  EXPECT_EQ(Run(read, Args({{"path", "a.txt"}})), "line 1\nline <2> & é\n");
  EXPECT_EQ(Run(read, Args({{"path", dir_.Abs("a.txt")}, {"encoding", "utf8"}})),
            "line 1\nline <2> & é\n");
  EXPECT_EQ(Run(small, Args({{"path", "sixteen"}})), std::string(16, 'x'));
  EXPECT_EQ(Run(small, Args({{"path", "seventeen"}})), "error: file exceeds max size of 16 bytes");
  EXPECT_EQ(Run(read, Args({{"path", "a.txt"}, {"encoding", "latin1"}})),
            R"(error: unsupported encoding "latin1": use utf8 or base64)");
  EXPECT_EQ(Run(read, Args({{"path", "nope/x"}})),
            "error: stat file: stat " + dir_.Abs("nope/x") + ": no such file or directory");
  dir_.Mkdir("sub");
  EXPECT_EQ(Run(read, Args({{"path", "sub"}})),
            "error: read file: read " + dir_.Abs("sub") + ": is a directory");
  // A device whose size says 0 but never ends is cut at the limit instead of exhausting memory.
  EXPECT_EQ(Run(small, Args({{"path", "/dev/zero"}})), "error: file exceeds max size of 16 bytes");
}

TEST_F(FilesTest, ReadFileDefaultLimitIsExactlyTenMebibytes) {
  ASSERT_EQ(::truncate((dir_.Put("big", ""), dir_.Abs("big")).c_str(), 10485761), 0);
  ReadFileExecutor read(Cfg());
  EXPECT_EQ(Run(read, Args({{"path", "big"}})), "error: file exceeds max size of 10485760 bytes");
  ASSERT_EQ(::truncate(dir_.Abs("big").c_str(), 10485760), 0);
  EXPECT_EQ(Run(read, Args({{"path", "big"}})), BinaryFileNote("big"));  // zeros are binary
}

TEST_F(FilesTest, ReadFileBinaryAndBase64) {
  std::string bytes("PK\x03\x04\0\x01\xff", 7);
  dir_.Put("bin/a.zip", bytes);
  ReadFileExecutor read(Cfg());
  std::string note = Run(read, Args({{"path", "bin/./a.zip"}}));
  EXPECT_EQ(note,
            "[bin/./a.zip: binary file, contents not shown]\n"
            "This file is not text, so it was not read. Text tools cannot search it, and its "
            "bytes cannot be stored in the transcript.\n"
            "If you need something from it, convert it first (e.g. pdftotext, a PDF-to-text "
            "step, or `strings` for embedded text) and search that.");
  EXPECT_EQ(Run(read, Args({{"path", "bin/a.zip"}, {"encoding", "base64"}})), Base64Encode(bytes));
  // 9000 bytes of UTF-8 whose byte 8192 falls inside a two-byte character are text.
  std::string text = std::string(8191, 'a') + "é" + std::string(807, 'b');
  dir_.Put("split.txt", text);
  EXPECT_EQ(Run(read, Args({{"path", "split.txt"}})), text);
}

TEST_F(FilesTest, ReadFileFollowsAWorkspaceSwitch) {
  TempDir other;
  other.Put("a.txt", "from the new workspace");
  dir_.Put("a.txt", "from the old workspace");
  ReadFileExecutor read(Cfg());
  SetWorkspaceExecutor set(ws_);
  EXPECT_EQ(Run(read, Args({{"path", "a.txt"}})), "from the old workspace");
  Run(set, Args({{"path", other.path()}}));
  EXPECT_EQ(Run(read, Args({{"path", "a.txt"}})), "from the new workspace");
}

TEST_F(FilesTest, WriteFileCreatesParentsAndKeepsPermissions) {
  WriteFileExecutor write(Cfg());
  EXPECT_EQ(Run(write, Args({{"path", "notes/a.txt"}, {"content", "hello"}})),
            "wrote 5 bytes to notes/a.txt");
  EXPECT_EQ(dir_.Get("notes/a.txt"), "hello");
  struct stat st;
  ASSERT_EQ(::stat(dir_.Abs("notes").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(dir_.Abs("notes/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  ASSERT_EQ(::chmod(dir_.Abs("notes/a.txt").c_str(), 0600), 0);
  std::string bytes("\0\x01\x02\xff", 4);
  EXPECT_EQ(Run(write, Args({{"path", dir_.Abs("notes/a.txt")},
                             {"content", Base64Encode(bytes)},
                             {"encoding", "base64"}})),
            "wrote 4 bytes to " + dir_.Abs("notes/a.txt"));
  EXPECT_EQ(dir_.Get("notes/a.txt"), bytes);
  ASSERT_EQ(::stat(dir_.Abs("notes/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(dir_.Names("notes"), std::vector<std::string>{"a.txt"});  // no temporary file
}

// A write to a symbolic link changes the file it leads to, with that file's mode and owner,
// and leaves the link in place; the result names the file that was written.
TEST_F(FilesTest, WritesGoThroughSymbolicLinks) {
  WriteFileExecutor write(Cfg());
  StrReplaceExecutor replace(CodeEditConfig{ws_, kDefaultMaxFileSize});
  const bool root = ::geteuid() == 0;
  struct Case {
    std::string name;
    std::string link_to;  // what the link "l" holds
    std::string target;   // the file it leads to, relative to the workspace
    bool exists;          // the target exists before the write
  } cases[] = {
      {"relative", "sub/t.txt", "sub/t.txt", true},
      {"absolute", dir_.Abs("sub/t.txt"), "sub/t.txt", true},
      {"chain", "l2", "sub/t.txt", true},  // l -> l2 -> sub/t.txt
      {"dangling", "new/n.txt", "new/n.txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.Abs("sub"));
    std::filesystem::remove_all(dir_.Abs("new"));
    std::filesystem::remove(dir_.Abs("l"));
    std::filesystem::remove(dir_.Abs("l2"));
    dir_.Put("sub/t.txt", "old text");
    ASSERT_EQ(::chmod(dir_.Abs("sub/t.txt").c_str(), 0640), 0);
    if (root) {
      ASSERT_EQ(::chown(dir_.Abs("sub/t.txt").c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::symlink("sub/t.txt", dir_.Abs("l2").c_str()), 0);
    ASSERT_EQ(::symlink(c.link_to.c_str(), dir_.Abs("l").c_str()), 0);
    const std::string real =
        c.exists ? std::filesystem::canonical(dir_.Abs(c.target)).string() : dir_.Abs(c.target);
    const std::string note = " (through the symbolic link to " + real + ")";

    EXPECT_EQ(Run(write, Args({{"path", "l"}, {"content", "new text"}})),
              "wrote 8 bytes to l" + note);
    EXPECT_TRUE(std::filesystem::is_symlink(dir_.Abs("l")));
    EXPECT_EQ(dir_.Get(c.target), "new text");
    EXPECT_EQ(Run(replace, Args({{"path", "l"}, {"old_string", "new"}, {"new_string", "newer"}})),
              "replaced 1 occurrence(s) in l" + note);
    EXPECT_TRUE(std::filesystem::is_symlink(dir_.Abs("l")));
    EXPECT_EQ(dir_.Get(c.target), "newer text");

    struct stat st;
    ASSERT_EQ(::stat(dir_.Abs(c.target).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.exists ? 0640u : 0644u);
    if (root && c.exists) {
      EXPECT_EQ(st.st_uid, 65534u);
      EXPECT_EQ(st.st_gid, 65534u);
    }
    EXPECT_EQ(dir_.Names(workspace::DirName(c.target)),
              std::vector<std::string>{workspace::BaseName(c.target)});  // no temporary file
  }
  // A loop of links has no file to write.
  ASSERT_EQ(::symlink("loop", dir_.Abs("loop").c_str()), 0);
  EXPECT_EQ(Run(write, Args({{"path", "loop"}, {"content", "x"}})),
            "error: follow link " + dir_.Abs("loop") + ": too many levels of symbolic links");
}

TEST_F(FilesTest, WriteFileRefusalsCreateNothing) {
  dir_.Put("file", "x");
  WriteFileExecutor write(Cfg(8));
  struct Case {
    std::string args, want;
  } cases[] = {
      {Args({{"path", "new/a"}, {"content", "!!!"}, {"encoding", "base64"}}),
       "error: decode base64 content: illegal base64 data at input byte 0"},
      {Args({{"path", "new/a"}, {"content", "x"}, {"encoding", "utf16"}}),
       R"(error: unsupported encoding "utf16": use utf8 or base64)"},
      {Args({{"path", "new/a"}, {"content", "123456789"}}),
       "error: content exceeds max size of 8 bytes"},
      {Args({{"path", "file/a"}, {"content", "x"}}),
       "error: create parent directories: mkdir " + dir_.Abs("file") + ": not a directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(write, c.args), c.want) << c.args;
  EXPECT_EQ(dir_.Names(), std::vector<std::string>{"file"});

  // The size test comes before the path is even resolved.
  auto none = std::make_shared<workspace::SharedWorkspace>("");
  WriteFileExecutor unresolved(FilesystemConfig{none, 8});
  EXPECT_EQ(Run(unresolved, Args({{"path", "a"}, {"content", "123456789"}})),
            "error: content exceeds max size of 8 bytes");
}

TEST_F(FilesTest, WriteFileOverADirectoryFailsAndLeavesNoTemporaryFile) {
  dir_.Put("d/inner", "keep");
  WriteFileExecutor write(Cfg());
  std::string got = Run(write, Args({{"path", "d"}, {"content", "x"}}));
  EXPECT_EQ(
      got.rfind("error: write file: rename temp to target: rename " + dir_.path() + "/.orvel-", 0),
      0u)
      << got;
  EXPECT_EQ(dir_.Names(), std::vector<std::string>{"d"});
  EXPECT_EQ(dir_.Get("d/inner"), "keep");
}

TEST_F(FilesTest, StrReplaceFirstOrAll) {
  dir_.Put("c.go", "foo bar foo baz foo");
  ASSERT_EQ(::chmod(dir_.Abs("c.go").c_str(), 0750), 0);
  StrReplaceExecutor edit(CodeEditConfig{ws_, kDefaultMaxFileSize});
  EXPECT_EQ(Run(edit, Args({{"path", "c.go"}, {"old_string", "foo"}, {"new_string", "qux"}})),
            "replaced 1 occurrence(s) in c.go");
  EXPECT_EQ(dir_.Get("c.go"), "qux bar foo baz foo");
  EXPECT_EQ(Run(edit, R"({"path":"c.go","old_string":"o","new_string":"oo","replace_all":true})"),
            "replaced 4 occurrence(s) in c.go");
  EXPECT_EQ(dir_.Get("c.go"), "qux bar foooo baz foooo");
  EXPECT_EQ(Run(edit, R"({"path":"c.go","old_string":"oo","new_string":"","replace_all":true})"),
            "replaced 4 occurrence(s) in c.go");
  EXPECT_EQ(dir_.Get("c.go"), "qux bar f baz f");
  struct stat st;
  ASSERT_EQ(::stat(dir_.Abs("c.go").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_EQ(dir_.Names(), std::vector<std::string>{"c.go"});
}

TEST_F(FilesTest, StrReplaceErrors) {
  dir_.Put("c.txt", "abc");
  dir_.Put("big.txt", std::string(20, 'a'));
  StrReplaceExecutor edit(CodeEditConfig{ws_, 10});
  struct Case {
    std::string args, want;
  } cases[] = {
      {Args({{"path", "c.txt"}, {"old_string", ""}}), "error: old_string must not be empty"},
      {Args({{"path", "c.txt"}, {"old_string", "zzz"}}), "error: old_string not found in file"},
      {Args({{"path", "gone.txt"}, {"old_string", "a"}}),
       "error: stat file: stat " + dir_.Abs("gone.txt") + ": no such file or directory"},
      {Args({{"path", "big.txt"}, {"old_string", "a"}}),
       "error: file exceeds max size of 10 bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(edit, c.args), c.want) << c.args;
  EXPECT_EQ(dir_.Get("c.txt"), "abc");
  EXPECT_EQ(dir_.Get("big.txt"), std::string(20, 'a'));
}

TEST_F(FilesTest, StrReplaceKeepsAChangeMadeByAnotherProgram) {
  dir_.Put("c.txt", "original");
  // An old fixed time, so any later write moves it whatever the clock granularity.
  timespec old[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir_.Abs("c.txt").c_str(), old, 0), 0);
  StrReplaceExecutor edit(CodeEditConfig{ws_, kDefaultMaxFileSize});
  edit.SetBeforeWriteCheck(
      [&] { ASSERT_EQ(std::system(("echo outside >" + dir_.Abs("c.txt")).c_str()), 0); });
  EXPECT_EQ(Run(edit, Args({{"path", "c.txt"}, {"old_string", "orig"}, {"new_string", "x"}})),
            "error: file was modified externally during edit, aborting — retry the operation");
  EXPECT_EQ(dir_.Get("c.txt"), "outside\n");
  EXPECT_EQ(dir_.Names(), std::vector<std::string>{"c.txt"});
  edit.SetBeforeWriteCheck([&] { ASSERT_EQ(::unlink(dir_.Abs("c.txt").c_str()), 0); });
  EXPECT_EQ(
      Run(edit, Args({{"path", "c.txt"}, {"old_string", "out"}, {"new_string", "x"}})),
      "error: stat file before write: stat " + dir_.Abs("c.txt") + ": no such file or directory");
}

TEST_F(FilesTest, ReadersNeverSeeHalfAWrite) {
  const std::string a(256 * 1024, 'a'), b(256 * 1024, 'b');
  dir_.Put("f", a);
  WriteFileExecutor write(Cfg());
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 100; ++i) {
      EXPECT_EQ(Run(write, Args({{"path", "f"}, {"content", i % 2 ? a : b}})),
                "wrote 262144 bytes to f");
    }
    done = true;
  });
  int reads = 0, torn = 0;
  while (!done || reads == 0) {
    auto got = platform::ReadFile(dir_.Abs("f"));
    ASSERT_TRUE(got);
    ++reads;
    if (*got != a && *got != b) ++torn;
  }
  writer.join();
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  EXPECT_EQ(dir_.Names(), std::vector<std::string>{"f"});
}

TEST_F(FilesTest, ConcurrentEditsOfOneFileAreAllKept) {
  std::string content;
  for (int i = 0; i < 8; ++i) content += "<" + std::to_string(i) + ">\n";
  dir_.Put("f", content);
  StrReplaceExecutor edit(CodeEditConfig{ws_, kDefaultMaxFileSize});
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      std::string token = "<" + std::to_string(i) + ">";
      EXPECT_EQ(
          Run(edit,
              Args({{"path", "f"}, {"old_string", token}, {"new_string", "edited " + token}})),
          "replaced 1 occurrence(s) in f");
    });
  }
  for (auto& t : threads) t.join();
  std::string want;
  for (int i = 0; i < 8; ++i) want += "edited <" + std::to_string(i) + ">\n";
  EXPECT_EQ(dir_.Get("f"), want);
}

TEST_F(FilesTest, ListDirectory) {
  ListDirectoryExecutor list(Cfg());
  dir_.Mkdir("empty");
  EXPECT_EQ(Run(list, Args({{"path", "empty"}})), "");
  dir_.Put("b.txt", "12345");
  dir_.Put(".hidden", "");
  dir_.Mkdir("a-dir");
  ASSERT_EQ(::symlink("a-dir", dir_.Abs("z-link").c_str()), 0);
  std::string got = Run(list, "{}");
  struct stat st;
  ASSERT_EQ(::lstat(dir_.Abs("a-dir").c_str(), &st), 0);
  std::string dir_size = std::to_string(st.st_size);
  EXPECT_EQ(got, "file\t.hidden\t0\ndir\ta-dir\t" + dir_size + "\nfile\tb.txt\t5\ndir\tempty\t" +
                     dir_size + "\nfile\tz-link\t5")
      << got;
  EXPECT_EQ(Run(list, Args({{"path", "b.txt"}})),
            "error: read directory: open " + dir_.Abs("b.txt") + ": not a directory");
  EXPECT_EQ(Run(list, Args({{"path", "missing"}})),
            "error: read directory: open " + dir_.Abs("missing") + ": no such file or directory");
}

TEST_F(FilesTest, DeleteFile) {
  dir_.Put("f.txt", "x");
  dir_.Mkdir("empty");
  dir_.Put("full/x", "x");
  DeleteFileExecutor del(Cfg());
  EXPECT_EQ(Run(del, Args({{"path", "f.txt"}})), "deleted f.txt");
  EXPECT_EQ(Run(del, Args({{"path", dir_.Abs("empty")}})), "deleted " + dir_.Abs("empty"));
  EXPECT_EQ(Run(del, Args({{"path", "full"}})),
            "error: delete file: remove " + dir_.Abs("full") + ": directory not empty");
  EXPECT_EQ(Run(del, Args({{"path", "f.txt"}})),
            "error: delete file: remove " + dir_.Abs("f.txt") + ": no such file or directory");
  EXPECT_EQ(dir_.Names(), std::vector<std::string>{"full"});
}

// An argument left out must not reach the workspace folder itself: the workspace here is an
// empty folder inside dir_, so a deleted root or a temporary file beside it would show.
TEST_F(FilesTest, TheWorkspaceRootIsNeverTheTarget) {
  dir_.Mkdir("ws");
  auto ws = std::make_shared<workspace::SharedWorkspace>(dir_.Abs("ws"));
  FilesystemConfig cfg{ws, kDefaultMaxFileSize};
  ReadFileExecutor read(cfg);
  WriteFileExecutor write(cfg);
  DeleteFileExecutor del(cfg);
  StrReplaceExecutor edit(CodeEditConfig{ws, kDefaultMaxFileSize});
  for (ToolExecutor* tool : std::initializer_list<ToolExecutor*>{&read, &write, &del, &edit}) {
    EXPECT_EQ(Run(*tool, R"({"path":"","content":"x","old_string":"a"})"),
              "error: path is required")
        << tool->Name();
    EXPECT_EQ(Run(*tool, R"({"content":"x","old_string":"a"})"), "error: path is required")
        << tool->Name();
  }
  for (const std::string& root : {std::string("."), std::string("../ws/"), dir_.Abs("ws")}) {
    EXPECT_EQ(Run(del, Args({{"path", root}})),
              "error: cannot delete the workspace root " + dir_.Abs("ws"))
        << root;
  }
  EXPECT_EQ(dir_.Names(), std::vector<std::string>{"ws"});
  EXPECT_TRUE(dir_.Names("ws").empty());
}

TEST_F(FilesTest, GlobFiles) {
  for (const char* f : {"a.md", "b.md", "src/x.go", "src/y/z.go", "node_modules/m.go"}) {
    dir_.Put(f, "x");
  }
  dir_.Mkdir("dir.md");
  GlobFilesExecutor glob(Cfg());
  struct Case {
    std::string pattern, want;
  } cases[] = {
      {"*.md", "a.md\nb.md\ndir.md"},
      {"**", "a.md\nb.md\nsrc/x.go\nsrc/y/z.go"},
      {"src/**/*.go", "src/x.go\nsrc/y/z.go"},
      {"**/y/*.go", ""},
      {"*.none", ""},
      {"/etc/*", ""},
      {"[", "error: glob pattern: syntax error in pattern"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Run(glob, Args({{"pattern", c.pattern}})), c.want) << c.pattern;
  }
  auto ctx = Context::Background().WithCancel();
  ctx.Cancel();
  EXPECT_EQ(Run(glob, Args({{"pattern", "**"}}), ctx), "error: recursive glob: context canceled");
}

}  // namespace
}  // namespace orvel::tools
