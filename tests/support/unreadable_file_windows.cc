// unreadable_file_windows.cc
//
// The unreadable file on Windows: created and held open with no sharing, so
// every other open of it fails with a sharing violation until it is closed.
#include <windows.h>

#include <string>

#include "common/utf16.h"
#include "support/unreadable_file.h"

namespace quorvel::test_support {

UnreadableFile::UnreadableFile(const std::string& path) {
  auto wide = utf8ToUtf16(path);
  if (!wide) return;
  std::wstring name(wide->begin(), wide->end());
  HANDLE h =
      ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  handle_ = reinterpret_cast<std::intptr_t>(h);
  made_ = true;
}

UnreadableFile::~UnreadableFile() {
  if (made_) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

}  // namespace quorvel::test_support
