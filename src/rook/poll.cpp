#include "rook/poll.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <memory>
#include <set>
#include <vector>

#include "base/text.h"
#include "common/deliver.h"
#include "common/journal.h"
#include "common/listener.h"
#include "common/markers.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/rookery.h"
#include "common/spool.h"
#include "common/trace.h"
#include "common/types.h"
#include "common/version.h"
#include "common/win_spawn.h"
#include "io/file_watch.h"
#include "io/files.h"
#include "platform/platform.h"
#include "rook/handoff.h"
#include "rook/new_alarm.h"
#include "rook/render.h"
#include "rook/signoff.h"

namespace kiv {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int exit_code_for(PollEnd kind, int child_code) {
  switch (kind) {
    case PollEnd::duplicate:
    case PollEnd::bind_failed:
    case PollEnd::handoff_failed:
    case PollEnd::output_failed:
      return 1;
    case PollEnd::handoff_deferred:
      return 2;
    case PollEnd::handoff:
      return child_code;
    case PollEnd::once:
    case PollEnd::pulse_trigger:
    case PollEnd::interrupted:
    case PollEnd::ready_gone:
    case PollEnd::stop_requested:
    case PollEnd::signoff:
      return 0;
  }
  return 1;
}

namespace {

// The stamp sees every commit; the rare real look is a guard against what it cannot foresee.
constexpr std::chrono::seconds SPOOL_RECHECK{300};
// Where every file the loop reacts to is watched, it sleeps until one changes, and still looks
// this often for anything a notification missed (unless its interval is longer).
constexpr std::chrono::milliseconds GUARD_LOOK{60'000};
// Event blocks are written in pieces of at most about this many bytes and messages. A killed
// loop may show its last piece again after a restart, so pieces stay small; each costs one
// write and one commit.
constexpr std::size_t PIECE_BYTES = 16 << 10;
constexpr std::size_t PIECE_MESSAGES = 16;

// How long a loop with records waiting to be written waits for more frames before it writes.
constexpr std::chrono::milliseconds WRITE_SOON_GAP{2};

using Step = std::optional<PollOutcome>;

PollOutcome outcome(PollEnd kind, int child_code = 0) {
  return PollOutcome{kind, exit_code_for(kind, child_code)};
}

std::optional<fs::path> current_dir() {
  std::error_code ec;
  fs::path p = fs::current_path(ec);
  if (ec) return std::nullopt;
  return p;
}

// Adds `secs` to `t`, or nullopt when the sum does not fit the clock.
std::optional<Clock::time_point> later_by(Clock::time_point t, uint64_t secs) {
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - t);
  if (secs >= static_cast<uint64_t>(room.count())) return std::nullopt;
  return t + std::chrono::seconds(secs);
}

std::string clock_text(Clock::time_point t) {
  return std::to_string(
             std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count()) +
         "ns";
}

// Milliseconds from the system clock's now to the start of `epoch`'s second, 0 when it has
// begun, saturating for epochs too far away to matter.
int64_t ms_until_epoch(int64_t epoch) {
  constexpr int64_t FAR = int64_t{1} << 40;  // about 35 years, in milliseconds
  const int64_t now_ms = unix_now_ms();
  if (epoch >= FAR / 1000 + now_ms / 1000) return FAR;
  return std::max<int64_t>(epoch * 1000 - now_ms, 0);
}

// Marks printed rows delivered. Rows whose mark did not take join `unmarked`: this loop never
// prints them again and marks them at its next look (a restart may still show them twice).
void mark_printed(const std::string& id, SpoolConnection& spool, const std::vector<int64_t>& ids,
                  std::set<int64_t>& unmarked) {
  if (ids.empty()) return;
  Status marked = spool.mark_delivered(ids);
  if (marked) return;
  print_warning("Failed to mark printed messages of " + id +
                " delivered: " + marked.error().message);
  unmarked.insert(ids.begin(), ids.end());
}

// Writes event blocks in pieces: once a piece is written it is recorded in the journal, its
// frames are acknowledged to their senders and its rows marked delivered. A failed write leaves the
// piece's rows undelivered and its frames unacknowledged (in `frames`), with the reason in
// `failure`.
struct PiecePrinter {
  const std::string& id;
  SpoolConnection& spool;
  JournalWriter& journal;
  std::set<int64_t>& unmarked;
  std::string out = {};
  std::vector<int64_t> rows = {};
  std::vector<ReceivedFrame> frames = {};
  std::string failure = {};
  // What the journal is told of the piece; a frame's sender and body live in `texts`.
  std::vector<JournalEntry> entries = {};
  std::deque<SenderBody> texts = {};

  // `row` lives until the piece is flushed.
  bool add_row(const SpoolMessage& row, const std::string& block) {
    out += block;
    rows.push_back(row.id);
    entries.push_back(JournalEntry{JournalEntry::Event::printed, id, row.sender, row.body,
                                   Route::spool, SpoolRowRef{row.id, row.created_at},
                                   std::nullopt});
    return !full() || flush();
  }
  bool add_frame(ReceivedFrame frame, SenderBody text, const std::string& block) {
    out += block;
    frames.push_back(std::move(frame));
    const SenderBody& kept = texts.emplace_back(std::move(text));
    entries.push_back(JournalEntry{JournalEntry::Event::printed, id, kept.sender, kept.body,
                                   Route::listener, std::nullopt, frames.back().sender_port});
    return !full() || flush();
  }
  bool full() const {
    return out.size() >= PIECE_BYTES || rows.size() + frames.size() >= PIECE_MESSAGES;
  }
  bool flush() {
    if (out.empty()) return true;
    try {
      write_stdout(out);
    } catch (const std::exception& e) {
      failure = e.what();
      return false;
    }
    out.clear();
    // Senders first: each waits only so long before it takes its frame back and stores it too.
    // Then the record, once shown and never before: a crash in between leaves a record missing,
    // never one for a message the host did not see. The records of printed rows are written
    // before the rows are marked, so that a row marked delivered never keeps a record saying it
    // waits; those of frames alone may wait to share the commit of the next pieces.
    PerchListener::acknowledge(frames);
    if (rows.empty()) {
      journal.write_soon(entries);
    } else {
      (void)journal.write(entries);
    }
    entries.clear();
    texts.clear();
    frames.clear();
    mark_printed(id, spool, rows, unmarked);
    rows.clear();
    return true;
  }
};

// Stores the frames in the spool, acknowledges them, and records in the journal that they wait
// there: the record does not hold the senders back.
Status store_frames(const std::string& id, SpoolConnection& spool, JournalWriter& journal,
                    std::vector<ReceivedFrame>& frames) {
  std::vector<NewMessage> messages;
  for (const auto& f : frames) {
    SenderBody m = split_reply_to(f.payload);
    messages.push_back(NewMessage{std::move(m.sender), std::move(m.body)});
  }
  std::vector<SpoolRowRef> rows;
  if (Status stored = spool.enqueue_messages(messages, &rows); !stored) return stored;
  std::vector<JournalEntry> entries;
  for (std::size_t i = 0; i < messages.size() && i < rows.size(); ++i) {
    entries.push_back(JournalEntry{JournalEntry::Event::stored, id, messages[i].sender,
                                   messages[i].body, Route::listener, rows[i],
                                   frames[i].sender_port});
  }
  PerchListener::acknowledge(frames);
  journal.write_soon(entries);  // a row without its record gets one when it is printed
  return Ok{};
}

// A batch printed together: what was queued, marked delivered once printed, then what just
// arrived, acknowledged to its senders once printed.
struct Batch {
  std::vector<SpoolMessage> queued;
  std::vector<ReceivedFrame> arrived;
};

// Everything the loop keeps between iterations.
struct Loop {
  // The loop of `o.perch_id`, bound to `listener`, with the files run_poll has checked and the
  // rows printed at start-up but not yet marked delivered. Throws ThreadStop when the pulses
  // directory cannot be created.
  Loop(const PollOptions& o, fs::path rookery, fs::path perch, fs::path ready,
       std::shared_ptr<std::atomic<bool>> stop, PerchListener& listener, SpoolConnection& spool,
       JournalWriter& journal, std::set<int64_t> unmarked)
      : o(o),
        id(o.perch_id),
        rookery(std::move(rookery)),
        perch(std::move(perch)),
        ready(std::move(ready)),
        markers(loop_markers(this->perch)),
        stop(std::move(stop)),
        listener(listener),
        alarms(o.perch_id, alarm_lock_wait(o.interval_ms)),
        spool(spool),
        journal(journal),
        unmarked(std::move(unmarked)) {}

  // What runs once before the first iteration: the pulse deadline, the alarms' start-up scan,
  // the working directory the signoff scan reads.
  void start_up();

  const PollOptions& o;
  std::string id;
  fs::path rookery;
  fs::path perch;
  fs::path ready;
  LoopMarkers markers;  // resolved once: an idle iteration costs a few stats
  std::shared_ptr<std::atomic<bool>> stop;
  PerchListener& listener;
  AlarmCache alarms;
  // Open while frames keep arriving; a wait that ends without any closes it, so an idle loop
  // holds no spool file open.
  SpoolConnection& spool;
  // Open, like the spool, while messages keep coming.
  JournalWriter& journal;
  HandoffTarget handoff = {};
  FileWatch watch = {};
  bool commune_reported = false;  // by the last signoff scan
  bool look_failed = false;       // the last look into the spool
  std::optional<Clock::time_point> pulse_deadline = {};
  std::optional<Clock::time_point> spool_deadline = {};
  std::optional<fs::path> cwd = {};
  // The spool as it was before the last look that found nothing of a kind, and when that look
  // ran: while it is unchanged another look would find nothing either.
  struct Quiet {
    std::optional<SpoolStamp> stamp;
    Clock::time_point since;
  };
  Quiet quiet[2] = {};
  std::set<int64_t> unmarked = {};  // printed, not yet marked delivered

  Step iterate();

  // The steps of one iteration, in the order iterate() runs them after reloading the alarms.
  Step scan_signoff();
  Step check_pulse_deadline();
  Step check_spool_deadline();
  Step check_stop_conditions();  // interrupt, ready file gone, ".stop"
  Step check_handoff();
  Step wait_for_message();
  void drain_alarms();
  Step deliver_idle();

  std::vector<fs::path> watched_files() const;
  bool idle() const { return path_exists(markers.idle_ready); }
  // Work no file change announces, done again once an interval: a commune document reported,
  // printed rows still to mark, a look into the spool that failed, alarms whose lock is refused.
  bool retrying() const {
    return commune_reported || !unmarked.empty() || look_failed || alarms.refused();
  }
  Step store_arrived(std::vector<ReceivedFrame>& frames);
  Step deliver_batch(Batch& batch);
  Step print_batch(Batch& batch);
  Step output_lost(std::vector<ReceivedFrame>& unprinted, const std::string& reason);
  Clock::time_point wait_deadline(Clock::time_point now, bool asleep) const;
  Result<std::vector<SpoolMessage>> queued_if_changed(Queued which);
  PollOutcome terminate(PollEnd kind);
  PollOutcome end_once();
};

Step Loop::iterate() {
  alarms.reload_if_changed();  // another writer may have changed the alarm file
  if (auto end = scan_signoff()) return end;
  if (auto end = check_pulse_deadline()) return end;
  if (auto end = check_spool_deadline()) return end;
  if (auto end = check_stop_conditions()) return end;
  if (auto end = check_handoff()) return end;
  if (auto end = wait_for_message()) return end;
  drain_alarms();
  return deliver_idle();
}

void Loop::start_up() {
  if (o.pulse_secs) pulse_deadline = later_by(Clock::now(), *o.pulse_secs);
  // Alarms that fell due while nobody listened fire before the first wait.
  alarms.start_up();
  cwd = current_dir();
}

// Everything an iteration reacts to that the system can tell of: the markers, the alarm file,
// the host's documents and plugin list, and the messenger the list names. Frames wake the wait
// by themselves; the spool is watched through ".has-messages", which every store touches.
std::vector<fs::path> Loop::watched_files() const {
  std::vector<fs::path> files{markers.ready, markers.stop, markers.idle_ready, markers.has_messages,
                              alarms.file()};
  if (cwd) {
    for (fs::path& doc : signoff_document_paths(*cwd, id)) files.push_back(std::move(doc));
  }
  if (handoff.plugin_list()) files.push_back(*handoff.plugin_list());
  if (handoff.named()) files.push_back(*handoff.named());
  return files;
}

Step Loop::scan_signoff() {
  if (!cwd) return std::nullopt;
  const auto ack_wait =
      std::min<std::chrono::milliseconds>(ACK_WAIT, std::chrono::milliseconds(o.interval_ms));
  const SignoffOutcome scanned = signoff_scan(*cwd, id, listener, ready, perch, ack_wait);
  if (scanned == SignoffOutcome::signed_off) return outcome(PollEnd::signoff);
  commune_reported = scanned == SignoffOutcome::reported;
  return std::nullopt;
}

Step Loop::check_pulse_deadline() {
  if (!pulse_deadline || Clock::now() < *pulse_deadline) return std::nullopt;
  const std::string stamp_now = local_timestamp();
  clear_idle_ready(id);
  listener.release();
  write_stdout("PULSE_TRIGGER (" + stamp_now + ")\n");
  return outcome(PollEnd::pulse_trigger);
}

// Direct messages spooled while the host was busy are printed anyway once the spool deadline
// passes; the deadline lapses as soon as nothing is queued or the host is idle again.
Step Loop::check_spool_deadline() {
  if (!spool_deadline) return std::nullopt;
  if (idle()) {
    spool_deadline.reset();  // the idle delivery below prints the queue
    return std::nullopt;
  }
  auto count = spool.count_ready_messages();
  if ((count ? *count : 1) == 0) {
    spool_deadline.reset();
    return std::nullopt;
  }
  if (Clock::now() < *spool_deadline) return std::nullopt;
  print_notice(ICON_PROGRESS, "TIMEOUT:" + id + " (5m spool timeout, delivering)");
  Batch batch;
  auto queued = spool.pending_messages(Queued::all);
  if (queued) batch.queued = std::move(*queued);
  if (queued || o.once) return deliver_batch(batch);
  spool_deadline.reset();
  return std::nullopt;
}

Step Loop::check_stop_conditions() {
  if (stop->load()) {
    remove_quietly(ready);
    return terminate(PollEnd::interrupted);
  }
  if (!path_exists(ready)) return terminate(PollEnd::ready_gone);
  if (path_exists(markers.stop)) {
    clear_stop_request(id, rookery);
    remove_quietly(ready);
    return terminate(PollEnd::stop_requested);
  }
  return std::nullopt;
}

Step Loop::check_handoff() {
  const std::optional<fs::path> exe = handoff.find();
  if (exe) journal.write_waiting();  // the messenger may run for hours
  const HandoffOutcome handed = handoff_check(id, o.live, o.psyche, listener, ready, exe);
  switch (handed.kind) {
    case HandoffOutcome::none:
      return std::nullopt;
    case HandoffOutcome::deferred:
      return outcome(PollEnd::handoff_deferred);
    case HandoffOutcome::ran:
      return outcome(PollEnd::handoff, handed.child_code);
    case HandoffOutcome::failed:
      return outcome(PollEnd::handoff_failed);
  }
  return std::nullopt;
}

// Direct messages are printed at once, after what is queued, while the host is idle; otherwise
// they are spooled and the spool deadline starts. The wait also ends when a watched file
// changes. A watch armed anew (the first one too) first gets one more look: what changed before
// it was armed, the alarms fired at start-up among them, wakes no wait.
Step Loop::wait_for_message() {
  const bool rearmed = watch.watch(watched_files());
  const auto next = alarms.next_epoch();
  const auto now = Clock::now();
  const auto deadline = rearmed ? now : wait_deadline(now, watch.complete() && !retrying());
  if (trace_enabled()) {
    trace_line("[POLL-DEBUG] deadline: next_epoch=" +
               optional_trace_text(next ? std::optional<std::string>(std::to_string(*next))
                                        : std::nullopt) +
               ", now=" + clock_text(now));
  }
  std::vector<ReceivedFrame> frames;
  if (journal.waiting()) {
    // The records of the last pieces share a commit with the next ones only while frames keep
    // coming (their senders, answered, are often still connecting again): none waits longer.
    frames = listener.receive_all(std::min(deadline, now + WRITE_SOON_GAP), &watch.directories());
    if (frames.empty()) journal.write_waiting();
  }
  if (frames.empty()) frames = listener.receive_all(deadline, &watch.directories());
  if (frames.empty()) {
    spool.close();
    journal.idle();
    return std::nullopt;
  }
  if (!idle()) return store_arrived(frames);
  Batch batch;
  if (auto queued = queued_if_changed(Queued::all)) batch.queued = std::move(*queued);
  batch.arrived = std::move(frames);
  return deliver_batch(batch);
}

Step Loop::store_arrived(std::vector<ReceivedFrame>& frames) {
  PerchListener::drop_taken_back(frames);
  if (frames.empty()) return std::nullopt;
  Status stored = store_frames(id, spool, journal, frames);
  if (!stored) {
    // Nothing is dropped: what cannot be kept for later is printed now.
    print_warning("Failed to store a message for " + id +
                  ", printing it now: " + stored.error().message);
    Batch batch;
    batch.arrived = std::move(frames);
    return print_batch(batch);
  }
  if (!spool_deadline) {
    spool_deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(o.spool_timeout);
  }
  return std::nullopt;
}

void Loop::drain_alarms() {
  // An alarm written while the loop waited fires now rather than one wait later.
  alarms.reload_if_changed();
  trace_line("[POLL-DEBUG] calling drain_due_into_cache with " +
             std::to_string(alarms.alarms().size()) + " entries");
  alarms.drain_due();
}

Step Loop::deliver_idle() {
  if (!idle()) return std::nullopt;
  auto queued = queued_if_changed(Queued::ready);
  if (!queued) return std::nullopt;
  if (queued->empty()) {
    spool_deadline.reset();
    return std::nullopt;
  }
  Batch batch{std::move(*queued), {}};
  return deliver_batch(batch);
}

// The idle-marker handshake: the marker is away while a batch is printed and back after it,
// unless a `once` loop ends with this batch.
Step Loop::deliver_batch(Batch& batch) {
  clear_idle_ready(id);
  if (auto end = print_batch(batch)) return end;
  if (o.once) return end_once();
  spool_deadline.reset();
  touch_idle_ready(id);
  return std::nullopt;
}

// A message is marked delivered, or its sender told, only once its event block is written: a
// crash in between may show it twice after a restart, never lose it.
Step Loop::print_batch(Batch& batch) {
  PiecePrinter printer{id, spool, journal, unmarked};
  for (const SpoolMessage& m : batch.queued) {
    if (!printer.add_row(m, event_block(id, m.sender, m.body))) {
      return output_lost(batch.arrived, printer.failure);
    }
  }
  PerchListener::drop_taken_back(batch.arrived);
  for (std::size_t i = 0; i < batch.arrived.size(); ++i) {
    SenderBody text = split_reply_to(batch.arrived[i].payload);
    std::string block = event_block(id, text.sender, text.body);
    if (!printer.add_frame(std::move(batch.arrived[i]), std::move(text), block)) {
      std::vector<ReceivedFrame> unprinted = std::move(printer.frames);
      for (std::size_t j = i + 1; j < batch.arrived.size(); ++j) {
        unprinted.push_back(std::move(batch.arrived[j]));
      }
      return output_lost(unprinted, printer.failure);
    }
  }
  if (!printer.flush()) return output_lost(printer.frames, printer.failure);
  return std::nullopt;
}

// Standard output is gone: what arrived and was not printed goes to the spool, where the queued
// messages also still wait, and the loop ends through its clean-up.
Step Loop::output_lost(std::vector<ReceivedFrame>& unprinted, const std::string& reason) {
  PerchListener::drop_taken_back(unprinted);
  // Those acknowledged already were printed.
  std::erase_if(unprinted, [](const ReceivedFrame& f) { return !f.connection.valid(); });
  if (!unprinted.empty()) (void)store_frames(id, spool, journal, unprinted);
  listener.release();
  write_err_line("rook: " + reason + "\n");
  return outcome(PollEnd::output_failed);
}

// One interval at most, or, `asleep` (every file the loop reacts to watched, and nothing to
// retry), until the guard look; never past the start of the next alarm's second by the
// system clock, nor past the pulse or the spool deadline; not at all while an alarm is due
// (unless its lock is refused: then no alarm can fire, and the interval paces the tries).
Clock::time_point Loop::wait_deadline(Clock::time_point now, bool asleep) const {
  uint64_t bound_ms = o.interval_ms;
  if (asleep) bound_ms = std::max<uint64_t>(bound_ms, GUARD_LOOK.count());
  int64_t wait_ms = static_cast<int64_t>(std::min<uint64_t>(bound_ms, INT32_MAX));
  if (auto earliest = earliest_alarm_epoch(alarms.alarms()); earliest && !alarms.refused()) {
    wait_ms = std::min(wait_ms, ms_until_epoch(*earliest));
  }
  auto deadline = now + std::chrono::milliseconds(wait_ms);
  for (const auto& d : {pulse_deadline, spool_deadline}) {
    if (d) deadline = std::min(deadline, std::max(*d, now));
  }
  return deadline;
}

Result<std::vector<SpoolMessage>> Loop::queued_if_changed(Queued which) {
  // Opening the spool is most of an idle iteration's cost, so an unchanged spool is not
  // reopened.
  Quiet& q = quiet[which == Queued::ready ? 0 : 1];
  const SpoolStamp stamp = q.stamp ? spool_stamp(id, rookery, *q.stamp) : spool_stamp(id, rookery);
  const auto now = Clock::now();
  if (q.stamp && *q.stamp == stamp && now - q.since < SPOOL_RECHECK) {
    return std::vector<SpoolMessage>{};
  }
  auto queued = spool.pending_messages(which);
  look_failed = !queued;
  if (queued && !unmarked.empty()) {
    std::erase_if(*queued, [&](const SpoolMessage& m) { return unmarked.count(m.id) > 0; });
    if (spool.mark_delivered(std::vector<int64_t>(unmarked.begin(), unmarked.end()))) {
      unmarked.clear();
    }
  }
  if (queued && queued->empty()) {
    q = Quiet{stamp, now};
  } else {
    q = Quiet{};
  }
  return queued;
}

PollOutcome Loop::terminate(PollEnd kind) {
  listener.unregister();
  print_notice(ICON_END, "TERMINATED:" + id);
  return outcome(kind);
}

PollOutcome Loop::end_once() {
  listener.release();
  return outcome(PollEnd::once);
}

// ---- Start-up --------------------------------------------------------------------------------

// Another live loop of this perch recorded in its info record, or nullopt. A recorded process
// that lives on is a duplicate only while it is still this perch's registered listener and runs
// a messenger: after a stop its id may belong to any unrelated process.
std::optional<uint32_t> live_duplicate(const PollOptions& o, const fs::path& rookery,
                                       const fs::path& perch, const fs::path& info_path,
                                       uint32_t pid) {
  if (o.force || !path_exists(info_path) || env_text("ROOK_HANDOFF_CHILD")) return std::nullopt;
  auto recorded = read_info_pid(perch);
  if (!recorded || *recorded == pid || !is_process_alive(*recorded)) return std::nullopt;
  if (lookup_pid(o.perch_id, rookery) != recorded) return std::nullopt;
  if (auto table = process_snapshot()) {
    const auto self = current_exe_path();
    for (const ProcessEntry& e : *table) {
      if (e.pid != *recorded) continue;
      const bool messenger =
          e.exe_name == messenger_exe_name() || (self && e.exe_name == path_text(self->filename()));
      if (!messenger) return std::nullopt;
    }
  }
  return recorded;
}

std::string choose_session_id(const PollOptions& o) {
  if (o.session_id) return *o.session_id;
  if (auto from_env = env_text("ROOK_SESSION_ID")) return *from_env;
  return new_session_id();
}

PerchState choose_state(const PollOptions& o, const fs::path& info_path) {
  if (o.psyche) return PerchState::psyche;
  if (o.live) return PerchState::live;
  if (path_exists(info_path)) {
    auto earlier = read_info_record(info_path);
    if (earlier && earlier->state == PerchState::live) return PerchState::live;
  }
  return PerchState::listener;
}

void write_record(const PollOptions& o, const fs::path& info_path, uint32_t pid) {
  const PerchState state = choose_state(o, info_path);
  std::optional<std::string> record_cwd;
  if (state == PerchState::live) {
    if (auto dir = current_dir()) record_cwd = normalize_path_text(utf8_lossy(path_text(*dir)));
  }
  write_info_json(build_info_record(o.perch_id, o.mode, pid, choose_session_id(o), state,
                                    find_claude_ancestor(), record_cwd),
                  info_path);
}

std::string senders_text(const std::vector<SpoolMessage>& rows) {
  std::set<std::string> senders;
  for (const auto& row : rows) {
    if (!row.sender.empty()) senders.insert(row.sender);
  }
  std::string names;
  for (const auto& s : senders) names += (names.empty() ? "" : ", ") + s;
  return names.empty() ? "anonymous" : names;
}

enum class StartDrain { nothing, printed, output_failed };

// Prints what queued up while nobody listened, then marks it delivered.
StartDrain deliver_queued_at_start(const std::string& id, SpoolConnection& spool,
                                   JournalWriter& journal, const fs::path& info_path,
                                   std::set<int64_t>& unmarked) {
  auto rows = spool.pending_messages(Queued::all);
  if (!rows) {
    print_warning("Failed to open the spool of " + id + ": " + rows.error().message);
    return StartDrain::nothing;
  }
  if (rows->empty()) return StartDrain::nothing;
  mark_info_busy(info_path);
  clear_idle_ready(id);
  if (rows->size() >= 2) {
    print_notice(ICON_PROGRESS, "DRAIN:" + std::to_string(rows->size()) +
                                    " queued messages (senders: " + senders_text(*rows) + ")");
  }
  PiecePrinter printer{id, spool, journal, unmarked};
  bool written = true;
  for (const auto& row : *rows) {
    written = printer.add_row(row, event_block(id, row.sender, row.body));
    if (!written) break;
  }
  if (!written || !printer.flush()) {
    write_err_line("rook: " + printer.failure + "\n");
    return StartDrain::output_failed;
  }
  return StartDrain::printed;
}

}  // namespace

PollOutcome run_poll(const PollOptions& o) {
  const std::string& id = o.perch_id;
  const fs::path rookery = rookery_dir();
  const fs::path perch = perch_dir(id);
  const fs::path ready = ready_file_path(id);
  const fs::path info_path = info_json_path(id);
  const uint32_t pid = current_pid();

  if (auto other = live_duplicate(o, rookery, perch, info_path, pid)) {
    print_warning("DUPLICATE:" + id + " already has an active listener (pid " +
                  std::to_string(*other) + ")");
    return outcome(PollEnd::duplicate);
  }
  if (!path_exists(ready) || o.force) {
    prepare_ready_file(id);
    print_notice(ICON_PROGRESS, "READY:" + id + " (kiv v" + std::string(VERSION) + ")");
  }
  write_record(o, info_path, pid);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // Only the first loop of a process gets the hook; the others run without it.
  install_interrupt_hook(stop);
  write_status_file(id, pid, o.mode);
  std::set<int64_t> unmarked;
  SpoolConnection spool(id, rookery);
  JournalSettings journal_from_env = journal_settings();
  for (const auto& problem : journal_from_env.problems) print_warning(problem);
  JournalWriter journal(std::move(journal_from_env),
                        [](const std::string& text) { print_warning(text); });
  switch (deliver_queued_at_start(id, spool, journal, info_path, unmarked)) {
    case StartDrain::output_failed:
      return outcome(PollEnd::output_failed);
    case StartDrain::printed:
      if (o.once) return outcome(PollEnd::once);
      break;
    case StartDrain::nothing:
      break;
  }
  spool.close();   // reopened by the first frame or look; until then no spool file is held
  journal.idle();  // the same, after it has applied the retention bounds

  auto bound = PerchListener::bind(id, std::chrono::milliseconds(o.interval_ms));
  if (!bound) {
    print_warning("Failed to bind: " + bound.error().message);
    return outcome(PollEnd::bind_failed);
  }
  PerchListener listener = std::move(bound).value();
  touch_idle_ready(id);

  Loop loop(o, rookery, perch, ready, stop, listener, spool, journal, std::move(unmarked));
  loop.start_up();
  for (;;) {
    if (auto end = loop.iterate()) {
      journal.write_waiting();
      return *end;
    }
  }
}

}  // namespace kiv
