// The poll loop of one perch: start-up, then one iteration after another until an ending.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/perch_id.h"

namespace kiv {

// How long queued direct messages wait for the idle marker before they are printed anyway.
constexpr std::chrono::seconds SPOOL_TIMEOUT{300};

struct PollOptions {
  std::string mode = "listen";
  bool force = false;
  bool live = false;
  bool psyche = false;
  uint64_t interval_ms = 500;
  std::optional<std::string> session_id;
  std::optional<uint64_t> pulse_secs;
  bool once = false;
};

enum class PollEnd {
  once,              // a `once` delivery; the loop returned
  duplicate,         // another live process holds the perch
  replaced,          // a forced start of the perch took over
  bind_failed,       // the listener could not be bound or registered
  pulse_trigger,     // the pulse deadline passed
  interrupted,       // console interrupt
  ready_gone,        // the ready file was removed
  stop_requested,    // ".stop" appeared
  signoff,           // the host's signoff document appeared
  handoff,           // the installed messenger ran as our child; its code is ours
  handoff_failed,    // the child could not be started
  handoff_deferred,  // a wrapper restarts us
  output_failed,     // standard output could not be written (its reader has gone)
};

// The exit code of a process whose poll loop ended with `kind`: 0 for the orderly endings (a
// loop replaced by a forced start among them) and a `once` delivery, 1 for duplicate, bind_failed,
// handoff_failed and output_failed, 2 for handoff_deferred, and the child's own code after a
// hand-off.
int exit_code_for(PollEnd kind, int child_code = 0);

// How a poll loop ended and the exit code its process should end with.
struct PollOutcome {
  PollEnd kind;
  int exit_code;
};

// Runs the poll loop of `perch_id` on the calling thread until it ends, and returns the
// ending after its clean-up and status line; the caller ends the process with its code (the
// scenarios only end the thread). Throws ThreadStop for the failures that stop the thread
// (home layout, "Failed to create perch/inbox", "Failed to create ready file",
// "Failed to write info.json", the clock).
PollOutcome run_poll(const PerchId& perch_id, const PollOptions& options);

}  // namespace kiv
