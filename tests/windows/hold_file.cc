// hold_file.cc
//
// Holds a file open the way another program may, until its standard input
// ends; "held" on standard output says it has the file. The share mode is
// the second argument: "read-write" (the default) as a running game holds
// its mods (Java opens files sharing reading and writing, not deletion),
// "read" as a program that lets others only read, "all" as one that keeps
// nobody from anything. For the end-to-end scenarios of files in use.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  if (argc == 3 && std::strcmp(argv[2], "read") == 0) {
    share = FILE_SHARE_READ;
  } else if (argc == 3 && std::strcmp(argv[2], "all") == 0) {
    share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  } else if (argc != 2 && !(argc == 3 && std::strcmp(argv[2], "read-write") == 0)) {
    std::fprintf(stderr, "usage: %s PATH [read|read-write|all]\n", argv[0]);
    return 2;
  }
  std::wstring path = std::filesystem::u8path(argv[1]).wstring();
  HANDLE held =
      ::CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (held == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "cannot open %s: error %lu\n", argv[1], ::GetLastError());
    return 1;
  }
  DWORD wrote = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), "held\n", 5, &wrote, nullptr);
  char buffer[64];
  DWORD got = 0;
  while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) && got > 0) {
  }
  ::CloseHandle(held);
  return 0;
}
