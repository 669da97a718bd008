// windows_error.h
//
// Failure texts of Windows calls, for the Windows backends only:
// "open mods\a.jar: The system cannot find the file specified". Safe from
// any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace quorvel {

// The system's own words (FormatMessage) for the error `code`, as UTF-8,
// without the trailing line end and full stop. `module`, when given, is the
// HMODULE whose message table is asked first (WinHTTP's codes live there).
// A code the system has no words for is named with its number and says so.
std::string windowsMessage(unsigned long code, void* module = nullptr);

// `op` and `path` as given, then windowsMessage(code).
Error windowsError(std::string_view op, const std::string& path, unsigned long code);

}  // namespace quorvel
