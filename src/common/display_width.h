// display_width.h
//
// How many columns UTF-8 text takes at a terminal or console, for lines that
// must fit a window or line up in columns. Pure functions, safe from any
// thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel {

// Columns `text` takes at a console: two for wide characters (CJK
// ideographs, kana, hangul, full-width forms and punctuation), none for
// combining marks and zero-width characters, one for the rest (a byte that
// is not UTF-8 included, shown as one replacement character).
std::size_t displayWidth(std::string_view text);

// The longest start of `text` that takes at most `columns`, cut between
// characters: a wide character that would take the last column alone is
// dropped.
std::string fitToColumns(std::string_view text, std::size_t columns);

}  // namespace quorvel
