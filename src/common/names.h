// names.h
//
// The rule for names that may become a file directly inside a folder. Pure
// text functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quorvel {

// A plain file name is not empty, not "." or "..", holds no forward slash,
// backslash, colon or NUL (so it can only ever name an entry directly inside
// the folder it is joined to, on every platform), and passes this
// platform's own rule (platformNameProblem).
bool isPlainFileName(std::string_view name);

// The same rule, with the failure text used when a name is refused.
Status checkPlainFileName(std::string_view name);

// Why this platform would turn `name` into another file or a device (a
// clause such as "it ends in a dot"), or nothing when it takes the name as
// it is. One backend file per platform:
// POSIX systems add nothing; Windows applies windowsNameProblem.
std::optional<std::string> platformNameProblem(std::string_view name);

// What Windows does not keep as a file of exactly that name: the device
// names CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9 and COM/LPT with a
// superscript digit 1-3, in any letter case, also before an extension
// ("nul.jar"); names ending in a dot or a space; names holding < > " | ? *
// or a control character. Built everywhere so that it is tested everywhere.
std::optional<std::string> windowsNameProblem(std::string_view name);

}  // namespace quorvel
