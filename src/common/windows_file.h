// windows_file.h
//
// What the file seam's Windows backend (file_windows.cc) lends the other
// Windows backends, so that they name files and wait for a file in use by
// its rules: a UTF-8 path in the wide form the system's calls take, the
// test of a failure that means another program holds the file, and the
// retry with the growing pauses of common/in_use_retry.h. For Windows
// backends only; any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quorvel {

// `path` in the UTF-16 form the wide calls take, at any length (the
// extended form from the classic limit on). A failure, naming `op` and the
// path, when the path is not UTF-8.
Result<std::wstring> windowsCallablePath(std::string_view op, const std::string& path);

// True when the failure `code` of a call on `path` (as windowsCallablePath
// gives it) says another program holds the file: a sharing or lock
// violation, or access denied to a file that is neither read-only nor a
// directory.
bool windowsFileInUse(unsigned long code, const std::wstring& path);

// The failure of `op` on `path` when another program held the file
// throughout: "rename a b: the file is in use by another program (...)".
Error windowsInUseError(std::string_view op, const std::string& path, unsigned long code);

// Runs `attempt` (which returns 0 or the call's error code) again while
// `blocked` looks in use, after each of the pauses of common/in_use_retry.h:
// a scanner's moment passes, a game's hold does not. The last attempt's code.
unsigned long windowsRetriedWhileInUse(const std::wstring& blocked, const std::function<unsigned long()>& attempt);

}  // namespace quorvel
