// How many columns of a terminal text takes: two for a wide or full-width character (CJK,
// most emoji), none for a combining, format or zero-width one, one for any other.
#pragma once

#include <cstddef>
#include <string_view>

namespace kiv {

// The columns code point `c` takes: 0, 1 or 2 (0 for NUL; C0 and C1 controls count 1, as a
// table escapes them before measuring).
int char_display_width(char32_t c);

// The columns UTF-8 `s` takes; a byte that is not part of well-formed UTF-8 takes one.
std::size_t display_width(std::string_view s);

// The longest beginning of `s` that takes at most `columns`: a character is never cut, and a
// zero-width character stays with the one before it.
std::string_view display_prefix(std::string_view s, std::size_t columns);

}  // namespace kiv
