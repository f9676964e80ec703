#include "update/install.h"

#include "platform/files.h"
#include "platform/install_file.h"

namespace orvel::update {
namespace {

constexpr platform::FileMode kWritingMode = 0700;
constexpr platform::FileMode kProgramMode = 0755;

std::string dirOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

Status removeIfPresent(const std::string& path) {
  if (auto st = platform::RemoveFile(path); !st && !st.error().IsNotFound()) return st;
  return Ok();
}

}  // namespace

ProgramFiles FilesFor(const std::string& program) {
  return {.program = program, .staged = program + ".new", .previous = program + ".old"};
}

Status StageProgram(const ProgramFiles& files, std::string_view data) {
  if (auto st = removeIfPresent(files.staged); !st) {
    return Fail(std::move(st.error()).WithKind(kStageCreate));
  }
  auto file = platform::NewFile::Create(files.staged, kWritingMode);
  if (!file) return Fail(std::move(file.error()).WithKind(kStageCreate));
  Status st = (*file)->Write(data);
  if (st) st = (*file)->Sync();
  if (st) st = (*file)->SetMode(kProgramMode);
  if (st) st = (*file)->Close();
  if (!st) {
    file->reset();
    (void)platform::RemoveFile(files.staged);
    return st;
  }
  return Ok();
}

Status SwapInProgram(const ProgramFiles& files) {
  auto fail = [&](Error e) {
    (void)platform::RemoveFile(files.staged);
    return Fail(std::move(e));
  };
  if (auto st = removeIfPresent(files.previous); !st) return fail(st.error());
  if (auto st = platform::HardLink(files.program, files.previous); !st) return fail(st.error());
  if (auto st = platform::RenameFile(files.staged, files.program); !st) {
    (void)platform::RemoveFile(files.previous);
    return fail(st.error());
  }
  // The rename is what a crash must not lose; failing to flush the directory changes nothing
  // that has already happened.
  (void)platform::SyncDirectory(dirOf(files.program));
  return Ok();
}

Status RollBack(const ProgramFiles& files) {
  if (auto st = platform::RenameFile(files.previous, files.program); !st) return st;
  (void)platform::SyncDirectory(dirOf(files.program));
  return Ok();
}

Status ForgetPrevious(const ProgramFiles& files) { return removeIfPresent(files.previous); }

}  // namespace orvel::update
