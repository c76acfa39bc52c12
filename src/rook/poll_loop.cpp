#include "rook/poll_loop.h"

#include <algorithm>

#include "base/text.h"
#include "common/protocol.h"
#include "common/trace.h"
#include "io/files.h"
#include "platform/platform.h"
#include "rook/frame_store.h"
#include "rook/render.h"
#include "rook/signoff.h"

namespace kiv {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

class SystemLoopClock final : public LoopClock {
 public:
  Clock::time_point now() override { return Clock::now(); }
  int64_t unix_ms() override { return unix_now_ms(); }
};

class StandardLoopOutput final : public LoopOutput {
 public:
  Status write(std::string_view text) override { return write_stdout(text); }
};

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

// Milliseconds from `now_ms` by the system clock to the start of `epoch`'s second, 0 when it has
// begun, saturating for epochs too far away to matter.
int64_t ms_until_epoch(int64_t epoch, int64_t now_ms) {
  constexpr int64_t FAR = int64_t{1} << 40;  // about 35 years, in milliseconds
  if (epoch >= FAR / 1000 + now_ms / 1000) return FAR;
  return std::max<int64_t>(epoch * 1000 - now_ms, 0);
}

// Marks printed rows delivered. Rows whose mark did not take join `unmarked`: this loop never
// prints them again and marks them at its next look (a restart may still show them twice).
void mark_printed(const PerchId& id, SpoolConnection& spool, const std::vector<int64_t>& ids,
                  std::set<int64_t>& unmarked) {
  if (ids.empty()) return;
  Status marked = spool.mark_delivered(ids);
  if (marked) return;
  print_warning("Failed to mark printed messages of " + id +
                " delivered: " + marked.error().message);
  unmarked.insert(ids.begin(), ids.end());
}

}  // namespace

LoopClock& system_loop_clock() {
  static SystemLoopClock clock;
  return clock;
}

LoopOutput& standard_loop_output() {
  static StandardLoopOutput output;
  return output;
}

std::optional<fs::path> current_dir() {
  std::error_code ec;
  fs::path p = fs::current_path(ec);
  if (ec) return std::nullopt;
  return p;
}

bool PiecePrinter::add_row(const SpoolMessage& row) {
  if (!append_block(row.sender, row.body, row.route, row.tags, row.verified)) return false;
  rows.push_back(&row);
  return !full() || flush();
}

bool PiecePrinter::add_frame(ReceivedFrame frame) {
  frames.push_back(std::move(frame));
  const ReceivedFrame& f = frames.back();
  if (!append_block(f.sender, f.body, f.route, f.tags, f.verified)) return false;
  return !full() || flush();
}

bool PiecePrinter::append_block(std::string_view sender, std::string_view body, Route route,
                                const MessageTags& tags, bool verified) {
  const Attestation attested{verified, &tags};
  return append_event_block_in_pieces(
      out, id, sender, body, route, BLOCK_PART_BYTES,
      [&](std::string_view part) { return write_part(part); }, attest ? &attested : nullptr);
}

bool PiecePrinter::write_part(std::string_view text) {
  Status written = output.write(text);
  if (!written) failure = written.error().message;
  return written.ok();
}

bool PiecePrinter::full() const {
  return out.size() >= PIECE_BYTES || rows.size() + frames.size() >= PIECE_MESSAGES;
}

bool PiecePrinter::flush() {
  if (out.empty()) return true;
  if (!write_part(out)) return false;
  out.clear();
  // Senders first: each waits only so long before it takes its frame back and stores it too.
  // Then the record, once shown and never before: a crash in between leaves a record missing,
  // never one for a message the host did not see. The records of printed rows are written
  // before the rows are marked, so that a row marked delivered never keeps a record saying it
  // waits; those of frames alone may wait to share the commit of the next pieces.
  PerchListener::acknowledge(frames);
  // What the journal is told of the piece: views of the rows and frames, which live until here.
  std::vector<JournalEntry> entries;
  std::vector<int64_t> ids;
  for (const SpoolMessage* row : rows) {
    entries.push_back(JournalEntry{JournalEntry::Event::printed,
                                   id,
                                   row->sender,
                                   row->body,
                                   row->route,
                                   SpoolRowRef{row->id, row->created_at},
                                   {},
                                   row->tags.id,
                                   row->tags.reply_to,
                                   row->verified});
    ids.push_back(row->id);
  }
  for (const ReceivedFrame& f : frames) {
    entries.push_back(JournalEntry{JournalEntry::Event::printed, id, f.sender, f.body, f.route,
                                   std::nullopt, f.origin, f.tags.id, f.tags.reply_to, f.verified});
  }
  // A large body is recorded at once rather than copied to wait for company.
  const bool large = std::any_of(entries.begin(), entries.end(), [](const JournalEntry& e) {
    return e.body.size() >= BLOCK_PART_BYTES;
  });
  if (rows.empty() && !large) {
    journal.write_soon(entries);
  } else {
    (void)journal.write(entries);
  }
  frames.clear();
  rows.clear();
  mark_printed(id, spool, ids, unmarked);
  return true;
}

Loop::Loop(const PerchId& id, const PollOptions& o, fs::path rookery, fs::path perch,
           std::shared_ptr<std::atomic<bool>> stop, PerchListener& listener, SpoolConnection& spool,
           JournalWriter& journal, std::set<int64_t> unmarked, LoopClock& clock, LoopOutput& output)
    : o(o),
      id(id),
      rookery(std::move(rookery)),
      perch(std::move(perch)),
      markers(loop_markers(this->perch)),
      stop(std::move(stop)),
      listener(listener),
      // The firing stores and records through the loop's own connections; its records go with
      // the next commit of the loop's, after the pulses are printed.
      alarms(id, PulseStore{spool, journal, true}, alarm_lock_wait(o.interval_ms)),
      spool(spool),
      journal(journal),
      clock(clock),
      output(output),
      unmarked(std::move(unmarked)) {}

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
  if (o.pulse_secs) pulse_deadline = later_by(clock.now(), *o.pulse_secs);
  // Alarms that fell due while nobody listened fire before the first wait.
  alarms.start_up();
  cwd = current_dir();
}

// Everything an iteration reacts to that the system can tell of: the markers, the alarm file,
// the host's documents and plugin list, and the messenger the list names. Frames wake the wait
// by themselves; the spool is watched through ".has-messages", which every store touches.
bool Loop::idle() const { return path_exists(markers.idle_ready); }

bool Loop::retrying() const {
  return commune_reported || !unmarked.empty() || look_failed || alarms.refused() ||
         alarms.unread();
}

bool Loop::alarm_due() const {
  const auto earliest = earliest_alarm_epoch(alarms.alarms());
  return earliest && !alarms.refused() && *earliest * 1000 <= clock.unix_ms();
}

std::vector<fs::path> Loop::watched_files() const {
  std::vector<fs::path> files{markers.ready,        markers.stop,     markers.idle_ready,
                              markers.has_messages, markers.takeover, alarms.file()};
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
  const SignoffOutcome scanned =
      signoff_scan(*cwd, id, listener, markers.ready, rookery, perch, journal, ack_wait);
  if (scanned == SignoffOutcome::signed_off) return PollOutcome{PollEnd::signoff};
  commune_reported = scanned == SignoffOutcome::reported;
  return std::nullopt;
}

Step Loop::check_pulse_deadline() {
  if (!pulse_deadline || clock.now() < *pulse_deadline) return std::nullopt;
  const std::string stamp_now = local_timestamp();
  clear_marker(markers.idle_ready);
  listener.release();
  if (Status written = output.write("PULSE_TRIGGER (" + stamp_now + ")\n"); !written) {
    write_err_line("rook: " + written.error().message + "\n");
    return PollOutcome{PollEnd::output_failed};
  }
  return PollOutcome{PollEnd::pulse_trigger};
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
  if (clock.now() < *spool_deadline) return std::nullopt;
  print_notice(ICON_PROGRESS, "TIMEOUT:" + id + " (5m spool timeout, delivering)");
  Batch batch;
  auto queued = spool.pending_messages(Queued::all);
  if (queued) batch.queued = std::move(*queued);
  if (queued || o.once) return deliver_batch(batch);
  spool_deadline.reset();
  return std::nullopt;
}

Step Loop::check_stop_conditions() {
  if (path_exists(markers.takeover)) {
    // The ready file and the record belong to the loop taking over; only this loop's own
    // registry row goes.
    const auto asked = read_takeover(markers.takeover);
    if (asked && asked->replaced == pid && asked->by != pid && is_process_alive(asked->by)) {
      remove_quietly(markers.takeover);
      listener.unregister();
      print_notice(ICON_END,
                   "TERMINATED:" + id + " (replaced by pid " + std::to_string(asked->by) + ")");
      return PollOutcome{PollEnd::replaced};
    }
  }
  if (stop->load()) {
    remove_quietly(markers.ready);
    return terminate(PollEnd::interrupted);
  }
  if (!path_exists(markers.ready)) return terminate(PollEnd::ready_gone);
  if (path_exists(markers.stop)) {
    clear_marker(markers.stop);
    remove_quietly(markers.ready);
    return terminate(PollEnd::stop_requested);
  }
  return std::nullopt;
}

Step Loop::check_handoff() {
  const std::optional<fs::path> exe = handoff.find();
  if (exe) journal.write_waiting();  // the messenger may run for hours
  const HandoffOutcome handed = handoff_check(id, o.live, o.psyche, listener, markers.ready, exe);
  switch (handed.kind) {
    case HandoffOutcome::none:
      return std::nullopt;
    case HandoffOutcome::deferred:
      return PollOutcome{PollEnd::handoff_deferred};
    case HandoffOutcome::ran:
      return PollOutcome{PollEnd::handoff, handed.child_code};
    case HandoffOutcome::failed:
      return PollOutcome{PollEnd::handoff_failed};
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
  const auto now = clock.now();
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
    // This short wait is the iteration's: a file change may have ended it, and has been taken,
    // so the iteration looks before it waits again.
    frames = listener.receive_all(std::min(deadline, now + WRITE_SOON_GAP), &watch.directories());
    if (frames.empty()) {
      journal.write_waiting();
      return std::nullopt;
    }
  } else {
    frames = listener.receive_all(deadline, &watch.directories());
  }
  if (frames.empty()) {
    // A wait that ended for a due alarm lets nothing go: the firing uses both connections at
    // once, and folding the journal's log back (two syncs) would come before its block.
    if (!alarm_due()) {
      spool.close();
      journal.idle();
    }
    return std::nullopt;
  }
  if (!idle()) {
    // An urgent message passes a busy host's hold: printed now, the idle marker left as the
    // host set it; the others wait for the host.
    Batch urgent;
    std::vector<ReceivedFrame> later;
    for (ReceivedFrame& f : frames)
      (f.tags.urgent ? urgent.arrived : later).push_back(std::move(f));
    if (!urgent.arrived.empty()) {
      if (auto end = print_batch(urgent)) return end;
      if (o.once) return end_once();
    }
    if (later.empty()) return std::nullopt;
    return store_arrived(later);
  }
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
    spool_deadline = clock.now() + SPOOL_TIMEOUT;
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
  clear_marker(markers.idle_ready);
  if (auto end = print_batch(batch)) return end;
  if (o.once) return end_once();
  spool_deadline.reset();
  touch_marker(markers.idle_ready);
  return std::nullopt;
}

// A message is marked delivered, or its sender told, only once its event block is written: a
// crash in between may show it twice after a restart, never lose it.
Step Loop::print_batch(Batch& batch) {
  PiecePrinter printer{id, spool, journal, output, unmarked, o.attest};
  for (const SpoolMessage& m : batch.queued) {
    if (!printer.add_row(m)) {
      return output_lost(batch.arrived, printer.failure);
    }
  }
  PerchListener::drop_taken_back(batch.arrived);
  for (std::size_t i = 0; i < batch.arrived.size(); ++i) {
    if (!printer.add_frame(std::move(batch.arrived[i]))) {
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
  return PollOutcome{PollEnd::output_failed};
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
    wait_ms = std::min(wait_ms, ms_until_epoch(*earliest, clock.unix_ms()));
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
  const auto now = clock.now();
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
  return PollOutcome{kind};
}

PollOutcome Loop::end_once() {
  listener.release();
  return PollOutcome{PollEnd::once};
}

}  // namespace kiv
