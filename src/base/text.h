// Text helpers: UTF-8 checks, white space, character counts and control-character escapes,
// UTF-8 <-> UTF-16, paths from and to UTF-8. Pure: no call reaches the system.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

// True when `s` is well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Describes the first UTF-8 fault in `s` ("invalid utf-8 sequence of 1 bytes from index 0"),
// empty when `s` is valid.
std::string utf8_error_text(std::string_view s);

// True when UTF-8 `s` holds a control character: C0 (U+0000..U+001F), DEL or C1
// (U+0080..U+009F). Bytes that are not UTF-8 are not looked at.
bool has_control_character(std::string_view s);

// True when `a` and `b` are equal with the ASCII letters' case ignored.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// `text` with its ASCII capital letters in lower case; every other byte as it is.
std::string ascii_lower(std::string_view text);

// `s` without the Unicode white space (the White_Space property: tab to carriage return,
// space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) at
// either end. Bytes that are not UTF-8 end the trim there.
std::string_view trim_unicode_white_space(std::string_view s);

// `s` without the Unicode white space at its start only.
std::string_view trim_leading_unicode_white_space(std::string_view s);

// The characters of UTF-8 `s`, counted as its bytes outside 0x80..0xBF (so a stray continuation
// byte counts nothing); the columns a table gives `s`.
std::size_t utf8_char_count(std::string_view s);

// The longest beginning of `s` that counts at most `n` characters as utf8_char_count counts
// them: a character is never cut from its continuation bytes.
std::string_view utf8_prefix(std::string_view s, std::size_t n);

// How escape_control_characters writes what it escapes.
enum class EscapeNotation {
  // "\n" as \n, other C0 and DEL as \xHH; C1 kept. Table cells, one line each.
  hex_bytes,
  // Trace notation: '"', '\\', "\n", "\t", "\r" backslashed; other C0, DEL and C1
  // (U+0080..U+009F) as \u{h}, in lower-case hex without leading zeros.
  debug,
};

// `s` with its control characters escaped in `notation`; every other byte, ill-formed UTF-8
// among them, kept as it is.
std::string escape_control_characters(std::string_view s, EscapeNotation notation);

// `s` with every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

// `s` between single quotes, as messages name a path or a value.
std::string single_quoted(std::string_view s);

// `s` as one line of a table or a log, whoever wrote it: ill-formed UTF-8 replaced, control
// characters escaped (hex_bytes).
std::string one_line_text(std::string_view s);
// Appends one_line_text(s) to `out`; text that needs no change (most does) is appended as it is.
void append_one_line_text(std::string& out, std::string_view s);

// The edits (insertions, deletions, substitutions, swaps of two neighbours) that turn `a` into
// `b`, counted in bytes.
std::size_t edit_distance(std::string_view a, std::string_view b);

// The candidate nearest to `word`, when it is near enough to be what was meant: at most two
// edits away and fewer edits than `word` is long. Ties go to the first; nullopt when none is
// near (or `word` is one of them).
std::optional<std::string> nearest_word(std::string_view word,
                                        const std::vector<std::string>& candidates);

// UTF-16 of `s`; ill-formed UTF-8 becomes U+FFFD.
std::u16string utf8_to_utf16(std::string_view s);

// UTF-8 of `s`; unpaired surrogates become U+FFFD.
std::string utf16_to_utf8(std::u16string_view s);

// WTF-8: UTF-8 in which an unpaired surrogate keeps its own three-byte sequence. Such text is
// not valid UTF-8 (is_valid_utf8 rejects it) and converts back to the same UTF-16, so a Windows
// value that is not valid Unicode survives a read and a write unchanged. Other ill-formed bytes
// become U+FFFD on the way back.
std::string utf16_to_wtf8(std::u16string_view s);
std::u16string wtf8_to_utf16(std::string_view s);

// The path named by UTF-8 text, on every platform (never the ANSI code page).
std::filesystem::path utf8_path(std::string_view s);

// The UTF-8 text of a path, in the platform's own separators.
std::string path_text(const std::filesystem::path& p);

}  // namespace kiv
