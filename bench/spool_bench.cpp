// Each spool and registry call beside a baseline that runs the same statements on one
// persistent connection with the same pragmas, so the figures show what opening a connection
// per call costs.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "base/text.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/rookery.h"
#include "common/spool.h"
#include "common/trace.h"
#include "journal/journal.h"
#include "platform/platform.h"

namespace kiv {
namespace {

// The same text is spelled out again as the "p" directory in baseline_spool and as the id bound in
// BM_lookup_agent_baseline, so changing it here means changing it there too.
const PerchId P = *PerchId::parse("p");

namespace fs = std::filesystem;

// A private home (KIV_HOME) for one benchmark, removed afterwards.
class BenchHome {
 public:
  BenchHome() {
    // The process id separates concurrent runs and the counter separates homes within one run. The
    // library may call a benchmark function several times while settling its iteration count, and
    // each call then gets a fresh directory: suffix 0, then 1, and so on.
    static std::atomic<int> n{0};
    dir_ = temp_dir() / ("kiv-bench-" + std::to_string(current_pid()) + "-" + std::to_string(n++));
    fs::create_directories(dir_ / "rookery");
    // The variable is process-wide, so two homes must not be alive at once: the later one would
    // redirect the earlier.
    set_env("KIV_HOME", path_text(dir_));
  }
  ~BenchHome() {
    // The error_code overload keeps a failed removal from throwing out of a destructor. Benchmarks
    // declare their home first, so databases and statements declared after it are destroyed before
    // the directory goes.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path rookery() const { return dir_ / "rookery"; }

 private:
  fs::path dir_;
};

// Nothing here catches the exception, so a failure ends the whole program, whereas SkipWithError
// marks just the one benchmark as failed.
void check(const Status& s) {
  if (!s) throw std::runtime_error(s.error().message);
}

Database baseline_spool(const fs::path& rookery) {
  fs::create_directories(rookery / "p");
  Result<Database> db = Database::open(rookery / "p" / "spool.db", 5000);
  if (!db) throw std::runtime_error(db.error().message);
  // WAL mode is recorded in the database file, but the busy timeout belongs to a connection and
  // has to be set on this one.
  check(db->exec("PRAGMA journal_mode=WAL"));
  check(db->exec("PRAGMA busy_timeout=5000"));
  // No statement here creates the messages table, so this call must come before a caller prepares
  // INSERT. Its result is reduced to a Status and dropped; the connection returned is the one
  // opened above.
  check(open_spool(P, rookery).ok() ? Status(Ok{}) : Status(Error{ErrorKind::other, "open_spool"}));
  return std::move(db).value();
}

// The delivered column is left to its default, which must be 0 for the drain and count queries to
// find these rows.
constexpr std::string_view INSERT =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, "
    "?4, 0)";

void insert(Database& db, Statement& stmt) {
  // SQLite refuses new bindings on a statement that has been stepped and not reset. Resetting
  // first also suits a freshly prepared statement, for which it changes nothing.
  check(stmt.reset());
  check(stmt.bind(1, std::string_view("alice")));
  check(stmt.bind(2, std::string_view("a message body of a typical length, some sixty bytes")));
  check(stmt.bind(3, unix_now_secs()));
  // A ttl of 0 fails the expiry test `ttl_seconds > 0`, so these rows stay however long a
  // benchmark runs.
  check(stmt.bind(4, int64_t{0}));
  if (!stmt.step()) throw std::runtime_error(db.last_error().message);
}

void BM_enqueue_message(benchmark::State& state) {
  BenchHome home;
  for (auto _ : state) {
    check(enqueue_message(P, home.rookery(), "alice",
                          "a message body of a typical length, some sixty bytes"));
  }
}
// Wall time is reported because time spent waiting on the disk would not show up as CPU time.
BENCHMARK(BM_enqueue_message)->UseRealTime();

void BM_enqueue_baseline(benchmark::State& state) {
  BenchHome home;
  Database db = baseline_spool(home.rookery());
  Statement stmt = db.prepare(INSERT).value();
  // There is no BEGIN around the insert, so each row commits as a transaction of its own.
  for (auto _ : state) insert(db, stmt);
}
BENCHMARK(BM_enqueue_baseline)->UseRealTime();

// The floor for storing a burst of frames: one persistent connection, `range(0)` rows per
// transaction. Rows per second are the figure (items_per_second).
void BM_enqueue_batched_baseline(benchmark::State& state) {
  BenchHome home;
  Database db = baseline_spool(home.rookery());
  Statement stmt = db.prepare(INSERT).value();
  for (auto _ : state) {
    check(db.exec("BEGIN IMMEDIATE"));
    for (int64_t i = 0; i < state.range(0); ++i) insert(db, stmt);
    check(db.exec("COMMIT"));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_enqueue_batched_baseline)->Arg(100)->UseRealTime();

// What the journal costs a poll loop per printed piece of `range(0)` frames: one transaction
// on the loop's open connection. Records per second are the figure.
void BM_journal_piece(benchmark::State& state) {
  // Nothing below refers to this object, but it must precede journal_path() so that KIV_HOME
  // already names the private directory.
  BenchHome home;
  JournalWriter writer(journal_path());
  std::vector<JournalEntry> piece;
  for (int64_t i = 0; i < state.range(0); ++i) {
    piece.push_back(JournalEntry{JournalEntry::Event::printed, P, "alice",
                                 "a message body of a typical length, some sixty bytes",
                                 Route::direct, std::nullopt, FrameOrigin{}});
  }
  for (auto _ : state) {
    // front() needs a non-empty piece, so the registered arguments must be at least 1.
    if (!writer.write(piece).front()) state.SkipWithError("journal");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_journal_piece)->Arg(1)->Arg(4)->Arg(16)->UseRealTime();

// The same for `range(0)` frames a loop keeps in its spool while its host is busy: each record
// is linked to its spool row.
void BM_journal_stored_piece(benchmark::State& state) {
  BenchHome home;
  JournalWriter writer(journal_path());
  // Kept outside the loop so that row ids never repeat: with pieces of 8, the first iteration
  // links rows 1 to 8 and the second 9 to 16.
  int64_t row = 0;
  std::vector<JournalEntry> piece;
  for (auto _ : state) {
    piece.clear();
    for (int64_t i = 0; i < state.range(0); ++i) {
      piece.push_back(JournalEntry{JournalEntry::Event::stored, P, "alice",
                                   "a message body of a typical length, some sixty bytes",
                                   Route::direct, SpoolRowRef{++row, 1'700'000'000},
                                   FrameOrigin{uint16_t{40000}, std::nullopt, std::nullopt}});
    }
    if (!writer.write(piece).front()) state.SkipWithError("journal");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_journal_stored_piece)->Arg(8)->UseRealTime();

// Uses a connection of its own and commits before returning, so the rows are visible to whichever
// connection reads next. A single transaction keeps the setup short.
void fill(const fs::path& rookery, int rows) {
  Database db = baseline_spool(rookery);
  check(db.exec("BEGIN"));
  Statement stmt = db.prepare(INSERT).value();
  for (int i = 0; i < rows; ++i) insert(db, stmt);
  check(db.exec("COMMIT"));
}

void BM_drain_100(benchmark::State& state) {
  BenchHome home;
  for (auto _ : state) {
    state.PauseTiming();
    fill(home.rookery(), 100);
    state.ResumeTiming();
    // What a poll loop does: the ready rows, then their marks once printed.
    Result<std::vector<SpoolMessage>> rows = pending_messages(P, home.rookery(), Queued::ready);
    std::vector<int64_t> ids;
    if (rows) {
      for (const SpoolMessage& m : *rows) ids.push_back(m.id);
    }
    // Each iteration adds exactly 100 rows, so finding 200 would mean the previous batch was never
    // marked. Marking is attempted only when the count is right.
    if (!rows || ids.size() != 100 || !mark_delivered(P, home.rookery(), ids)) {
      state.SkipWithError("drain");
    }
  }
}
BENCHMARK(BM_drain_100)->UseRealTime();

void BM_drain_100_baseline(benchmark::State& state) {
  BenchHome home;
  Database db = baseline_spool(home.rookery());
  for (auto _ : state) {
    state.PauseTiming();
    fill(home.rookery(), 100);
    state.ResumeTiming();
    // Takes the write lock at the start, so the reads and the updates that follow share one
    // transaction without a lock upgrade midway.
    check(db.exec("BEGIN IMMEDIATE"));
    Statement expire =
        db.prepare("DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1")
            .value();
    check(expire.bind(1, unix_now_secs()));
    // The value from step() says whether a row came back, and a DELETE yields none, so success is
    // judged by ok() alone.
    check(expire.step().ok() ? Status(Ok{}) : Status(db.last_error()));
    Statement select = db.prepare(
                             "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND "
                             "deferred = 0 ORDER BY id ASC")
                           .value();
    // Rows are gathered before any is marked, so the select has finished by the time the updates
    // change the column it filters on.
    std::vector<std::pair<int64_t, std::string>> rows;
    while (*select.step()) {
      rows.emplace_back(select.column_int64(0),
                        reply_to_form(select.column_text(1), select.column_text(2)));
    }
    Statement mark = db.prepare("UPDATE messages SET delivered = 1 WHERE id = ?1").value();
    for (const auto& r : rows) {
      check(mark.reset());
      check(mark.bind(1, r.first));
      check(mark.step().ok() ? Status(Ok{}) : Status(db.last_error()));
    }
    check(db.exec("COMMIT"));
    if (rows.size() != 100) state.SkipWithError("drain");
  }
}
BENCHMARK(BM_drain_100_baseline)->UseRealTime();

// The exact complement of the expiry DELETE in the drain baseline, counting without deleting. A
// row created at 100 with a ttl of 10 still counts at 110 and no longer at 111.
constexpr std::string_view COUNT =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0 AND (ttl_seconds <= 0 OR "
    "created_at + ttl_seconds >= ?1)";

void BM_count_ready_messages(benchmark::State& state) {
  BenchHome home;
  fill(home.rookery(), 20);
  for (auto _ : state) {
    Result<int64_t> n = count_ready_messages(P, home.rookery());
    if (!n || *n != 20) state.SkipWithError("count");
  }
}
BENCHMARK(BM_count_ready_messages)->UseRealTime();

void BM_count_baseline(benchmark::State& state) {
  BenchHome home;
  fill(home.rookery(), 20);
  Database db = baseline_spool(home.rookery());
  Statement stmt = db.prepare(COUNT).value();
  for (auto _ : state) {
    // One step leaves the statement on its single result row; the reset ends that read before the
    // next count.
    check(stmt.reset());
    check(stmt.bind(1, unix_now_secs()));
    if (!*stmt.step() || stmt.column_int64(0) != 20) state.SkipWithError("count");
  }
}
BENCHMARK(BM_count_baseline)->UseRealTime();

void BM_lookup_agent(benchmark::State& state) {
  BenchHome home;
  check(register_agent(P, {"127.0.0.1", 50123}, home.rookery()));
  for (auto _ : state) {
    if (!lookup_agent(P, home.rookery())) state.SkipWithError("lookup");
  }
}
BENCHMARK(BM_lookup_agent)->UseRealTime();

void BM_lookup_agent_baseline(benchmark::State& state) {
  BenchHome home;
  check(register_agent(P, {"127.0.0.1", 50123}, home.rookery()));
  Database db = open_registry(home.rookery()).value();
  Statement stmt = db.prepare("SELECT id, address, pid FROM agents WHERE id = ?1").value();
  for (auto _ : state) {
    check(stmt.reset());
    check(stmt.bind(1, std::string_view("p")));
    // The step is tested first, so the column is read only when a row exists.
    if (!*stmt.step() || !stmt.column_is_text(0)) state.SkipWithError("lookup");
    benchmark::DoNotOptimize(stmt.column_text(0));
  }
}
BENCHMARK(BM_lookup_agent_baseline)->UseRealTime();

}  // namespace
}  // namespace kiv

// Defines main, so it has to stand outside the namespaces.
BENCHMARK_MAIN();
