// windows_paths.h
//
// Two rules of the Windows file seam, kept as pure functions of plain
// values so that both builds test them: how an entry's attributes and
// reparse tag decide what the walk makes of it, and the form a full path
// takes so that the wide file calls accept it at any length. No state; any
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel {

// The values Windows gives these bits and tags (winnt.h), here so that the
// rules build everywhere.
inline constexpr std::uint32_t kWindowsAttributeDirectory = 0x10;
inline constexpr std::uint32_t kWindowsAttributeReparsePoint = 0x400;
inline constexpr std::uint32_t kReparseTagNameSurrogateBit = 0x20000000;

enum class WindowsEntryKind {
  Directory,  // a directory, entered by the walk
  File,       // anything read as a file
  Link,       // a symbolic link or junction: never followed, never removed through
};

// What an entry is, from its attribute bits and, for a reparse point, its
// reparse tag. Links and junctions are name surrogates (the tag's surrogate
// bit, as IsReparseTagNameSurrogate tests) and stay links; every other
// reparse point (OneDrive's cloud files and folders, deduplicated files) is
// the directory or file it shows. A reparse point with tag 0, which Windows
// never gives but Wine shows for a Linux link to a directory, is a link.
WindowsEntryKind classifyWindowsEntry(std::uint32_t attributes, std::uint32_t reparseTag);

// Windows' classic path limit (MAX_PATH, 260 with the terminating NUL) less
// the room a directory needs for an 8.3 name inside it: from this length
// on, a path is given the extended form.
inline constexpr std::size_t kClassicPathLimit = 248;

// `fullPath`, an absolute path as GetFullPathNameW gives it (backslashes,
// no "." or ".." left), in the form the wide calls take at any length:
// unchanged while shorter than kClassicPathLimit; from there "C:\x" becomes
// "\\?\C:\x" and "\\server\share\x" becomes "\\?\UNC\server\share\x".
// A path already in the extended or device form ("\\?\", "\\.\"), and one
// that is neither on a drive nor on a share, is returned unchanged.
std::u16string extendedLengthPath(std::u16string_view fullPath);

}  // namespace quorvel
