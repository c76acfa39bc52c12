#include "rook/poll.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <vector>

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

namespace {

constexpr std::string_view VERSION_TAG = " (kiv v1.10.5)";
constexpr std::chrono::seconds SPOOL_RECHECK{5};

bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

std::optional<fs::path> current_dir() {
  std::error_code ec;
  fs::path p = fs::current_path(ec);
  if (ec) return std::nullopt;
  return p;
}

std::string stamp_text(const std::optional<FileStamp>& s) {
  if (!s) return "None";
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(s->time.time_since_epoch());
  return "Some(" + std::to_string(ns.count()) + "ns, " + std::to_string(s->size) + " bytes)";
}

void trace_line(const std::string& line) {
  if (trace_enabled()) write_err_line(line + "\n");
}

// Prints queued texts (reply-to form) as event blocks, in order.
void render_texts(const std::string& perch_id, const std::vector<std::string>& texts) {
  for (const auto& text : texts) {
    SenderBody m = split_reply_to(text);
    render_event(perch_id, m.sender, m.body);
  }
}

// Adds `secs` to `t`, or nullopt when the sum does not fit the clock.
std::optional<Clock::time_point> later_by(Clock::time_point t, uint64_t secs) {
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - t);
  if (secs >= static_cast<uint64_t>(room.count())) return std::nullopt;
  return t + std::chrono::seconds(secs);
}

PerchState choose_state(const PollOptions& o, const fs::path& info_path) {
  if (o.psyche) return PerchState::psyche;
  if (o.live) return PerchState::live;
  if (file_exists(info_path)) {
    auto earlier = read_info_record(info_path);
    if (earlier && earlier->state == PerchState::live) return PerchState::live;
  }
  return PerchState::listener;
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
  std::optional<Clock::time_point> pulse_deadline = {};
  std::optional<Clock::time_point> spool_deadline = {};
  fs::path alarm_file = {};
  std::vector<Alarm> cache = {};
  std::optional<FileStamp> cached_stamp = {};
  std::optional<fs::path> cwd = {};
  // The spool's files as they were before the last drain that found nothing, and when that
  // drain ran: while they are unchanged another drain would find nothing either.
  std::optional<std::pair<std::optional<FileStamp>, std::optional<FileStamp>>> quiet_spool = {};
  Clock::time_point quiet_since = {};

  Result<std::vector<std::string>> drain_ready_if_changed();

  std::optional<PollEnding> iterate();
  PollEnding terminate(PollEnd kind) {
    listener.unregister();
    print_notice(ICON_END, "TERMINATED:" + id);
    return PollEnding{kind, 0};
  }
  PollEnding end_once() {
    listener.release();
    return PollEnding{PollEnd::once, 0};
  }
};

Result<std::vector<std::string>> Loop::drain_ready_if_changed() {
  // Opening the spool is most of an idle iteration's cost, so an unchanged spool is not
  // reopened; a real drain still runs every SPOOL_RECHECK in case a write kept both stamps.
  auto stamps = std::make_pair(file_stamp(perch / "spool.db"), file_stamp(perch / "spool.db-wal"));
  const auto now = Clock::now();
  if (quiet_spool && *quiet_spool == stamps && now - quiet_since < SPOOL_RECHECK) {
    return std::vector<std::string>{};
  }
  auto texts = drain_ready_messages(id, rookery);
  if (texts && texts->empty()) {
    quiet_spool = stamps;
    quiet_since = now;
  } else {
    quiet_spool.reset();
  }
  return texts;
}

std::optional<PollEnding> Loop::iterate() {
  // Alarm file: reload the cache when another writer changed the file.
  auto stamp = alarm_file_mtime(alarm_file);
  if (stamp != cached_stamp) {
    trace_line("[POLL-DEBUG] mtime changed: " + stamp_text(cached_stamp) + " -> " +
               stamp_text(stamp));
    LoadedAlarms loaded = load_alarms(alarm_file);
    cache = std::move(loaded.alarms);
    trace_line("[POLL-DEBUG] loaded " + std::to_string(cache.size()) + " entries from pulse file");
    cached_stamp = loaded.mtime ? loaded.mtime : stamp;
  }

  if (cwd) {
    if (auto ending = signoff_scan(*cwd, id, listener, ready, perch)) return ending;
  }

  if (pulse_deadline && Clock::now() >= *pulse_deadline) {
    const std::string stamp_now = local_timestamp();
    clear_idle_ready(id);
    listener.release();
    write_stdout("PULSE_TRIGGER (" + stamp_now + ")\n");
    return PollEnding{PollEnd::pulse_trigger, 0};
  }

  if (spool_deadline) {
    if (idle_ready_exists(id)) {
      spool_deadline.reset();  // the idle delivery below prints the queue
    } else {
      auto count = count_ready_messages(id, rookery);
      const int64_t queued = count ? *count : 1;
      if (queued == 0) {
        spool_deadline.reset();
      } else if (Clock::now() >= *spool_deadline) {
        print_notice(ICON_PROGRESS, "TIMEOUT:" + id + " (5m spool timeout, delivering)");
        auto texts = drain_all_messages(id, rookery);
        if (texts) {
          clear_idle_ready(id);
          render_texts(id, *texts);
          if (o.once) return end_once();
          spool_deadline.reset();
          touch_idle_ready(id);
        } else {
          if (o.once) {
            clear_idle_ready(id);
            return end_once();
          }
          spool_deadline.reset();
        }
      }
    }
  }

  if (stop->load()) {
    remove_quietly(ready);
    return terminate(PollEnd::interrupted);
  }
  if (!file_exists(ready)) return terminate(PollEnd::ready_gone);
  if (stop_requested(id, rookery)) {
    clear_stop_request(id, rookery);
    remove_quietly(ready);
    return terminate(PollEnd::stop_requested);
  }

  if (auto ending = handoff_check(id, o.live, o.psyche, listener, ready)) return ending;

  // Wait for a direct message, never past the next alarm's second.
  const auto next = next_alarm_epoch(cache);
  const auto now = Clock::now();
  auto wait_deadline = now + std::chrono::milliseconds(o.interval_ms);
  if (next) {
    const int64_t ahead = std::max<int64_t>(*next - alarm_now_secs(), 0);
    wait_deadline = std::min(wait_deadline, now + std::chrono::seconds(ahead));
  }
  if (trace_enabled()) {
    trace_line(
        "[POLL-DEBUG] deadline: next_epoch=" +
        (next ? "Some(" + std::to_string(*next) + ")" : std::string("None")) + ", now=" +
        std::to_string(
            std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count()) +
        "ns");
  }
  if (auto text = listener.receive(wait_deadline)) {
    SenderBody arrived = split_reply_to(*text);
    if (idle_ready_exists(id)) {
      auto queued = drain_all_messages(id, rookery);
      clear_idle_ready(id);
      if (queued) render_texts(id, *queued);
      render_event(id, arrived.sender, arrived.body);
      if (o.once) return end_once();
      touch_idle_ready(id);
    } else {
      (void)enqueue_message(id, rookery, arrived.sender, arrived.body);
      if (!spool_deadline) {
        spool_deadline =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(o.spool_timeout);
      }
    }
  }

  trace_line("[POLL-DEBUG] calling drain_due_into_cache with " + std::to_string(cache.size()) +
             " entries");
  std::optional<FileStamp> rewritten;
  if (drain_due_into_cache(cache, id, alarm_file, &rewritten) > 0) {
    // Our own rewrite is not an outside change; a write after it still is.
    cached_stamp = rewritten ? rewritten : alarm_file_mtime(alarm_file);
  }

  if (idle_ready_exists(id)) {
    auto texts = drain_ready_if_changed();
    if (texts && texts->empty()) {
      spool_deadline.reset();
    } else if (texts) {
      clear_idle_ready(id);
      render_texts(id, *texts);
      if (o.once) return end_once();
      spool_deadline.reset();
      touch_idle_ready(id);
    }
  }
  return std::nullopt;
}

}  // namespace

PollEnding run_poll(const PollOptions& o) {
  const std::string& id = o.perch_id;
  const fs::path rookery = rookery_dir();
  const fs::path perch = perch_dir(id);
  const fs::path ready = ready_file_path(id);
  const fs::path info_path = info_json_path(id);
  const uint32_t pid = current_pid();

  if (!o.force && file_exists(info_path) && !env_text("ROOK_HANDOFF_CHILD")) {
    auto recorded = read_info_pid(perch);
    if (recorded && *recorded != pid && is_process_alive(*recorded)) {
      print_warning("DUPLICATE:" + id + " already has an active listener (pid " +
                    std::to_string(*recorded) + ")");
      return PollEnding{PollEnd::duplicate, 1};
    }
  }

  if (!file_exists(ready) || o.force) {
    prepare_ready_file(id);
    print_notice(ICON_PROGRESS, "READY:" + id + std::string(VERSION_TAG));
  }

  std::string session_id;
  if (o.session_id) {
    session_id = *o.session_id;
  } else if (auto from_env = env_text("ROOK_SESSION_ID")) {
    session_id = *from_env;
  } else {
    session_id = new_session_id();
  }

  const PerchState state = choose_state(o, info_path);
  std::optional<std::string> record_cwd;
  if (state == PerchState::live) {
    if (auto dir = current_dir()) record_cwd = normalize_path_text(utf8_lossy(path_text(*dir)));
  }
  write_info_json(
      build_info_record(id, o.mode, pid, session_id, state, find_claude_ancestor(), record_cwd),
      info_path);

  auto stop = std::make_shared<std::atomic<bool>>(false);
  // Only the first loop of a process gets the hook; the others run without it.
  install_interrupt_hook(stop);

  write_status_file(id, pid, o.mode);

  if (auto rows = drain_message_rows(id, rookery); rows && !rows->empty()) {
    mark_info_busy(info_path);
    clear_idle_ready(id);
    if (rows->size() >= 2) {
      std::set<std::string> senders;
      for (const auto& row : *rows) {
        if (!row.sender.empty()) senders.insert(row.sender);
      }
      std::string names;
      for (const auto& s : senders) names += (names.empty() ? "" : ", ") + s;
      if (names.empty()) names = "anonymous";
      print_notice(ICON_PROGRESS, "DRAIN:" + std::to_string(rows->size()) +
                                      " queued messages (senders: " + names + ")");
    }
    for (const auto& row : *rows) render_event(id, row.sender, row.body);
    if (o.once) return PollEnding{PollEnd::once, 0};
  }

  auto bound = PerchListener::bind(id, std::chrono::milliseconds(o.interval_ms));
  if (!bound) {
    print_warning("Failed to bind: " + bound.error().message);
    return PollEnding{PollEnd::bind_failed, 1};
  }
  PerchListener listener = std::move(bound).value();

  touch_idle_ready(id);

  Loop loop{o, id, rookery, perch, ready, stop, listener};
  if (o.pulse_secs) loop.pulse_deadline = later_by(Clock::now(), *o.pulse_secs);

  // Start-up scan: alarms that fell due while nobody listened fire before the first wait.
  loop.alarm_file = alarm_path(id);
  LoadedAlarms loaded = load_alarms(loop.alarm_file);
  FireOutcome startup = fire_due_alarms(loaded.alarms, id);
  loop.cache = std::move(startup.remaining);
  std::optional<FileStamp> rewritten;
  if (!startup.fired.empty()) {
    if (auto now_in_file = remove_fired_alarms(loop.alarm_file, startup.fired, &rewritten)) {
      loop.cache = std::move(*now_in_file);
    }
  }
  // The stamp taken before the content was read: a write after it shows as a change.
  std::optional<FileStamp> stamp = loaded.mtime;
  if (!startup.fired.empty()) stamp = rewritten ? rewritten : alarm_file_mtime(loop.alarm_file);
  loop.cached_stamp = stamp ? stamp : loaded.mtime;
  loop.cwd = current_dir();

  for (;;) {
    if (auto ending = loop.iterate()) return *ending;
  }
}

}  // namespace kiv
