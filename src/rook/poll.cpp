#include "rook/poll.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "base/text.h"
#include "common/markers.h"
#include "common/registry.h"
#include "common/rookery.h"
#include "common/spool.h"
#include "common/trace.h"
#include "common/types.h"
#include "common/version.h"
#include "common/win_spawn.h"
#include "io/files.h"
#include "journal/journal.h"
#include "platform/platform.h"
#include "rook/poll_loop.h"
#include "rook/render.h"

namespace kiv {

namespace fs = std::filesystem;
namespace {

// How long a forced start waits for the loop it replaces to end before it goes on anyway (a
// frozen loop ends once it runs again).
constexpr std::chrono::seconds TAKEOVER_WAIT{5};
constexpr std::chrono::milliseconds TAKEOVER_STEP{10};

// The live loop of this perch in another process, or nullopt. It is the perch's registered
// listener, whatever the info record says (a start-up drain marks the record busy); a
// registered process that lives on counts only while it runs a messenger: after a crash its id
// may belong to any unrelated process. A hand-off child's parent waits for it and counts not.
std::optional<uint32_t> other_live_loop(const PerchId& id, const fs::path& rookery, uint32_t pid) {
  if (env_text("ROOK_HANDOFF_CHILD")) return std::nullopt;
  auto registered = lookup_pid(id, rookery);
  if (!registered || *registered == pid || !is_process_alive(*registered)) return std::nullopt;
  if (auto table = process_snapshot()) {
    const auto self = current_exe_path();
    for (const ProcessEntry& e : *table) {
      if (e.pid != *registered) continue;
      const bool messenger =
          e.exe_name == messenger_exe_name() || (self && e.exe_name == path_text(self->filename()));
      if (!messenger) return std::nullopt;
    }
  }
  return registered;
}

// A forced start asks the loop it replaces to end and waits, for a while, until that loop no
// longer holds the perch's registry row, so that it goes before this one resets the perch.
void take_over(const PerchId& id, const fs::path& rookery, uint32_t replaced, uint32_t pid) {
  using std::chrono::steady_clock;
  const Takeover asked{replaced, pid};
  if (!request_takeover(id, rookery, asked)) return;
  const auto give_up = steady_clock::now() + TAKEOVER_WAIT;
  auto gone = [&] { return lookup_pid(id, rookery) != replaced || !is_process_alive(replaced); };
  while (!gone() && steady_clock::now() < give_up) std::this_thread::sleep_for(TAKEOVER_STEP);
  // A loop that died unseen leaves its request behind; a frozen one finds it when it runs again.
  const fs::path marker = loop_markers(perch_dir(id)).takeover;
  if (gone() && read_takeover(marker) == asked) remove_quietly(marker);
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

void write_record(const PerchId& id, const PollOptions& o, const fs::path& info_path,
                  uint32_t pid) {
  const PerchState state = choose_state(o, info_path);
  std::optional<std::string> record_cwd;
  if (state == PerchState::live) {
    if (auto dir = current_dir()) record_cwd = normalize_path_text(utf8_lossy(path_text(*dir)));
  }
  write_info_json(build_info_record(id, o.mode, pid, choose_session_id(o), state,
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
StartDrain deliver_queued_at_start(const PerchId& id, const PollOptions& o, SpoolConnection& spool,
                                   JournalWriter& journal, LoopOutput& output,
                                   const fs::path& info_path, const fs::path& idle_ready,
                                   std::set<int64_t>& unmarked) {
  auto rows = spool.pending_messages(Queued::all);
  if (!rows) {
    print_warning("Failed to open the spool of " + id + ": " + rows.error().message);
    return StartDrain::nothing;
  }
  if (rows->empty()) return StartDrain::nothing;
  mark_info_busy(info_path);
  clear_marker(idle_ready);
  if (rows->size() >= 2) {
    print_notice(ICON_PROGRESS, "DRAIN:" + std::to_string(rows->size()) +
                                    " queued messages (senders: " + senders_text(*rows) + ")");
  }
  PiecePrinter printer{id, spool, journal, output, unmarked, o.attest};
  bool written = true;
  for (const auto& row : *rows) {
    written = printer.add_row(row);
    if (!written) break;
  }
  if (!written || !printer.flush()) {
    write_err_line("rook: " + printer.failure + "\n");
    return StartDrain::output_failed;
  }
  return StartDrain::printed;
}

}  // namespace

PollOutcome run_poll(const PerchId& id, const PollOptions& o) {
  return run_poll(id, o, system_loop_clock(), standard_loop_output());
}

PollOutcome run_poll(const PerchId& id, const PollOptions& o, LoopClock& clock,
                     LoopOutput& output) {
  const Home home = resolve_home();
  const fs::path& rookery = home.rookery;
  const fs::path perch = perch_dir(rookery, id);
  const fs::path ready = perch / READY_FILE;
  const fs::path info_path = perch / INFO_JSON_FILE;
  const fs::path idle_ready = loop_markers(perch).idle_ready;
  const uint32_t pid = current_pid();

  if (auto other = other_live_loop(id, rookery, pid)) {
    if (!o.force) {
      print_warning("DUPLICATE:" + id + " already has an active listener (pid " +
                    std::to_string(*other) + ")");
      return PollOutcome{PollEnd::duplicate};
    }
    take_over(id, rookery, *other, pid);
  }
  // The perch's own now: its last warning stays beside its files, where `rook status` finds it.
  const WarningRecorder recorder([perch](std::string_view text) {
    record_last_warning(perch, LastWarning{unix_now_ms(), std::string(text)});
  });
  if (!path_exists(ready) || o.force) {
    prepare_ready_file(id);
    print_notice(ICON_PROGRESS, "READY:" + id + " (kiv v" + std::string(VERSION) + ")");
  }
  write_record(id, o, info_path, pid);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // Only the first loop of a process gets the hook; the others run without it.
  install_interrupt_hook(stop);
  write_status_file(id, pid, o.mode);
  std::set<int64_t> unmarked;
  SpoolConnection spool(id, rookery);
  JournalSettings journal_from_env = journal_settings();
  for (const auto& problem : journal_from_env.problems) print_warning(problem);
  JournalWriter journal(journal_path(home), std::move(journal_from_env),
                        [](const std::string& text) { print_warning(text); });
  switch (deliver_queued_at_start(id, o, spool, journal, output, info_path, idle_ready, unmarked)) {
    case StartDrain::output_failed:
      return PollOutcome{PollEnd::output_failed};
    case StartDrain::printed:
      if (o.once) return PollOutcome{PollEnd::once};
      break;
    case StartDrain::nothing:
      break;
  }
  spool.close();   // reopened by the first frame or look; until then no spool file is held
  journal.idle();  // the same, after it has applied the retention bounds

  auto bound =
      PerchListener::bind(id, std::chrono::milliseconds(o.interval_ms), MIN_FRAME_WAIT, o.peers);
  if (!bound) {
    print_warning("Failed to bind: " + bound.error().message);
    return PollOutcome{PollEnd::bind_failed};
  }
  PerchListener listener = std::move(bound).value();
  touch_marker(idle_ready);

  Loop loop(id, o, rookery, perch, stop, listener, spool, journal, std::move(unmarked), clock,
            output);
  loop.start_up();
  for (;;) {
    if (auto end = loop.iterate()) {
      journal.write_waiting();
      return *end;
    }
  }
}

}  // namespace kiv
