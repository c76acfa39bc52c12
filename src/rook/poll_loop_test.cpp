// The poll loop's steps, run one at a time on this thread with a clock the test sets and an
// output it reads: deadlines are exact, and nothing waits on the time passing.
#include "rook/poll_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "common/markers.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/rookery.h"
#include "common/spool.h"
#include "common/trace.h"
#include "common/types.h"
#include "io/file_watch.h"
#include "io/sqlite_db.h"
#include "rook/new_alarm.h"
#include "rook/render.h"
#include "testing/test_support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testing_support::count_of;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::TempHome;
using testing_support::wait_until;
using testing_support::write_file;

// The perch every test runs.
const PerchId P = testing_support::perch("p");

// A second of the Unix clock well ahead of the machine's, so that alarms set by this clock are
// never due by the machine's and the alarm cache fires none of them by itself.
constexpr int64_t UNIX_SECOND = 4'000'000'000;

class FakeClock final : public LoopClock {
 public:
  steady_clock::time_point steady = steady_clock::now();
  int64_t unix = UNIX_SECOND * 1000 + 250;  // a quarter into its second

  steady_clock::time_point now() override { return steady; }
  int64_t unix_ms() override { return unix; }
  void advance(milliseconds by) {
    steady += by;
    unix += by.count();
  }
};

// Keeps every write apart, with whether the host's idle marker was there as it was made; the
// writes from `fail_from` on fail as a closed pipe would.
class CapturedOutput final : public LoopOutput {
 public:
  std::vector<std::string> writes;
  std::vector<bool> idle_marker_at_write;
  std::optional<std::size_t> fail_from;

  Status write(std::string_view text) override {
    if (fail_from && writes.size() >= *fail_from) {
      return Error{ErrorKind::io, "failed printing to stdout: Broken pipe"};
    }
    writes.emplace_back(text);
    idle_marker_at_write.push_back(idle_ready_exists(P));
    return Ok{};
  }
  std::string all() const {
    std::string out;
    for (const auto& w : writes) out += w;
    return out;
  }
};

// `prefix` and the number `i`, as message bodies are named here.
std::string numbered(std::string_view prefix, std::size_t i) {
  std::string text(prefix);
  text += std::to_string(i);
  return text;
}

std::string msg_block(const std::string& from, const std::string& body) {
  return "<EVENT type=\"msg\" from=\"" + from + "\">" + body + "</EVENT>\n";
}

std::string status_line(std::string_view colour, std::string_view text) {
  return "\x1b[" + std::string(colour) + "m" + std::string(text) + "\x1b[0m\n";
}

bool registered() { return lookup_address(P, rookery_dir()).has_value(); }

std::vector<SpoolMessage> queued() { return peek_messages(P, rookery_dir()).value(); }

std::string bodies(const std::vector<SpoolMessage>& rows) {
  std::string all;
  for (const auto& m : rows) all += m.sender + ":" + m.body + ";";
  return all;
}

// True once the listener has ended the connection in order: it took the sender's frame.
bool acknowledged(const Socket& sender) {
  char byte = 0;
  IoResult got =
      socket_recv(sender, &byte, 1, static_cast<int>(testing_support::WAIT_BOUND.count()));
  return got.ok() && *got == 0;
}

// The perch "p" as run_poll leaves it before its first iteration: its ready file and record,
// its listener bound and registered, the host idle; then its loop.
struct LoopRig {
  PollOptions options;
  FakeClock clock;
  CapturedOutput output;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  SpoolConnection spool{P, rookery_dir()};
  JournalWriter journal{journal_path()};
  PerchListener listener;
  Loop loop;
  std::vector<Socket> senders;  // each frame's connection, held until the loop answers it

  explicit LoopRig(PollOptions o)
      : options(std::move(o)),
        listener(bound_listener()),
        loop(P, options, rookery_dir(), perch_dir(P), stop, listener, spool, journal, {}, clock,
             output) {}

  static PerchListener bound_listener() {
    prepare_ready_file(P);
    write_info_json(build_info_record("p", "listen", current_pid(), "s", PerchState::listener,
                                      std::nullopt, std::nullopt),
                    info_json_path(P));
    PerchListener bound = PerchListener::bind(P, 100ms).value();
    touch_idle_ready(P);
    return bound;
  }

  // Each body's frame from "s", over a connection of its own.
  void send(const std::vector<std::string>& bodies) {
    for (const auto& body : bodies) {
      Socket s = connect_tcp(listener.address(), 5s).value();
      SocketStream out(s, steady_clock::now() + 5s);
      ASSERT_TRUE(write_message(out, "s", body).ok());
      senders.push_back(std::move(s));
    }
  }

  // The frames of `bodies`, taken by the listener as a wait of the loop would take them. Sent
  // from a thread of their own: a large one is written only as the listener reads it.
  std::vector<ReceivedFrame> arrived(const std::vector<std::string>& bodies) {
    std::thread sending([&] { send(bodies); });
    std::vector<ReceivedFrame> frames;
    wait_until([&] {
      for (auto& f : listener.receive_all(steady_clock::now() + 100ms)) {
        frames.push_back(std::move(f));
      }
      return frames.size() >= bodies.size();
    });
    sending.join();
    return frames;
  }

  // Runs the loop's wait until `done` holds.
  bool wait_for_message_until(const std::function<bool()>& done) {
    return wait_until([&] {
      EXPECT_FALSE(loop.wait_for_message());
      return done();
    });
  }
};

// A perch "p" that never ran: no spool, markers or record left by an earlier case.
void forget_perch() {
  std::error_code ec;
  fs::remove_all(perch_dir(P), ec);
}

PollOptions options_for_p(bool once = false) {
  PollOptions o;
  o.interval_ms = 100;
  o.once = once;
  return o;
}

class LoopTest : public ::testing::Test {
 protected:
  TempHome home;
  TempDir profile;  // no host plugin list, so no hand-off
  ScopedEnv userprofile{"USERPROFILE", path_text(profile.path())};
  ScopedEnv home_var{"HOME", path_text(profile.path())};
  ScopedEnv no_trace{"KIV_TRACE", std::nullopt};
  ScopedEnv no_wrapper{"ROOK_UNDER_WRAPPER", std::nullopt};

  // Waits bounded by the interval alone: a fake clock's deadlines mean nothing to a watch.
  LoopTest() { FileWatch::refuse_for_testing(true); }
  ~LoopTest() override { FileWatch::refuse_for_testing(false); }
};

// The wait ends at the nearest of: the interval (the guard look when asleep), the start of the
// next alarm's second by the system clock, the pulse and the spool deadlines.
TEST_F(LoopTest, TheWaitEndsAtTheNearestOfItsBounds) {
  struct Case {
    const char* what;
    uint64_t interval_ms;
    bool asleep;
    std::optional<int64_t> alarm_second;  // from the clock's second, which is 250 ms in
    bool lock_refused;
    std::optional<milliseconds> pulse, spool;  // from now
    milliseconds expected;
  };
  const Case cases[] = {
      {"the interval", 500, false, {}, false, {}, {}, 500ms},
      {"asleep: the guard look", 500, true, {}, false, {}, {}, GUARD_LOOK},
      {"asleep with a longer interval", 90'000, true, {}, false, {}, {}, 90'000ms},
      {"an interval past what a wait takes",
       1ull << 40,
       false,
       {},
       false,
       {},
       {},
       milliseconds(INT32_MAX)},
      {"an alarm's second", 60'000, true, 2, false, {}, {}, 1750ms},
      {"an alarm later than the interval", 500, false, 10, false, {}, {}, 500ms},
      {"an alarm in this second", 500, false, 0, false, {}, {}, 0ms},
      {"an alarm overdue", 500, true, -30, false, {}, {}, 0ms},
      {"an alarm due whose lock is refused", 500, false, -30, true, {}, {}, 500ms},
      {"an alarm past the clock's range", 500, false, int64_t{1} << 40, false, {}, {}, 500ms},
      {"the pulse deadline", 500, false, 2, false, 120ms, {}, 120ms},
      {"a pulse deadline already past", 500, false, {}, false, -5s, {}, 0ms},
      {"the spool deadline", 500, true, {}, false, 10s, 300ms, 300ms},
  };
  ::testing::internal::CaptureStderr();  // the refused lock's warning
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path alarms = alarm_path(P);
    fs::path lock = alarms;
    lock += ".lock";
    std::error_code ec;
    fs::remove_all(lock, ec);
    if (c.lock_refused) fs::create_directory(lock);  // a lock that cannot be taken, ever
    std::vector<Alarm> set;
    if (c.alarm_second) {
      // An overdue alarm with a refused lock is due by the machine's clock too.
      const int64_t base = c.lock_refused ? unix_now_secs() : UNIX_SECOND;
      set.push_back({base + *c.alarm_second, "a"});
    }
    write_file(alarms, alarms_text(set));

    PollOptions o = options_for_p();
    o.interval_ms = c.interval_ms;
    LoopRig rig(o);
    rig.loop.alarms.start_up();
    ASSERT_EQ(rig.loop.alarms.refused(), c.lock_refused);
    // A refused lock is work no file change announces: the loop never sleeps past its interval.
    EXPECT_EQ(rig.loop.retrying(), c.lock_refused);
    const auto now = rig.clock.now();
    if (c.pulse) rig.loop.pulse_deadline = now + *c.pulse;
    if (c.spool) rig.loop.spool_deadline = now + *c.spool;
    EXPECT_EQ(rig.loop.wait_deadline(now, c.asleep) - now, c.expected);
  }
  (void)::testing::internal::GetCapturedStderr();
}

TEST_F(LoopTest, ThePulseDeadlineEndsTheLoopWithItsLineAtItsSecond) {
  struct Case {
    const char* what;
    uint64_t pulse_secs;
    milliseconds later;
    bool ends;
  };
  const Case cases[] = {
      {"a moment before", 2, 1999ms, false},
      {"at the deadline", 2, 2000ms, true},
      {"well after", 2, 1h, true},
      {"a deadline beyond the clock", UINT64_MAX, 24h * 365 * 100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PollOptions o = options_for_p();
    o.pulse_secs = c.pulse_secs;
    LoopRig rig(o);
    rig.loop.start_up();
    rig.clock.advance(c.later);
    ::testing::internal::CaptureStderr();
    const Step end = rig.loop.check_pulse_deadline();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    if (!c.ends) {
      EXPECT_FALSE(end);
      EXPECT_TRUE(rig.output.writes.empty());
      EXPECT_TRUE(registered());
      continue;
    }
    ASSERT_TRUE(end);
    EXPECT_EQ(end->kind, PollEnd::pulse_trigger);
    ASSERT_EQ(rig.output.writes.size(), 1u);
    EXPECT_TRUE(std::regex_match(
        rig.output.writes[0],
        std::regex("PULSE_TRIGGER \\(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d (PT|PST|PDT)\\)\n")))
        << rig.output.writes[0];
    // The perch stays for its host's next start: the ready file is kept, the rest let go.
    EXPECT_TRUE(path_exists(ready_file_path(P)));
    EXPECT_FALSE(idle_ready_exists(P));
    EXPECT_FALSE(registered());
    EXPECT_EQ(read_info_record(info_json_path(P))->pid, PidValue(std::string("BUSY")));
  }
}

TEST_F(LoopTest, APulseLineThatCannotBeWrittenEndsTheLoopAsALostOutput) {
  PollOptions o = options_for_p();
  o.pulse_secs = 1;
  LoopRig rig(o);
  rig.loop.start_up();
  rig.clock.advance(1s);
  rig.output.fail_from = 0;
  ::testing::internal::CaptureStderr();
  const Step end = rig.loop.check_pulse_deadline();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "rook: failed printing to stdout: Broken pipe\n");
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, PollEnd::output_failed);
  EXPECT_FALSE(registered());
}

// While the host is busy a direct message is stored and the spool deadline starts; once it has
// passed, everything queued is printed, deferred rows too, and the loop goes on (or a `once`
// loop ends).
TEST_F(LoopTest, TheSpoolDeadlinePrintsEveryQueuedMessage) {
  for (bool once : {false, true}) {
    SCOPED_TRACE(once ? "once" : "running");
    forget_perch();
    LoopRig rig(options_for_p(once));
    clear_idle_ready(P);
    ASSERT_TRUE(enqueue_message(P, rookery_dir(), "x", "queued first").ok());
    ASSERT_TRUE(enqueue_message(P, rookery_dir(), "", "deferred one").ok());
    ASSERT_TRUE(open_spool(P, rookery_dir())
                    ->exec("UPDATE messages SET deferred = 1 WHERE body = 'deferred one'")
                    .ok());

    std::vector<ReceivedFrame> frames = rig.arrived({"direct"});
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_FALSE(rig.loop.store_arrived(frames));
    EXPECT_TRUE(acknowledged(rig.senders[0]));  // stored is taken
    EXPECT_EQ(rig.loop.spool_deadline, rig.clock.now() + SPOOL_TIMEOUT);
    EXPECT_EQ(bodies(queued()), "x:queued first;:deferred one;s:direct;");

    rig.clock.advance(SPOOL_TIMEOUT - 1ms);
    EXPECT_FALSE(rig.loop.check_spool_deadline());
    EXPECT_TRUE(rig.output.writes.empty());

    rig.clock.advance(1ms);
    ::testing::internal::CaptureStderr();
    const Step end = rig.loop.check_spool_deadline();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              status_line("36", "\u2713 TIMEOUT:p (5m spool timeout, delivering)"));
    EXPECT_EQ(rig.output.all(), msg_block("x", "queued first") + msg_block("", "deferred one") +
                                    msg_block("s", "direct"));
    EXPECT_TRUE(queued().empty());
    if (once) {
      ASSERT_TRUE(end);
      EXPECT_EQ(end->kind, PollEnd::once);
      EXPECT_FALSE(registered());
      EXPECT_FALSE(idle_ready_exists(P));
    } else {
      EXPECT_FALSE(end);
      EXPECT_FALSE(rig.loop.spool_deadline);
      EXPECT_TRUE(idle_ready_exists(P));  // handed back to the host
    }
  }
}

// The deadline lapses, printing nothing, once there is nothing for it to do.
TEST_F(LoopTest, TheSpoolDeadlineLapsesWhenTheHostIsIdleOrNothingIsReady) {
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"the host idle again (its own delivery prints the queue)", [] { touch_idle_ready(P); }},
      {"only deferred rows queued",
       [] {
         ASSERT_TRUE(open_spool(P, rookery_dir())->exec("UPDATE messages SET deferred = 1").ok());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    forget_perch();
    LoopRig rig(options_for_p());
    clear_idle_ready(P);
    std::vector<ReceivedFrame> frames = rig.arrived({"direct"});
    EXPECT_FALSE(rig.loop.store_arrived(frames));
    ASSERT_TRUE(rig.loop.spool_deadline);
    c.change();
    rig.clock.advance(SPOOL_TIMEOUT);
    EXPECT_FALSE(rig.loop.check_spool_deadline());
    EXPECT_FALSE(rig.loop.spool_deadline);
    EXPECT_TRUE(rig.output.writes.empty());
    EXPECT_EQ(queued().size(), 1u);
  }
}

// Event blocks go out in pieces of at most 64 messages or about 16 KiB, queued rows first, then
// frames in arrival order; each piece's rows are marked and its frames answered once it is
// written.
TEST_F(LoopTest, ABatchIsPrintedInPiecesAndEachPieceIsSettledOnceWritten) {
  struct Case {
    const char* what;
    std::size_t rows, row_bytes, frames;
    std::vector<std::size_t> pieces;  // messages in each write
  };
  const Case cases[] = {
      {"one message", 1, 10, 0, {1}},
      {"by count", 150, 10, 0, {64, 64, 22}},
      {"rows, then frames, by count", 63, 10, 2, {64, 1}},
      {"by size", 5, 7000, 0, {3, 2}},
      {"one message past the size", 1, 40'000, 1, {1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    forget_perch();
    LoopRig rig(options_for_p());
    std::string expected;
    for (std::size_t i = 0; i < c.rows; ++i) {
      const std::string body = std::to_string(i) + std::string(c.row_bytes, 'r');
      ASSERT_TRUE(enqueue_message(P, rookery_dir(), "q", body).ok());
      expected += msg_block("q", body);
    }
    std::vector<std::string> sent;
    for (std::size_t i = 0; i < c.frames; ++i) {
      sent.push_back(numbered("f", i));
      expected += msg_block("s", sent.back());
    }
    Batch batch{rig.spool.pending_messages(Queued::all).value(), rig.arrived(sent)};
    ASSERT_EQ(batch.arrived.size(), c.frames);

    EXPECT_FALSE(rig.loop.print_batch(batch));
    EXPECT_EQ(rig.output.all(), expected);
    std::vector<std::size_t> pieces;
    for (const auto& w : rig.output.writes) pieces.push_back(count_of(w, "</EVENT>\n"));
    EXPECT_EQ(pieces, c.pieces);
    EXPECT_TRUE(queued().empty());
    for (const Socket& s : rig.senders) EXPECT_TRUE(acknowledged(s));
  }
}

// A write that fails ends the loop; what it held is not lost: its rows stay queued, its frames
// and those after it are stored, and only the pieces written before count as printed.
TEST_F(LoopTest, ABatchWhoseOutputIsLostLeavesItsUnprintedMessagesQueued) {
  LoopRig rig(options_for_p());
  const int rows = static_cast<int>(PIECE_MESSAGES) + 4;
  std::string unprinted;
  for (int i = 0; i < rows; ++i) {
    ASSERT_TRUE(enqueue_message(P, rookery_dir(), "q", numbered("r", i)).ok());
    if (i >= static_cast<int>(PIECE_MESSAGES)) unprinted += "q:" + numbered("r", i) + ";";
  }
  Batch batch{rig.spool.pending_messages(Queued::all).value(), rig.arrived({"f0", "f1"})};
  rig.output.fail_from = 1;  // the first piece goes out, the second does not

  ::testing::internal::CaptureStderr();
  const Step end = rig.loop.print_batch(batch);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "rook: failed printing to stdout: Broken pipe\n");
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, PollEnd::output_failed);
  ASSERT_EQ(rig.output.writes.size(), 1u);
  EXPECT_EQ(count_of(rig.output.writes[0], "</EVENT>\n"), PIECE_MESSAGES);
  EXPECT_EQ(bodies(queued()), unprinted + "s:f0;s:f1;");
  for (const Socket& s : rig.senders) EXPECT_TRUE(acknowledged(s));  // stored is taken
  EXPECT_FALSE(registered());
}

// A block larger than a part is written as it is made, in parts, and settled once whole; when a
// part cannot be written, its frame goes to the spool whole, however much of it was shown.
TEST_F(LoopTest, ALargeBlockIsWrittenInPartsAndAFailedPartLosesNothing) {
  std::string large;
  while (large.size() < 3 * BLOCK_PART_BYTES) large += "a line of a large message & more\n";
  large += "end";
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "a part fails" : "all written");
    forget_perch();
    LoopRig rig(options_for_p());
    Batch batch{{}, rig.arrived({"small", large, "after"})};
    if (fails) rig.output.fail_from = 2;
    ::testing::internal::CaptureStderr();
    const Step end = rig.loop.print_batch(batch);
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_GE(rig.output.writes.size(), 2u);
    for (const auto& w : rig.output.writes) EXPECT_LE(w.size(), 2 * BLOCK_PART_BYTES);
    if (!fails) {
      EXPECT_GT(rig.output.writes.size(), 3u);
      EXPECT_FALSE(end);
      EXPECT_EQ(rig.output.all(), msg_block("s", "small") +
                                      event_block(P, "s", large, Route::direct) +
                                      msg_block("s", "after"));
      EXPECT_TRUE(queued().empty());
      for (const Socket& s : rig.senders) EXPECT_TRUE(acknowledged(s));
    } else {
      ASSERT_TRUE(end);
      EXPECT_EQ(end->kind, PollEnd::output_failed);
      EXPECT_EQ(bodies(queued()), "s:small;s:" + large + ";s:after;");
    }
  }
}

// The idle marker is away while a batch is printed and back after it, unless a `once` loop
// ends with the batch.
TEST_F(LoopTest, TheIdleMarkerIsAwayWhileABatchIsPrinted) {
  for (bool once : {false, true}) {
    SCOPED_TRACE(once ? "once" : "running");
    forget_perch();
    LoopRig rig(options_for_p(once));
    ASSERT_TRUE(enqueue_message(P, rookery_dir(), "q", "queued").ok());
    Batch batch{rig.spool.pending_messages(Queued::all).value(), rig.arrived({"arrived"})};
    const Step end = rig.loop.deliver_batch(batch);
    EXPECT_EQ(rig.output.all(), msg_block("q", "queued") + msg_block("s", "arrived"));
    EXPECT_EQ(rig.output.idle_marker_at_write, std::vector<bool>{false});
    EXPECT_EQ(idle_ready_exists(P), !once);
    EXPECT_EQ(end.has_value(), once);
    if (end) {
      EXPECT_EQ(end->kind, PollEnd::once);
    }
    EXPECT_EQ(registered(), !once);
  }
}

// A direct message reaches an idle host at once; a busy host's messages wait in the spool until
// it is idle again, and are then printed once each.
TEST_F(LoopTest, DirectMessagesWaitForTheIdleMarker) {
  LoopRig rig(options_for_p());
  rig.send({"hello"});
  ASSERT_TRUE(rig.wait_for_message_until([&] { return !rig.output.writes.empty(); }));
  EXPECT_EQ(rig.output.all(), msg_block("s", "hello"));
  EXPECT_TRUE(acknowledged(rig.senders[0]));
  EXPECT_TRUE(idle_ready_exists(P));

  clear_idle_ready(P);  // the host is busy
  rig.send({"later"});
  ASSERT_TRUE(rig.wait_for_message_until([&] { return queued().size() == 1; }));
  EXPECT_EQ(bodies(queued()), "s:later;");
  EXPECT_TRUE(acknowledged(rig.senders[1]));
  EXPECT_FALSE(rig.loop.deliver_idle());
  EXPECT_EQ(rig.output.all(), msg_block("s", "hello"));

  touch_idle_ready(P);
  EXPECT_FALSE(rig.loop.deliver_idle());
  EXPECT_EQ(rig.output.all(), msg_block("s", "hello") + msg_block("s", "later"));
  EXPECT_TRUE(queued().empty());
  EXPECT_FALSE(rig.loop.deliver_idle());  // printed once
  EXPECT_EQ(rig.output.writes.size(), 2u);
}

// Frames that arrive together are printed in arrival order, each once.
TEST_F(LoopTest, FramesThatArriveTogetherArePrintedInArrivalOrderEachOnce) {
  LoopRig rig(options_for_p());
  std::vector<std::string> sent;
  std::string expected;
  for (int i = 0; i < 6; ++i) {
    sent.push_back(numbered("m", i));
    expected += msg_block("s", sent.back());
  }
  rig.send(sent);
  ASSERT_TRUE(
      rig.wait_for_message_until([&] { return rig.output.all().size() >= expected.size(); }));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(rig.loop.wait_for_message());
  EXPECT_EQ(rig.output.all(), expected);
}

// While the records of what was just printed wait for a commit, the loop waits a moment for
// more frames; a change that ends that moment is looked at by the iteration, never slept
// through in a second wait. Here the loop's interval is an hour: only the change can end it.
TEST_F(LoopTest, AChangeThatEndsTheWaitForMoreFramesIsNotSleptThrough) {
  FileWatch::refuse_for_testing(false);
  PollOptions o = options_for_p();
  o.interval_ms = 3'600'000;
  LoopRig rig(o);
  EXPECT_FALSE(rig.loop.wait_for_message());  // arms the watch, and looks once more
  ASSERT_TRUE(rig.loop.watch.complete());
  rig.send({"hello"});
  ASSERT_TRUE(rig.wait_for_message_until([&] { return !rig.output.writes.empty(); }));
  ASSERT_TRUE(rig.journal.waiting());

  fs::remove(ready_file_path(P));
  auto waited = std::async(std::launch::async, [&] { return rig.loop.wait_for_message(); });
  const bool woke = waited.wait_for(testing_support::WAIT_BOUND) == std::future_status::ready;
  if (!woke) rig.send({"the end of a wait that slept through"});
  EXPECT_TRUE(woke);
  EXPECT_FALSE(waited.get());
  ::testing::internal::CaptureStderr();
  const Step end = rig.loop.check_stop_conditions();
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, PollEnd::ready_gone);
}

// A printed row whose mark as delivered fails is not printed again by the same loop, and is
// marked at a later look once the spool takes writes again.
TEST_F(LoopTest, RowsWhoseMarkFailedAreNotPrintedAgainAndMarkedLater) {
  LoopRig rig(options_for_p());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(enqueue_message(P, rookery_dir(), "s", numbered("m", i)).ok());
  }
  auto refuse_marks = [&](bool on) {
    ASSERT_TRUE(open_spool(P, rookery_dir())
                    ->exec(on ? "CREATE TRIGGER no_marks BEFORE UPDATE ON messages "
                                "BEGIN SELECT RAISE(ABORT, 'marks refused'); END"
                              : "DROP TRIGGER no_marks")
                    .ok());
  };
  refuse_marks(true);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(rig.loop.deliver_idle());
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("marks refused"), std::string::npos);
  EXPECT_EQ(rig.loop.unmarked.size(), 3u);
  EXPECT_TRUE(rig.loop.retrying());  // looked at again once an interval
  EXPECT_EQ(queued().size(), 3u);

  EXPECT_FALSE(rig.loop.deliver_idle());
  EXPECT_EQ(rig.loop.unmarked.size(), 3u);
  refuse_marks(false);
  EXPECT_FALSE(rig.loop.deliver_idle());
  EXPECT_TRUE(rig.loop.unmarked.empty());
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(rig.output.all(), msg_block("s", "m0") + msg_block("s", "m1") + msg_block("s", "m2"));
}

// Each way to ask the loop to stop ends it with TERMINATED, its registry row removed, and its
// ready file and stop request gone; without one it goes on.
TEST_F(LoopTest, EachStopRequestEndsTheLoop) {
  struct Case {
    const char* what;
    std::function<void(LoopRig&)> request;
    std::optional<PollEnd> expected;
  };
  const Case cases[] = {
      {"none", [](LoopRig&) {}, std::nullopt},
      {"console interrupt", [](LoopRig& r) { r.stop->store(true); }, PollEnd::interrupted},
      {"ready file removed", [](LoopRig&) { fs::remove(ready_file_path(P)); }, PollEnd::ready_gone},
      {".stop file", [](LoopRig&) { ASSERT_TRUE(request_stop(P, rookery_dir())); },
       PollEnd::stop_requested},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoopRig rig(options_for_p());
    c.request(rig);
    ::testing::internal::CaptureStderr();
    const Step end = rig.loop.check_stop_conditions();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(rig.output.writes.empty());
    if (!c.expected) {
      EXPECT_FALSE(end);
      EXPECT_EQ(err, "");
      EXPECT_TRUE(registered());
      EXPECT_TRUE(path_exists(ready_file_path(P)));
      continue;
    }
    ASSERT_TRUE(end);
    EXPECT_EQ(end->kind, *c.expected);
    EXPECT_EQ(err, status_line("36", "\u2716 TERMINATED:p"));
    EXPECT_FALSE(registered());
    EXPECT_FALSE(path_exists(ready_file_path(P)));
    EXPECT_FALSE(stop_requested(P, rookery_dir()));
  }
}

// An iteration says what its wait and its alarm drain are doing while tracing is on, and
// nothing at all while it is off.
TEST_F(LoopTest, AnIterationTracesOnlyWhileTracingIsOn) {
  for (bool on : {false, true}) {
    SCOPED_TRACE(on ? "on" : "off");
    ScopedEnv trace{"KIV_TRACE", on ? std::optional<std::string>("1") : std::nullopt};
    LoopRig rig(options_for_p());
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(rig.loop.iterate());
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (on) {
      EXPECT_NE(err.find("[POLL-DEBUG] deadline: next_epoch=None, now="), std::string::npos);
      EXPECT_NE(err.find("[POLL-DEBUG] calling drain_due_into_cache with 0 entries\n"),
                std::string::npos);
    } else {
      EXPECT_EQ(err, "");
    }
    EXPECT_TRUE(rig.output.writes.empty());
  }
}

}  // namespace
}  // namespace kiv
