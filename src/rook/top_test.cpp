/*
 * Checks the text that render_top draws from a hand-built snapshot, and the ages that age_text
 * prints. The row and sample helpers fill the snapshot around a fixed clock, so whole lines can be
 * compared character by character. The rendering tests choose a TopLayout (width, height, colour),
 * split the result with lines_of and, where colour is on, strip the escapes before measuring a
 * line. A width or height of 0 in a layout sets no limit.
 */
#include "rook/top.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/display_width.h"

namespace kiv {
namespace {

// In milliseconds, and a whole number of seconds, so dividing by 1000 for an alarm time loses
// nothing.
const int64_t NOW = 1'800'000'000'000;

// `last_from` has three cases: nullopt leaves the perch without a last message (sender and age
// show as "-"), "" gives it a message without a sender (shown as "(none)", with an age), and other
// text is the sender shown.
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

// One perch of each state, whose sums the totals line must show: 3 + 1 + 0 = 4 queued and 5 + 0 +
// 0 = 5 recent messages. The `perches` extra rows are stopped and have zero counts, so they raise
// only the number of perches.
TopSnapshot sample(int perches = 0) {
  TopSnapshot s;
  s.now_ms = NOW;
  s.rows.push_back(row("alpha", PerchLiveness::live, 4242, 3, 5, "a@m2"));
  s.rows.push_back(row("beta", PerchLiveness::stale, 17, 1, 0, ""));
  s.rows.push_back(row("gamma", PerchLiveness::stopped, std::nullopt, 0, 0, std::nullopt));
  // Alarms are in seconds, unlike now_ms. One second before NOW is already past, so this row shows
  // "due" while the rows without an alarm show "-".
  s.rows.back().perch.next_alarm = NOW / 1000 - 1;
  for (int i = 0; i < perches; ++i) {
    std::string id = "p";
    id += std::to_string(i);
    s.rows.push_back(row(id, PerchLiveness::stopped, std::nullopt, 0, 0, std::nullopt));
  }
  return s;
}

// A final newline adds no empty line, but a blank line in the middle is kept as "", so the size is
// the number of rows a terminal would show.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// `line` without its colour escapes.
std::string strip_escapes(const std::string& line) {
  std::string plain;
  for (std::size_t i = 0; i < line.size(); ++i) {
    // Skips up to the 'm' that ends a colour escape, and the loop's own ++i then steps over it:
    // "\x1b[32mlive" becomes "live".
    if (line[i] == '\x1b') {
      while (i < line.size() && line[i] != 'm') ++i;
    } else {
      plain += line[i];
    }
  }
  return plain;
}

TEST(TopView, APlainSnapshotHasTheTotalsThenOneRowPerPerch) {
  const std::string text = render_top(sample(), TopLayout{});
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  const auto lines = lines_of(text);
  // An ASSERT, because the lines are indexed below and a shorter result would be read past its
  // end.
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
  // Without a limit the header alone takes 65 columns, so a width of 30 forces a cut.
  const std::string narrow = render_top(sample(), TopLayout{30, 0, false});
  for (const auto& line : lines_of(narrow)) EXPECT_LE(display_width(line), 30u) << line;

  // 10 rows: totals, a blank line, the header, 6 perches and a line that counts the others.
  const auto lines = lines_of(render_top(sample(20), TopLayout{0, 10, false}));
  ASSERT_EQ(lines.size(), 10u);
  // 3 + 20 = 23 perches, of which 6 are shown, leaves 17.
  EXPECT_EQ(lines.back(), "... and 17 more");
}

// Ids of wide, combining and zero-width characters: the columns line up by what a terminal
// shows, no line is wider than the terminal nor the view taller, and the totals stay.
TEST(TopView, WideCharactersKeepTheColumnsAndTheTotalsAtEverySize) {
  TopSnapshot s = sample();
  s.rows[0].perch.id = "\xF0\x9F\x90\xA6\xE9\xB3\xA5";  // 🐦鳥: four columns
  s.rows[1].perch.id = "be\xCC\x81ta\xE2\x80\x8B";      // bé(combining)ta + zero width: four
  const auto lines = lines_of(render_top(s, TopLayout{}));
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[2].substr(0, 12), "PERCH  STATE");
  // The first column is five wide, set by "PERCH" and "gamma". An id of four columns gets one
  // space of padding and two of separation, three in all, although these ids are 7 and 9 bytes
  // long.
  EXPECT_EQ(lines[3],
            "\xF0\x9F\x90\xA6\xE9\xB3\xA5   live     4242       3        5  a@m2        5s  -");
  EXPECT_EQ(lines[4],
            "be\xCC\x81ta\xE2\x80\x8B   stale      17       1        0  (none)      5s  -");

  // The totals have three wordings, and the longest that fits is expected: the full one takes 89
  // columns, the middle one 43 and the short one 15. At 7 columns even the short one is cut, to
  // "3p 1L 1".
  struct Size {
    int columns, rows;
    const char* totals;  // how the first line begins
    std::size_t lines;
  } sizes[] = {
      {100, 0, "rook top ", 6},      {50, 0, "3 perches, 1 live, 1 stale, 4 queued, 5/min", 6},
      {20, 5, "3p 1L 1S 4q 5/m", 5}, {20, 4, "3p 1L 1S 4q 5/m", 4},
      {20, 2, "3p 1L 1S 4q 5/m", 2}, {7, 1, "3p 1L 1", 1},
      {20, 0, "3p 1L 1S 4q 5/m", 6},
  };
  for (const Size& size : sizes) {
    const std::string text = render_top(s, TopLayout{size.columns, size.rows, true});
    const auto shown = lines_of(text);
    EXPECT_EQ(shown.size(), size.lines) << size.columns << "x" << size.rows << "\n" << text;
    ASSERT_FALSE(shown.empty());
    // rfind from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(strip_escapes(shown[0]).rfind(size.totals, 0), 0u) << shown[0];
    for (const auto& line : shown) {
      EXPECT_LE(display_width(strip_escapes(line)), static_cast<std::size_t>(size.columns))
          << size.columns << "x" << size.rows << ": " << line;
    }
    // The whole view is 6 lines. With 2 to 5 rows some perches are left out and the last line must
    // count them; a single row has room for the totals alone.
    if (size.rows > 1 && size.rows < 6) {
      EXPECT_NE(strip_escapes(shown.back()).find(" more"), std::string::npos) << text;
    }
  }
}

TEST(TopView, ColourOnlyWhenAsked) {
  const std::string coloured = render_top(sample(), TopLayout{0, 0, true});
  // 32 is the terminal's green and 31 its red.
  EXPECT_NE(coloured.find("\x1b[32mlive"), std::string::npos);
  EXPECT_NE(coloured.find("\x1b[31mstale"), std::string::npos);
  // Escapes take no room: a cut line is as wide as a plain one.
  const std::string cut = render_top(sample(), TopLayout{12, 0, true});
  for (const auto& line : lines_of(cut)) {
    EXPECT_LE(display_width(strip_escapes(line)), 12u) << line;
  }
}

TEST(TopView, AgesAreShortAndRoundDown) {
  // The cases sit on both sides of each change of unit: 3599 seconds is still "59m", and hours run
  // on to 47 before 48 become "2d". The negative case is a time after NOW, which shows as "0s".
  struct Case {
    int64_t secs;
    const char* text;
  } cases[] = {{0, "0s"},    {59, "59s"},        {60, "1m"},        {3599, "59m"},
               {3600, "1h"}, {47 * 3600, "47h"}, {48 * 3600, "2d"}, {-5, "0s"}};
  for (const Case& c : cases) EXPECT_EQ(age_text(NOW - c.secs * 1000, NOW), c.text) << c.secs;
}

}  // namespace
}  // namespace kiv
