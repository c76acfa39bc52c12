// The poll loop's insides, for rook/poll.cpp and the loop's own tests; nothing else includes it.
// The loop reads time only through a LoopClock and writes event blocks only through a
// LoopOutput, so a test can drive each step with a clock it sets and an output it reads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "common/listener.h"
#include "common/markers.h"
#include "common/spool.h"
#include "common/types.h"
#include "common/win_spawn.h"
#include "io/file_watch.h"
#include "journal/journal.h"
#include "rook/handoff.h"
#include "rook/new_alarm.h"
#include "rook/poll.h"

namespace kiv {

// The time a loop goes by: a steady clock for its waits and deadlines, the system clock for
// its alarms. Poll thread only.
class LoopClock {
 public:
  virtual ~LoopClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  // Milliseconds since the Unix epoch (negative before 1970).
  virtual int64_t unix_ms() = 0;
};

// Where a loop's event blocks go. Poll thread only.
class LoopOutput {
 public:
  virtual ~LoopOutput() = default;
  // Writes `text` whole, or fails with the reason (its reader has gone, most likely).
  virtual Status write(std::string_view text) = 0;
};

// The machine's clocks, and the process's standard output.
LoopClock& system_loop_clock();
LoopOutput& standard_loop_output();

// The stamp sees every commit; the rare real look is a guard against what it cannot foresee.
constexpr std::chrono::seconds SPOOL_RECHECK{300};
// Where every file the loop reacts to is watched, it sleeps until one changes, and still looks
// this often for anything a notification missed (unless its interval is longer).
constexpr std::chrono::milliseconds GUARD_LOOK{60'000};
// Event blocks are written in pieces of at most about this many bytes and messages. A killed
// loop may show its last piece again after a restart, so pieces stay small; each costs one
// write and two commits (the journal's, then the marks'), which short messages share: for
// them the count is the bound, and 64 spread those commits over enough of them to keep a long
// queue's cost close to reading it.
constexpr std::size_t PIECE_BYTES = 16 << 10;
constexpr std::size_t PIECE_MESSAGES = 64;
// A block larger than this is written as it is made, in parts of about this size, rather than
// held whole (a pipe takes 1 MiB at once where the system allows it).
constexpr std::size_t BLOCK_PART_BYTES = 1 << 20;
// How long a loop with records waiting to be written waits for more frames before it writes.
constexpr std::chrono::milliseconds WRITE_SOON_GAP{2};

// An iteration's step either lets the loop go on (nullopt) or ends it.
using Step = std::optional<PollOutcome>;

// The process's working directory, or nullopt when it cannot be read.
std::optional<std::filesystem::path> current_dir();

// Writes event blocks in pieces: once a piece is written it is recorded in the journal, its
// frames are acknowledged to their senders and its rows marked delivered. A failed write leaves the
// piece's rows undelivered and its frames unacknowledged (in `frames`), with the reason in
// `failure`.
struct PiecePrinter {
  const PerchId& id;
  SpoolConnection& spool;
  JournalWriter& journal;
  LoopOutput& output;
  std::set<int64_t>& unmarked;
  // Message blocks say whether their senders were verified and name their ids (--attest).
  bool attest = false;
  std::string out = {};
  std::vector<const SpoolMessage*> rows = {};
  std::vector<ReceivedFrame> frames = {};
  std::string failure = {};

  // Adds the event block of a queued row (which lives until the piece is flushed) or of an
  // arrived frame, and writes the piece once it is full; false when a write failed.
  bool add_row(const SpoolMessage& row);
  bool add_frame(ReceivedFrame frame);
  bool full() const;
  // Writes what the piece holds, if anything; false when the write failed.
  bool flush();

 private:
  // Appends a message's event block, a large one written in parts as it is made; false when a
  // write failed.
  bool append_block(std::string_view sender, std::string_view body, Route route,
                    const MessageTags& tags, bool verified);
  // Writes `text` now; false, with the reason in `failure`, when that failed.
  bool write_part(std::string_view text);
};

// A batch printed together: what was queued, marked delivered once printed, then what just
// arrived, acknowledged to its senders once printed.
struct Batch {
  std::vector<SpoolMessage> queued;
  std::vector<ReceivedFrame> arrived;
};

// Everything the loop keeps between iterations.
struct Loop {
  // The loop of `id`, bound to `listener`, with the files run_poll has checked and the rows
  // printed at start-up but not yet marked delivered. Throws ThreadStop when the pulses
  // directory cannot be created.
  Loop(const PerchId& id, const PollOptions& o, std::filesystem::path rookery,
       std::filesystem::path perch, std::shared_ptr<std::atomic<bool>> stop,
       PerchListener& listener, SpoolConnection& spool, JournalWriter& journal,
       std::set<int64_t> unmarked, LoopClock& clock, LoopOutput& output);

  // What runs once before the first iteration: the pulse deadline, the alarms' start-up scan,
  // the working directory the signoff scan reads.
  void start_up();

  const PollOptions& o;
  PerchId id;
  uint32_t pid = current_pid();
  std::filesystem::path rookery;
  std::filesystem::path perch;
  LoopMarkers markers;  // resolved once: an idle iteration costs a few stats
  std::shared_ptr<std::atomic<bool>> stop;
  PerchListener& listener;
  AlarmCache alarms;
  // Open while frames keep arriving; a wait that ends without any closes it, so an idle loop
  // holds no spool file open.
  SpoolConnection& spool;
  // Open, like the spool, while messages keep coming.
  JournalWriter& journal;
  LoopClock& clock;
  LoopOutput& output;
  HandoffTarget handoff = {};
  FileWatch watch = {};
  bool commune_reported = false;  // by the last signoff scan
  bool look_failed = false;       // the last look into the spool
  std::optional<std::chrono::steady_clock::time_point> pulse_deadline = {};
  std::optional<std::chrono::steady_clock::time_point> spool_deadline = {};
  std::optional<std::filesystem::path> cwd = {};
  // The spool as it was before the last look that found nothing of a kind, and when that look
  // ran: while it is unchanged another look would find nothing either.
  struct Quiet {
    std::optional<SpoolStamp> stamp;
    std::chrono::steady_clock::time_point since;
  };
  Quiet quiet[2] = {};
  std::set<int64_t> unmarked = {};  // printed, not yet marked delivered

  // One iteration: its steps in order, the first ending it returns ends the loop.
  Step iterate();

  // The steps of one iteration, in the order iterate() runs them after reloading the alarms.
  Step scan_signoff();
  Step check_pulse_deadline();
  Step check_spool_deadline();
  Step check_stop_conditions();  // takeover, interrupt, ready file gone, ".stop"
  Step check_handoff();
  Step wait_for_message();
  void drain_alarms();
  Step deliver_idle();

  std::vector<std::filesystem::path> watched_files() const;
  bool idle() const;
  // Work no file change announces, done again once an interval: a commune document reported,
  // printed rows still to mark, a look into the spool that failed, alarms whose lock is refused
  // or whose file could not be read.
  bool retrying() const;
  // True when an alarm of the cache is due by the loop's clock and its lock is not refused.
  bool alarm_due() const;
  Step store_arrived(std::vector<ReceivedFrame>& frames);
  Step deliver_batch(Batch& batch);
  Step print_batch(Batch& batch);
  Step output_lost(std::vector<ReceivedFrame>& unprinted, const std::string& reason);
  std::chrono::steady_clock::time_point wait_deadline(std::chrono::steady_clock::time_point now,
                                                      bool asleep) const;
  Result<std::vector<SpoolMessage>> queued_if_changed(Queued which);
  PollOutcome terminate(PollEnd kind);
  PollOutcome end_once();
};

// run_poll, with the loop's clock and output given.
PollOutcome run_poll(const PerchId& perch_id, const PollOptions& options, LoopClock& clock,
                     LoopOutput& output);

}  // namespace kiv
