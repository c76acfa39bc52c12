// A loop with a minute's interval, on a thread of this process: every file it reacts to wakes it
// long before the minute is out, and a watch it loses leaves it polling at its interval.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "base/text.h"
#include "common/markers.h"
#include "common/registry.h"
#include "common/rookery.h"
#include "common/spool.h"
#include "common/trace.h"
#include "io/file_watch.h"
#include "rook/new_alarm.h"
#include "rook/poll.h"
#include "testing/test_support.h"

namespace kiv {
namespace {

using testing_support::perch;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::count_of;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::TempHome;
using testing_support::wait_until;
using testing_support::write_file;

constexpr uint64_t MINUTE_MS = 60'000;

class PollWakeTest : public ::testing::Test {
 protected:
  TempHome home;
  TempDir profile;
  TempDir work;
  ScopedEnv userprofile{"USERPROFILE", path_text(profile.path())};
  ScopedEnv home_var{"HOME", path_text(profile.path())};
  ScopedEnv no_trace{"KIV_TRACE", std::nullopt};
  ScopedEnv no_wrapper{"ROOK_UNDER_WRAPPER", std::nullopt};
  const fs::path cwd_before = fs::current_path();
  std::future<PollOutcome> loop;

  // The signoff scan reads the working directory the loop started in.
  PollWakeTest() { fs::current_path(work.path()); }
  ~PollWakeTest() override {
    if (loop.valid()) {
      std::error_code ec;
      fs::remove(ready_file_path(perch("p")), ec);  // never leave the loop running
      loop.wait();
    }
    fs::current_path(cwd_before);
    FileWatch::refuse_for_testing(false);
  }

  // Starts the loop of "p" and returns once it listens and has had time to fall asleep.
  bool start(uint64_t interval_ms = MINUTE_MS, bool once = false) {
    PollOptions options;
    options.interval_ms = interval_ms;
    options.once = once;
    loop = std::async(std::launch::async, [options] { return run_poll(perch("p"), options); });
    const bool listening = wait_until([&] {
      return lookup_address(perch("p"), rookery_dir()).has_value() &&
             path_exists(perch_dir(perch("p")) / ".idle-ready");
    });
    std::this_thread::sleep_for(500ms);
    return listening;
  }

  // How the loop ended, once it has; nullopt when it still runs after the bound (far less than
  // its minute).
  std::optional<PollEnd> ending() {
    if (loop.wait_for(testing_support::WAIT_BOUND) != std::future_status::ready) return {};
    return loop.get().kind;
  }

  // The host's plugin list, naming `install` as the messenger's directory.
  void write_plugin_list(const fs::path& install) {
    fs::create_directories(profile.path() / ".claude" / "plugins");
    write_file(profile.path() / ".claude" / "plugins" / "installed_plugins.json",
               "{\"plugins\":{\"kiv@tessel\":[{\"installPath\":\"" +
                   normalize_path_text(path_text(install)) + "\"}]}}");
  }
};

// Each change that ends the loop, made while it sleeps out its minute.
TEST_F(PollWakeTest, EachEndingIsSeenLongBeforeTheIntervalEnds) {
  struct Case {
    const char* what;
    std::function<void()> change;
    PollEnd expected;
  };
  const fs::path install = work.path() / "install";
  const Case cases[] = {
      {"ready file removed", [] { fs::remove(ready_file_path(perch("p"))); }, PollEnd::ready_gone},
      {".stop written", [] { request_stop(perch("p"), rookery_dir()); }, PollEnd::stop_requested},
      {"signoff document",
       [] {
         fs::create_directories(".claude");
         write_file(fs::path(".claude") / "p-signoff.md", "bye");
       },
       PollEnd::signoff},
      {"plugin list naming another messenger",
       [&] {
         fs::create_directories(install);
         write_file(install / messenger_exe_name(), "");
         write_plugin_list(install);
       },
       PollEnd::handoff_deferred},
  };
  ScopedEnv wrapper{"ROOK_UNDER_WRAPPER", "1"};  // a hand-off only announces itself
  ::testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(start());
    c.change();
    EXPECT_EQ(ending(), c.expected);
    std::error_code ec;
    fs::remove_all(".claude", ec);
    fs::remove_all(profile.path() / ".claude", ec);
    fs::remove_all(install, ec);
    fs::remove(perch_dir(perch("p")) / ".stop", ec);
  }
  (void)::testing::internal::GetCapturedStderr();
}

// The messenger named by a plugin list that is already there, installed while the loop sleeps.
TEST_F(PollWakeTest, AMessengerInstalledWhereThePluginListPointsIsSeen) {
  const fs::path install = work.path() / "later" / "bin";
  write_plugin_list(install);
  ScopedEnv wrapper{"ROOK_UNDER_WRAPPER", "1"};
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(start());
  fs::create_directories(install);
  write_file(install / messenger_exe_name(), "");
  EXPECT_EQ(ending(), PollEnd::handoff_deferred);
  (void)::testing::internal::GetCapturedStderr();
}

// What a sleeping loop must print: a `once` loop ends with the first batch it prints.
TEST_F(PollWakeTest, WhatIsToBePrintedIsPrintedLongBeforeTheIntervalEnds) {
  struct Case {
    const char* what;
    std::function<void()> before_sleep;  // once the loop listens
    std::function<void()> change;
  };
  const Case cases[] = {
      {"an alarm for now", [] {}, [] { new_alarm(perch("p"), unix_now_secs(), "now"); }},
      {"a message stored in the spool", [] {},
       [] { (void)enqueue_message(perch("p"), rookery_dir(), "s", "stored"); }},
      {"the host turning idle with a message queued",
       [] {
         clear_idle_ready(perch("p"));
         (void)enqueue_message(perch("p"), rookery_dir(), "s", "queued");
       },
       [] { touch_idle_ready(perch("p")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(start(MINUTE_MS, true));
    c.before_sleep();
    std::this_thread::sleep_for(500ms);
    c.change();
    const auto end = ending();
    const std::string out = ::testing::internal::GetCapturedStdout();
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(end, PollEnd::once);
    EXPECT_EQ(count_of(out, "</EVENT>"), 1u) << out;
  }
}

// A commune document is reported once an interval for as long as it stays, as before.
TEST_F(PollWakeTest, ACommuneDocumentIsReportedOnceAnInterval) {
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(start(300));
  fs::create_directories(".claude");
  write_file(fs::path(".claude") / "p-commune.md", "hello");
  EXPECT_TRUE(wait_until([] {
    auto n = count_undelivered_messages(perch("p-psyche"), rookery_dir());
    return n && *n >= 3;
  }));
  fs::remove(ready_file_path(perch("p")));
  EXPECT_EQ(ending(), PollEnd::ready_gone);
  (void)::testing::internal::GetCapturedStderr();
}

// A watched directory replaced takes the loop's watch with it; with no new watch granted the
// loop falls back to its interval, and sees a change there within it. (Moved away, then emptied:
// a loss every form of watch tells of at once.)
TEST_F(PollWakeTest, ALostWatchFallsBackToTheInterval) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  new_alarm(perch("p"), unix_now_secs() + 3600, "later");
  ASSERT_TRUE(start(1000, true));
  FileWatch::refuse_for_testing(true);
  const fs::path pulses = home.home() / "pulses";
  fs::rename(pulses, home.dir() / "old-pulses");
  fs::remove_all(home.dir() / "old-pulses");
  fs::create_directory(pulses);
  std::this_thread::sleep_for(500ms);  // the loss woke the loop; it could not watch again
  new_alarm(perch("p"), unix_now_secs(), "after the loss");
  EXPECT_EQ(ending(), PollEnd::once);
  const std::string out = ::testing::internal::GetCapturedStdout();
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_of(out, "after the loss"), 1u) << out;
}

}  // namespace
}  // namespace kiv
