/*
 * Checks the `rook` command line from the outside: the tests start the program as a child process,
 * through `rook()` or `run_program`, and compare its exit code, both output streams and the files
 * it leaves. Where files matter, a TempHome is set up before the first run, so that the child and
 * the test share one home and the test can read back what was written with `load_alarms`,
 * `peek_messages` or `read_file`. Part of the suite is driven by the help text itself:
 * `listed_commands` parses `rook --help`, and the help, manual and completion tests walk that
 * list. Only the poll exit codes are tested by a direct call, without a child.
 */
#include "rook/cli.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "common/protocol.h"
#include "common/rookery.h"
#include "common/spool.h"
#include "common/trace.h"
#include "common/version.h"
#include "common/when.h"
#include "rook/new_alarm.h"
#include "testing/test_support.h"

namespace kiv {
namespace {

using testing_support::json_lines;
using testing_support::perch;

namespace fs = std::filesystem;
using testing_support::ProgramRun;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::TempHome;
using testing_support::write_file;

// The space is added only once `text` holds something, so {"bridge", "setup"} gives "bridge setup"
// with no space at either end. The manual and completion tests use the result as a lookup key, so
// the spacing matters there.
std::string words_of(const std::vector<std::string>& command) {
  std::string text;
  for (const auto& w : command) text += (text.empty() ? "" : " ") + w;
  return text;
}

// The options a help text or manual section names ("--wait", "-h"), each once.
std::set<std::string> options_named(const std::string& text) {
  std::set<std::string> names;
  // An option counts only at the start or after white space, a comma or "[", so the hyphen inside
  // an ordinary word is not taken for one, and neither is "-5", which has no letter. In
  // "-h,--help" the comma ends the first match and opens the second, which gives both names.
  static const std::regex option(R"((^|[\s,\[])(--?[a-z][a-z-]*))");
  for (std::sregex_iterator it(text.begin(), text.end(), option), end; it != end; ++it) {
    // Group 2 is the option alone; the whole match would also hold the character before it.
    names.insert((*it)[2]);
  }
  return names;
}

// Declared ahead of its definition because `listed_commands` already has to run the program.
ProgramRun rook(std::vector<std::string> args);

// Each command by its words ("bridge", "setup"), subcommands included, as `rook --help` lists
// them: a command added to the table is covered by every test below that walks them.
std::vector<std::vector<std::string>> listed_commands() {
  std::vector<std::vector<std::string>> commands;
  std::istringstream in(rook({"--help"}).out);
  bool listing = false;
  for (std::string line; std::getline(in, line);) {
    if (line == "Subcommands:") {
      // From here on a command line is one indented by exactly two spaces. The first line that is
      // not, be it blank, flush left or indented deeper, ends the list, so each command has to
      // keep to one line of the help.
      listing = true;
    } else if (listing && line.starts_with("  ") && line[2] != ' ') {
      std::vector<std::string> words;
      // The name runs from column 2 to the next double space. For "  bridge setup  text" that
      // space is found at 14, so 12 characters are taken: "bridge setup". With no double space the
      // count stays huge and the rest of the line is taken.
      std::istringstream name(line.substr(2, line.find("  ", 2) - 2));
      for (std::string w; name >> w;) words.push_back(w);
      commands.push_back(words);
    } else if (listing) {
      break;
    }
  }
  return commands;
}

// `rook --help`, then `rook <command> --help` for every command.
std::vector<std::vector<std::string>> help_runs() {
  std::vector<std::vector<std::string>> runs = {{"--help"}};
  // `run` is a copy, so "--help" can be appended to it. The first entry of `runs` is the top-level
  // help, which the manual test recognizes by its single word.
  for (auto run : listed_commands()) {
    run.push_back("--help");
    runs.push_back(run);
  }
  return runs;
}

// Characters, not bytes: the help holds a few non-ASCII ones.
std::size_t columns(const std::string& line) {
  std::size_t n = 0;
  // In UTF-8 each byte after the first of a character has 10 as its top bits, so leaving those out
  // counts characters: the three bytes e2 9c 93 count as one. The mask gives the same answer
  // whether `char` is signed or not.
  for (char c : line) n += (c & 0xC0) != 0x80;
  return n;
}

// Needs `ordered_json`, which keeps members in the order they were read; plain `nlohmann::json`
// sorts them, and the tests on key order would then check nothing.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

ProgramRun rook(std::vector<std::string> args) {
  // `args` is taken by value so that the program's path can go in front without touching the
  // caller's list. An empty list runs `rook` bare.
  args.insert(args.begin(), KIV_ROOK_EXE);
  return run_program(args, {}, 60);
}

// Every case gets 7 as its second value although 7 is not among the codes in the table, so an
// ending that passed that value on by mistake would show. `handoff` is the one tested here that
// must pass it on.
TEST(RookPoll, EachEndingHasTheExitCodeScriptsRelyOn) {
  const struct {
    PollEnd kind;
    int code;
  } cases[] = {
      {PollEnd::once, 0},          {PollEnd::pulse_trigger, 0},    {PollEnd::interrupted, 0},
      {PollEnd::ready_gone, 0},    {PollEnd::stop_requested, 0},   {PollEnd::signoff, 0},
      {PollEnd::duplicate, 1},     {PollEnd::bind_failed, 1},      {PollEnd::handoff_failed, 1},
      {PollEnd::output_failed, 1}, {PollEnd::handoff_deferred, 2}, {PollEnd::replaced, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(poll_exit_code({c.kind, 7}), c.code) << static_cast<int>(c.kind);
  }
  EXPECT_EQ(poll_exit_code({PollEnd::handoff, 7}), 7);
}

TEST(RookAlarm, WritesTheAlarmFileExactly) {
  TempHome h;
  // 123 lies in 1970, so the alarm is accepted only with --past, and --quiet keeps standard error
  // empty. The file is compared as text: two-space indentation, this order of keys, `purpose`
  // repeating the message, and no newline at the end.
  ProgramRun r = rook({"alarm", "p", "123", "hi", "--past", "--quiet"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(
      read_file(h.home() / "pulses" / "p.json"),
      "[\n  {\n    \"epoch\": 123,\n    \"message\": \"hi\",\n    \"purpose\": \"hi\"\n  }\n]");
}

TEST(RookAlarm, WhenIsAbsoluteOrRelativeToNow) {
  TempHome h;
  // The child reads the clock at some moment between `before` and `after`, so a relative time can
  // only be checked as a range: here from `before + 5` to `after + 5`.
  const int64_t before = unix_now_secs();
  ASSERT_EQ(rook({"alarm", "p", "+5", "soon"}).exit_code, 0);
  const int64_t after = unix_now_secs();
  // Only a plus sign makes a number relative. "-5" is the absolute time five seconds before 1970,
  // which is why it needs --past and comes back as epoch -5.
  ProgramRun neg = rook({"alarm", "p", "-5", "before 1970", "--past"});
  EXPECT_EQ(neg.exit_code, 0) << neg.err;
  ASSERT_EQ(rook({"alarm", "p", "+0", "now"}).exit_code, 0);
  // Both ends of the 64-bit range must be read without overflow. The upper one lies in the future
  // and so needs no --past.
  ASSERT_EQ(rook({"alarm", "p", "-9223372036854775808", "min", "--past"}).exit_code, 0);
  ASSERT_EQ(rook({"alarm", "p", "9223372036854775807", "max"}).exit_code, 0);

  auto alarms = load_alarms(h.home() / "pulses" / "p.json").alarms;
  // New alarms go to the end of the file, so the index of each alarm below is the order of the
  // runs above.
  ASSERT_EQ(alarms.size(), 5u);
  EXPECT_GE(alarms[0].epoch, before + 5);
  EXPECT_LE(alarms[0].epoch, after + 5);
  EXPECT_EQ(alarms[0].message, "soon");
  EXPECT_EQ(alarms[1], (Alarm{-5, "before 1970"}));
  EXPECT_GE(alarms[2].epoch, before);
  EXPECT_EQ(alarms[3], (Alarm{INT64_MIN, "min"}));
  EXPECT_EQ(alarms[4], (Alarm{INT64_MAX, "max"}));
}

TEST(RookAlarm, SaysWhenItFiresUnlessQuiet) {
  TempHome h;
  const int64_t before = unix_now_secs();
  ProgramRun soon = rook({"alarm", "p", "+5m", "tea"});
  const int64_t after = unix_now_secs();
  ASSERT_EQ(soon.exit_code, 0) << soon.err;
  EXPECT_EQ(soon.out, "");
  auto alarms = load_alarms(h.home() / "pulses" / "p.json").alarms;
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_GE(alarms[0].epoch, before + 300);
  EXPECT_LE(alarms[0].epoch, after + 300);
  // (p has never run in this fresh home, which comes first.)
  EXPECT_EQ(soon.err, "rook alarm: p has never run here\np at " +
                          local_time_text(alarms[0].epoch, system_time_context()) +
                          " (in 5 min)\n");

  // Long ago only when asked for, and then said as it is.
  ProgramRun old = rook({"alarm", "p", "-5", "old", "--past"});
  EXPECT_EQ(old.exit_code, 0) << old.err;
  // Epoch -5 falls on a different hour, and perhaps another date, depending on the local zone, so
  // the pattern fixes little more than the century and the seconds, which are 55. The hours in the
  // age are optional because the distance grows with the real clock.
  EXPECT_TRUE(std::regex_match(
      old.err,
      std::regex(
          R"(rook alarm: p has never run here\np at 19\d\d-\d\d-\d\d \d\d:\d\d:55 \(\d+ d( \d+ h)? ago\)\n)")))
      << old.err;
  ProgramRun quiet = rook({"alarm", "p", "+1h", "hush", "--quiet"});
  EXPECT_EQ(quiet.exit_code, 0);
  EXPECT_EQ(quiet.err, "");
  // --quiet silences the confirmation only; the third alarm is still stored.
  EXPECT_EQ(load_alarms(h.home() / "pulses" / "p.json").alarms.size(), 3u);
}

TEST(RookAlarm, EveryWritesOneEntryWithItsPeriod) {
  TempHome h;
  const int64_t before = unix_now_secs();
  // With --every and no <when>, the first firing comes one period from now, so 30m gives both an
  // epoch 1800 seconds ahead and a period of 1800.
  ProgramRun soon = rook({"alarm", "p", "--every", "30m", "check in"});
  const int64_t after = unix_now_secs();
  ASSERT_EQ(soon.exit_code, 0) << soon.err;
  EXPECT_TRUE(soon.err.ends_with(" (in 30 min), then every 30 min\n")) << soon.err;
  ProgramRun daily =
      rook({"alarm", "p", "2000000000", "daily", "--every", "1d", "--until", "2000172800"});
  ASSERT_EQ(daily.exit_code, 0) << daily.err;
  EXPECT_NE(daily.err.find(", then every 1 d until "), std::string::npos) << daily.err;

  const fs::path file = h.home() / "pulses" / "p.json";
  auto alarms = load_alarms(file).alarms;
  ASSERT_EQ(alarms.size(), 2u);
  EXPECT_GE(alarms[0].epoch, before + 1800);
  EXPECT_LE(alarms[0].epoch, after + 1800);
  EXPECT_EQ(alarms[0].every, 1800);
  EXPECT_EQ(alarms[0].until, std::nullopt);
  // The --until given above is 2000000000 + 2 * 86400, two periods after the first firing, and it
  // is stored as an absolute time.
  EXPECT_EQ(alarms[1], (Alarm{2000000000, "daily", 86400, 2000172800}));
  const auto j = nlohmann::ordered_json::parse(read_file(file));
  EXPECT_EQ(keys_of(j[1]),
            (std::vector<std::string>{"epoch", "message", "purpose", "every", "until"}));
}

// In a zone half an hour off the hour, without changes of the clocks.
TEST(RookAlarm, TimesOfDayLandOnTheirSecond) {
  TempHome h;
  // The zone is 5 h 30 min ahead of UTC, 19800 seconds. The test does the calendar arithmetic
  // itself, so it does not depend on the zone the test process runs in.
  constexpr int64_t OFFSET = 5 * 3600 + 1800, DAY = 86400;
  auto day_of = [&](int64_t t) { return (t + OFFSET) / DAY; };
  // The instant of a time of day on the zone's clock, `days` after the day of `t`.
  auto on_day = [&](int64_t t, int64_t days, int64_t secs) {
    // Adding OFFSET before dividing gives the day on the zone's clock, and taking it off again
    // leads back to Unix time. For 17:30 on the day of t = 0 this is 63000 - 19800 = 43200, which
    // is 12:00 UTC.
    return (day_of(t) + days) * DAY + secs - OFFSET;
  };
  auto next = [&](int64_t t, int64_t secs) {
    // A time of day that has passed, or is this very second, means tomorrow's.
    return on_day(t, 0, secs) > t ? on_day(t, 0, secs) : on_day(t, 1, secs);
  };
  const int64_t before = unix_now_secs();
  for (const char* when : {"+5m", "17:30", "tomorrow 09:00"}) {
    // The same text serves as <when> and as the message. TZ is set for the child alone.
    ProgramRun r = run_program({KIV_ROOK_EXE, "alarm", "p", when, when}, {{"TZ", "Asia/Kolkata"}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  const int64_t after = unix_now_secs();
  auto alarms = load_alarms(h.home() / "pulses" / "p.json").alarms;
  ASSERT_EQ(alarms.size(), 3u);
  EXPECT_GE(alarms[0].epoch, before + 300);
  EXPECT_LE(alarms[0].epoch, after + 300);
  const int64_t half_past_five = 17 * 3600 + 1800, nine = 9 * 3600;
  // The clock may pass 17:30 or the zone's midnight while the commands run, so the answer reckoned
  // from `before` and the one reckoned from `after` are both right. The same holds for "tomorrow"
  // below.
  EXPECT_TRUE(alarms[1].epoch == next(before, half_past_five) ||
              alarms[1].epoch == next(after, half_past_five))
      << alarms[1].epoch << " for " << next(before, half_past_five);
  EXPECT_TRUE(alarms[2].epoch == on_day(before, 1, nine) ||
              alarms[2].epoch == on_day(after, 1, nine))
      << alarms[2].epoch << " for " << on_day(before, 1, nine);
}

TEST(RookAlarm, MessageIsKeptAsGiven) {
  TempHome h;
  // A newline, double quotes, a character of several bytes and words that look like options, all
  // within one argument: each must survive the JSON file byte for byte.
  const std::string message = "line one\nline \"two\" \xe2\x9c\x93 -x --y";
  ASSERT_EQ(rook({"alarm", "p", "1", message, "--past"}).exit_code, 0);
  EXPECT_EQ(load_alarms(h.home() / "pulses" / "p.json").alarms, (std::vector<Alarm>{{1, message}}));
}

// Exit 2 and one line on standard error naming `named` and the help to read; nothing written.
void expect_usage_error(const std::vector<std::string>& args, const std::string& named,
                        const std::vector<std::pair<std::string, std::string>>& env = {}) {
  // A home of its own, even when the caller has one with files in it, so that the last check can
  // ask for the home directory not to exist at all.
  TempHome h;
  std::vector<std::string> argv = args;
  argv.insert(argv.begin(), KIV_ROOK_EXE);
  ProgramRun r = run_program(argv, env, 60);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  // Must come before the next check: on empty text `find` returns npos and `size() - 1` wraps
  // round to the same value, so the comparison would pass.
  ASSERT_FALSE(r.err.empty());
  // The first newline is also the last byte, which means exactly one complete line.
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  EXPECT_NE(r.err.find(named), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("--help"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(h.home())) << r.err;
}

// A body of any size a message holds comes from standard input ("-") or a file, unchanged;
// one byte more is refused before anything is sent.
TEST(RookSend, TheBodyComesFromStandardInputOrAFileUpToTheFrameLimit) {
  TempHome h;
  testing_support::TempDir files;
  const auto body_of_size = [](std::size_t n) {
    std::string body;
    const std::string piece = "line \xe2\x9c\x93 \"quoted\" -x\n";
    while (body.size() + piece.size() <= n) body += piece;
    // The loop stops at or below `n`, so the subtraction cannot wrap, and the padding makes the
    // size exact. The piece is 21 bytes long, so n = 50 gives two pieces and 8 times 'z'.
    return body + std::string(n - body.size(), 'z');
  };
  const auto file_of = [&](const std::string& name, const std::string& content) {
    write_file(files.path() / name, content);
    return files.path() / name;
  };
  const std::string mib = body_of_size(1 << 20);
  // This size is the largest one accepted. With one "z" more it is the smallest one refused, so
  // the two together pin the limit from both sides.
  const std::string most = body_of_size(MAX_MESSAGE_BYTES);
  const struct {
    std::string what;
    std::vector<std::string> args;
    std::filesystem::path input;
    const std::string* stored;  // nullptr: refused
  } cases[] = {
      {"1 MiB on standard input", {"send", "q", "-"}, file_of("mib", mib), &mib},
      {"the most on standard input", {"send", "q", "-"}, file_of("most", most), &most},
      {"one byte more", {"send", "q", "-"}, file_of("more", most + "z"), nullptr},
      {"1 MiB from a file",
       {"send", "q", "--body-file", path_text(file_of("mib-file", mib))},
       {},
       &mib},
      {"one byte more from a file",
       {"send", "q", "--body-file", path_text(file_of("more-file", most + "z"))},
       {},
       nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A recipient of its own each time.
    std::vector<std::string> argv = c.args;
    const std::string to = "q" + std::to_string(n++);
    // Index 1 is the recipient only as long as the program's path has not been inserted, so this
    // has to come before the insert. With q0, q1 and so on, each queue holds just its own case's
    // message.
    argv[1] = to;
    argv.insert(argv.begin(), KIV_ROOK_EXE);
    ProgramRun r = run_program(argv, {}, 60, c.input);
    auto queued = peek_messages(perch(to), rookery_dir());
    if (c.stored != nullptr) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      ASSERT_TRUE(queued.ok() && queued->size() == 1);
      // Compared inside EXPECT_TRUE so that a failure prints the size and not two bodies of a
      // megabyte or more.
      EXPECT_TRUE(queued->front().body == *c.stored) << queued->front().body.size();
    } else {
      // An oversized body is a failure of the work, exit 1, not a usage error, exit 2: the command
      // line itself was well formed.
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.err, "rook send: the body is more than " + std::to_string(MAX_MESSAGE_BYTES) +
                           " bytes, the most a message holds\n");
      // A queue that cannot be read is as good as an empty one here, since a refused send has no
      // need to create anything for the recipient.
      EXPECT_TRUE(!queued.ok() || queued->empty());
    }
  }
  ProgramRun missing = rook({"send", "q", "--body-file", path_text(files.path() / "none")});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find(path_text(files.path() / "none")), std::string::npos) << missing.err;
  expect_usage_error({"send", "q", "hi", "--body-file", path_text(file_of("f", "x"))},
                     "give <body> or --body-file, not both");
}

struct UsageCase {
  std::vector<std::string> args;
  std::string named;  // a text the error line must hold
};

TEST(RookUsage, ErrorsExitTwoWithOneLineAndWriteNothing) {
  // The number cases sit on the edges: one past either end of the 64-bit range is no valid number,
  // while "+9223372036854775807" is valid but overflows once now is added, hence "too far". "-x"
  // is read as an option, whereas "-5" is read as a time and refused for its age. With --until +5m
  // and a first firing at +1h, the alarm could never fire.
  const std::vector<UsageCase> cases = {
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{"frobnicate", "--help"}, "unknown command 'frobnicate'"},
      {{"--bogus"}, "--bogus"},
      {{"alarm", "p", "1", "m", "--bogus"}, "unknown option '--bogus'"},
      {{"alarm", "p", "-x", "m"}, "unknown option '-x'"},
      {{"alarm", "p", "1"}, "message"},
      {{"alarm"}, "perch"},
      {{"alarm", "p", "1", "m", "extra"}, "extra"},
      {{"alarm", "p", "12x", "m"}, "'12x'"},
      {{"alarm", "p", "+", "m"}, "'+'"},
      {{"alarm", "p", "+-3", "m"}, "'+-3'"},
      {{"alarm", "p", "", "m"}, "<when>"},
      {{"alarm", "p", " 5", "m"}, "' 5'"},
      {{"alarm", "p", "1.5", "m"}, "'1.5'"},
      {{"alarm", "p", "9223372036854775808", "m"}, "'9223372036854775808'"},
      {{"alarm", "p", "-9223372036854775809", "m"}, "'-9223372036854775809'"},
      {{"alarm", "p", "+9223372036854775807", "m"}, "too far"},
      {{"alarm", "p", "-5", "m"}, "more than a day ago; give --past"},
      {{"alarm", "p", "--every", "1m"}, "<message> is required"},
      {{"alarm", "p", "x", "--until", "+1h"}, "--until goes with --every"},
      {{"alarm", "p", "x", "--every", "0"}, "at least 1 second"},
      {{"alarm", "p", "x", "--every", "soon"}, "invalid --every 'soon'"},
      {{"alarm", "p", "x", "--every", "-5m"}, "invalid --every '-5m'"},
      {{"alarm", "p", "+1h", "x", "--every", "1m", "--until", "+5m"}, "before the first firing"},
      {{"alarm", "p", "x", "--every", "1m", "--until", "soon"}, "invalid --until 'soon'"},
      {{"alarm", "p", "2026-02-30 17:00", "m"}, "no such date"},
      {{"alarm", "p", "soon", "m"}, "invalid <when> 'soon': expected Unix seconds"},
      {{"alarm", "p", "1", "bad \xff"}, "UTF-8"},
      {{"alarm", "", "1", "m"}, "perch id ''"},
      {{"alarm", ".", "1", "m"}, "perch id '.'"},
      {{"alarm", "..", "1", "m"}, "perch id '..'"},
      {{"alarm", "a/b", "1", "m"}, "perch id 'a/b'"},
      {{"alarm", "a\\b", "1", "m"}, "perch id 'a\\b'"},
      {{"send", "..", "hi"}, "recipient '..'"},
      {{"send", "q", "hi", "--from", "a/b"}, "'a/b'"},
      {{"peek", "a/b"}, "perch id 'a/b'"},
      {{"poll", "."}, "perch id '.'"},
      {{"stop"}, "perch"},
      {{"stop", "p", "--wait", "-1"}, "--wait"},
      {{"stop", "p", "--wait", "soon"}, "'soon'"},
      {{"alarms", "p", "--bogus"}, "unknown option '--bogus'"},
      {{"list", "extra"}, "extra"},
  };
  for (const auto& c : cases) {
    std::string shown;
    // The brackets make empty arguments and those with a leading space visible in a failure
    // message.
    for (const auto& a : c.args) shown += "[" + a + "] ";
    SCOPED_TRACE(shown);
    expect_usage_error(c.args, c.named);
  }
}

// Each usage error in one style, "rook <command>: <problem> (see ...)", naming what was
// likely meant.
TEST(RookUsage, ErrorsNameTheCommandAndWhatWasMeant) {
  // The whole line is compared, so the cases without a hint matter as much: nothing resembles
  // 'frobnicate', and no guess may be offered. "-n" without a value is reported under its long
  // name, --limit.
  const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"lst"}, "rook: unknown command 'lst'; did you mean 'list'? (see 'rook --help')"},
      {{"frobnicate"}, "rook: unknown command 'frobnicate' (see 'rook --help')"},
      {{"log", "--folow"},
       "rook log: unknown option '--folow'; did you mean '--follow'? (see 'rook log --help')"},
      {{"bridge", "setup", "--dri", "x"},
       "rook bridge setup: unknown option '--dri'; did you mean '--dir'? (see 'rook bridge "
       "setup --help')"},
      {{"send", "b"}, "rook send: <body> is required (see 'rook send --help')"},
      {{"list", "b"}, "rook list: unexpected argument 'b' (see 'rook list --help')"},
      {{"log", "-n"}, "rook log: --limit needs a value (see 'rook log --help')"},
      {{"group"}, "rook group: a command is required: add, rm, list (see 'rook group --help')"},
      {{"help", "bridge", "stat"},
       "rook help: unknown bridge command 'stat'; did you mean 'status'? (see 'rook help "
       "--help')"},
      {{"help", "lsit"},
       "rook help: unknown command 'lsit'; did you mean 'list'? (see 'rook help --help')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(words_of(c.args));
    TempHome h;
    ProgramRun r = rook(c.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.line + "\n");
  }
}

// `rook help [command]` is `--help`; `rook` alone shows the same and exits as a usage error.
TEST(RookHelp, TheHelpCommandAndABareRookShowTheHelp) {
  TempHome h;
  const struct {
    std::vector<std::string> args, same_as;
  } cases[] = {
      {{"help"}, {"--help"}},
      {{"help", "send"}, {"send", "--help"}},
      {{"help", "bridge", "setup"}, {"bridge", "setup", "--help"}},
      {{"help", "group", "add"}, {"group", "add", "--help"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(words_of(c.args));
    ProgramRun help = rook(c.args);
    EXPECT_EQ(help.exit_code, 0) << help.err;
    // Compared with a fresh run of the --help form, so changes to the help text need no change
    // here.
    EXPECT_EQ(help.out, rook(c.same_as).out);
    EXPECT_EQ(help.err, "");
  }
  ProgramRun bare = rook({});
  // The bare command prints the help to standard output, as --help does, but exits 2, so a script
  // that lost its arguments does not see success.
  EXPECT_EQ(bare.exit_code, 2);
  EXPECT_EQ(bare.out, rook({"--help"}).out);
  EXPECT_EQ(bare.err, "");
  EXPECT_FALSE(fs::exists(h.home()));
}

// -n, -o json, -a and -q mean --limit, --json, --all and --quiet.
TEST(RookUsage, ShortOptionsMeanTheirLongOnes) {
  TempHome h;
  // Two messages, so that a limit of 1 has something to leave out. The last check of the test also
  // relies on "again" being the newer one.
  ASSERT_EQ(rook({"send", "q", "hi", "--from", "p"}).exit_code, 0);
  ASSERT_EQ(rook({"send", "q", "again", "--from", "p"}).exit_code, 0);
  const struct {
    std::vector<std::string> short_form, long_form;
  } cases[] = {
      {{"list", "-o", "json"}, {"list", "--json"}},
      {{"list", "-o", "text"}, {"list"}},
      {{"log", "-n", "1", "-o", "json"}, {"log", "--limit", "1", "--json"}},
      {{"list", "-a"}, {"list", "--all"}},
      {{"alarm", "p", "+1h", "x", "-q"}, {"alarm", "p", "+1h", "y", "--quiet"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(words_of(c.short_form));
    ProgramRun s = rook(c.short_form), l = rook(c.long_form);
    // Two forms that are both refused would agree with each other as well, so usage errors have to
    // be ruled out before the comparison means anything.
    EXPECT_NE(s.exit_code, 2) << s.err;
    EXPECT_EQ(s.exit_code, l.exit_code);
    EXPECT_EQ(s.out, l.out);
    EXPECT_EQ(s.err, l.err);
  }
  EXPECT_EQ(json_lines(rook({"log", "-n", "1", "-o", "json"}).out).at(0)["body"], "again");
  // A value that -o does not know is a usage error and does not fall back to text.
  expect_usage_error({"log", "-o", "yaml"}, "expected json or text, got 'yaml'");
}

TEST(RookHelp, GoesToStandardOutputAndExitsZero) {
  TempHome h;
  ProgramRun top = rook({"--help"});
  EXPECT_EQ(top.exit_code, 0);
  EXPECT_EQ(top.err, "");
  for (const char* cmd : {"poll", "send", "alarm", "peek"}) {
    EXPECT_NE(top.out.find(cmd), std::string::npos) << cmd;
  }
  ProgramRun alarm = rook({"alarm", "--help"});
  EXPECT_EQ(alarm.exit_code, 0);
  EXPECT_EQ(alarm.err, "");
  EXPECT_NE(alarm.out.find("rook alarm"), std::string::npos) << alarm.out;
  EXPECT_NE(alarm.out.find("when"), std::string::npos);
  // Asking for help must not create the home directory.
  EXPECT_FALSE(fs::exists(h.home()));
}

TEST(RookUsage, EveryCommandRefusesAnInvalidPerchIdWritingNothing) {
  const std::vector<std::string> bad_ids = {"", ".", "..", "a/b", "a\\b", "../p"};
  // Each command with a placeholder where the perch id goes.
  const std::vector<std::vector<std::string>> commands = {
      {"poll", "@"},
      {"send", "@", "hi"},
      {"send", "q", "hi", "--from", "@"},
      {"alarm", "@", "1", "m"},
      {"peek", "@"},
      {"stop", "@"},
      {"alarms", "@"},
      {"alarms", "@", "--clear"},
  };
  for (const auto& command : commands) {
    for (const auto& id : bad_ids) {
      // A fresh copy for each id, as the "@" is overwritten.
      std::vector<std::string> args = command;
      for (auto& a : args) {
        if (a == "@") a = id;
      }
      // An empty --from means no sender.
      if (id.empty() && args.size() > 3 && args[3] == "--from") continue;
      SCOPED_TRACE(args[0] + " [" + id + "]");
      // One phrase is expected from every command, so a command that checked ids by a rule or
      // wording of its own would fail here.
      expect_usage_error(args, "printable path component");
    }
  }
  // The sender `rook send` takes from ROOK_PERCH without --from, and the rule KIV_PEERS names.
  expect_usage_error({"send", "q", "hi"}, "invalid ROOK_PERCH perch id 'a/b'",
                     {{"ROOK_PERCH", "a/b"}});
  expect_usage_error({"poll", "q"}, "KIV_PEERS must be", {{"KIV_PEERS", "all"}});
}

TEST(RookVersion, PrintsTheBuildVersionOnOneLine) {
  TempHome h;
  ProgramRun r = rook({"--version"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  // Both sides use VERSION, so this holds whatever its value is; the pattern below is what
  // requires three numbers separated by dots.
  EXPECT_EQ(r.out, "rook (kiv) " + std::string(VERSION) + "\n");
  EXPECT_TRUE(std::regex_match(std::string(VERSION), std::regex(R"(\d+\.\d+\.\d+)"))) << VERSION;
  EXPECT_FALSE(fs::exists(h.home()));
}

TEST(RookHelp, EveryCommandsHelpFitsEightyColumns) {
  const std::vector<std::vector<std::string>> runs = help_runs();
  for (const auto& args : runs) {
    SCOPED_TRACE(words_of(args));
    ProgramRun r = rook(args);
    EXPECT_EQ(r.exit_code, 0);
    std::istringstream in(r.out);
    // `getline` drops the newline, so a line of exactly 80 characters still fits.
    for (std::string line; std::getline(in, line);) EXPECT_LE(columns(line), 80u) << line;
  }
}

// The manual page has a section for every command (".SS <name>") that names the options its
// --help names, and no others, and shows the example its --help ends with; the top-level
// section is the one before the first command.
TEST(RookManual, NamesTheOptionsAndTheExampleOfEveryHelp) {
  std::ifstream in(KIV_MAN_PAGE, std::ios::binary);
  ASSERT_TRUE(in) << KIV_MAN_PAGE;
  std::map<std::string, std::string> sections;
  // Lines before the first ".SS" are gathered under "rook", the name the top-level help is looked
  // up by.
  std::string current = "rook";
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(".SS ")) {
      current = line.substr(4);
      continue;
    }
    // Without this, the text after the command sections would be added to the last command, and
    // options named there would count as its own. While `current` is still "rook", a new ".SH"
    // changes nothing.
    if (line.starts_with(".SH ") && current != "rook") current = "";  // past the commands
    // troff writes a hyphen in an option as "\-".
    sections[current] += std::regex_replace(line, std::regex(R"(\\-)"), "-") + "\n";
  }
  const std::vector<std::vector<std::string>> runs = help_runs();
  for (const auto& args : runs) {
    // Dropping the final "--help" leaves the command's words: {"bridge", "setup", "--help"}
    // becomes "bridge setup".
    const std::string name = args.size() == 1 ? "rook" : words_of({args.begin(), args.end() - 1});
    SCOPED_TRACE(name);
    // Checked before the lookups below, because `sections[name]` would quietly add an empty
    // section for a missing name.
    ASSERT_EQ(sections.count(name), 1u);
    const std::string help = rook(args).out;
    std::set<std::string> in_help = options_named(help);
    // Every command has -h,--help; the page says so once.
    for (const char* h : {"-h", "--help"}) in_help.erase(h);
    std::set<std::string> in_page = options_named(sections[name]);
    for (const char* h : {"-h", "--help"}) in_page.erase(h);
    // The sets must be equal, so an option missing from the page fails, and so does one the page
    // names but the help does not.
    EXPECT_EQ(in_page, in_help);
    const std::size_t example = help.rfind("\nExample:\n  ");
    ASSERT_NE(example, std::string::npos) << help;
    // Its first line, as troff writes it (a long example goes on in the help's next line).
    std::string shown = help.substr(example + 12);
    // A long example ends its first line with a backslash; cutting there, or at the newline, and
    // then trimming spaces leaves only text that the page shows unchanged.
    shown = shown.substr(0, shown.find_first_of("\\\n"));
    while (shown.ends_with(" ")) shown.pop_back();
    // The text must directly follow ".EX", so the command appearing elsewhere in the section is
    // not enough.
    EXPECT_NE(sections[name].find(".EX\n" + shown), std::string::npos) << shown;
  }
}

TEST(RookCompletion, OffersTheOptionsOfEveryCommandsHelp) {
  std::ifstream in(KIV_BASH_COMPLETION, std::ios::binary);
  ASSERT_TRUE(in) << KIV_BASH_COMPLETION;
  std::map<std::string, std::string> offered;
  // Matches one arm of a shell `case`, with the command name quoted or not, such as `"bridge
  // setup") options="--dir"`. Group 1 is the name and group 2 the options. The raw string needs
  // the delimiter `re` because the pattern itself contains `)"`.
  const std::regex line(R"re(^\s*"?([a-z -]+)"?\) options="([^"]*)")re");
  std::smatch m;
  for (std::string text; std::getline(in, text);) {
    if (std::regex_search(text, m, line)) offered[m[1]] = " " + m[2].str();
  }
  for (auto c : listed_commands()) {
    // Taken before "--help" is appended below, since the completion script is keyed by the
    // command's words alone.
    const std::string name = words_of(c);
    SCOPED_TRACE(name);
    EXPECT_EQ(offered.count(name), 1u);
    c.push_back("--help");
    std::set<std::string> in_help = options_named(rook(c).out);
    in_help.erase("-h");
    in_help.erase("--help");  // offered for every command
    EXPECT_EQ(options_named(offered[name]), in_help);
  }
}

TEST(RookList, OnAHomeThatDoesNotExistPrintsTheHeaderAndCreatesNothing) {
  TempHome h;
  ProgramRun table = rook({"list"});
  EXPECT_EQ(table.exit_code, 0) << table.err;
  EXPECT_EQ(table.out, "home: " + path_text(h.home()) +
                           " (KIV_HOME)\n"
                           "PERCH  STATE  PID  ADDRESS  MODE  MESSAGES  ALARMS  NEXT ALARM\n");
  ProgramRun json = rook({"list", "--json"});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  // JSON output is one object per perch, so with no perches there is nothing to print, not even an
  // empty array.
  EXPECT_EQ(json.out, "");
  EXPECT_FALSE(fs::exists(h.home()));
}

// A home that is no directory (or whose rookery or pulses directory is none) is no empty home:
// the readers say so and exit 1, the writers name the path and the fix; nothing is made.
TEST(RookHome, AnUnusableHomeIsNamedWithItsFixAndReadsAsAFailure) {
  testing_support::TempDir t;
  write_file(t.path() / "plain", "x");
  fs::create_directories(t.path() / "odd");
  write_file(t.path() / "odd" / "rookery", "x");
  const struct {
    fs::path home, named;  // the KIV_HOME given, and the path the error names
  } homes[] = {{t.path() / "plain", t.path() / "plain"},
               {t.path() / "odd", t.path() / "odd" / "rookery"}};
  for (const auto& home : homes) {
    SCOPED_TRACE(path_text(home.home));
    testing_support::ScopedEnv kiv("KIV_HOME", path_text(home.home));
    // Taken before the first command and compared after the last, so neither the readers nor the
    // refused send may add, remove or change a file.
    const auto before = testing_support::tree_snapshot(t.path());
    for (const std::vector<std::string>& reader :
         {std::vector<std::string>{"list"}, {"list", "--json"}, {"log"}, {"top", "--once"}}) {
      SCOPED_TRACE(words_of(reader));
      ProgramRun r = rook(reader);
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, "");
      // The path named is the one in the way, not always KIV_HOME: in the second home it is the
      // `rookery` file inside a sound directory.
      EXPECT_EQ(r.err, "rook " + reader[0] + ": " + path_text(home.named) +
                           " is not a directory: set KIV_HOME to a directory, or move that file "
                           "away\n");
    }
    ProgramRun send = rook({"send", "a", "hi"});
    EXPECT_EQ(send.exit_code, 1);
    EXPECT_NE(send.err.find(path_text(home.named) + " is not a directory: set KIV_HOME to a "
                                                    "directory"),
              std::string::npos)
        << send.err;
    EXPECT_EQ(testing_support::tree_snapshot(t.path()), before);
  }
}

TEST(RookList, ShowsStoppedPerchesWithTheirMessagesAndAlarms) {
  TempHome h;
  ASSERT_EQ(rook({"send", "q", "hi"}).exit_code, 0);
  ASSERT_EQ(rook({"send", "q", "again", "--from", "p"}).exit_code, 0);
  ASSERT_EQ(rook({"alarm", "p", "2000000000", "later"}).exit_code, 0);
  ASSERT_EQ(rook({"alarm", "p", "1000", "overdue", "--past"}).exit_code, 0);
  // Entries that are not perches are passed over.
  write_file(h.home() / "pulses" / "p.json.tmp", "[]");
  // Neither this plain file in the rookery nor the ".tmp" file above may show up as a row; the
  // count of two below depends on it.
  write_file(h.home() / "rookery" / "loose-file", "");

  ProgramRun r = rook({"list", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<nlohmann::ordered_json> rows = json_lines(r.out);
  ASSERT_EQ(rows.size(), 2u) << r.out;
  const std::vector<std::string> keys = {"id",      "state",      "pid",
                                         "address", "mode",       "undelivered",
                                         "alarms",  "next_alarm", "next_alarm_local"};
  EXPECT_EQ(keys_of(rows[0]), keys);
  EXPECT_EQ(keys_of(rows[1]), keys);
  // The rows are sorted by id: q got its message first, yet p comes first.
  EXPECT_EQ(rows[0]["id"], "p");
  EXPECT_EQ(rows[0]["state"], "stopped");
  // A stopped perch has its `pid` as null. The key itself stays, as the comparison of keys above
  // requires.
  EXPECT_EQ(rows[0]["pid"], nullptr);
  EXPECT_EQ(rows[0]["undelivered"], 0);
  EXPECT_EQ(rows[0]["alarms"], 2);
  // The earliest alarm is shown even when it is overdue and was added after the later one.
  EXPECT_EQ(rows[0]["next_alarm"], 1000);
  EXPECT_EQ(rows[0]["next_alarm_local"], alarm_time_text(1000));
  EXPECT_EQ(rows[1]["id"], "q");
  EXPECT_EQ(rows[1]["undelivered"], 2);
  EXPECT_EQ(rows[1]["alarms"], 0);
  EXPECT_EQ(rows[1]["next_alarm"], nullptr);

  ProgramRun table = rook({"list"});
  ASSERT_EQ(table.exit_code, 0) << table.err;
  // The spacing is part of the check: each column is as wide as its widest cell, header included,
  // plus two spaces. "p" is thus padded to the five characters of PERCH.
  EXPECT_NE(table.out.find("\np      stopped  -    -        -     0         2       " +
                           alarm_time_text(1000) + "\n"),
            std::string::npos)
      << table.out;
  // Listing did not take the messages.
  EXPECT_EQ(peek_messages(perch("q"), rookery_dir()).value().size(), 2u);
}

TEST(RookAlarms, ShowsPendingAlarmsInFileOrderAndClearRemovesWhatItShows) {
  TempHome h;
  // A perch without alarms is no error, and even --clear must not create the home in order to
  // empty it.
  ProgramRun none = rook({"alarms", "p"});
  EXPECT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(none.out, "N  EPOCH  LOCAL TIME  EVERY  MESSAGE\n");
  EXPECT_EQ(rook({"alarms", "p", "--clear"}).exit_code, 0);
  EXPECT_FALSE(fs::exists(h.home()));

  ASSERT_EQ(rook({"alarm", "p", "2000000000", "two\nlines"}).exit_code, 0);
  // The earliest alarm is added second and must stay second: the numbers follow the file, not the
  // time, since --remove goes by them.
  ASSERT_EQ(rook({"alarm", "p", "-5", "old", "--past"}).exit_code, 0);
  ASSERT_EQ(rook({"alarm", "p", "2000000100", "tick", "--every", "30m"}).exit_code, 0);
  ProgramRun table = rook({"alarms", "p"});
  EXPECT_EQ(table.exit_code, 0) << table.err;
  const std::string late = alarm_time_text(2000000000), early = alarm_time_text(-5);
  const std::string ticks = alarm_time_text(2000000100);
  // `resize` fills up with spaces, and the comma operator then returns the text. It would also cut
  // a longer text, so the widths in `row` have to be those of the longest cells: 10 for the
  // epochs, 6 for "30 min". The message comes last and is not padded.
  auto pad = [](std::string text, std::size_t width) { return text.resize(width, ' '), text; };
  auto row = [&](const char* n, const char* epoch, const std::string& local, const char* every,
                 const char* message) {
    return pad(n, 1) + "  " + pad(epoch, 10) + "  " + pad(local, late.size()) + "  " +
           pad(every, 6) + "  " + message + "\n";
  };
  // The newline in the first message is shown as a backslash and an "n", which keeps each alarm on
  // one row.
  EXPECT_EQ(table.out, row("N", "EPOCH", "LOCAL TIME", "EVERY", "MESSAGE") +
                           row("1", "2000000000", late, "-", "two\\nlines") +
                           row("2", "-5", early, "-", "old") +
                           row("3", "2000000100", ticks, "30 min", "tick"));

  ProgramRun json = rook({"alarms", "p", "--json"});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  // Compared as text, so key order and the lack of spaces count too. `every` is given in seconds
  // here, 1800 where the table says "30 min", and is null for an alarm that does not repeat.
  EXPECT_EQ(json.out, "{\"n\":1,\"epoch\":2000000000,\"local\":\"" + late +
                          "\",\"message\":\"two\\nlines\",\"every\":null,\"until\":null}\n"
                          "{\"n\":2,\"epoch\":-5,\"local\":\"" +
                          early +
                          "\",\"message\":\"old\",\"every\":null,\"until\":null}\n"
                          "{\"n\":3,\"epoch\":2000000100,\"local\":\"" +
                          ticks + "\",\"message\":\"tick\",\"every\":1800,\"until\":null}\n");

  ProgramRun cleared = rook({"alarms", "p", "--clear", "--json"});
  EXPECT_EQ(cleared.exit_code, 0) << cleared.err;
  EXPECT_EQ(cleared.out, json.out);
  // Clearing leaves the file in place with an empty array.
  EXPECT_EQ(read_file(h.home() / "pulses" / "p.json"), "[]");
  EXPECT_EQ(rook({"alarms", "p", "--json"}).out, "");
}

// --remove takes out the one alarm it is given, as the list numbers them, and leaves every other
// element of the file as it was.
TEST(RookAlarms, RemoveTakesOutOneAlarmByItsNumber) {
  TempHome h;
  const fs::path file = h.home() / "pulses" / "p.json";
  // Removing from nothing is a failure, unlike --clear on nothing, which succeeds.
  EXPECT_EQ(rook({"alarms", "p", "--remove", "1"}).exit_code, 1);
  EXPECT_FALSE(fs::exists(h.home()));
  fs::create_directories(file.parent_path());
  // Written by hand, to hold what the alarms above do not: an element that is no alarm and an
  // alarm with an additional key.
  write_file(file, R"([{"epoch":2000000001,"message":"one","purpose":"one"},"not an alarm",)"
                   R"({"epoch":2000000002,"message":"two"},)"
                   R"({"epoch":2000000003,"message":"three","later":{"key":[1]}}])");

  ProgramRun removed = rook({"alarms", "p", "--remove", "2", "--json"});
  EXPECT_EQ(removed.exit_code, 0) << removed.err;
  // Numbers count alarms, not array elements: the string in second place is skipped, so number 2
  // is the third element, epoch 2000000002.
  EXPECT_EQ(removed.out, "{\"n\":2,\"epoch\":2000000002,\"local\":\"" +
                             alarm_time_text(2000000002) +
                             "\",\"message\":\"two\",\"every\":null,\"until\":null}\n");
  // Parsed before comparing, as the layout of the file may change. The string and the additional
  // key must both still be there.
  EXPECT_EQ(
      nlohmann::json::parse(read_file(file)),
      nlohmann::json::parse(R"([{"epoch":2000000001,"message":"one","purpose":"one"},)"
                            R"("not an alarm",)"
                            R"({"epoch":2000000003,"message":"three","later":{"key":[1]}}])"));
  // The numbers close up after a removal, so 2 now means the alarm that was 3 before. A script
  // that removes several by number has to go from the highest down.
  ProgramRun table = rook({"alarms", "p", "--remove", "2"});
  EXPECT_EQ(table.exit_code, 0) << table.err;
  EXPECT_TRUE(table.out.starts_with("N  EPOCH")) << table.out;
  EXPECT_NE(table.out.find("\n2  2000000003  "), std::string::npos) << table.out;
  EXPECT_EQ(load_alarms(file).alarms, (std::vector<Alarm>{{2000000001, "one"}}));

  ProgramRun none = rook({"alarms", "p", "--remove", "2"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.out, "");
  // A number that is well formed but not in the list exits 1 and tells how many are pending; the
  // malformed requests below exit 2.
  EXPECT_NE(none.err.find("no alarm 2 (1 pending)"), std::string::npos) << none.err;
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"alarms", "p", "--remove", "0"},
        {"alarms", "p", "--remove", "x"},
        {"alarms", "p", "--remove", "1", "--clear"}}) {
    EXPECT_EQ(rook(bad).exit_code, 2) << bad.back();
  }
  // None of the refused removals touched the one alarm left.
  EXPECT_EQ(load_alarms(file).alarms.size(), 1u);
}

TEST(RookStop, APerchThatIsNotRunningIsDoneAtOnceAndGetsNoStopFile) {
  TempHome h;
  ProgramRun never = rook({"stop", "p"});
  EXPECT_EQ(never.exit_code, 0);
  EXPECT_EQ(never.out, "");
  // The wanted state is already reached, so the exit code is 0 and the remark goes to standard
  // error.
  EXPECT_NE(never.err.find("not running"), std::string::npos) << never.err;
  EXPECT_FALSE(fs::exists(h.home()));

  ASSERT_EQ(rook({"send", "p", "hi"}).exit_code, 0);  // the perch directory exists now
  EXPECT_EQ(rook({"stop", "p", "--wait", "30"}).exit_code, 0);
  // The perch directory exists by now, so the missing file shows that `stop` chose not to write
  // it, not that it had nowhere to put it.
  EXPECT_FALSE(fs::exists(h.home() / "rookery" / "p" / ".stop"));
}

}  // namespace
}  // namespace kiv
