// names.h
//
// The rule for names that may become a file directly inside a folder, and
// for names that Windows takes for one file. Pure text functions, safe from
// any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quorvel {

// The part of the rule shared by every platform: not empty, not "." or
// "..", and no forward slash, backslash, colon or NUL, so that the name can
// only ever name an entry directly inside the folder it is joined to.
bool isOneSegmentName(std::string_view name);

// A plain file name is one segment (isOneSegmentName) and passes this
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
// names CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1-COM9, LPT1-LPT9 and
// COM/LPT with a superscript digit 1-3, in any letter case, also before an
// extension ("nul.jar", "conin$.jar": Windows 10 and earlier open the
// device for those too); names ending in a dot or a space; names holding
// < > " | ? * or a control character. Built everywhere so that it is
// tested everywhere.
std::optional<std::string> windowsNameProblem(std::string_view name);

// `name` as Windows compares file names, which it does without regard to
// letter case: each character replaced by its simple upper-case form.
// Windows folds with a table of its own (on NTFS, the one the volume was
// formatted with), a one-to-one upper-casing from the Unicode version of
// its time; this takes Unicode's whole simple mapping (every script, from
// the table in simple_upper_case.inc), which folds at least every pair any
// Windows folds, so that no name Windows takes for another passes as
// distinct. Bytes that are not UTF-8 stay as they are.
std::string windowsCaseKey(std::string_view name);

// Of `names`, each that is not the same bytes as another of them but
// equals it by windowsCaseKey ("Mod.jar" and "mod.jar"), mapped to the
// first such other name in the order given. On Windows all of them are one
// file, which each download would overwrite in turn. Names listed twice
// exactly are no clash.
std::map<std::string, std::string> windowsCaseClashes(const std::vector<std::string>& names);

}  // namespace quorvel
