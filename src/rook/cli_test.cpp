#include "rook/cli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/test_support.h"
#include "rook/new_alarm.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing_support::ProgramRun;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::TempHome;

ProgramRun rook(std::vector<std::string> args) {
  args.insert(args.begin(), KIV_ROOK_EXE);
  return run_program(args, {}, 60);
}

TEST(RookAlarm, WritesTheAlarmFileExactly) {
  TempHome h;
  ProgramRun r = rook({"alarm", "p", "123", "hi"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(
      read_file(h.home() / "pulses" / "p.json"),
      "[\n  {\n    \"epoch\": 123,\n    \"message\": \"hi\",\n    \"purpose\": \"hi\"\n  }\n]");
}

TEST(RookAlarm, WhenIsAbsoluteOrRelativeToNow) {
  TempHome h;
  const int64_t before = alarm_now_secs();
  ASSERT_EQ(rook({"alarm", "p", "+5", "soon"}).exit_code, 0);
  const int64_t after = alarm_now_secs();
  ProgramRun neg = rook({"alarm", "p", "-5", "before 1970"});
  EXPECT_EQ(neg.exit_code, 0) << neg.err;
  ASSERT_EQ(rook({"alarm", "p", "+0", "now"}).exit_code, 0);
  ASSERT_EQ(rook({"alarm", "p", "-9223372036854775808", "min"}).exit_code, 0);
  ASSERT_EQ(rook({"alarm", "p", "9223372036854775807", "max"}).exit_code, 0);

  auto alarms = load_alarms(h.home() / "pulses" / "p.json").alarms;
  ASSERT_EQ(alarms.size(), 5u);
  EXPECT_GE(alarms[0].epoch, before + 5);
  EXPECT_LE(alarms[0].epoch, after + 5);
  EXPECT_EQ(alarms[0].message, "soon");
  EXPECT_EQ(alarms[1], (Alarm{-5, "before 1970"}));
  EXPECT_GE(alarms[2].epoch, before);
  EXPECT_EQ(alarms[3], (Alarm{INT64_MIN, "min"}));
  EXPECT_EQ(alarms[4], (Alarm{INT64_MAX, "max"}));
}

TEST(RookAlarm, MessageIsKeptAsGiven) {
  TempHome h;
  const std::string message = "line one\nline \"two\" \xe2\x9c\x93 -x --y";
  ASSERT_EQ(rook({"alarm", "p", "1", message}).exit_code, 0);
  EXPECT_EQ(load_alarms(h.home() / "pulses" / "p.json").alarms, (std::vector<Alarm>{{1, message}}));
}

struct UsageCase {
  std::vector<std::string> args;
  std::string named;  // a text the error line must hold
};

TEST(RookUsage, ErrorsExitTwoWithOneLineAndWriteNothing) {
  const std::vector<UsageCase> cases = {
      {{}, "subcommand"},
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
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "] ";
    SCOPED_TRACE(shown);
    TempHome h;
    ProgramRun r = rook(c.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--help"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(h.home())) << r.err;
  }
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
  EXPECT_FALSE(fs::exists(h.home()));
}

}  // namespace
}  // namespace kiv
