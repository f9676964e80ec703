#include "platform/windows_paths.h"

#include <gtest/gtest.h>

namespace orvel::platform {
namespace {

// The workspace rule: absolute paths are taken cleaned, everything else is joined to the
// workspace (made absolute first).
std::string resolve(std::string_view workspace, std::string_view path) {
  if (WindowsIsAbs(path)) return WindowsClean(path);
  return WindowsJoin(WindowsAbs(workspace, "C:\\daemon"), path);
}

TEST(WindowsPaths, ResolveAgainstWorkspace) {
  struct Case {
    const char* workspace;
    const char* path;
    const char* want;
  } cases[] = {
      {"C:\\proj", "src\\main.go", "C:\\proj\\src\\main.go"},
      {"C:\\proj", "..\\other\\x", "C:\\other\\x"},
      {"C:\\proj", "D:\\data\\y", "D:\\data\\y"},
      {"C:\\proj", "", "C:\\proj"},
      {"C:\\proj", ".", "C:\\proj"},
      {"C:\\proj", "src/./a//b/", "C:\\proj\\src\\a\\b"},
      {"C:\\proj", "\\rooted\\x", "C:\\proj\\rooted\\x"},
      {"C:\\proj", "..\\..\\..\\x", "C:\\x"},
      {"C:\\proj", "\\\\server\\share\\dir\\..\\f", "\\\\server\\share\\f"},
      {"C:\\proj", "//server/share/f", "\\\\server\\share\\f"},
      {"C:\\proj\\", "a", "C:\\proj\\a"},
      {"rel\\ws", "a", "C:\\daemon\\rel\\ws\\a"},
      {"\\\\srv\\sh", "a\\b", "\\\\srv\\sh\\a\\b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve(c.workspace, c.path), c.want) << c.workspace << " + " << c.path;
  }
}

TEST(WindowsPaths, IsAbs) {
  struct Case {
    const char* path;
    bool abs;
  } cases[] = {
      {"C:\\x", true},
      {"c:/x", true},
      {"C:\\", true},
      {"C:x", false},
      {"C:", false},
      {"\\x", false},
      {"/x", false},
      {"x\\y", false},
      {"", false},
      {"\\\\host\\share", true},
      {"\\\\host\\share\\x", true},
      {"\\\\host", false},
  };
  for (const auto& c : cases) EXPECT_EQ(WindowsIsAbs(c.path), c.abs) << c.path;
}

TEST(WindowsPaths, Clean) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"", "."},
      {"C:", "C:."},
      {"C:\\", "C:\\"},
      {"C:\\..\\..", "C:\\"},
      {"C:/a/b/../c/", "C:\\a\\c"},
      {"a\\..\\..\\b", "..\\b"},
      {"\\\\host\\share", "\\\\host\\share"},
      {"\\\\host\\share\\..", "\\\\host\\share\\"},
      {"\\a\\\\b\\.", "\\a\\b"},
  };
  for (const auto& c : cases) EXPECT_EQ(WindowsClean(c.path), c.want) << c.path;
}

TEST(WindowsPaths, AbsOfRootedPathTakesTheDriveOfTheCurrentDirectory) {
  EXPECT_EQ(WindowsAbs("\\tmp\\x", "D:\\work"), "D:\\tmp\\x");
  EXPECT_EQ(WindowsAbs("x", "D:\\work"), "D:\\work\\x");
  EXPECT_EQ(WindowsAbs("E:\\y\\.", "D:\\work"), "E:\\y");
}

}  // namespace
}  // namespace orvel::platform
