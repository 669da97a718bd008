// windows_paths.cc
//
// The entry classification and the extended path form of windows_paths.h.
#include "common/windows_paths.h"

namespace quorvel {

WindowsEntryKind classifyWindowsEntry(std::uint32_t attributes, std::uint32_t reparseTag) {
  const bool directory = (attributes & kWindowsAttributeDirectory) != 0;
  if ((attributes & kWindowsAttributeReparsePoint) != 0) {
    const bool surrogate = (reparseTag & kReparseTagNameSurrogateBit) != 0;
    if (surrogate || reparseTag == 0) return WindowsEntryKind::Link;
  }
  return directory ? WindowsEntryKind::Directory : WindowsEntryKind::File;
}

namespace {

bool isSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

bool isLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

}  // namespace

std::u16string extendedLengthPath(std::u16string_view fullPath) {
  std::u16string path(fullPath);
  if (path.size() < kClassicPathLimit) return path;
  // "\\?\", "\\.\" and the NT form "\??\" are taken as they stand.
  if (path.size() >= 4 && isSeparator(path[0]) && isSeparator(path[1]) && (path[2] == u'?' || path[2] == u'.') &&
      isSeparator(path[3])) {
    return path;
  }
  if (path.size() >= 4 && isSeparator(path[0]) && path[1] == u'?' && path[2] == u'?' && isSeparator(path[3])) {
    return path;
  }
  if (path.size() >= 3 && isLetter(path[0]) && path[1] == u':' && isSeparator(path[2])) {
    return u"\\\\?\\" + path;
  }
  if (path.size() >= 3 && isSeparator(path[0]) && isSeparator(path[1]) && !isSeparator(path[2])) {
    return u"\\\\?\\UNC\\" + path.substr(2);
  }
  return path;
}

}  // namespace quorvel
