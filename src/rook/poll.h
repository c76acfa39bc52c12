// The poll loop of one perch: start-up, then one iteration after another until an ending.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/listener.h"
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
  // Message blocks also say whether each sender was verified and name each message's id and
  // the id it answers (--attest, KIV_ATTEST).
  bool attest = false;
  PeerRule peers = PeerRule::any;  // which TCP senders the listener serves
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

// How a poll loop ended; after a hand-off, with the child's exit code.
struct PollOutcome {
  PollEnd kind;
  int child_code = 0;
};

// Runs the poll loop of `perch_id` on the calling thread until it ends, and returns the
// ending after its clean-up and status line; the caller ends the process with the code of that
// ending (the scenarios only end the thread). Throws ThreadStop for the failures that stop the
// thread (home layout, "Failed to create perch/inbox", "Failed to create ready file", "Failed to
// write info.json", the clock).
PollOutcome run_poll(const PerchId& perch_id, const PollOptions& options);

}  // namespace kiv
