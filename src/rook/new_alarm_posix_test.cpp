// Alarms on POSIX: the poll loop killed while it fires them stores each exactly once after a
// restart, and the alarm file is the user's alone like every other file of the home.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "common/markers.h"
#include "common/registry.h"
#include "common/rookery.h"
#include "common/spool.h"
#include "common/trace.h"
#include "common/types.h"
#include "io/files.h"
#include "io/sqlite_db.h"
#include "platform/platform.h"
#include "rook/new_alarm.h"
#include "testing/test_support.h"

namespace kiv {
namespace {

PerchId as_perch(std::string_view text) { return testing_support::perch(text); }

using testing_support::perch;

namespace fs = std::filesystem;
using namespace testing_support;
using namespace std::chrono_literals;

const fs::path ROOK = KIV_ROOK_EXE;

EnvChanges loop_env(const TempHome& home, const TempDir& profile) {
  return {{"KIV_HOME", path_text(home.home())},  {"USERPROFILE", path_text(profile.path())},
          {"HOME", path_text(profile.path())},   {"LOCALAPPDATA", std::nullopt},
          {"KIV_TRACE", std::nullopt},           {"ROOK_SESSION_ID", std::nullopt},
          {"ROOK_HANDOFF_CHILD", std::nullopt},  {"ROOK_UNDER_WRAPPER", std::nullopt},
          {"KIV_TRAMPOLINE_GUARD", std::nullopt}};
}

// Every pulse row of the perch's spool, delivered or not, counted by alarm message.
std::map<std::string, int> stored_pulses(const std::string& perch) {
  std::map<std::string, int> out;
  Result<Database> db = Database::open(perch_dir(as_perch(perch)) / "spool.db", 5000);
  EXPECT_TRUE(db.ok());
  if (!db) return out;
  Result<Statement> s = db->prepare("SELECT body FROM messages WHERE body LIKE 'TIMED PULSE%'");
  EXPECT_TRUE(s.ok());
  if (!s) return out;
  for (Result<bool> row = s->step(); row.ok() && *row; row = s->step()) {
    const std::string body = s->column_text(0);
    ++out[body.substr(body.find("): ") + 3)];
  }
  return out;
}

// 100 alarms due together; the loop is killed at varied short delays into firing them, then
// started again and left to finish: each alarm stored once, the file empty, no journal left.
TEST(AlarmKill, ALoopKilledWhileFiringStoresEachAlarmOnceAfterRestart) {
  constexpr int ALARMS = 100;
  const int delays_ms[] = {0, 20, 50, 100, 150, 200, 300, 400, 600, 800};
  TempHome home;
  TempDir profile;
  TempDir work;
  ScopedEnv no_trace{"KIV_TRACE", std::nullopt};
  int tries = 0;
  for (int delay : delays_ms) {
    const std::string perch = "k" + std::to_string(tries++);
    SCOPED_TRACE(perch + ", killed after " + std::to_string(delay) + " ms");
    const int64_t due = unix_now_secs() - 1;
    std::vector<Alarm> alarms;
    for (int i = 0; i < ALARMS; ++i) alarms.push_back({due, "m" + std::to_string(i)});
    save_alarms(alarm_path(as_perch(perch)), alarms);

    const std::vector<std::string> argv{ROOK.string(), "poll", perch, "--interval-ms", "100"};
    {
      BackgroundProgram first(argv, loop_env(home, profile), work.path());
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      first.send_signal(SIGKILL);
      ASSERT_TRUE(first.wait_exit().has_value());
    }
    BackgroundProgram second(argv, loop_env(home, profile), work.path());
    const fs::path journal = fs::path(path_text(alarm_path(as_perch(perch))) + ".firing");
    // A generous bound: under a sanitizer and a loaded disk, start-up and a firing are slow.
    EXPECT_TRUE(wait_until(
        [&] {
          return read_whole_file(alarm_path(as_perch(perch))) == std::optional<std::string>("[]") &&
                 !entry_exists(journal);
        },
        60s))
        << second.err();
    second.send_signal(SIGTERM);
    // Ended cleanly, or by the signal itself when it came before the loop was up.
    const std::optional<int> code = second.wait_exit();
    EXPECT_TRUE(code == 0 || code == 128 + SIGTERM) << code.value_or(-1) << " " << second.err();

    std::map<std::string, int> stored = stored_pulses(perch);
    EXPECT_EQ(stored.size(), static_cast<std::size_t>(ALARMS)) << second.err();
    int doubled = 0;
    for (const auto& [message, times] : stored) doubled += times > 1 ? times - 1 : 0;
    EXPECT_EQ(doubled, 0) << second.err();
  }
}

// Everything a perch's life creates in the home, spool log and shared memory included.
TEST(PrivateFiles, EveryFileOfTheHomeIsTheUsersAloneUnderAnOpenUmask) {
  TempHome h;
  ScopedUmask umask(0);
  prepare_ready_file(as_perch("p"));
  write_info_json(
      build_info_record("p", "msg", 1, "s", PerchState::live, std::nullopt, std::string("/w")),
      info_json_path(as_perch("p")));
  write_status_file(as_perch("p"), 1, "msg");
  touch_idle_ready(as_perch("p"));
  ASSERT_TRUE(enqueue_message(as_perch("p"), rookery_dir(), "bob", "hello").ok());
  ASSERT_TRUE(register_agent(as_perch("p"), SocketAddress{"127.0.0.1", 1}, rookery_dir()).ok());
  ASSERT_TRUE(new_alarm(as_perch("p"), 4102444800, "later"));

  std::map<std::string, mode_t> wrong;
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(h.home())) {
    const mode_t want = e.is_directory() ? 0700 : 0600;
    files += e.is_regular_file() ? 1 : 0;
    if (mode_of(e.path()) != want)
      wrong[path_text(fs::relative(e.path(), h.home()))] = mode_of(e.path());
  }
  EXPECT_GE(files, 10u);  // ready, info.json, status, markers, spool and log, registry, alarms
  EXPECT_TRUE(wrong.empty()) << [&] {
    std::string out;
    char octal[8];
    for (const auto& [name, mode] : wrong) {
      std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
      out += name + " " + octal + "; ";
    }
    return out;
  }();
}

}  // namespace
}  // namespace kiv
