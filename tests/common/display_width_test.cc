// display_width_test.cc
//
// Columns of text at a console, and the longest start of a text that fits a
// number of them, for the status line and the publisher's help alike.
#include "common/display_width.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quorvel {
namespace {

TEST(DisplayWidth, ColumnsAtAConsole) {
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"", 0},
      {"145.2 MiB", 9},
      {"下载中", 6},
      {"：，（）", 8},    // full-width punctuation
      {"。、\u3000", 6},  // ideographic punctuation and space
      {"한글カナ", 8},
      {"\U0001F600", 2},
      {"\U00020000", 2},  // beyond the basic plane
      {"e\u0301", 1},     // a combining mark takes no column
      {"a\u200Bb", 2},    // nor does a zero-width space
      {"\xff\xfe", 2},    // bytes that are not UTF-8: one each
      {"下载中：3/12 个文件，145.2 MiB / 512.0 MiB，8.4 MiB/s，约 44 秒", 63},
      {"用法：quorvel-server [--listen 地址:端口]", 41},  // the publisher's usage lines up by it
  };
  for (const auto& [text, columns] : cases) EXPECT_EQ(displayWidth(text), columns) << text;
}

TEST(DisplayWidth, FitToColumns) {
  struct Case {
    std::string text;
    std::size_t columns;
    std::string fitted;
  };
  const std::vector<Case> cases = {
      {"abcdef", 3, "abc"},
      {"abc", 10, "abc"},
      {"", 5, ""},
      {"下载中", 6, "下载中"},
      {"下载中", 5, "下载"},  // no half of a wide character
      {"下载中", 1, ""},
      {"下载中", 0, ""},
      {"a下b", 2, "a"},
      {"ab下", 3, "ab"},           // never a cut inside the UTF-8 of a character
      {"e\u0301x", 1, "e\u0301"},  // the mark stays with its letter
      {"\xff\xfe", 1, "\xff"},
      {"下载中：3/12 个文件，145.2 MiB", 19, "下载中：3/12 个文件"},
  };
  for (const auto& c : cases) {
    const std::string fitted = fitToColumns(c.text, c.columns);
    EXPECT_EQ(fitted, c.fitted) << c.text << " in " << c.columns;
    EXPECT_LE(displayWidth(fitted), c.columns) << c.text;
  }
}

}  // namespace
}  // namespace quorvel
