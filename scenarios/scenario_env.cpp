#include "scenario_env.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/result.h"
#include "base/text.h"
#include "common/rookery.h"
#include "common/spool.h"
#include "io/files.h"
#include "platform/platform.h"
#include "rook/new_alarm.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

enum class OnceState { not_run, running, done, failed };

// The once-flag of setup_environment and what it leaves behind; the process's only shared
// scenario state.
struct EnvOnce {
  std::mutex mutex;
  std::condition_variable changed;
  OnceState state = OnceState::not_run;
  fs::path base;
  std::string failure;
};

EnvOnce& env_once() {
  // Never destroyed: poll threads or late callers may still reach it while the process ends.
  static EnvOnce* once = new EnvOnce;
  return *once;
}

std::string base_dir_name() {
  return "kiv-18.7.1-test-" + std::to_string(current_pid()) + "-" + epoch_nanos_text();
}

void set_variable(const std::string& name, const std::string& value) {
  if (!set_env(name, value)) {
    stop_thread("Failed to set environment variable " + name,
                "the system refused the value \"" + value + "\"");
  }
}

// Runs once: the scenario base directory and the four variables that point into it.
fs::path prepare_environment() {
  fs::path base = temp_dir() / utf8_path(base_dir_name());
  fs::path home = base / "kiv";
  // A directory that cannot be made shows up later through the home layout's own failures.
  (void)create_private_directories(base);
  (void)create_private_directories(home);
  set_variable("HOME", path_text(base));
  set_variable("USERPROFILE", path_text(base));
  set_variable("KIV_HOME", path_text(home));
  set_variable("KIV_TRAMPOLINE_GUARD", "1");
  return base;
}

// The whole file as text; empty when it cannot be read.
std::string read_text_or_empty(const fs::path& p) { return read_whole_file(p).value_or(""); }

}  // namespace

void setup_environment() {
  EnvOnce& once = env_once();
  {
    std::unique_lock lock(once.mutex);
    once.changed.wait(lock, [&] { return once.state != OnceState::running; });
    if (once.state == OnceState::done) return;
    if (once.state == OnceState::failed) {
      stop_thread("Scenario environment could not be prepared", once.failure);
    }
    once.state = OnceState::running;
  }
  // The preparation runs unlocked so that waiters block on the condition, not on the mutex;
  // the running state keeps everyone else out.
  try {
    fs::path base = prepare_environment();
    std::lock_guard lock(once.mutex);
    once.base = std::move(base);
    once.state = OnceState::done;
  } catch (const std::exception& e) {
    // Every waiter must learn of the failure, whatever was thrown, before it goes on up.
    std::lock_guard lock(once.mutex);
    once.failure = e.what();
    once.state = OnceState::failed;
    once.changed.notify_all();
    throw;
  } catch (...) {
    std::lock_guard lock(once.mutex);
    once.failure = "unknown error";
    once.state = OnceState::failed;
    once.changed.notify_all();
    throw;
  }
  once.changed.notify_all();
}

fs::path scenario_base_dir() {
  EnvOnce& once = env_once();
  std::lock_guard lock(once.mutex);
  return once.base;
}

PerchId make_perch_id(std::string_view label) {
  std::string nanos = epoch_nanos_text();
  // Appended piecewise: a chain of "+" trips a false -Wrestrict in g++ 12 at -O3.
  std::string id(label);
  id += '-';
  id += std::to_string(current_pid());
  id += '-';
  id += nanos;
  std::optional<PerchId> perch = PerchId::parse(id);
  if (!perch) stop_thread("Invalid perch id", "the label makes no perch id");
  return std::move(*perch);
}

void reset_perch(const PerchId& perch_id) {
  remove_quietly(alarm_file_path(perch_id));
  std::error_code ec;
  fs::remove_all(perch_dir(perch_id), ec);
}

fs::path alarm_file_path(const PerchId& perch_id) { return alarm_path(perch_id); }

std::string epoch_nanos_text() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto whole = std::chrono::floor<std::chrono::seconds>(since);
  return epoch_nanos_text(whole,
                          std::chrono::duration_cast<std::chrono::nanoseconds>(since - whole));
}

std::string epoch_nanos_text(std::chrono::seconds whole, std::chrono::nanoseconds fraction) {
  if (fraction >= std::chrono::seconds(1)) {
    auto carry = std::chrono::floor<std::chrono::seconds>(fraction);
    whole += carry;
    fraction -= carry;
  }
  if (whole.count() < 0 || fraction.count() < 0) return "0";
  if (whole.count() == 0) return std::to_string(fraction.count());
  // whole seconds followed by exactly nine digits of nanoseconds: the decimal of
  // whole * 10^9 + fraction without a 64-bit product that runs out in 2262.
  std::string digits = std::to_string(fraction.count());
  return std::to_string(whole.count()) + std::string(9 - digits.size(), '0') + digits;
}

bool wait_for_fire(const PerchId& perch_id, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + timeout;
  const fs::path rookery = rookery_dir();
  for (;;) {
    if (Clock::now() >= deadline) return false;
    fs::path path = alarm_file_path(perch_id);
    if (entry_exists(path) && trim_unicode_white_space(read_text_or_empty(path)) == "[]")
      return true;
    auto peeked = peek_messages(perch_id, rookery);
    if (peeked.ok()) {
      for (const SpoolMessage& m : *peeked) {
        if (m.body.find("TIMED PULSE ") != std::string::npos) return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace kiv
