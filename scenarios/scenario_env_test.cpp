/*
 * Exercises the scenario environment: the once-per-process setup, the perch ids and epoch texts,
 * the reset of a perch and the watcher for a fired alarm, and lastly what the separate scenario
 * program lists. The setup tests change the real variables of this process, and since
 * setup_environment does its work only once, the first caller makes the base directory and later
 * ones find it ready; no test may assume it is the first. Tests that touch alarm files or spools
 * open a TempHome before they build any path. A global test environment deletes the shared base at
 * the end.
 */
#include "scenario_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "common/rookery.h"
#include "common/spool.h"
#include "platform/platform.h"
#include "rook/new_alarm.h"
#include "testing/test_support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ProgramRun;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::TempHome;
using testing_support::write_file;

// The scenario base directory outlives the scenario program by design; the tests remove theirs.
class RemoveScenarioBase : public ::testing::Environment {
 public:
  // Runs after the tests. When a filtered run never called setup_environment the base is empty and
  // nothing is removed; a deletion error lands in `ec` and does not fail the run.
  void TearDown() override {
    fs::path base = scenario_base_dir();
    std::error_code ec;
    if (!base.empty()) fs::remove_all(base, ec);
  }
};
// Registered while globals are initialised, so it is in place before the tests start. googletest
// takes ownership of the object, which is why nothing here deletes it.
[[maybe_unused]] auto* const remove_scenario_base =
    ::testing::AddGlobalTestEnvironment(new RemoveScenarioBase);

// The order counts: scenario_vars returns the values in it, and the concurrent test reads index 0
// as HOME.
const char* const SCENARIO_VARS[] = {"HOME", "USERPROFILE", "KIV_HOME", "KIV_TRAMPOLINE_GUARD"};

std::vector<std::optional<std::string>> scenario_vars() {
  std::vector<std::optional<std::string>> values;
  for (const char* name : SCENARIO_VARS) values.push_back(get_env(name));
  return values;
}

// The closing dash keeps other processes out: with pid 12 the prefix ends in "-12-", which a
// directory of pid 123 does not match.
std::string own_base_prefix() { return "kiv-18.7.1-test-" + std::to_string(current_pid()) + "-"; }

// Base directories of this process id under the temporary directory.
std::vector<fs::path> own_base_dirs() {
  std::vector<fs::path> found;
  std::error_code ec;
  // With the error code, a temporary directory that cannot be opened gives an empty list instead
  // of an exception.
  for (const auto& entry : fs::directory_iterator(temp_dir(), ec)) {
    if (path_text(entry.path().filename()).starts_with(own_base_prefix())) {
      found.push_back(entry.path());
    }
  }
  return found;
}

// A lone "0" passes, "07" and empty text do not; the emptiness check must come first because s[0]
// is read afterwards.
bool is_decimal_without_leading_zero(const std::string& s) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  return s == "0" || s[0] != '0';
}

TEST(ScenarioEnvironment, PointsTheVariablesIntoOneFreshBaseDirectory) {
  // Setup does not set LOCALAPPDATA, so the value taken before the call must still be there after
  // it.
  auto local_before = get_env("LOCALAPPDATA");
  setup_environment();
  fs::path base = scenario_base_dir();
  ASSERT_FALSE(base.empty());
  EXPECT_EQ(base.parent_path(), temp_dir());
  EXPECT_TRUE(fs::is_directory(base));
  EXPECT_TRUE(fs::is_directory(base / "kiv"));
  EXPECT_EQ(get_env("HOME"), path_text(base));
  EXPECT_EQ(get_env("USERPROFILE"), path_text(base));
  EXPECT_EQ(get_env("KIV_HOME"), path_text(base / "kiv"));
  EXPECT_EQ(get_env("KIV_TRAMPOLINE_GUARD"), "1");
  EXPECT_EQ(get_env("LOCALAPPDATA"), local_before);
  // Every path of the home layout now lies inside the base directory.
  EXPECT_EQ(home_dir(), base / "kiv");
}

TEST(ScenarioEnvironment, BaseDirectoryNameIsPrefixPidAndNanoseconds) {
  setup_environment();
  std::string name = path_text(scenario_base_dir().filename());
  ASSERT_TRUE(name.starts_with(own_base_prefix())) << name;
  // The rest of the name is seconds followed by nine padded digits of nanoseconds: 1765700000 and
  // 123456789 make 10 + 9 = 19 digits.
  std::string nanos = name.substr(own_base_prefix().size());
  EXPECT_TRUE(is_decimal_without_leading_zero(nanos)) << name;
  EXPECT_EQ(nanos.size(), 19u) << "a clock between 2001 and 2286 gives 19 digits: " << name;
}

TEST(ScenarioEnvironment, SecondCallCreatesNoSecondBaseAndChangesNoVariable) {
  setup_environment();
  fs::path base = scenario_base_dir();
  auto dirs = own_base_dirs();
  auto values = scenario_vars();
  std::this_thread::sleep_for(2ms);  // a new base directory would get a new name
  setup_environment();
  EXPECT_EQ(scenario_base_dir(), base);
  EXPECT_EQ(own_base_dirs(), dirs);
  EXPECT_EQ(scenario_vars(), values);
}

TEST(ScenarioEnvironment, ConcurrentCallersShareOneBaseAndSeeTheSameValues) {
  auto dirs_before = own_base_dirs();
  struct Seen {
    fs::path base;
    std::vector<std::optional<std::string>> vars;
  };
  constexpr int CALLERS = 4;
  std::vector<Seen> seen(CALLERS);
  // Releases the threads only when all four have arrived, so that their calls overlap and late
  // ones may meet the running state and have to wait.
  std::barrier start(CALLERS);
  std::vector<std::thread> threads;
  for (int i = 0; i < CALLERS; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      setup_environment();
      // Each thread writes only its own slot of a vector already at full size, so no lock is
      // needed; the joins come before the first read.
      seen[i] = {scenario_base_dir(), scenario_vars()};
    });
  }
  for (auto& t : threads) t.join();
  for (const Seen& s : seen) {
    EXPECT_FALSE(s.base.empty());
    EXPECT_EQ(s.base, seen[0].base);
    EXPECT_EQ(s.vars, seen[0].vars);
  }
  EXPECT_EQ(seen[0].vars[0], path_text(seen[0].base));
  // One more directory if this test is the first to trigger the setup, none if an earlier test
  // already did.
  EXPECT_LE(own_base_dirs().size(), dirs_before.size() + 1);
}

TEST(ScenarioEnvironment, PerchIdIsLabelPidAndNanoseconds) {
  const std::string id = make_perch_id("mid-iter").str();
  std::string prefix = "mid-iter-" + std::to_string(current_pid()) + "-";
  ASSERT_TRUE(id.starts_with(prefix)) << id;
  EXPECT_TRUE(is_decimal_without_leading_zero(id.substr(prefix.size()))) << id;
  // Label and pid are the same in both ids, so the nanosecond part alone must tell them apart.
  EXPECT_NE(make_perch_id("mid-iter").str(), id) << "ids made one after the other differ";
}

TEST(ScenarioEnvironment, EpochNanosecondsAreExactDecimalText) {
  struct Case {
    int64_t secs;
    int64_t nanos;
    const char* text;
  };
  const Case cases[] = {
      {0, 0, "0"},
      {0, 7, "7"},
      {1, 5, "1000000005"},
      {1765700000, 123456789, "1765700000123456789"},
      // Past 2262 the nanosecond count no longer fits 64 bits.
      {std::numeric_limits<int64_t>::max(), 999999999, "9223372036854775807999999999"},
      {-1, 0, "0"},
      {-1, 999999999, "0"},
  };
  // For 1 s + 5 ns the fraction "5" is padded with eight zeros and put after "1", giving
  // 1000000005; with 0 whole seconds there is no padding, so 7 ns stays "7". The last case is one
  // nanosecond before 1970: its whole seconds are negative, which alone gives "0".
  for (const Case& c : cases) {
    EXPECT_EQ(epoch_nanos_text(std::chrono::seconds(c.secs), std::chrono::nanoseconds(c.nanos)),
              c.text)
        << c.secs << " s + " << c.nanos << " ns";
  }
}

TEST(ResetPerch, PerchWithoutFilesIsClearedSilently) {
  TempHome home;
  PerchId id = make_perch_id("reset");
  EXPECT_NO_THROW(reset_perch(id));
  EXPECT_FALSE(fs::exists(alarm_file_path(id)));
  EXPECT_FALSE(fs::exists(perch_dir(id)));
}

TEST(ResetPerch, RemovesAlarmFileAndWholePerchTreeOnly) {
  TempHome home;
  PerchId id = make_perch_id("reset");
  // The second perch gets the same files and must keep them, which shows that the reset reaches no
  // further than its own id.
  PerchId other = make_perch_id("other");
  ASSERT_NE(id, other);
  ASSERT_EQ(alarm_file_path(id), pulses_dir() / (id.str() + ".json"));
  for (const PerchId& p : {id, other}) {
    write_file(alarm_file_path(p), "[]");
    fs::create_directories(perch_dir(p) / "inbox" / "deep" / "er");
    write_file(perch_dir(p) / "ready", "");
    write_file(perch_dir(p) / "inbox" / "deep" / "er" / "1.msg", "hello");
  }
  reset_perch(id);
  EXPECT_FALSE(fs::exists(alarm_file_path(id)));
  EXPECT_FALSE(fs::exists(perch_dir(id)));
  EXPECT_TRUE(fs::is_directory(pulses_dir()));
  EXPECT_TRUE(fs::is_directory(rookery_dir()));
  EXPECT_EQ(read_file(alarm_file_path(other)), "[]");
  EXPECT_TRUE(fs::exists(perch_dir(other) / "inbox" / "deep" / "er" / "1.msg"));
}

// Short enough to keep the negative cases quick; positive cases find their proof at once.
constexpr std::chrono::milliseconds NO_PROOF_WAIT = 450ms;
// A ceiling, not a delay: wait_for_fire returns at the first look that finds proof. The 450 ms of
// the negative cases leave room for looks at about 0, 200 and 400 ms before the deadline ends the
// loop.
constexpr std::chrono::milliseconds PROOF_WAIT = 5s;

// The watcher trims the outside of the text and compares the rest with "[]" as a whole, so white
// space between the brackets or a second pair is no proof. Each case has its own home and perch
// id, so no earlier proof can answer for it.
TEST(WaitForFire, AlarmFileProofIsAnEmptyArrayAlone) {
  struct Case {
    const char* content;
    bool proof;
  };
  const Case cases[] = {
      {"[]", true},
      {"  []\n", true},
      {"\r\n\t[] \n\n", true},
      {"[ ]", false},
      {"[\n]", false},
      {"[{\"epoch\": 1, \"message\": \"m\"}]", false},
      {"", false},
      {"[][]", false},
      // White space beyond ASCII: NO-BREAK SPACE, NEL, IDEOGRAPHIC SPACE, LINE SEPARATOR.
      {"\xC2\xA0[]\xC2\x85", true},
      {"\xE3\x80\x80[]\xE2\x80\xA8", true},
      {"\xE2\x80\x8B[]", false},  // ZERO WIDTH SPACE is not white space
  };
  for (const Case& c : cases) {
    TempHome home;
    PerchId id = make_perch_id("watch");
    write_file(alarm_file_path(id), c.content);
    EXPECT_EQ(wait_for_fire(id, c.proof ? PROOF_WAIT : NO_PROOF_WAIT), c.proof)
        << "alarm file: \"" << c.content << "\"";
  }
}

// The watcher searches the body for "TIMED PULSE " with its trailing space, case-sensitively and
// at any position. That is why a forwarded pulse counts, while a body that ends after "PULSE" or
// goes straight on with "(" does not.
TEST(WaitForFire, SpoolProofIsAnUndeliveredTimedPulse) {
  struct Case {
    const char* body;
    bool proof;
  };
  const Case cases[] = {
      {"TIMED PULSE (target=1; fired=2): x", true},
      {"forwarded: TIMED PULSE (target=1; fired=2): x", true},
      {"TIMED PULSE", false},
      {"TIMED PULSE(target=1)", false},
      {"timed pulse (target=1)", false},
  };
  for (const Case& c : cases) {
    TempHome home;
    PerchId id = make_perch_id("watch");
    ASSERT_TRUE(enqueue_message(id, rookery_dir(), id, c.body).ok());
    EXPECT_EQ(wait_for_fire(id, c.proof ? PROOF_WAIT : NO_PROOF_WAIT), c.proof)
        << "body: \"" << c.body << "\"";
  }
}

TEST(WaitForFire, DeliveredTimedPulseIsNoProof) {
  TempHome home;
  PerchId id = make_perch_id("watch");
  ASSERT_TRUE(enqueue_message(id, rookery_dir(), id, "TIMED PULSE (target=1; fired=2): x").ok());
  auto rows = pending_messages(id, rookery_dir(), Queued::all);
  ASSERT_TRUE(rows.ok());
  // Exactly one row makes front() valid and ensures that the message marked below is the timed
  // pulse itself.
  ASSERT_EQ(rows->size(), 1u);
  ASSERT_TRUE(mark_delivered(id, rookery_dir(), {rows->front().id}).ok());
  EXPECT_FALSE(wait_for_fire(id, NO_PROOF_WAIT));
}

// Both kinds of proof exist, but under the other perch's id; the watcher must look only at the
// file and spool of the id it was given.
TEST(WaitForFire, ProofOfAnotherPerchDoesNotCount) {
  TempHome home;
  PerchId mine = make_perch_id("mine");
  PerchId theirs = make_perch_id("theirs");
  write_file(alarm_file_path(theirs), "[]");
  ASSERT_TRUE(enqueue_message(theirs, rookery_dir(), theirs, "TIMED PULSE (x): y").ok());
  (void)new_alarm(mine, 4102444800, "not yet");
  EXPECT_FALSE(wait_for_fire(mine, NO_PROOF_WAIT));
}

TEST(WaitForFire, NoticesAProofThatAppearsWhileWaiting) {
  TempHome home;
  PerchId id = make_perch_id("watch");
  (void)new_alarm(id, 4102444800, "not yet");
  // The proof is written after about 500 ms, so the looks at 0, 200 and 400 ms find none and a
  // later one must notice it.
  std::thread late([&] {
    std::this_thread::sleep_for(500ms);
    save_alarms(alarm_file_path(id), {});
  });
  bool fired = wait_for_fire(id, PROOF_WAIT);
  // Joined before the result is checked and before `id` and `home`, which the thread may still be
  // using, go out of scope.
  late.join();
  EXPECT_TRUE(fired);
}

TEST(ScenarioProgram, PlainRunListsBothCasesAsDisabledAndRunsNeither) {
  TempHome home;
  ProgramRun run = run_program({KIV_SCENARIOS_EXE});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("2 DISABLED TESTS"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("0 tests from 0 test suites ran"), std::string::npos) << run.out;

  ProgramRun list = run_program({KIV_SCENARIOS_EXE, "--gtest_list_tests"});
  EXPECT_EQ(list.exit_code, 0);
  // The two leading spaces are googletest's indent for test names, so a DISABLED_ prefix on the
  // test's own name would not match.
  auto mid = list.out.find("  mid_iteration_alarm_fires_within_5s\n");
  auto startup = list.out.find("  startup_scan_still_fires_within_5s\n");
  EXPECT_NE(mid, std::string::npos) << list.out;
  // Needed besides the order check: npos is the largest value, so a missing startup case would
  // pass EXPECT_LT.
  EXPECT_NE(startup, std::string::npos) << list.out;
  EXPECT_LT(mid, startup) << "the mid-iteration case is registered first";
}

}  // namespace
}  // namespace kiv
