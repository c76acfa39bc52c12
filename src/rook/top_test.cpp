#include "rook/top.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.h"

namespace kiv {
namespace {

const int64_t NOW = 1'800'000'000'000;

TopRow row(const std::string& id, PerchLiveness state, std::optional<uint32_t> pid, int64_t queued,
           int64_t recent, std::optional<std::string> last_from) {
  TopRow r;
  r.perch.id = id;
  r.perch.state = state;
  r.perch.pid = pid;
  r.perch.undelivered = queued;
  r.activity.recent = recent;
  if (last_from) {
    JournalRecord last;
    last.sender = *last_from;
    last.time_ms = NOW - 5000;
    r.activity.last = last;
  }
  return r;
}

TopSnapshot sample(int perches = 0) {
  TopSnapshot s;
  s.now_ms = NOW;
  s.rows.push_back(row("alpha", PerchLiveness::live, 4242, 3, 5, "a@m2"));
  s.rows.push_back(row("beta", PerchLiveness::stale, 17, 1, 0, ""));
  s.rows.push_back(row("gamma", PerchLiveness::stopped, std::nullopt, 0, 0, std::nullopt));
  s.rows.back().perch.next_alarm = NOW / 1000 - 1;
  for (int i = 0; i < perches; ++i) {
    std::string id = "p";
    id += std::to_string(i);
    s.rows.push_back(row(id, PerchLiveness::stopped, std::nullopt, 0, 0, std::nullopt));
  }
  return s;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(TopView, APlainSnapshotHasTheTotalsThenOneRowPerPerch) {
  const std::string text = render_top(sample(), TopLayout{});
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  const auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), 6u) << text;
  EXPECT_TRUE(std::regex_match(
      lines[0],
      std::regex(R"(rook top \d\d:\d\d:\d\d \| 3 perches, 1 live, 1 stale \| 4 queued \| )"
                 R"(5 messages in the last minute)")))
      << lines[0];
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "PERCH  STATE     PID  QUEUED  MSG/MIN  LAST FROM  AGE  NEXT ALARM");
  EXPECT_EQ(lines[3], "alpha  live     4242       3        5  a@m2        5s  -");
  EXPECT_EQ(lines[4], "beta   stale      17       1        0  (none)      5s  -");
  EXPECT_EQ(lines[5], "gamma  stopped     -       0        0  -            -  due");
}

TEST(TopView, ItFitsTheTerminalItIsGiven) {
  const std::string narrow = render_top(sample(), TopLayout{30, 0, false});
  for (const auto& line : lines_of(narrow)) EXPECT_LE(utf8_char_count(line), 30u) << line;

  // 10 rows: totals, a blank line, the header, 6 perches and a line that counts the others.
  const auto lines = lines_of(render_top(sample(20), TopLayout{0, 10, false}));
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines.back(), "... and 17 more");
}

TEST(TopView, ColourOnlyWhenAsked) {
  const std::string coloured = render_top(sample(), TopLayout{0, 0, true});
  EXPECT_NE(coloured.find("\x1b[32mlive"), std::string::npos);
  EXPECT_NE(coloured.find("\x1b[31mstale"), std::string::npos);
  // Escapes take no room: a cut line is as wide as a plain one.
  const std::string cut = render_top(sample(), TopLayout{12, 0, true});
  for (const auto& line : lines_of(cut)) {
    std::string plain;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\x1b') {
        while (i < line.size() && line[i] != 'm') ++i;
      } else {
        plain += line[i];
      }
    }
    EXPECT_LE(utf8_char_count(plain), 12u) << plain;
  }
}

TEST(TopView, AgesAreShortAndRoundDown) {
  struct Case {
    int64_t secs;
    const char* text;
  } cases[] = {{0, "0s"},    {59, "59s"},        {60, "1m"},        {3599, "59m"},
               {3600, "1h"}, {47 * 3600, "47h"}, {48 * 3600, "2d"}, {-5, "0s"}};
  for (const Case& c : cases) EXPECT_EQ(age_text(NOW - c.secs * 1000, NOW), c.text) << c.secs;
}

}  // namespace
}  // namespace kiv
