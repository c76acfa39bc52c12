#include "base/win_cmdline.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {
namespace {

// Reads `quoted` as exactly one double-quoted argument by the C runtime's rules: a run of n
// backslashes before a quote stands for n / 2 backslashes, and an odd run escapes the quote;
// elsewhere backslashes are literal. nullopt when the text is not one whole quoted argument.
std::optional<std::string> read_one_quoted(std::string_view quoted) {
  if (quoted.empty() || quoted.front() != '"') return std::nullopt;
  std::string arg;
  std::size_t i = 1;
  while (i < quoted.size()) {
    std::size_t run = quoted.find_first_not_of('\\', i);
    if (run == std::string_view::npos) return std::nullopt;  // no closing quote
    const std::size_t backslashes = run - i;
    i = run;
    if (quoted[i] != '"') {
      arg.append(backslashes, '\\');
      arg += quoted[i++];
      continue;
    }
    arg.append(backslashes / 2, '\\');
    if (backslashes % 2 == 0) {
      // The closing quote: it must end the text, or the argument would run on.
      return i + 1 == quoted.size() ? std::optional<std::string>(arg) : std::nullopt;
    }
    arg += '"';
    ++i;
  }
  return std::nullopt;
}

// Every text up to five characters long over the characters that quoting treats specially
// comes back whole as one argument (the runs of backslashes before a quote, at the end, and
// between, are where quoting goes wrong).
TEST(WinCmdlineTest, EveryShortTextQuotesToOneArgumentThatReadsBack) {
  const std::string_view alphabet = "a \t\\\"";
  std::vector<std::string> texts = {""};
  for (std::size_t begin = 0, length = 0; length < 5; ++length) {
    const std::size_t end = texts.size();
    for (std::size_t i = begin; i < end; ++i) {
      for (char c : alphabet) texts.push_back(texts[i] + c);
    }
    begin = end;
  }
  ASSERT_EQ(texts.size(), 1u + 5 + 25 + 125 + 625 + 3125);
  const std::string before = "\"earlier\" ";
  for (const auto& text : texts) {
    std::string line = before;
    append_quoted_argument(line, text);
    ASSERT_EQ(line.substr(0, before.size()), before);
    EXPECT_EQ(read_one_quoted(std::string_view(line).substr(before.size())), text) << line;
  }
}

}  // namespace
}  // namespace kiv
