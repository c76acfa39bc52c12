#include "base/text.h"

#include <gtest/gtest.h>

namespace kiv {
namespace {

TEST(Utf8Test, ValidityAndFaultTexts) {
  struct Case {
    std::string input;
    bool valid;
    std::string error;
  };
  const Case cases[] = {
      {"", true, ""},
      {"plain ascii", true, ""},
      {"caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80", true, ""},
      {"\xC3\x28", false, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\xC0\x80", false, "invalid utf-8 sequence of 1 bytes from index 2"},    // overlong
      {"\xED\xA0\x80", false, "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"\xF4\x90\x80\x80", false, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xE2\x9C", false, "incomplete utf-8 byte sequence from index 0"},
      {"\xE2\x9C!", false, "invalid utf-8 sequence of 2 bytes from index 0"},
      // Long ASCII runs are skipped a word at a time: faults just inside, at and past a word.
      {"0123456\xFF", false, "invalid utf-8 sequence of 1 bytes from index 7"},
      {"01234567\xFF", false, "invalid utf-8 sequence of 1 bytes from index 8"},
      {"0123456789abcdef\xC3\xA9ghijklmnopq\xC3", false,
       "incomplete utf-8 byte sequence from index 29"},
      {"0123456789abcdef\xC3\xA9ghijklmnopqrstuvwxyz", true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.input), c.valid) << c.input;
    EXPECT_EQ(utf8_error_text(c.input), c.error) << c.input;
  }
}

// Long ASCII runs are skipped a word at a time: a fault is found wherever it falls against the
// words, and a sequence split across two words is read whole.
TEST(Utf8Test, FaultsAreFoundAtEveryOffsetOfALongText) {
  for (std::size_t at : {0, 1, 7, 8, 9, 15, 16, 63, 64, 65, 1000, 1022, 1023}) {
    SCOPED_TRACE(at);
    std::string text(1024, 'a');
    text[at] = '\xFF';
    EXPECT_EQ(utf8_error_text(text),
              "invalid utf-8 sequence of 1 bytes from index " + std::to_string(at));
    std::string valid(1024, 'a');
    valid.replace(std::min<std::size_t>(at, 1020), 3, "\xE2\x9C\x93");
    EXPECT_TRUE(is_valid_utf8(valid));
  }
  EXPECT_EQ(utf8_error_text(std::string(1023, 'a') + "\xE2"),
            "incomplete utf-8 byte sequence from index 1023");
}

TEST(Utf8Test, LossyReplacesEachMaximalSubpart) {
  EXPECT_EQ(utf8_lossy("a\xE2\x9C!b\xFF"), "a\xEF\xBF\xBD!b\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
}

TEST(Utf8Test, CharCountSkipsContinuationBytes) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"", 0},
      {"abc", 3},
      {"caf\xc3\xa9", 4},
      {"\xe6\x97\xa5\xe6\x9c\xac", 2},
      {"\xf0\x9f\x98\x80!", 2},
      {"\x80\xbf", 0},
      {"\xff\xc0", 2},
  };
  for (const auto& [text, count] : cases) EXPECT_EQ(utf8_char_count(text), count) << text;
}

TEST(Utf8Test, PrefixCountsAsCharCountAndNeverCutsACharacter) {
  struct Case {
    std::string text;
    std::size_t n;
    std::string prefix;
  } cases[] = {
      {"abc", 0, ""},
      {"abc", 2, "ab"},
      {"abc", 9, "abc"},
      {"caf\xc3\xa9!", 4, "caf\xc3\xa9"},
      {"\xf0\x9f\x98\x80!", 1, "\xf0\x9f\x98\x80"},
      {"\x80\xbf"
       "ab",
       1,
       "\x80\xbf"
       "a"},  // stray continuation bytes count nothing
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_prefix(c.text, c.n), c.prefix) << c.text << " " << c.n;
    EXPECT_LE(utf8_char_count(utf8_prefix(c.text, c.n)), c.n);
  }
}

// Table cells and trace lines read these escapes; a byte escaped in the wrong notation, or
// C1 handled in the wrong one, changes what users and trace readers see.
TEST(Utf8Test, EscapeControlCharactersInBothNotations) {
  struct Case {
    std::string input, hex_bytes, debug;
  };
  const Case cases[] = {
      {"plain \xc3\xa9", "plain \xc3\xa9", "plain \xc3\xa9"},
      {"a\nb\tc\rd", "a\\nb\\x09c\\x0dd", "a\\nb\\tc\\rd"},
      {std::string("\0\x01\x1b\x7f", 4), "\\x00\\x01\\x1b\\x7f", "\\u{0}\\u{1}\\u{1b}\\u{7f}"},
      {"q\"b\\s", "q\"b\\s", "q\\\"b\\\\s"},
      {"\xc2\x85\xc2\x9f\xc2\xa0", "\xc2\x85\xc2\x9f\xc2\xa0", "\\u{85}\\u{9f}\xc2\xa0"},
      {"bad \xff\xc2", "bad \xff\xc2", "bad \xff\xc2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_control_characters(c.input, EscapeNotation::hex_bytes), c.hex_bytes);
    EXPECT_EQ(escape_control_characters(c.input, EscapeNotation::debug), c.debug);
  }
}

// Appending skips the work for text that needs none, and only for it.
TEST(Utf8Test, AppendedOneLineTextIsOneLineText) {
  const std::string inputs[] = {"plain",    "caf\xc3\xa9 \xe2\x9c\x93",
                                "a\nb",     "tab\there",
                                "del\x7f",  "c1 \xc2\x85",
                                "bad \xff", "cut \xe2\x9c",
                                "",         std::string("nul\0", 4)};
  for (const std::string& input : inputs) {
    std::string out = "kept|";
    append_one_line_text(out, input);
    EXPECT_EQ(out, "kept|" + one_line_text(input)) << input;
  }
}

TEST(Utf8Test, ControlCharactersAreC0DelAndC1) {
  struct Case {
    std::string input;
    bool control;
  };
  const Case cases[] = {
      {"", false},
      {"plain \xC3\xA9 \xE2\x9C\x93", false},
      {std::string("a\0b", 3), true},
      {"\x1F", true},
      {"\x7F", true},
      {"\x20~", false},
      {"x\xC2\x80", true},      // U+0080
      {"\xC2\x9F", true},       // U+009F
      {"\xC2\xA0", false},      // U+00A0, printable
      {"\xE2\x80\xA8", false},  // LINE SEPARATOR is not a control character
      {"\x80\x9F\xC2", false},  // stray bytes, not UTF-8 controls
      {"\xFF\x1B", true},       // a control after ill-formed bytes still counts
  };
  for (const auto& c : cases) EXPECT_EQ(has_control_character(c.input), c.control) << c.input;
}

TEST(Utf8Test, TrimRemovesUnicodeWhiteSpaceAtBothEnds) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\n\r\v\f", ""},
      {"  [] \n", "[]"},
      {"\xC2\xA0[]\xE3\x80\x80", "[]"},  // NO-BREAK SPACE, IDEOGRAPHIC SPACE
      {"\xC2\x85\xE2\x80\xA8[]\xE2\x80\xA9\xE1\x9A\x80", "[]"},  // NEL, LS, PS, OGHAM
      {"\xE2\x80\x80\xE2\x80\x8A[ ]\xE2\x80\xAF\xE2\x81\x9F", "[ ]"},
      {"a \xC2\xA0 b", "a \xC2\xA0 b"},      // inner space stays
      {"\xE2\x80\x8B[]", "\xE2\x80\x8B[]"},  // ZERO WIDTH SPACE is not white
      {"\xEF\xBB\xBF[]", "\xEF\xBB\xBF[]"},  // nor is the byte order mark
      {" \xFF ", "\xFF"},                    // ill-formed bytes are kept
      {"\xC2 ", "\xC2"},
  };
  for (const auto& [input, trimmed] : cases) {
    EXPECT_EQ(trim_unicode_white_space(input), trimmed) << input;
  }
}

TEST(Utf16Test, RoundTripsAndReplacesUnpairedSurrogates) {
  const std::string text = "a\xC3\xA9\xE2\x9C\x93\xF0\x9F\x98\x80";
  EXPECT_EQ(utf8_to_utf16(text), u"a\u00e9\u2713\U0001F600");
  EXPECT_EQ(utf16_to_utf8(utf8_to_utf16(text)), text);
  const char16_t lone[] = {u'x', 0xD800, u'y', 0};
  EXPECT_EQ(utf16_to_utf8(lone), "x\xEF\xBF\xBDy");
  EXPECT_EQ(utf8_to_utf16("\xFF"), u"\uFFFD");
}

TEST(Utf16Test, Wtf8KeepsUnpairedSurrogatesAndIsNotUtf8) {
  const char16_t lone[] = {u'x', 0xDC01, u'\u00e9', 0};
  const std::string wtf8 = utf16_to_wtf8(lone);
  EXPECT_EQ(wtf8, "x\xED\xB0\x81\xC3\xA9");
  EXPECT_FALSE(is_valid_utf8(wtf8));
  EXPECT_EQ(wtf8_to_utf16(wtf8), std::u16string(lone));
  EXPECT_EQ(utf16_to_wtf8(u"plain \u2713"), "plain \xE2\x9C\x93");
}

TEST(PathTextTest, Utf8SurvivesThePathRoundTrip) {
  const std::string name = "perch-\xC3\xA9t\xC3\xA9";
  EXPECT_EQ(path_text(utf8_path(name)), name);
}

TEST(NearestWord, SuggestsWhatATypoMeantAndNothingForAStranger) {
  const std::vector<std::string> commands = {"list", "log", "alarm", "alarms", "status", "stop"};
  const struct {
    const char* word;
    std::optional<std::string> nearest;
  } cases[] = {
      {"lst", "list"},     // one left out
      {"lsit", "list"},    // two swapped
      {"alram", "alarm"},  // swapped, and nearer than "alarms"
      {"statsu", "status"},   {"stpo", "stop"},   {"frobnicate", std::nullopt},
      {"x", std::nullopt},  // one edit from anything short: no guess
      {"list", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nearest_word(c.word, commands), c.nearest) << c.word;
  }
  EXPECT_EQ(nearest_word("dd", {"d", "e"}), "d");
  EXPECT_EQ(edit_distance("kitten", "sitting"), 3u);
  EXPECT_EQ(edit_distance("ab", "ba"), 1u);
  EXPECT_EQ(edit_distance("", "abc"), 3u);
}

}  // namespace
}  // namespace kiv
