// own_executable_windows.cc
//
// The running program's file on Windows. Its image may be renamed on its
// volume but never replaced or removed, so a new build takes its place in
// two renames: the running file steps aside to a hidden name beside itself,
// then the new build takes its name. Between the two the player's name holds
// no file; they are two renames in one folder made one right after the
// other, with no wait and no other call between them. A file held by another
// program (a virus scanner looking at the new build) is waited for as the
// mods' renames wait, but never inside that moment: when the second rename
// is refused the first is undone at once, and both are tried again after
// the pause.
#include <windows.h>

#include <thread>

#include "common/in_use_retry.h"
#include "common/path.h"
#include "common/utf16.h"
#include "common/windows_error.h"
#include "common/windows_file.h"
#include "local/own_executable.h"
#include "local/temporary_files.h"

namespace quorvel::local {
namespace {

// 0 when the rename was made, else the system's error code.
DWORD renameFresh(const std::wstring& from, const std::wstring& to) {
  return ::MoveFileExW(from.c_str(), to.c_str(), 0) ? 0 : ::GetLastError();
}

}  // namespace

Result<std::string> runningExecutablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return windowsError("GetModuleFileName", "(the running program)", ::GetLastError());
    // A path that fills the buffer may have been cut short.
    if (n < buffer.size()) {
      buffer.resize(n);
      return utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(buffer.data()), buffer.size()));
    }
    buffer.resize(buffer.size() * 2);
  }
}

Status copyPermissions(File&, const std::string&) { return Ok{}; }

Status putInPlace(const std::string& replacement, const std::string& executable) {
  const std::string old = joinPath(folderOf(executable), oldExecutableName());
  auto wideNew = windowsCallablePath("rename", replacement);
  if (!wideNew) return wideNew.error();
  auto wideExe = windowsCallablePath("rename", executable);
  if (!wideExe) return wideExe.error();
  auto wideOld = windowsCallablePath("rename", old);
  if (!wideOld) return wideOld.error();
  const std::string aside = executable + " " + old;
  const std::string into = replacement + " " + executable;
  // Retries by the growing pauses of common/in_use_retry.h, counted over
  // both renames: a scanner's moment passes, a game's hold does not.
  for (int retry = 1;; ++retry) {
    DWORD code = renameFresh(*wideExe, *wideOld);
    if (code != 0) {
      if (!windowsFileInUse(code, *wideExe)) return windowsError("rename", aside, code);
      const auto pause = inUsePause(retry);
      if (!pause) return windowsInUseError("rename", aside, code);
      std::this_thread::sleep_for(*pause);
      continue;
    }
    code = renameFresh(*wideNew, *wideExe);
    if (code == 0) {
      // Out of sight until the next start removes it; it is only tidier.
      const DWORD attributes = ::GetFileAttributesW(wideOld->c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES) {
        ::SetFileAttributesW(wideOld->c_str(), attributes | FILE_ATTRIBUTE_HIDDEN);
      }
      return Ok{};
    }
    // The running file takes its name back; only this may wait inside the
    // moment, for nothing else can give the player's name a file again.
    const DWORD back =
        windowsRetriedWhileInUse(*wideOld, [&]() -> unsigned long { return renameFresh(*wideOld, *wideExe); });
    if (back != 0) {
      return fail(windowsError("rename", into, code).message +
                  "; and the running program could not take its name back (" +
                  windowsError("rename", old + " " + executable, back).message + "): it is now " + old);
    }
    if (!windowsFileInUse(code, *wideNew)) return windowsError("rename", into, code);
    const auto pause = inUsePause(retry);
    if (!pause) return windowsInUseError("rename", into, code);
    std::this_thread::sleep_for(*pause);
  }
}

}  // namespace quorvel::local
