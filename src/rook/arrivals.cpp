#include "rook/arrivals.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <limits>

#include "base/text.h"
#include "common/registry.h"
#include "common/rookery.h"
#include "common/spool.h"
#include "common/trace.h"
#include "common/win_spawn.h"
#include "io/files.h"
#include "journal/journal.h"
#include "platform/platform.h"
#include "rook/log.h"

namespace kiv {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

namespace {

constexpr std::string_view CURSOR_FILE = "wait.cursor";
constexpr std::string_view CURSOR_LOCK_FILE = "wait.cursor.lock";
constexpr std::string_view STAND_IN_FILE = "mcp-listener.pid";
// Another reader shows what it took within moments; one that holds the lock longer is stuck.
constexpr std::chrono::seconds CURSOR_LOCK_WAIT{10};
// How often a reader looks anyway: where no watch is granted, and to notice that a loop began
// or ended for the perch (which moves its messages between the spool and the journal).
constexpr std::chrono::milliseconds LOOK_EVERY{1000};
// How soon a reader that may be cancelled notices it.
constexpr std::chrono::milliseconds CANCEL_LOOK{100};

std::optional<int64_t> read_cursor(const fs::path& file) {
  auto text = read_file_head(file, 64);
  if (!text) return std::nullopt;
  int64_t id = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), id);
  if (ec != std::errc() || id < 0) return std::nullopt;
  return id;
}

void write_cursor(const fs::path& file, int64_t id) {
  fs::path temp = file;
  temp += ".tmp";
  (void)replace_file(file, temp, std::to_string(id) + "\n");
}

// The journal's records of `perch` after the cursor, and its newest id.
Result<JournalView> records_after(const PerchId& perch, int64_t cursor) {
  JournalQuery q;
  q.perch = perch.str();
  q.after_id = cursor;
  return read_journal(locate_journal_path(), q);
}

// Arrivals from the journal, for a perch whose loop prints and records them.
Result<std::size_t> take_from_journal(const PerchId& perch, const fs::path& cursor_file,
                                      const ShowArrivals& show, const AcceptArrival& accept,
                                      std::optional<int64_t> after) {
  if (!journal_settings().enabled) {
    return Error{ErrorKind::invalid_argument,
                 "a poll loop runs for " + perch +
                     " and the journal, where it records what reached the perch, is off "
                     "(KIV_JOURNAL)"};
  }
  std::optional<int64_t> cursor = accept && after ? after : read_cursor(cursor_file);
  Result<JournalView> view =
      records_after(perch, cursor.value_or(std::numeric_limits<int64_t>::max()));
  if (!view) return view.error();
  if (!cursor || view->latest_id < *cursor) {
    // A first reader starts from now on; one whose journal was made anew, from its start.
    const int64_t start = cursor ? 0 : view->latest_id;
    if (!accept) write_cursor(cursor_file, start);
    if (!cursor) return std::size_t{0};
    view = records_after(perch, start);
    if (!view) return view.error();
  }
  if (view->records.empty()) return std::size_t{0};
  const int64_t last = view->records.back().id;
  std::vector<Arrival> arrivals;
  for (auto& r : view->records) {
    Arrival a{std::move(r.msg_id),
              std::move(r.reply_to),
              r.id,
              std::move(r.sender),
              std::move(r.via),
              r.time_ms,
              std::move(r.body),
              r.verified};
    if (!accept || accept(a)) arrivals.push_back(std::move(a));
  }
  if (arrivals.empty() || !show(arrivals)) return std::size_t{0};
  if (!accept) write_cursor(cursor_file, last);
  return arrivals.size();
}

// Arrivals from the spool, for a perch no loop listens for.
Result<std::size_t> take_from_spool(const PerchId& perch, const fs::path& rookery,
                                    const fs::path& cursor_file, const ShowArrivals& show,
                                    const AcceptArrival& accept) {
  if (!read_cursor(cursor_file)) {
    // A loop that begins later records what comes from then on: a reader that turns to the
    // journal then starts here, not at its own first look.
    if (auto view = records_after(perch, std::numeric_limits<int64_t>::max())) {
      write_cursor(cursor_file, view->latest_id);
    }
  }
  Result<std::vector<SpoolMessage>> pending = pending_messages(perch, rookery, Queued::all);
  if (!pending) return pending.error();
  std::vector<SpoolMessage> rows;
  std::vector<Arrival> arrivals;
  for (auto& m : *pending) {
    Arrival a{m.tags.id,
              m.tags.reply_to,
              std::nullopt,
              m.sender,
              std::string(route_name(m.route)),
              m.created_at * 1000,
              m.body,
              m.verified};
    if (accept && !accept(a)) continue;
    arrivals.push_back(std::move(a));
    rows.push_back(std::move(m));
  }
  if (arrivals.empty() || !show(arrivals)) return std::size_t{0};
  // Shown: as the loop does, the record first, then the mark.
  std::vector<JournalEntry> entries;
  std::vector<int64_t> ids;
  for (const auto& m : rows) {
    entries.push_back(JournalEntry{JournalEntry::Event::printed, perch, m.sender, m.body, m.route,
                                   SpoolRowRef{m.id, m.created_at}, FrameOrigin{}, m.tags.id,
                                   m.tags.reply_to, m.verified});
    ids.push_back(m.id);
  }
  JournalWriter journal(locate_journal_path());
  const auto records = journal.write(entries);
  if (Status marked = mark_delivered(perch, rookery, ids); !marked) {
    write_err_line("rook: failed to mark shown messages of " + perch +
                   " delivered: " + marked.error().message + "\n");
  }
  // What was shown from the spool is in the journal too: a reader that turns to the journal
  // later (a loop began) starts after it.
  int64_t newest = 0;
  for (const auto& id : records) newest = std::max(newest, id.value_or(0));
  if (newest > 0 && newest > read_cursor(cursor_file).value_or(0)) {
    write_cursor(cursor_file, newest);
  }
  return arrivals.size();
}

}  // namespace

fs::path stand_in_file(const fs::path& perch_dir) { return perch_dir / STAND_IN_FILE; }

int64_t newest_record_id() {
  JournalQuery none;
  none.after_id = std::numeric_limits<int64_t>::max();
  auto view = read_journal(locate_journal_path(), none);
  return view ? view->latest_id : 0;
}

AcceptArrival reply_to_question(std::string question) {
  return [question = std::move(question), taken = false](const Arrival& a) mutable {
    if (taken || a.reply_to != question) return false;
    taken = true;
    return true;
  };
}

JsonDoc arrival_json(const Arrival& a) {
  auto text_or_null = [](const std::string& s) { return s.empty() ? JsonDoc() : JsonDoc(s); };
  return JsonDoc{{"id", text_or_null(a.id)},
                 {"reply_to", text_or_null(a.reply_to)},
                 {"record", a.record ? JsonDoc(*a.record) : JsonDoc()},
                 {"from", a.from},
                 {"verified", a.verified},
                 {"via", a.via},
                 {"time", iso_time_ms_text(a.time_ms)},
                 {"body", a.body}};
}

bool loop_runs_for(const PerchId& perch) {
  const fs::path rookery = locate_rookery_dir();
  auto pid = lookup_pid(perch, rookery);
  if (!pid || *pid == current_pid() || !is_process_alive(*pid)) return false;
  return read_cursor(stand_in_file(rookery / utf8_path(perch.str()))) != int64_t{*pid};
}

Result<std::size_t> take_arrivals(const PerchId& perch, steady_clock::time_point deadline,
                                  const ShowArrivals& show, const std::atomic<bool>* cancel,
                                  const AcceptArrival& accept,
                                  std::optional<int64_t> journal_after) {
  const Home home = resolve_home();
  const fs::path& rookery = home.rookery;
  const fs::path dir = perch_dir(rookery, perch);
  // Made as any writer to the perch makes it.
  if (Result<Database> spool = open_spool(perch, rookery); !spool) return spool.error();
  const fs::path cursor_file = dir / CURSOR_FILE;
  const fs::path journal = journal_path(home);

  // Watched before the first look, so that what lands in between wakes the wait.
  DirectoryWatch watch;
  bool watching = watch.add(dir, {"spool.db", "spool.db-wal", ".has-messages"}, true);
  watching =
      watch.add(journal.parent_path(),
                {path_text(journal.filename()), path_text(journal.filename()) + "-wal"}, true) &&
      watching;
  watching = watch.add(rookery, {".registry", ".registry-wal"}, true) && watching;
  std::vector<bool> readable;
  bool look = true;
  auto next_look = steady_clock::now();
  for (;;) {
    if (look) {
      Result<FileLock> lock = lock_file(dir / CURSOR_LOCK_FILE, CURSOR_LOCK_WAIT);
      if (!lock) return lock.error();
      // A reader that was cancelled shows nothing: what it would show would be lost.
      if (cancel != nullptr && cancel->load()) return std::size_t{0};
      Result<std::size_t> taken =
          loop_runs_for(perch) ? take_from_journal(perch, cursor_file, show, accept, journal_after)
                               : take_from_spool(perch, rookery, cursor_file, show, accept);
      if (!taken || *taken > 0) return taken;
      next_look = steady_clock::now() + LOOK_EVERY;
    }
    if (cancel != nullptr && cancel->load()) return std::size_t{0};
    const auto now = steady_clock::now();
    if (now >= deadline) return std::size_t{0};
    auto step = std::min(deadline, next_look) - now;
    if (cancel != nullptr) step = std::min<steady_clock::duration>(step, CANCEL_LOOK);
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(step);
    Result<int> woke =
        wait_any_readable({}, readable, watching ? &watch : nullptr, static_cast<int>(ms.count()));
    const bool changed = watch.take_change();
    look = changed || !woke || *woke > 0 || !watching || steady_clock::now() >= next_look;
  }
}

}  // namespace kiv
