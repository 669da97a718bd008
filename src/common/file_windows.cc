// file_windows.cc
//
// The file seam on Windows: Win32 handles and the system's own error texts.
// Every path is converted explicitly from UTF-8 to UTF-16 and handed to the
// wide ("W") calls: the narrow calls, and std::filesystem given a narrow
// string, would read it in the ANSI code page and garble any name that is
// not ASCII.
#include <windows.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "common/file.h"
#include "common/in_use_retry.h"
#include "common/utf16.h"
#include "common/windows_error.h"
#include "common/windows_file.h"
#include "common/windows_paths.h"

namespace quorvel {

std::string windowsMessage(unsigned long code, void* module) {
  wchar_t* buffer = nullptr;
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  if (module != nullptr) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  DWORD n = ::FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n != 0 && buffer != nullptr) {
    text = utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(buffer), n));
  }
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) text = "system error " + std::to_string(code) + " (no description)";
  return text;
}

Error windowsError(std::string_view op, const std::string& path, unsigned long code) {
  std::string message(op);
  message += ' ';
  message += path;
  message += ": ";
  message += windowsMessage(code);
  return Error{std::move(message)};
}

namespace {

HANDLE handle(const File& file) { return reinterpret_cast<HANDLE>(file.native()); }

std::intptr_t native(HANDLE h) { return reinterpret_cast<std::intptr_t>(h); }

// The UTF-16 form of a path, or the failure that it has none.
struct WidePath {
  std::wstring text;
  std::optional<Error> failure;
};

// `path` as it stands while it is short; from the classic limit on, its
// full path in the extended form, which the system takes at any length.
std::wstring callablePath(std::wstring path) {
  // Nearly every path is short: one call into room for the classic limit,
  // a second only when the full path needs more.
  std::wstring full(MAX_PATH, L'\0');
  DWORD n = ::GetFullPathNameW(path.c_str(), MAX_PATH, full.data(), nullptr);
  if (n == 0 || n < kClassicPathLimit) return path;
  if (n >= MAX_PATH) {
    const DWORD need = n;
    full.assign(need, L'\0');
    n = ::GetFullPathNameW(path.c_str(), need, full.data(), nullptr);
    if (n == 0 || n >= need) return path;
  }
  full.resize(n);
  std::u16string extended =
      extendedLengthPath(std::u16string_view(reinterpret_cast<const char16_t*>(full.data()), full.size()));
  return std::wstring(extended.begin(), extended.end());
}

std::optional<std::wstring> windowsWidePath(const std::string& path) {
  std::optional<std::u16string> converted = utf8ToUtf16(path);
  if (!converted) return std::nullopt;
  return callablePath(std::wstring(converted->begin(), converted->end()));
}

WidePath widePath(std::string_view op, const std::string& path) {
  WidePath wide;
  std::optional<std::wstring> converted = windowsWidePath(path);
  if (!converted) {
    wide.failure = fail(std::string(op) + " " + path + ": the name is not valid UTF-8");
    return wide;
  }
  wide.text = std::move(*converted);
  return wide;
}

bool isMissing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

EntryKind kindOf(WindowsEntryKind kind) {
  return kind == WindowsEntryKind::Directory ? EntryKind::Directory : EntryKind::Other;
}

// What the entry at `wide` is, a link itself and not what it leads to.
Result<WindowsEntryKind> kindAt(std::string_view op, const std::string& path, const std::wstring& wide) {
  DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return windowsError(op, path, ::GetLastError());
  DWORD tag = 0;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // The reparse point itself, opened for its attributes only: a cloud
    // file is not fetched for that.
    HANDLE h =
        ::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return windowsError(op, path, ::GetLastError());
    FILE_ATTRIBUTE_TAG_INFO info{};
    const bool told = ::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info) != 0;
    const DWORD code = ::GetLastError();
    ::CloseHandle(h);
    if (!told) return windowsError(op, path, code);
    // The attributes stay those of the entry: Wine opens what a Linux link
    // leads to, and tells tag 0, which is a link.
    tag = info.ReparseTag;
  }
  return classifyWindowsEntry(attributes, tag);
}

// Another program holding the file open shows as one of these; a read-only
// file or a directory refuses with access denied too, and is not "in use".
bool looksInUse(DWORD code, const std::wstring& path) {
  if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION) return true;
  if (code != ERROR_ACCESS_DENIED) return false;
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) == 0;
}

}  // namespace

Result<std::wstring> windowsCallablePath(std::string_view op, const std::string& path) {
  WidePath wide = widePath(op, path);
  if (wide.failure) return *wide.failure;
  return std::move(wide.text);
}

bool windowsFileInUse(unsigned long code, const std::wstring& path) { return looksInUse(code, path); }

Error windowsInUseError(std::string_view op, const std::string& path, unsigned long code) {
  return fail(std::string(op) + " " + path + ": the file is in use by another program (" + windowsMessage(code) + ")");
}

unsigned long windowsRetriedWhileInUse(const std::wstring& blocked, const std::function<unsigned long()>& attempt) {
  for (int retry = 1;; ++retry) {
    const DWORD code = attempt();
    if (code == ERROR_SUCCESS || !looksInUse(code, blocked)) return code;
    const std::optional<std::chrono::milliseconds> pause = inUsePause(retry);
    if (!pause) return code;
    std::this_thread::sleep_for(*pause);
  }
}

namespace {

// One try at removing a file, or an empty directory of that name.
DWORD removeOnce(const std::wstring& path) {
  if (::DeleteFileW(path.c_str())) return ERROR_SUCCESS;
  DWORD code = ::GetLastError();
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    if (::RemoveDirectoryW(path.c_str())) return ERROR_SUCCESS;
    code = ::GetLastError();
  }
  return code;
}

Result<File> openHandle(std::string_view op, const std::string& path, DWORD access, DWORD share, DWORD disposition,
                        DWORD flags) {
  WidePath wide = widePath(op, path);
  if (wide.failure) return *wide.failure;
  HANDLE h = ::CreateFileW(wide.text.c_str(), access, share, nullptr, disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return windowsError(op, path, ::GetLastError());
  return File(native(h), path);
}

}  // namespace

File::File(File&& other) noexcept : native_(other.native_), path_(std::move(other.path_)) { other.native_ = kClosed; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (isOpen()) ::CloseHandle(handle(*this));
    native_ = other.native_;
    path_ = std::move(other.path_);
    other.native_ = kClosed;
  }
  return *this;
}

File::~File() {
  if (isOpen()) ::CloseHandle(handle(*this));
}

Result<Existence> pathExists(const std::string& path) {
  WidePath wide = widePath("stat", path);
  if (wide.failure) return *wide.failure;
  DWORD attributes = ::GetFileAttributesW(wide.text.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD code = ::GetLastError();
    if (isMissing(code)) return Existence::Missing;
    return windowsError("stat", path, code);
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return Existence::Exists;
  // A link: looked through, so that one whose target is missing is no file.
  // Asking for attributes only, the open is never refused for sharing.
  HANDLE h =
      ::CreateFileW(wide.text.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    ::CloseHandle(h);
    return Existence::Exists;
  }
  DWORD code = ::GetLastError();
  if (isMissing(code)) return Existence::Missing;
  return windowsError("stat", path, code);
}

Result<EntryKind> entryKind(const std::string& path) {
  WidePath wide = widePath("lstat", path);
  if (wide.failure) return *wide.failure;
  auto kind = kindAt("lstat", path, wide.text);
  if (!kind) return kind.error();
  return kindOf(*kind);
}

Result<std::vector<DirectoryEntry>> listDirectory(const std::string& path) {
  WidePath wide = widePath("open", path);
  if (wide.failure) return *wide.failure;
  std::wstring pattern = wide.text;
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW found{};
  HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                     FIND_FIRST_EX_LARGE_FETCH);
  std::vector<DirectoryEntry> entries;
  if (search == INVALID_HANDLE_VALUE) {
    DWORD code = ::GetLastError();
    // Only the root of a drive can hold nothing at all, not even ".".
    if (code == ERROR_FILE_NOT_FOUND) return entries;
    return windowsError("open", path, code);
  }
  for (;;) {
    std::string name = utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(found.cFileName)));
    // For a reparse point, dwReserved0 holds its tag.
    if (name != "." && name != "..") {
      entries.push_back({std::move(name), kindOf(classifyWindowsEntry(found.dwFileAttributes, found.dwReserved0))});
    }
    if (!::FindNextFileW(search, &found)) {
      DWORD code = ::GetLastError();
      ::FindClose(search);
      if (code == ERROR_NO_MORE_FILES) return entries;
      return windowsError("readdir", path, code);
    }
  }
}

Result<File> openForReading(const std::string& path) {
  // Others may go on reading, writing or renaming the file meanwhile, as
  // on POSIX systems.
  return openHandle("open", path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN);
}

Result<File> createHeldFile(const std::string& path, unsigned /*mode: Windows has no permission bits*/) {
  // Held by its share mode: no other handle may write to it while it is
  // open (which removeIfAbandoned asks for), though it may be read, and
  // renamed into place while still open.
  return openHandle("open", path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL);
}

Result<File> openEmptiedHeldFile(const std::string& path, unsigned /*mode*/) {
  // Never through a link (CREATE_ALWAYS would empty its target).
  WidePath wide = widePath("open", path);
  if (wide.failure) return *wide.failure;
  if (::GetFileAttributesW(wide.text.c_str()) != INVALID_FILE_ATTRIBUTES) {
    auto kind = kindAt("open", path, wide.text);
    if (!kind) return kind.error();
    if (*kind != WindowsEntryKind::File) return fail("open " + path + ": not a regular file");
  }
  // Held by its share mode: nobody else may write to it while it is open,
  // so a handle that another process writes through refuses this open
  // before anything is emptied; reading it (Notepad) is fine.
  return openHandle("open", path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, CREATE_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL);
}

Result<bool> removeIfAbandoned(const std::string& path) {
  WidePath wide = widePath("open", path);
  if (wide.failure) return *wide.failure;
  // Write access is what a held file's share mode refuses; the link itself,
  // never its target, is opened.
  HANDLE h =
      ::CreateFileW(wide.text.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = ::GetLastError();
    if (code == ERROR_SHARING_VIOLATION || isMissing(code)) return false;  // held, or gone
    return windowsError("open", path, code);
  }
  File file(native(h), path);
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info)) {
    return windowsError("stat", path, ::GetLastError());
  }
  // A cloud file is a file; a directory or a link is left alone.
  if (classifyWindowsEntry(info.FileAttributes, info.ReparseTag) != WindowsEntryKind::File) return false;
  // Removed when this handle closes, with nobody able to take it meanwhile.
  FILE_DISPOSITION_INFO disposition{TRUE};
  if (!::SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition)) {
    return windowsError("remove", path, ::GetLastError());
  }
  if (auto closed = closeFile(file); !closed) return closed.error();
  return true;
}

Result<std::size_t> readSome(File& file, char* buffer, std::size_t size) {
  DWORD want = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
  DWORD got = 0;
  if (::ReadFile(handle(file), buffer, want, &got, nullptr)) return static_cast<std::size_t>(got);
  DWORD code = ::GetLastError();
  // The writing end of a pipe has closed: that is its end.
  if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return std::size_t{0};
  return windowsError("read", file.path(), code);
}

Result<std::size_t> readAt(File& file, char* buffer, std::size_t size, std::uint64_t offset) {
  DWORD want = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
  // On a handle opened for synchronous use the offset is taken from here
  // (and the file's position moves past what was read).
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  if (::ReadFile(handle(file), buffer, want, &got, &at)) return static_cast<std::size_t>(got);
  DWORD code = ::GetLastError();
  if (code == ERROR_HANDLE_EOF) return std::size_t{0};  // at or past the end
  return windowsError("read", file.path(), code);
}

Status writeAll(File& file, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD want = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
    DWORD wrote = 0;
    if (!::WriteFile(handle(file), bytes.data(), want, &wrote, nullptr)) {
      return windowsError("write", file.path(), ::GetLastError());
    }
    bytes.remove_prefix(wrote);
  }
  return Ok{};
}

Status syncFile(File& file) {
  if (!::FlushFileBuffers(handle(file))) return windowsError("fsync", file.path(), ::GetLastError());
  return Ok{};
}

Status closeFile(File& file) {
  if (!file.isOpen()) return Ok{};
  // The handle is gone whatever CloseHandle says, so never close it twice.
  if (!::CloseHandle(reinterpret_cast<HANDLE>(file.release()))) {
    return windowsError("close", file.path(), ::GetLastError());
  }
  return Ok{};
}

Status writeWholeFile(const std::string& path, std::string_view bytes, unsigned /*mode*/) {
  // Never through a link (CREATE_ALWAYS would write to its target).
  WidePath wide = widePath("open", path);
  if (wide.failure) return *wide.failure;
  if (::GetFileAttributesW(wide.text.c_str()) != INVALID_FILE_ATTRIBUTES) {
    auto kind = kindAt("open", path, wide.text);
    if (!kind) return kind.error();
    if (*kind == WindowsEntryKind::Link) return windowsError("open", path, ERROR_CANT_RESOLVE_FILENAME);
  }
  auto file = openHandle("open", path, GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
  if (!file) return file.error();
  if (auto s = writeAll(*file, bytes); !s) return s;
  return closeFile(*file);
}

Status makeDirectory(const std::string& path) {
  WidePath wide = widePath("mkdir", path);
  if (wide.failure) return *wide.failure;
  if (::CreateDirectoryW(wide.text.c_str(), nullptr)) return Ok{};
  DWORD code = ::GetLastError();
  if (code == ERROR_ALREADY_EXISTS) {
    // Only a real directory will do; a link or junction to one is not.
    auto kind = kindAt("mkdir", path, wide.text);
    if (kind && *kind == WindowsEntryKind::Directory) return Ok{};
  }
  return windowsError("mkdir", path, code);
}

Status removePath(const std::string& path) {
  WidePath wide = widePath("remove", path);
  if (wide.failure) return *wide.failure;
  const DWORD code = windowsRetriedWhileInUse(wide.text, [&] { return removeOnce(wide.text); });
  if (code == ERROR_SUCCESS) return Ok{};
  if (looksInUse(code, wide.text)) return windowsInUseError("remove", path, code);
  return windowsError("remove", path, code);
}

Status renameOver(const std::string& from, const std::string& to) {
  const std::string shown = from + " " + to;
  WidePath wideFrom = widePath("rename", from);
  if (wideFrom.failure) return *wideFrom.failure;
  WidePath wideTo = widePath("rename", to);
  if (wideTo.failure) return *wideTo.failure;
  // A link at `to` is replaced itself.
  const DWORD code = windowsRetriedWhileInUse(wideTo.text, [&]() -> DWORD {
    if (::MoveFileExW(wideFrom.text.c_str(), wideTo.text.c_str(), MOVEFILE_REPLACE_EXISTING)) return ERROR_SUCCESS;
    return ::GetLastError();
  });
  if (code == ERROR_SUCCESS) return Ok{};
  if (looksInUse(code, wideTo.text)) return windowsInUseError("rename", shown, code);
  return windowsError("rename", shown, code);
}

}  // namespace quorvel
