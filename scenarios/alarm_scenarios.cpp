// The alarm delivery scenarios: each case runs the poll loop of a fresh perch on a thread of its
// own and watches the perch's files for proof that its one alarm fired in time. Both cases are
// disabled so that a plain run only lists them; --gtest_also_run_disabled_tests runs them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "common/markers.h"
#include "common/trace.h"
#include "platform/platform.h"
#include "rook/new_alarm.h"
#include "rook/poll.h"
#include "scenario_env.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds FIRE_TIMEOUT = 5s;
constexpr std::chrono::seconds MID_ITER_START_DELAY = 2s;
constexpr int64_t STARTUP_OVERDUE_SECS = 5;
constexpr int64_t MID_ITER_AHEAD_SECS = 2;

PollOptions scenario_poll_options() {
  PollOptions o;
  o.mode = "msg";
  o.force = true;
  o.live = true;
  o.psyche = false;
  o.interval_ms = 500;
  o.session_id = std::nullopt;
  o.pulse_secs = 30;
  o.once = false;
  return o;
}

// Nothing may escape a thread: a stopped poll loop only costs the case its proof.
void poll_thread_body(PerchId perch_id) noexcept {
  std::string what;
  try {
    (void)run_poll(perch_id, scenario_poll_options());
    return;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  write_err_line("poll thread of " + perch_id + " stopped: " + what + "\n");
}

// The poll thread of one case. finish() clears the perch, which removes its ready file and so
// ends the loop within one interval, then joins it: no poll loop outlives its case, so a run
// of both cases stays whole and no loop touches files after the process moves on.
class PollThread {
 public:
  explicit PollThread(PerchId perch_id) : perch_id_(std::move(perch_id)) {}
  PollThread(const PollThread&) = delete;
  PollThread& operator=(const PollThread&) = delete;

  // False when the thread cannot be created.
  bool start() {
    try {
      thread_ = std::thread(poll_thread_body, perch_id_);
      return true;
    } catch (const std::system_error&) {
      // The system gives no thread: the case fails as the scenario says.
      return false;
    }
  }

  void finish() {
    reset_perch(perch_id_);
    if (thread_.joinable()) thread_.join();
    // The loop's last iteration may have recreated a file of the perch before it noticed.
    reset_perch(perch_id_);
  }

  // A case cut short by a failure still ends its loop before it returns.
  ~PollThread() {
    if (!thread_.joinable()) return;
    try {
      reset_perch(perch_id_);
    } catch (...) {
      // The loop then ends at its pulse deadline.
    }
    thread_.join();
  }

 private:
  PerchId perch_id_;
  std::thread thread_;
};

// now + delta, or false when it leaves the signed 64-bit range.
bool offset_epoch(int64_t now, int64_t delta, int64_t& out) {
  constexpr int64_t MAX = std::numeric_limits<int64_t>::max();
  constexpr int64_t MIN = std::numeric_limits<int64_t>::min();
  if ((delta > 0 && now > MAX - delta) || (delta < 0 && now < MIN - delta)) return false;
  out = now + delta;
  return true;
}

TEST(DISABLED_alarm_delivery, mid_iteration_alarm_fires_within_5s) {
  setup_environment();
  const PerchId id = make_perch_id("mid-iter");
  reset_perch(id);
  PollThread poll(id);
  if (!poll.start()) FAIL() << "failed to spawn thread";
  std::this_thread::sleep_for(MID_ITER_START_DELAY);
  int64_t epoch = 0;
  if (!offset_epoch(unix_now_secs(), MID_ITER_AHEAD_SECS, epoch)) {
    FAIL() << "alarm epoch overflows a signed 64-bit number";
  }
  (void)new_alarm(id, epoch, "mid-iter-fire-me");
  // Without the idle marker the loop holds its deliveries, so the fired message stays in the
  // spool for the watcher to see.
  clear_idle_ready(id);
  const bool fired = wait_for_fire(id, FIRE_TIMEOUT);
  poll.finish();
  if (!fired) FAIL() << "mid-iteration alarm did not fire within 5s (regression: >554s on v1.9.0)";
}

TEST(DISABLED_alarm_delivery, startup_scan_still_fires_within_5s) {
  setup_environment();
  const PerchId id = make_perch_id("startup-scan");
  reset_perch(id);
  int64_t epoch = 0;
  if (!offset_epoch(unix_now_secs(), -STARTUP_OVERDUE_SECS, epoch)) {
    FAIL() << "alarm epoch overflows a signed 64-bit number";
  }
  (void)new_alarm(id, epoch, "startup-scan-fire-me");
  PollThread poll(id);
  if (!poll.start()) FAIL() << "failed to spawn thread";
  const bool fired = wait_for_fire(id, FIRE_TIMEOUT);
  poll.finish();
  if (!fired) {
    FAIL() << "startup-scan did not drain expired alarm within 5s (REQ-FIRE-02 regression)";
  }
}

}  // namespace
}  // namespace kiv

int main(int argc, char** argv) {
  kiv::prepare_standard_streams();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
