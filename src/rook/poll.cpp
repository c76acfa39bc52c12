#include "rook/poll.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <vector>

#include "common/files.h"
#include "common/listener.h"
#include "common/markers.h"
#include "common/platform.h"
#include "common/rookery.h"
#include "common/spool.h"
#include "common/text.h"
#include "common/trace.h"
#include "common/types.h"
#include "common/win_spawn.h"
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

constexpr std::string_view VERSION_TAG = " (kiv v1.10.5)";
constexpr std::chrono::seconds SPOOL_RECHECK{5};

using Step = std::optional<PollEnding>;

PollEnding ending(PollEnd kind, int child_code = 0) {
  return PollEnding{kind, exit_code_for(kind, child_code)};
}

std::optional<fs::path> current_dir() {
  std::error_code ec;
  fs::path p = fs::current_path(ec);
  if (ec) return std::nullopt;
  return p;
}

std::vector<SenderBody> split_all(const std::vector<std::string>& texts) {
  std::vector<SenderBody> out;
  out.reserve(texts.size());
  for (const auto& text : texts) out.push_back(split_reply_to(text));
  return out;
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

// Everything the loop keeps between iterations.
struct Loop {
  const PollOptions& o;
  std::string id;
  fs::path rookery;
  fs::path perch;
  fs::path ready;
  std::shared_ptr<std::atomic<bool>> stop;
  PerchListener& listener;
  AlarmCache alarms;
  std::optional<Clock::time_point> pulse_deadline = {};
  std::optional<Clock::time_point> spool_deadline = {};
  std::optional<fs::path> cwd = {};
  // The spool as it was before the last drain that found nothing, and when that drain ran:
  // while it is unchanged another drain would find nothing either.
  std::optional<SpoolStamp> quiet_spool = {};
  Clock::time_point quiet_since = {};

  Step iterate();

  // The steps of one iteration, in order.
  Step scan_signoff();           // 2
  Step check_pulse_deadline();   // 3
  Step check_spool_deadline();   // 4
  Step check_stop_conditions();  // 5, 6, 7
  Step check_handoff();          // 8
  Step wait_for_message();       // 9
  void drain_alarms();           // 10
  Step deliver_idle();           // 11

  Step deliver_batch(const std::vector<SenderBody>& batch);
  Clock::time_point wait_deadline(std::optional<int64_t> next_epoch, Clock::time_point now) const;
  Result<std::vector<std::string>> drain_ready_if_changed();
  PollEnding terminate(PollEnd kind);
  PollEnding end_once();
};

Step Loop::iterate() {
  alarms.reload_if_changed();  // 1: another writer may have changed the alarm file
  if (auto end = scan_signoff()) return end;
  if (auto end = check_pulse_deadline()) return end;
  if (auto end = check_spool_deadline()) return end;
  if (auto end = check_stop_conditions()) return end;
  if (auto end = check_handoff()) return end;
  if (auto end = wait_for_message()) return end;
  drain_alarms();
  return deliver_idle();
}

Step Loop::scan_signoff() {
  if (!cwd) return std::nullopt;
  if (signoff_scan(*cwd, id, listener, ready, perch) == SignoffOutcome::none) return std::nullopt;
  return ending(PollEnd::signoff);
}

Step Loop::check_pulse_deadline() {
  if (!pulse_deadline || Clock::now() < *pulse_deadline) return std::nullopt;
  const std::string stamp_now = local_timestamp();
  clear_idle_ready(id);
  listener.release();
  write_stdout("PULSE_TRIGGER (" + stamp_now + ")\n");
  return ending(PollEnd::pulse_trigger);
}

// Direct messages spooled while the host was busy are printed anyway once the spool deadline
// passes; the deadline lapses as soon as nothing is queued or the host is idle again.
Step Loop::check_spool_deadline() {
  if (!spool_deadline) return std::nullopt;
  if (idle_ready_exists(id)) {
    spool_deadline.reset();  // the idle delivery below prints the queue
    return std::nullopt;
  }
  auto count = count_ready_messages(id, rookery);
  if ((count ? *count : 1) == 0) {
    spool_deadline.reset();
    return std::nullopt;
  }
  if (Clock::now() < *spool_deadline) return std::nullopt;
  print_notice(ICON_PROGRESS, "TIMEOUT:" + id + " (5m spool timeout, delivering)");
  auto texts = drain_all_messages(id, rookery);
  if (texts) return deliver_batch(split_all(*texts));
  if (o.once) return deliver_batch({});
  spool_deadline.reset();
  return std::nullopt;
}

Step Loop::check_stop_conditions() {
  if (stop->load()) {
    remove_quietly(ready);
    return terminate(PollEnd::interrupted);
  }
  if (!path_exists(ready)) return terminate(PollEnd::ready_gone);
  if (stop_requested(id, rookery)) {
    clear_stop_request(id, rookery);
    remove_quietly(ready);
    return terminate(PollEnd::stop_requested);
  }
  return std::nullopt;
}

Step Loop::check_handoff() {
  const HandoffOutcome handoff = handoff_check(id, o.live, o.psyche, listener, ready);
  switch (handoff.kind) {
    case HandoffOutcome::none:
      return std::nullopt;
    case HandoffOutcome::deferred:
      return ending(PollEnd::handoff_deferred);
    case HandoffOutcome::ran:
      return ending(PollEnd::handoff, handoff.child_code);
    case HandoffOutcome::failed:
      return ending(PollEnd::handoff_failed);
  }
  return std::nullopt;
}

// A direct message is printed at once, after what is queued, while the host is idle; otherwise
// it is spooled and the spool deadline starts.
Step Loop::wait_for_message() {
  const auto next = alarms.next_epoch();
  const auto now = Clock::now();
  const auto deadline = wait_deadline(next, now);
  if (trace_enabled()) {
    trace_line("[POLL-DEBUG] deadline: next_epoch=" +
               (next ? "Some(" + std::to_string(*next) + ")" : std::string("None")) +
               ", now=" + clock_text(now));
  }
  auto text = listener.receive(deadline);
  if (!text) return std::nullopt;
  SenderBody arrived = split_reply_to(*text);
  if (idle_ready_exists(id)) {
    auto queued = drain_all_messages(id, rookery);
    std::vector<SenderBody> batch = queued ? split_all(*queued) : std::vector<SenderBody>{};
    batch.push_back(std::move(arrived));
    return deliver_batch(batch);
  }
  (void)enqueue_message(id, rookery, arrived.sender, arrived.body);
  if (!spool_deadline) {
    spool_deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(o.spool_timeout);
  }
  return std::nullopt;
}

void Loop::drain_alarms() {
  trace_line("[POLL-DEBUG] calling drain_due_into_cache with " +
             std::to_string(alarms.alarms().size()) + " entries");
  alarms.drain_due();
}

Step Loop::deliver_idle() {
  if (!idle_ready_exists(id)) return std::nullopt;
  auto texts = drain_ready_if_changed();
  if (!texts) return std::nullopt;
  if (texts->empty()) {
    spool_deadline.reset();
    return std::nullopt;
  }
  return deliver_batch(split_all(*texts));
}

// The idle-marker handshake: the marker is away while a batch is printed and back after it,
// unless a `once` loop ends with this batch.
Step Loop::deliver_batch(const std::vector<SenderBody>& batch) {
  clear_idle_ready(id);
  for (const auto& m : batch) render_event(id, m.sender, m.body);
  if (o.once) return end_once();
  spool_deadline.reset();
  touch_idle_ready(id);
  return std::nullopt;
}

// One interval at most, and never past the start of the next alarm's second.
Clock::time_point Loop::wait_deadline(std::optional<int64_t> next_epoch,
                                      Clock::time_point now) const {
  auto deadline = now + std::chrono::milliseconds(o.interval_ms);
  if (next_epoch) {
    const int64_t ahead = std::max<int64_t>(*next_epoch - alarm_now_secs(), 0);
    deadline = std::min(deadline, now + std::chrono::seconds(ahead));
  }
  return deadline;
}

Result<std::vector<std::string>> Loop::drain_ready_if_changed() {
  // Opening the spool is most of an idle iteration's cost, so an unchanged spool is not
  // reopened; a real drain still runs every SPOOL_RECHECK in case a write kept both stamps.
  const SpoolStamp stamp = spool_stamp(id, rookery);
  const auto now = Clock::now();
  if (quiet_spool && *quiet_spool == stamp && now - quiet_since < SPOOL_RECHECK) {
    return std::vector<std::string>{};
  }
  auto texts = drain_ready_messages(id, rookery);
  if (texts && texts->empty()) {
    quiet_spool = stamp;
    quiet_since = now;
  } else {
    quiet_spool.reset();
  }
  return texts;
}

PollEnding Loop::terminate(PollEnd kind) {
  listener.unregister();
  print_notice(ICON_END, "TERMINATED:" + id);
  return ending(kind);
}

PollEnding Loop::end_once() {
  listener.release();
  return ending(PollEnd::once);
}

// ---- Start-up --------------------------------------------------------------------------------

// Another live process recorded for the perch, or nullopt.
std::optional<uint32_t> live_duplicate(const PollOptions& o, const fs::path& perch,
                                       const fs::path& info_path, uint32_t pid) {
  if (o.force || !path_exists(info_path) || env_text("ROOK_HANDOFF_CHILD")) return std::nullopt;
  auto recorded = read_info_pid(perch);
  if (recorded && *recorded != pid && is_process_alive(*recorded)) return recorded;
  return std::nullopt;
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

std::string senders_text(const std::vector<SpoolRow>& rows) {
  std::set<std::string> senders;
  for (const auto& row : rows) {
    if (!row.sender.empty()) senders.insert(row.sender);
  }
  std::string names;
  for (const auto& s : senders) names += (names.empty() ? "" : ", ") + s;
  return names.empty() ? "anonymous" : names;
}

// Prints what queued up while nobody listened. True when something was printed.
bool deliver_queued_at_start(const std::string& id, const fs::path& rookery,
                             const fs::path& info_path) {
  auto rows = drain_message_rows(id, rookery);
  if (!rows || rows->empty()) return false;
  mark_info_busy(info_path);
  clear_idle_ready(id);
  if (rows->size() >= 2) {
    print_notice(ICON_PROGRESS, "DRAIN:" + std::to_string(rows->size()) +
                                    " queued messages (senders: " + senders_text(*rows) + ")");
  }
  for (const auto& row : *rows) render_event(id, row.sender, row.body);
  return true;
}

}  // namespace

PollEnding run_poll(const PollOptions& o) {
  const std::string& id = o.perch_id;
  const fs::path rookery = rookery_dir();
  const fs::path perch = perch_dir(id);
  const fs::path ready = ready_file_path(id);
  const fs::path info_path = info_json_path(id);
  const uint32_t pid = current_pid();

  if (auto other = live_duplicate(o, perch, info_path, pid)) {
    print_warning("DUPLICATE:" + id + " already has an active listener (pid " +
                  std::to_string(*other) + ")");
    return ending(PollEnd::duplicate);
  }
  if (!path_exists(ready) || o.force) {
    prepare_ready_file(id);
    print_notice(ICON_PROGRESS, "READY:" + id + std::string(VERSION_TAG));
  }
  write_record(o, info_path, pid);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // Only the first loop of a process gets the hook; the others run without it.
  install_interrupt_hook(stop);
  write_status_file(id, pid, o.mode);
  if (deliver_queued_at_start(id, rookery, info_path) && o.once) return ending(PollEnd::once);

  auto bound = PerchListener::bind(id, std::chrono::milliseconds(o.interval_ms));
  if (!bound) {
    print_warning("Failed to bind: " + bound.error().message);
    return ending(PollEnd::bind_failed);
  }
  PerchListener listener = std::move(bound).value();
  touch_idle_ready(id);

  Loop loop{o, id, rookery, perch, ready, stop, listener, AlarmCache(id)};
  if (o.pulse_secs) loop.pulse_deadline = later_by(Clock::now(), *o.pulse_secs);
  // Alarms that fell due while nobody listened fire before the first wait.
  loop.alarms.start_up();
  loop.cwd = current_dir();

  for (;;) {
    if (auto end = loop.iterate()) return *end;
  }
}

}  // namespace kiv
