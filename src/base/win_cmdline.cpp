#include "base/win_cmdline.h"

#include "base/text.h"

namespace kiv {

void append_quoted_argument(std::string& out, std::string_view arg) {
  out += '"';
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count as escapes only before a quote.
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    out += c;
    backslashes = 0;
  }
  // Trailing backslashes stand before the closing quote.
  out.append(backslashes * 2, '\\');
  out += '"';
}

std::u16string build_command_line(const std::filesystem::path& exe,
                                  const std::vector<std::string>& args) {
  // Appended piecewise: "\"" + text + "\"" trips a false -Wrestrict in g++ 12 at -O3.
  std::string line(1, '"');
  line += path_text(exe);
  line += '"';
  for (const auto& arg : args) {
    line += ' ';
    append_quoted_argument(line, arg);
  }
  std::u16string wide = utf8_to_utf16(line);
  wide.push_back(u'\0');
  return wide;
}

std::optional<std::u16string> build_environment_block(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
  if (pairs.empty()) return std::nullopt;
  std::u16string block;
  for (const auto& [name, value] : pairs) {
    block += utf8_to_utf16(name);
    block += u'=';
    block += utf8_to_utf16(value);
    block.push_back(u'\0');
  }
  block.push_back(u'\0');
  return block;
}

}  // namespace kiv
