// held_files_windows.cc
//
// The held-files seam on Windows. A file is held when opening it for
// deletion, sharing everything, is refused with a sharing violation: some
// other handle on it does not share deletion, so it can be neither replaced
// nor removed while that handle is open. The holders come from the Restart
// Manager (rstrtmgr.dll), which every Windows since Vista ships. It is
// loaded when asked, from the system folder only: the exe's import list
// stays as it was, a DLL of that name planted beside the exe (a downloads
// folder) is never loaded, and a system without it still checks the files,
// naming no holder.
#include <windows.h>
#include <restartmanager.h>

#include <algorithm>

#include "common/utf16.h"
#include "common/windows_file.h"
#include "local/held_files.h"

namespace quorvel::local {
namespace {

bool isHeld(const std::string& path) {
  const Result<std::wstring> wide = windowsCallablePath("open", path);
  if (!wide) return false;
  // The entry itself: a link at a destination is what gets replaced.
  HANDLE h = ::CreateFileW(wide->c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    ::CloseHandle(h);
    return false;
  }
  return ::GetLastError() == ERROR_SHARING_VIOLATION;
}

// The full path the Restart Manager wants; empty when there is none.
std::wstring fullPath(const std::string& path) {
  const Result<std::wstring> wide = windowsCallablePath("open", path);
  if (!wide) return {};
  std::wstring full(MAX_PATH, L'\0');
  for (int tries = 0; tries < 3; ++tries) {
    const DWORD n = ::GetFullPathNameW(wide->c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return {};
    if (n < full.size()) {
      full.resize(n);
      return full;
    }
    full.assign(n, L'\0');  // n counts the terminating NUL when there was no room
  }
  return {};
}

using StartSession = DWORD(WINAPI*)(DWORD*, DWORD, WCHAR[]);
using RegisterResources = DWORD(WINAPI*)(DWORD, UINT, LPCWSTR[], UINT, RM_UNIQUE_PROCESS[], UINT, LPCWSTR[]);
using GetList = DWORD(WINAPI*)(DWORD, UINT*, UINT*, RM_PROCESS_INFO[], LPDWORD);
using EndSession = DWORD(WINAPI*)(DWORD);

template <typename Function>
Function entry(HMODULE module, const char* name) {
  // Through a generic function pointer: FARPROC and the real type differ.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(::GetProcAddress(module, name)));
}

struct Library {
  HMODULE module = ::LoadLibraryExW(L"rstrtmgr.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  ~Library() {
    if (module != nullptr) ::FreeLibrary(module);
  }
};

}  // namespace

std::vector<std::string> findHeldFiles(const std::vector<std::string>& paths) {
  std::vector<std::string> held;
  for (const std::string& path : paths) {
    if (isHeld(path)) held.push_back(path);
  }
  return held;
}

std::vector<FileHolder> findFileHolders(const std::vector<std::string>& paths) {
  Library library;
  if (library.module == nullptr) return {};
  const auto start = entry<StartSession>(library.module, "RmStartSession");
  const auto registerFiles = entry<RegisterResources>(library.module, "RmRegisterResources");
  const auto getList = entry<GetList>(library.module, "RmGetList");
  const auto end = entry<EndSession>(library.module, "RmEndSession");
  if (start == nullptr || registerFiles == nullptr || getList == nullptr || end == nullptr) return {};

  std::vector<std::wstring> full;
  for (const std::string& path : paths) {
    std::wstring f = fullPath(path);
    if (!f.empty()) full.push_back(std::move(f));
  }
  if (full.empty()) return {};
  std::vector<LPCWSTR> names;
  for (const std::wstring& f : full) names.push_back(f.c_str());

  DWORD session = 0;
  WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
  if (start(&session, 0, key) != ERROR_SUCCESS) return {};
  struct Ender {
    EndSession end;
    DWORD session;
    ~Ender() { end(session); }
  } ender{end, session};
  if (registerFiles(session, static_cast<UINT>(names.size()), names.data(), 0, nullptr, 0, nullptr) != ERROR_SUCCESS) {
    return {};
  }
  // The list may grow between asking for its size and taking it.
  std::vector<RM_PROCESS_INFO> infos;
  UINT count = 0;
  for (int tries = 0;; ++tries) {
    UINT needed = 0;
    count = static_cast<UINT>(infos.size());
    DWORD reasons = 0;
    const DWORD rc = getList(session, &needed, &count, infos.empty() ? nullptr : infos.data(), &reasons);
    if (rc == ERROR_SUCCESS) break;
    if (rc != ERROR_MORE_DATA || tries == 3) return {};
    infos.resize(needed + 4);
  }
  infos.resize(std::min<std::size_t>(count, infos.size()));

  std::vector<FileHolder> holders;
  const DWORD self = ::GetCurrentProcessId();
  for (const RM_PROCESS_INFO& info : infos) {
    const DWORD id = info.Process.dwProcessId;
    if (id == self) continue;
    if (std::any_of(holders.begin(), holders.end(), [id](const FileHolder& h) { return h.ProcessId == id; })) continue;
    const auto* name = reinterpret_cast<const char16_t*>(info.strAppName);
    std::size_t length = 0;
    while (length < CCH_RM_MAX_APP_NAME && name[length] != u'\0') ++length;
    holders.push_back({utf16ToUtf8(std::u16string_view(name, length)), static_cast<std::uint32_t>(id)});
  }
  return holders;
}

}  // namespace quorvel::local
