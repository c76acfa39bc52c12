#include "base/text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace kiv {

namespace {

struct Lead {
  std::size_t len = 0;                 // 0: not a lead byte
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
};

Lead lead_of(unsigned char b0) {
  if (b0 < 0x80) return {1};
  if (b0 >= 0xC2 && b0 <= 0xDF) return {2};
  if (b0 == 0xE0) return {3, 0xA0, 0xBF};  // no overlongs
  if (b0 == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (b0 >= 0xE1 && b0 <= 0xEF) return {3};
  if (b0 == 0xF0) return {4, 0x90, 0xBF};  // no overlongs
  if (b0 == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
  if (b0 >= 0xF1 && b0 <= 0xF3) return {4};
  return {};
}

// Bytes of the sequence at s[i] that fit a well-formed sequence so far; equal to the lead's
// length exactly when the sequence is well-formed. An ill-formed run counts at least 1, so each
// maximal ill-formed subpart becomes one U+FFFD.
std::size_t sequence_prefix(std::string_view s, std::size_t i, Lead& lead) {
  lead = lead_of(static_cast<unsigned char>(s[i]));
  if (lead.len <= 1) return 1;
  std::size_t n = 1;
  while (n < lead.len && i + n < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i + n]);
    unsigned char lo = n == 1 ? lead.lo : 0x80;
    unsigned char hi = n == 1 ? lead.hi : 0xBF;
    if (b < lo || b > hi) break;
    ++n;
  }
  return n;
}

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is ill-formed.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  Lead lead;
  std::size_t n = sequence_prefix(s, i, lead);
  return lead.len != 0 && n == lead.len ? n : 0;
}

std::size_t ill_formed_length(std::string_view s, std::size_t i) {
  Lead lead;
  return sequence_prefix(s, i, lead);
}

// The code point of the well-formed `len`-byte sequence at s[i].
char32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
  char32_t c = static_cast<unsigned char>(s[i]);
  if (len > 1) {
    c &= (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len; ++k)
      c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  return c;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

constexpr char32_t REPLACEMENT = 0xFFFD;

// The end of the run of ASCII bytes from s[i], looked at eight bytes at a time: large texts are
// mostly such runs.
std::size_t ascii_run_end(std::string_view s, std::size_t i) {
  constexpr uint64_t HIGH_BITS = 0x8080808080808080ULL;
  for (; i + sizeof(uint64_t) <= s.size(); i += sizeof(uint64_t)) {
    uint64_t word;
    std::memcpy(&word, s.data() + i, sizeof word);
    if ((word & HIGH_BITS) != 0) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

char ascii_lower_char(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool is_valid_utf8(std::string_view s) { return utf8_error_text(s).empty(); }

std::string utf8_error_text(std::string_view s) {
  for (std::size_t i = ascii_run_end(s, 0); i < s.size(); i = ascii_run_end(s, i)) {
    std::size_t len = utf8_sequence_length(s, i);
    if (len == 0) {
      Lead lead;
      std::size_t bad = sequence_prefix(s, i, lead);
      if (lead.len > 1 && i + bad == s.size()) {
        return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      }
      return "invalid utf-8 sequence of " + std::to_string(bad) + " bytes from index " +
             std::to_string(i);
    }
    i += len;
  }
  return {};
}

bool has_control_character(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = utf8_sequence_length(s, i);
    if (len == 0) {
      i += ill_formed_length(s, i);
      continue;
    }
    const char32_t c = decode_at(s, i, len);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    i += len;
  }
  return false;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower_char(c);
  return out;
}

std::string_view trim_unicode_white_space(std::string_view s) {
  std::size_t first = s.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = utf8_sequence_length(s, i);
    const std::size_t step = len == 0 ? ill_formed_length(s, i) : len;
    if (len == 0 || !is_white_space(decode_at(s, i, len))) {
      if (first == s.size()) first = i;
      end = i + step;
    }
    i += step;
  }
  return first < end ? s.substr(first, end - first) : std::string_view();
}

std::string_view trim_leading_unicode_white_space(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t len = utf8_sequence_length(s, i);
    if (len == 0 || !is_white_space(decode_at(s, i, len))) break;
    i += len;
  }
  return s.substr(i);
}

std::size_t utf8_char_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string_view utf8_prefix(std::string_view s, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool starts_char = (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
    if (starts_char && chars++ == n) return s.substr(0, i);
  }
  return s;
}

std::string one_line_text(std::string_view s) {
  return escape_control_characters(utf8_lossy(s), EscapeNotation::hex_bytes);
}

std::size_t edit_distance(std::string_view a, std::string_view b) {
  // Three rows of the optimal-string-alignment table: the one before last, the last, this one.
  std::vector<std::size_t> before(b.size() + 1), last(b.size() + 1), row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) last[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      row[j] = std::min({last[j] + 1, row[j - 1] + 1, last[j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        row[j] = std::min(row[j], before[j - 2] + 1);
      }
    }
    std::swap(before, last);
    std::swap(last, row);
  }
  return last[b.size()];
}

std::optional<std::string> nearest_word(std::string_view word,
                                        const std::vector<std::string>& candidates) {
  constexpr std::size_t MOST_EDITS = 2;
  std::optional<std::string> best;
  std::size_t best_distance = MOST_EDITS + 1;
  for (const std::string& c : candidates) {
    if (c == word) return std::nullopt;
    const std::size_t d = edit_distance(word, c);
    if (d < best_distance && d < word.size()) {
      best = c;
      best_distance = d;
    }
  }
  return best;
}

void append_one_line_text(std::string& out, std::string_view s) {
  bool ascii = true;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) {
      out += one_line_text(s);
      return;
    }
    ascii = ascii && c < 0x80;
  }
  if (ascii || is_valid_utf8(s)) {
    out += s;
  } else {
    out += one_line_text(s);
  }
}

std::string escape_control_characters(std::string_view s, EscapeNotation notation) {
  static constexpr char HEX[] = "0123456789abcdef";
  const bool debug = notation == EscapeNotation::debug;
  const auto escape = [&](std::string& out, unsigned char c) {
    if (debug) {
      out += "\\u{";
      if (c >= 16) out += HEX[c >> 4];
      out += HEX[c & 15];
      out += '}';
    } else {
      out += "\\x";
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const auto next = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
    // C1 controls are U+0080..U+009F, the bytes 0xC2 0x80..0x9F.
    if (debug && c == 0xC2 && next >= 0x80 && next <= 0x9F) {
      escape(out, static_cast<unsigned char>(next));
      ++i;
    } else if (c == '\n') {
      out += "\\n";
    } else if (debug && c == '\t') {
      out += "\\t";
    } else if (debug && c == '\r') {
      out += "\\r";
    } else if (debug && (c == '"' || c == '\\')) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      escape(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string single_quoted(std::string_view s) {
  // Built by appends: g++ 12 warns (-Wrestrict, wrongly) on "'" + a temporary string.
  std::string out;
  out.reserve(s.size() + 2);
  out += '\'';
  out += s;
  out += '\'';
  return out;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = utf8_sequence_length(s, i);
    if (len == 0) {
      append_utf8(out, REPLACEMENT);
      i += ill_formed_length(s, i);
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::u16string utf8_to_utf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = utf8_sequence_length(s, i);
    if (len == 0) {
      out += static_cast<char16_t>(REPLACEMENT);
      i += ill_formed_length(s, i);
      continue;
    }
    char32_t c = decode_at(s, i, len);
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
    i += len;
  }
  return out;
}

namespace {

std::string from_utf16(std::u16string_view s, bool keep_lone_surrogates) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF && !keep_lone_surrogates) {
      c = REPLACEMENT;
    }
    append_utf8(out, c);
  }
  return out;
}

}  // namespace

std::string utf16_to_utf8(std::u16string_view s) { return from_utf16(s, false); }

std::string utf16_to_wtf8(std::u16string_view s) { return from_utf16(s, true); }

std::u16string wtf8_to_utf16(std::string_view s) {
  std::u16string out;
  std::size_t start = 0;
  for (std::size_t i = 0; i + 2 < s.size(); ++i) {
    auto b0 = static_cast<unsigned char>(s[i]);
    auto b1 = static_cast<unsigned char>(s[i + 1]);
    auto b2 = static_cast<unsigned char>(s[i + 2]);
    if (b0 == 0xED && b1 >= 0xA0 && b1 <= 0xBF && (b2 & 0xC0) == 0x80) {
      out += utf8_to_utf16(s.substr(start, i - start));
      out += static_cast<char16_t>(0xD000 | ((b1 & 0x3F) << 6) | (b2 & 0x3F));
      i += 2;
      start = i + 1;
    }
  }
  out += utf8_to_utf16(s.substr(start));
  return out;
}

std::filesystem::path utf8_path(std::string_view s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

std::string path_text(const std::filesystem::path& p) {
  std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

}  // namespace kiv
