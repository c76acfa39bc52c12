#include "journal/journal.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <initializer_list>
#include <map>
#include <set>
#include <utility>
#include <variant>

#include "base/text.h"
#include "common/trace.h"
#include "io/files.h"
#include "platform/platform.h"

namespace kiv {

namespace {

using std::chrono::steady_clock;

// What each record costs its writer is a page or two of the log per commit, and the loop
// commits once for every piece it prints: so one index on the time, and none on the perch (a
// reader that wants one perch walks the time index); the ids are the rowids, which pruning keeps
// growing by never dropping the newest record.
constexpr int SCHEMA_VERSION = 3;
constexpr std::string_view SCHEMA =
    "CREATE TABLE IF NOT EXISTS records (\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  time_ms INTEGER NOT NULL,\n"
    "  perch TEXT NOT NULL,\n"
    "  sender TEXT NOT NULL,\n"
    "  via TEXT NOT NULL,\n"
    "  body TEXT NOT NULL,\n"
    "  printed_ms INTEGER,\n"
    "  repeats INTEGER NOT NULL DEFAULT 0,\n"
    "  spool_row INTEGER,\n"
    "  spool_time INTEGER,\n"
    "  port INTEGER\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS records_by_time ON records (time_ms);\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS records_by_spool_row ON records (perch, spool_row, "
    "spool_time) WHERE spool_row IS NOT NULL;\n"
    "PRAGMA user_version = 1;";
// Where the system told a local frame's listener who sent it: the sender's process and user,
// and whether the sender's claim held (never for a frame the system could not attribute).
constexpr std::string_view SCHEMA_2 =
    "ALTER TABLE records ADD COLUMN pid INTEGER;\n"
    "ALTER TABLE records ADD COLUMN uid INTEGER;\n"
    "ALTER TABLE records ADD COLUMN verified INTEGER;\n"
    "PRAGMA user_version = 2;";
// Each message's id, made by its sender, and the id of the message it answers: a conversation
// is read by them.
constexpr std::string_view SCHEMA_3 =
    "ALTER TABLE records ADD COLUMN msg_id TEXT NOT NULL DEFAULT '';\n"
    "ALTER TABLE records ADD COLUMN reply_to TEXT NOT NULL DEFAULT '';\n"
    "CREATE INDEX IF NOT EXISTS records_by_msg_id ON records (msg_id) WHERE msg_id != '';\n"
    "CREATE INDEX IF NOT EXISTS records_by_reply_to ON records (reply_to) WHERE reply_to != '';\n"
    "PRAGMA user_version = 3;";

// A frame printed at once: a record of its own.
constexpr std::string_view PRINT_FRAME =
    "INSERT INTO records (time_ms, perch, sender, via, body, printed_ms, port, pid, uid, msg_id, "
    "reply_to, verified) VALUES (?1, ?2, ?3, ?4, ?5, ?1, ?6, ?7, ?8, ?9, ?10, ?11)";
// A spool row printed: its record gets the time, or one more repeat when it had one already;
// a row nobody recorded gets a record now.
constexpr std::string_view PRINT_ROW_AGAIN =
    "UPDATE records SET repeats = repeats + (printed_ms IS NOT NULL), "
    "printed_ms = coalesce(printed_ms, ?1) "
    "WHERE perch = ?2 AND spool_row = ?3 AND spool_time = ?4 RETURNING id";
constexpr std::string_view PRINT_ROW =
    "INSERT INTO records (time_ms, perch, sender, via, body, printed_ms, spool_row, spool_time, "
    "msg_id, reply_to, verified) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";
// The same for a run of printed rows at once, one statement pair for all of them: the rows
// that have a record, found through the index on the spool row and then matched whole, and an
// insert of those that have none. ?1 the time printed, ?2 the perch, then each row's id and time.
std::string print_rows_again_sql(std::size_t rows) {
  std::string ids, pairs;
  for (std::size_t i = 0; i < rows; ++i) {
    std::string id = "?";
    id += std::to_string(3 + 2 * i);
    if (i > 0) {
      ids += ", ";
      pairs += ", ";
    }
    ids += id;
    pairs += "(";
    pairs += id;
    pairs += ", ?";
    pairs += std::to_string(4 + 2 * i);
    pairs += ")";
  }
  std::string sql =
      "UPDATE records SET repeats = repeats + (printed_ms IS NOT NULL), printed_ms = "
      "coalesce(printed_ms, ?1) WHERE perch = ?2 AND spool_row IN (";
  sql += ids;
  sql += ") AND (spool_row, spool_time) IN (VALUES ";
  sql += pairs;
  sql += ") RETURNING id, spool_row, spool_time";
  return sql;
}
// Eleven values a row, in PRINT_ROW's order.
constexpr int PRINT_ROW_VALUES = 11;
std::string print_rows_sql(std::size_t rows) {
  std::string sql =
      "INSERT INTO records (time_ms, perch, sender, via, body, printed_ms, spool_row, "
      "spool_time, msg_id, reply_to, verified) VALUES ";
  for (std::size_t i = 0; i < rows; ++i) {
    sql += i > 0 ? ", (" : "(";
    for (int v = 1; v <= PRINT_ROW_VALUES; ++v) {
      sql += "?";
      sql += std::to_string(i * PRINT_ROW_VALUES + v);
      sql += v < PRINT_ROW_VALUES ? ", " : ")";
    }
  }
  sql += " RETURNING id, spool_row, spool_time";
  return sql;
}
// The most rows recorded by one statement pair; a piece holds fewer.
constexpr std::size_t PRINTED_RUN_MAX = 64;

// A message stored to wait: recorded once, whoever comes first.
constexpr std::string_view STORED_ALREADY =
    "SELECT id FROM records WHERE perch = ?1 AND spool_row = ?2 AND spool_time = ?3";
constexpr std::string_view STORE =
    "INSERT INTO records (time_ms, perch, sender, via, body, spool_row, spool_time, port, pid, "
    "uid, msg_id, reply_to, verified) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
    "?13) ON CONFLICT DO NOTHING";
// A frame its sender stores after all: the loop's recent record of the frame from that port
// takes the link. A process sends many frames, so one from a process must also hold the body.
constexpr std::string_view ADOPT_BY_PORT =
    "UPDATE records SET spool_row = ?1, spool_time = ?2 WHERE id = (SELECT id FROM records "
    "WHERE time_ms >= ?3 AND perch = ?4 AND port = ?5 AND spool_row IS NULL "
    "ORDER BY id DESC LIMIT 1) RETURNING id";
constexpr std::string_view ADOPT_BY_PID =
    "UPDATE records SET spool_row = ?1, spool_time = ?2 WHERE id = (SELECT id FROM records "
    "WHERE time_ms >= ?3 AND perch = ?4 AND pid = ?5 AND body = ?6 AND spool_row IS NULL "
    "ORDER BY id DESC LIMIT 1) RETURNING id";
// The record of the frame that came from a port, or from a process, for its sender.
constexpr std::string_view FIND_FRAME_BY_PORT =
    "SELECT id FROM records WHERE time_ms >= ?1 AND perch = ?2 AND port = ?3 "
    "ORDER BY id DESC LIMIT 1";
constexpr std::string_view FIND_FRAME_BY_PID =
    "SELECT id FROM records WHERE time_ms >= ?1 AND perch = ?2 AND pid = ?3 "
    "ORDER BY id DESC LIMIT 1";
// How long before a sender stores a frame it had written the loop's record of that frame may
// be dated: its wait for the acknowledgement and more.
constexpr int64_t ADOPT_WINDOW_MS = 60'000;
// A loop records a frame after its sender connected; the same machine's clock, so only a
// little room (a port is used again only long after).
constexpr int64_t FIND_SLACK_MS = 1'000;
constexpr std::chrono::milliseconds FIND_LOOK_WITHOUT_WATCH{25};
// The longest age bound taken from the environment, in days (about a century).
constexpr int64_t MAX_AGE_DAYS = 36'500;

constexpr std::string_view SELECT_RECORD =
    "SELECT id, time_ms, perch, sender, via, body, printed_ms, repeats, msg_id, reply_to, "
    "verified, pid, uid FROM records";
// A journal no writer of this version has opened yet is read as it is: one of version 2 has no
// ids, one of version 1 neither the sending processes nor whether they were verified.
constexpr std::string_view SELECT_RECORD_WITHOUT_IDS =
    "SELECT id, time_ms, perch, sender, via, body, printed_ms, repeats, '', '', verified, pid, "
    "uid FROM records";
constexpr std::string_view SELECT_RECORD_1 =
    "SELECT id, time_ms, perch, sender, via, body, printed_ms, repeats, '', '', NULL, NULL, NULL "
    "FROM records";
constexpr std::string_view LATEST_ID = "SELECT coalesce(max(id), 0) FROM records";
// What a reader is told of a journal whose first writer is still making it.
constexpr std::string_view NO_JOURNAL_YET = "no journal yet";
// A loop that prints a stored row before its sender recorded it dates the record to the row's
// whole second; the sender's own time, or the printing if that came first, is nearer.
constexpr std::string_view REFINE_TIME =
    "UPDATE records SET time_ms = min(?1, coalesce(printed_ms, ?1)) "
    "WHERE id = ?2 AND time_ms = spool_time * 1000";

// Pruning deletes in steps this large, so the other writers wait for no step long, and a
// writer takes this many steps in one idle moment.
constexpr int64_t PRUNE_STEP = 2000;
constexpr int PRUNE_STEPS_AT_ONCE = 5;
// The size bound is met with room to spare, so that pruning is not due again at once.
constexpr double SIZE_TARGET = 0.9;
constexpr std::chrono::hours PRUNE_EVERY_TIME{1};
constexpr int64_t PRUNE_EVERY = 10'000;
// How much of the journal a reader maps into memory: enough to spare a look through the
// newest records a read call each, little enough that a reader of every record stays small
// (mapped pages count as its own).
constexpr int64_t READ_MAP_BYTES = int64_t{32} << 20;
// How long a writer keeps its connection after its last write, for the next one.
constexpr std::chrono::seconds KEEP_OPEN{2};
// The write-ahead log is cut back to this after a checkpoint.
constexpr int64_t LOG_SIZE_LIMIT = 16 << 20;
// A writer folds the log back into the database (which syncs both) when it is idle, or once
// the log holds this many pages: not every thousand pages, in the middle of a burst, and not
// for every message of the largest size (16 MiB, some 4,100 pages): three of them fit.
constexpr int LOG_PAGES_BEFORE_CHECKPOINT = 12'500;

// What a writer keeps of failed writes, at most.
constexpr std::size_t MAX_KEPT_ENTRIES = 10'000;
constexpr std::size_t MAX_KEPT_BYTES = 64 << 20;

// One warning for the whole process until a write succeeds again: a sender that falls back to
// the spool for every message must not say it for every message.
std::atomic<bool> g_warned{false};

std::optional<int64_t> positive_env(const char* name, std::vector<std::string>& problems) {
  auto text = env_text_nonempty(name);
  if (!text) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc() || end != text->data() + text->size() || v < 1) {
    problems.push_back(std::string(name) + "='" + utf8_lossy(*text) +
                       "' is not a whole number from 1; the default is used");
    return std::nullopt;
  }
  return v;
}

Result<int64_t> single_int(Database& db, std::string_view sql) {
  Result<Statement> stmt = db.prepare(sql);
  if (!stmt) return stmt.error();
  Result<bool> row = stmt->step();
  if (!row) return row.error();
  return *row ? stmt->column_int64(0) : int64_t{0};
}

// Steps a statement with RETURNING to its end; the id of its row, or nullopt when it made none.
Result<std::optional<int64_t>> step_returning(Statement& stmt) {
  std::optional<int64_t> id;
  for (;;) {
    Result<bool> row = stmt.step();
    if (!row) return row.error();
    if (!*row) return id;
    id = stmt.column_int64(0);
  }
}

// The record of the row `s` stands on, into `r` (whose texts keep their room).
const JournalRecord& read_record_into(const Statement& s, JournalRecord& r) {
  r.id = s.column_int64(0);
  r.time_ms = s.column_int64(1);
  r.perch.assign(s.column_view(2));
  r.sender.assign(s.column_view(3));
  r.via.assign(s.column_view(4));
  r.body.assign(s.column_view(5));
  r.printed_ms = s.column_is_null(6) ? std::nullopt : std::optional<int64_t>(s.column_int64(6));
  r.repeats = s.column_int64(7);
  r.msg_id.assign(s.column_view(8));
  r.reply_to.assign(s.column_view(9));
  r.verified = !s.column_is_null(10) && s.column_int64(10) != 0;
  if (!s.column_is_null(11)) r.pid = static_cast<uint32_t>(s.column_int64(11));
  if (!s.column_is_null(12)) r.uid = static_cast<uint32_t>(s.column_int64(12));
  return r;
}

JournalRecord read_record(const Statement& s) {
  JournalRecord r;
  read_record_into(s, r);
  return r;
}

// `text` as a LIKE pattern matching it anywhere, with "\" as the escape.
std::string like_anywhere(std::string_view text) {
  std::string p = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') p += '\\';
    p += c;
  }
  return p + "%";
}

bool has_upper_case(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

}  // namespace

JournalSettings journal_settings() {
  JournalSettings s;
  if (auto sw = env_text_nonempty("KIV_JOURNAL")) {
    if (*sw == "off" || *sw == "0") {
      s.enabled = false;
    } else if (*sw != "on" && *sw != "1") {
      s.problems.push_back("KIV_JOURNAL='" + utf8_lossy(*sw) +
                           "' is neither 'on' nor 'off'; the journal stays on");
    }
  }
  if (auto days = positive_env("KIV_JOURNAL_MAX_DAYS", s.problems)) {
    s.max_age_days = std::min(*days, MAX_AGE_DAYS);
  }
  if (auto mib = positive_env("KIV_JOURNAL_MAX_MB", s.problems)) {
    s.max_bytes = std::min<int64_t>(*mib, int64_t{1} << 40) << 20;
  }
  return s;
}

Result<Database> open_journal(const std::filesystem::path& file) {
  Result<Database> db = Database::open(file, static_cast<int>(JOURNAL_BUSY_WAIT.count()));
  if (!db) return db;
  // Before the log is switched on: only a database without tables takes it.
  if (Status s = db->exec("PRAGMA auto_vacuum = INCREMENTAL"); !s) return s.error();
  if (Status s = db->skip_checkpoint_on_close(); !s) return s.error();
  if (Status s = db->use_write_ahead_log(); !s) return s.error();
  if (Status s = db->exec("PRAGMA synchronous = NORMAL; PRAGMA journal_size_limit = " +
                          std::to_string(LOG_SIZE_LIMIT) + "; PRAGMA wal_autocheckpoint = " +
                          std::to_string(LOG_PAGES_BEFORE_CHECKPOINT));
      !s) {
    return s.error();
  }
  Result<int64_t> version = single_int(*db, "PRAGMA user_version");
  if (!version) return version.error();
  if (*version < SCHEMA_VERSION) {
    // Asked again inside the transaction: another writer may have made the journal meanwhile.
    Status made = in_transaction<Ok>(*db, [&]() -> Status {
      Result<int64_t> now = single_int(*db, "PRAGMA user_version");
      if (!now) return now.error();
      if (*now < 1) {
        if (Status s = db->exec(SCHEMA); !s) return s;
      }
      if (*now < 2) {
        if (Status s = db->exec(SCHEMA_2); !s) return s;
      }
      if (*now < 3) return db->exec(SCHEMA_3);
      return Ok{};
    });
    if (!made) return made.error();
  }
  return db;
}

Result<Database> open_journal_for_reading(const std::filesystem::path& file) {
  if (Status plain = refuse_link(file); !plain) return plain.error();
  Result<Database> db =
      Database::open_for_reading(file, static_cast<int>(JOURNAL_BUSY_WAIT.count()));
  if (!db) return db;
  // A query that looks through many records reads their pages straight from the mapped file
  // rather than with one call each.
  if (Status s = db->exec("PRAGMA mmap_size = " + std::to_string(READ_MAP_BYTES)); !s) {
    return s.error();
  }
  // Its first writer makes the file before its schema, which comes in one transaction with
  // the version: until then there is no journal to read.
  Result<int64_t> version = single_int(*db, "PRAGMA user_version");
  if (!version) return version.error();
  if (*version < 1) return Error{ErrorKind::not_found, std::string(NO_JOURNAL_YET)};
  return db;
}

// ---- Writing -----------------------------------------------------------------------------

struct JournalWriter::Statements {
  Statement begin, commit, rollback;
  Statement print_frame, print_row_again, print_row, stored_already, refine_time, store,
      adopt_by_port, adopt_by_pid;
  // By the number of rows they record, prepared as runs of that length come.
  std::map<std::size_t, Statement> print_rows_again, print_rows;
};

JournalEntry JournalWriter::Kept::view() const {
  return JournalEntry{event, perch, sender, body, route, row, origin, msg_id, reply_to, verified};
}

JournalWriter::JournalWriter(std::filesystem::path file, JournalSettings settings,
                             std::function<void(const std::string&)> warn)
    : file_(std::move(file)), settings_(std::move(settings)), warn_(std::move(warn)) {}

Status JournalWriter::open_if_closed() {
  if (db_.handle() != nullptr) return Ok{};
  Result<Database> db = open_journal(file_);
  if (!db) return db.error();
  auto stmts = std::make_shared<Statements>();
  for (auto [stmt, sql] : {std::pair{&stmts->begin, std::string_view("BEGIN IMMEDIATE")},
                           {&stmts->commit, "COMMIT"},
                           {&stmts->rollback, "ROLLBACK"},
                           {&stmts->print_frame, PRINT_FRAME},
                           {&stmts->print_row_again, PRINT_ROW_AGAIN},
                           {&stmts->print_row, PRINT_ROW},
                           {&stmts->stored_already, STORED_ALREADY},
                           {&stmts->refine_time, REFINE_TIME},
                           {&stmts->store, STORE},
                           {&stmts->adopt_by_port, ADOPT_BY_PORT},
                           {&stmts->adopt_by_pid, ADOPT_BY_PID}}) {
    Result<Statement> prepared = db->prepare(sql);
    if (!prepared) return prepared.error();
    *stmt = std::move(*prepared);
  }
  db_ = std::move(*db);
  stmts_ = std::move(stmts);
  return Ok{};
}

Result<std::vector<int64_t>> JournalWriter::write_now(const std::vector<JournalEntry>& entries,
                                                      int64_t now_ms) {
  struct Timed {
    const JournalEntry* entry;
    int64_t at_ms;
  };
  std::vector<JournalEntry> kept_views;
  kept_views.reserve(kept_.size());
  std::vector<Timed> all;
  for (const Kept& k : kept_) {
    kept_views.push_back(k.view());
    all.push_back(Timed{&kept_views.back(), k.at_ms});
  }
  for (const JournalEntry& e : entries) all.push_back(Timed{&e, now_ms});

  Statements& st = *stmts_;
  // Runs `stmt` with the numbered values bound; the id it returns (its row's, for an insert),
  // if any.
  using Value = std::variant<std::monostate, int64_t, std::string_view>;  // monostate: NULL
  // Binds `values` to the parameters from number `first` on.
  auto bind_values = [](Statement& stmt, int first, std::initializer_list<Value> values) {
    int i = first;
    for (const auto& v : values) {
      Status s = std::holds_alternative<int64_t>(v) ? stmt.bind(i, std::get<int64_t>(v))
                 : std::holds_alternative<std::string_view>(v)
                     ? stmt.bind_borrowed(i, std::get<std::string_view>(v))
                     : stmt.bind_null(i);
      if (!s) return s;
      ++i;
    }
    return Status(Ok{});
  };
  auto run = [&](Statement& stmt,
                 std::initializer_list<Value> values) -> Result<std::optional<int64_t>> {
    if (Status s = stmt.reset(); !s) return s.error();
    if (Status s = bind_values(stmt, 1, values); !s) return s.error();
    Result<std::optional<int64_t>> id = step_returning(stmt);
    const bool inserts = &stmt == &st.print_frame || &stmt == &st.print_row || &stmt == &st.store;
    if (id && inserts) {
      return db_.changes() > 0 ? std::optional<int64_t>(db_.last_insert_rowid()) : std::nullopt;
    }
    return id;
  };
  auto one = [&](const JournalEntry& e, int64_t at_ms) -> Result<int64_t> {
    using Event = JournalEntry::Event;
    const std::string_view via = route_name(e.route);
    // Where a frame the loop took came from; NULL for what a sender stored itself, whose origin
    // only finds the loop's record of the same frame.
    auto number = [&](const auto& v) {
      return e.event != Event::sender_stored && v ? Value(static_cast<int64_t>(*v)) : Value();
    };
    const Value port = number(e.origin.port), pid = number(e.origin.pid),
                uid = number(e.origin.uid);
    // A sender's word on itself is no proof: what it stores is never verified.
    const Value verified = int64_t{e.event != Event::sender_stored && e.verified};
    Result<std::optional<int64_t>> id = std::optional<int64_t>();
    if (e.event == Event::printed && !e.row) {
      id = run(st.print_frame, {at_ms, e.perch, e.sender, via, e.body, port, pid, uid, e.msg_id,
                                e.reply_to, verified});
    } else if (e.event == Event::printed) {
      id = run(st.print_row_again, {at_ms, e.perch, e.row->id, e.row->created_at});
      if (id && !*id) {
        id = run(st.print_row, {e.row->created_at * 1000, e.perch, e.sender, via, e.body, at_ms,
                                e.row->id, e.row->created_at, e.msg_id, e.reply_to, verified});
      }
    } else if (!e.row) {
      return Error{ErrorKind::invalid_argument, "a stored message without its spool row"};
    } else {
      // A sender's row may have been printed (and recorded) by the loop already; a row the
      // loop has just stored itself has no record yet, so it goes straight in (and should one
      // be there after all, the insert gives way to it).
      if (e.event == Event::sender_stored) {
        id = run(st.stored_already, {e.perch, e.row->id, e.row->created_at});
        if (id && *id) {
          if (auto refined = run(st.refine_time, {at_ms, **id}); !refined) return refined.error();
        }
        const int64_t since = at_ms - ADOPT_WINDOW_MS;
        if (id && !*id && e.origin.port) {
          id = run(st.adopt_by_port, {e.row->id, e.row->created_at, since, e.perch,
                                      static_cast<int64_t>(*e.origin.port)});
        } else if (id && !*id && e.origin.pid) {
          id = run(st.adopt_by_pid, {e.row->id, e.row->created_at, since, e.perch,
                                     static_cast<int64_t>(*e.origin.pid), e.body});
        }
      }
      if (id && !*id) {
        id = run(st.store, {at_ms, e.perch, e.sender, via, e.body, e.row->id, e.row->created_at,
                            port, pid, uid, e.msg_id, e.reply_to, verified});
      }
      if (id && !*id) id = run(st.stored_already, {e.perch, e.row->id, e.row->created_at});
    }
    if (!id) return id.error();
    if (!*id) return Error{ErrorKind::other, "the journal made no record"};
    return **id;
  };

  // One transaction, through statements prepared once: this runs for every piece a loop prints.
  auto step = [](Statement& stmt) -> Status {
    if (Status s = stmt.reset(); !s) return s;
    Result<bool> r = stmt.step();
    if (!r) return r.error();
    return Ok{};
  };
  // A printed spool row, recorded as part of a run: what one() would do for each, for all of
  // them in one statement pair.
  auto printed_row = [](const Timed& t) {
    return t.entry->event == JournalEntry::Event::printed && t.entry->row.has_value();
  };
  // The entries from `first` on that make one run: printed rows of one perch, printed at one
  // time, each row once.
  auto run_length = [&](std::size_t first) {
    std::set<std::pair<int64_t, int64_t>> rows;
    std::size_t n = 0;
    for (std::size_t i = first; i < all.size() && n < PRINTED_RUN_MAX; ++i, ++n) {
      const Timed& t = all[i];
      if (!printed_row(t) || t.entry->perch != all[first].entry->perch ||
          t.at_ms != all[first].at_ms ||
          !rows.emplace(t.entry->row->id, t.entry->row->created_at).second) {
        break;
      }
    }
    return n;
  };
  auto prepared = [&](std::map<std::size_t, Statement>& cache, std::size_t rows,
                      std::string (*sql)(std::size_t)) -> Result<Statement*> {
    auto it = cache.find(rows);
    if (it == cache.end()) {
      Result<Statement> made = db_.prepare(sql(rows));
      if (!made) return made.error();
      it = cache.emplace(rows, std::move(*made)).first;
    }
    if (Status s = it->second.reset(); !s) return s.error();
    return &it->second;
  };
  // Steps `stmt` to its end, each row returned giving the id of the record of one spool row.
  auto collect = [](Statement& stmt,
                    std::map<std::pair<int64_t, int64_t>, int64_t>& found) -> Status {
    for (;;) {
      Result<bool> row = stmt.step();
      if (!row) return row.error();
      if (!*row) return Ok{};
      found[{stmt.column_int64(1), stmt.column_int64(2)}] = stmt.column_int64(0);
    }
  };
  auto record_run = [&](std::size_t first, std::size_t n, std::vector<int64_t>& ids) -> Status {
    const JournalEntry& head = *all[first].entry;
    const int64_t at_ms = all[first].at_ms;
    std::map<std::pair<int64_t, int64_t>, int64_t> found;
    Result<Statement*> again = prepared(st.print_rows_again, n, print_rows_again_sql);
    if (!again) return again.error();
    Statement& update = **again;
    if (Status s = bind_values(update, 1, {at_ms, head.perch}); !s) return s;
    for (std::size_t i = 0; i < n; ++i) {
      const SpoolRowRef& row = *all[first + i].entry->row;
      if (Status s = bind_values(update, static_cast<int>(3 + 2 * i), {row.id, row.created_at});
          !s) {
        return s;
      }
    }
    if (Status s = collect(update, found); !s) return s;
    std::vector<const JournalEntry*> missing;
    for (std::size_t i = 0; i < n; ++i) {
      const JournalEntry& e = *all[first + i].entry;
      if (!found.count({e.row->id, e.row->created_at})) missing.push_back(&e);
    }
    if (!missing.empty()) {
      Result<Statement*> add = prepared(st.print_rows, missing.size(), print_rows_sql);
      if (!add) return add.error();
      Statement& insert = **add;
      // Each via is a view of a constant name, so it outlives the step.
      for (std::size_t i = 0; i < missing.size(); ++i) {
        const JournalEntry& e = *missing[i];
        const std::string_view via = route_name(e.route);
        if (Status s = bind_values(
                insert, static_cast<int>(i) * PRINT_ROW_VALUES + 1,
                {e.row->created_at * 1000, e.perch, e.sender, via, e.body, at_ms, e.row->id,
                 e.row->created_at, e.msg_id, e.reply_to, int64_t{e.verified}});
            !s) {
          return s;
        }
      }
      if (Status s = collect(insert, found); !s) return s;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const JournalEntry& e = *all[first + i].entry;
      auto it = found.find({e.row->id, e.row->created_at});
      if (it == found.end()) return Error{ErrorKind::other, "the journal made no record"};
      ids.push_back(it->second);
    }
    return Ok{};
  };

  if (Status s = step(st.begin); !s) return s.error();
  std::vector<int64_t> ids;
  ids.reserve(all.size());
  for (std::size_t i = 0; i < all.size();) {
    if (const std::size_t n = run_length(i); n > 1) {
      if (Status s = record_run(i, n, ids); !s) {
        (void)step(st.rollback);
        return s.error();
      }
      i += n;
      continue;
    }
    Result<int64_t> id = one(*all[i].entry, all[i].at_ms);
    if (!id) {
      (void)step(st.rollback);
      return id.error();
    }
    ids.push_back(*id);
    ++i;
  }
  if (Status s = step(st.commit); !s) {
    (void)step(st.rollback);
    return s.error();
  }
  return ids;
}

std::vector<std::optional<int64_t>> JournalWriter::write(
    const std::vector<JournalEntry>& entries) noexcept {
  std::vector<std::optional<int64_t>> out(entries.size());
  // A failed write keeps what waited, for a later one, but no longer asks for it soon: a
  // journal locked for long must not cost the loop a busy wait per piece.
  soon_since_.reset();
  if (!settings_.enabled || (entries.empty() && kept_.empty())) return out;
  int64_t now_ms = 0;
  try {
    now_ms = unix_now_ms();
    Status opened = open_if_closed();
    if (!opened) {
      failed(opened.error());
      keep(entries, now_ms);
      return out;
    }
    Result<std::vector<int64_t>> ids = write_now(entries, now_ms);
    if (!ids) {
      failed(ids.error());
      close();  // a connection that failed once is not trusted with the next write
      const ErrorKind kind = ids.error().kind;
      if (kind == ErrorKind::already_exists || kind == ErrorKind::invalid_argument ||
          kind == ErrorKind::invalid_data) {
        // Written again it would fail again, and hold back every record after it.
        dropped_ += static_cast<int64_t>(kept_.size() + entries.size());
        kept_.clear();
        kept_bytes_ = 0;
      } else {
        keep(entries, now_ms);
      }
      return out;
    }
    written_since_prune_ += static_cast<int64_t>(ids->size());
    const std::size_t first = ids->size() - entries.size();
    for (std::size_t i = 0; i < entries.size(); ++i) out[i] = (*ids)[first + i];
    kept_.clear();
    kept_bytes_ = 0;
    written_at_ = steady_clock::now();
    succeeded();
  } catch (const std::exception& e) {
    // The home cannot be resolved, or memory ran out: the messages go on regardless.
    try {
      failed(Error{ErrorKind::other, e.what()});
      keep(entries, now_ms);
    } catch (...) {
      // Out of memory even to keep them: the records are let go, the messages go on.
    }
  } catch (...) {
    // Anything else a record's write throws: records never hold a message back.
  }
  return out;
}

void JournalWriter::write_soon(const std::vector<JournalEntry>& entries) noexcept {
  if (!settings_.enabled || entries.empty()) return;
  const auto now = steady_clock::now();
  try {
    keep(entries, unix_now_ms());
  } catch (...) {
    return;  // memory ran out: the records are let go, the messages go on
  }
  if (!soon_since_) soon_since_ = now;
  if (kept_.size() >= WRITE_SOON_ENTRIES || now - *soon_since_ >= WRITE_SOON_AGE) {
    (void)write({});
  }
}

void JournalWriter::write_waiting() noexcept {
  if (waiting()) (void)write({});
}

void JournalWriter::keep(const std::vector<JournalEntry>& entries, int64_t now_ms) {
  for (const JournalEntry& e : entries) {
    kept_.push_back(Kept{e.event, std::string(e.perch), std::string(e.sender), std::string(e.body),
                         e.route, e.row, e.origin, e.verified, now_ms, std::string(e.msg_id),
                         std::string(e.reply_to)});
    kept_bytes_ += e.body.size() + e.sender.size() + e.perch.size();
  }
  while (!kept_.empty() && (kept_.size() > MAX_KEPT_ENTRIES || kept_bytes_ > MAX_KEPT_BYTES)) {
    const Kept& k = kept_.front();
    kept_bytes_ -= k.body.size() + k.sender.size() + k.perch.size();
    kept_.pop_front();
    ++dropped_;
  }
}

void JournalWriter::failed(const Error& e) {
  if (g_warned.exchange(true)) return;
  std::string text;
  try {
    text = "cannot write the journal " + path_text(file_) + ": " + e.message +
           "; messages are delivered as before, their records may be missing";
  } catch (...) {
    // The home cannot be resolved: the warning goes without the journal's path.
    text = "cannot write the journal: " + e.message;
  }
  say(text);
}

void JournalWriter::say(const std::string& text) {
  if (warn_) {
    warn_(text);
  } else {
    write_err_line("rook: " + text + "\n");
  }
}

void JournalWriter::succeeded() {
  g_warned.store(false);
  if (dropped_ == 0) return;
  const std::string text = "the journal is written again; " + std::to_string(dropped_) +
                           " record(s) from while it was not could not be kept";
  dropped_ = 0;
  say(text);
}

void JournalWriter::idle() noexcept {
  if (!settings_.enabled) return;
  if (!kept_.empty()) (void)write({});
  const auto now = steady_clock::now();
  const bool due =
      !pruned_at_ || now - *pruned_at_ >= PRUNE_EVERY_TIME || written_since_prune_ >= PRUNE_EVERY;
  if (due && kept_.empty()) {
    // A few steps at a time, so that an idle moment stays short: what is left is done at the
    // next ones.
    bool done = true;
    try {
      if (open_if_closed()) {
        Result<bool> pruned = prune_journal(db_, settings_, unix_now_ms(), PRUNE_STEPS_AT_ONCE);
        if (!pruned) failed(pruned.error());
        done = !pruned || *pruned;
        written_at_ = now;  // the log has pruning's deletions to fold back
      }
    } catch (...) {
      // The home or memory failed: pruning waits for the next idle moment.
    }
    if (done) {
      pruned_at_ = now;
      written_since_prune_ = 0;
    }
  }
  // A loop's waits also end on its own marker changes between two pieces: only a journal
  // unwritten for a while is let go, so a busy loop does not open it again for every piece.
  if (written_at_ && now - *written_at_ < KEEP_OPEN) return;
  // Folded back and emptied: whoever opens the journal next, with no connection open to it,
  // would otherwise read the whole log to rebuild its index.
  if (db_.handle() != nullptr && written_at_) (void)db_.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  written_at_.reset();
  close();
}

void JournalWriter::close() noexcept {
  stmts_.reset();
  db_ = Database();
}

std::optional<int64_t> journal_one(const std::filesystem::path& file,
                                   const JournalEntry& entry) noexcept {
  try {
    JournalWriter writer(file);
    return writer.write({entry}).front();
  } catch (...) {
    // The home cannot be resolved (it stops the thread): no record, the message goes on.
    return std::nullopt;
  }
}

Result<bool> prune_journal(Database& db, const JournalSettings& settings, int64_t now_ms,
                           int max_steps) {
  // One step deletes at most PRUNE_STEP of the oldest records in a transaction of its own; the
  // newest record always stays.
  auto delete_step = [&](std::string_view sql, int64_t bind1) -> Result<int64_t> {
    return in_transaction<int64_t>(db, [&]() -> Result<int64_t> {
      Result<Statement> stmt = db.prepare(sql);
      if (!stmt) return stmt.error();
      if (Status s = stmt->bind(1, bind1); !s) return s.error();
      if (Result<bool> r = stmt->step(); !r) return r.error();
      return db.changes();
    });
  };
  int steps = 0;
  const int64_t cutoff = now_ms - settings.max_age_days * 86'400'000;
  for (;;) {
    if (steps++ == max_steps) return false;
    Result<int64_t> gone = delete_step(
        "DELETE FROM records WHERE id IN (SELECT id FROM records WHERE time_ms < ?1 AND id < "
        "(SELECT max(id) FROM records) ORDER BY time_ms LIMIT " +
            std::to_string(PRUNE_STEP) + ")",
        cutoff);
    if (!gone) return gone.error();
    if (*gone < PRUNE_STEP) break;
  }
  const Result<int64_t> page_size = single_int(db, "PRAGMA page_size");
  if (!page_size) return page_size.error();
  auto used_bytes = [&]() -> Result<int64_t> {
    Result<int64_t> pages = single_int(db, "PRAGMA page_count");
    if (!pages) return pages;
    Result<int64_t> free_pages = single_int(db, "PRAGMA freelist_count");
    if (!free_pages) return free_pages;
    return (*pages - *free_pages) * *page_size;
  };
  Result<int64_t> used = used_bytes();
  if (!used) return used.error();
  if (*used > settings.max_bytes) {
    const auto target = static_cast<int64_t>(static_cast<double>(settings.max_bytes) * SIZE_TARGET);
    Result<int64_t> count = single_int(db, "SELECT count(*) FROM records");
    if (!count) return count.error();
    while (*used > target && *count > 1) {
      if (steps++ == max_steps) return false;
      // As many of the oldest as the excess holds, by the average record.
      const double share = static_cast<double>(*used - target) / static_cast<double>(*used);
      const int64_t n = std::clamp<int64_t>(
          static_cast<int64_t>(share * static_cast<double>(*count)) + 1, 1, PRUNE_STEP);
      Result<int64_t> gone = delete_step(
          "DELETE FROM records WHERE id IN (SELECT id FROM records WHERE id < (SELECT max(id) "
          "FROM records) ORDER BY time_ms, id LIMIT ?1)",
          n);
      if (!gone) return gone.error();
      if (*gone == 0) break;
      *count -= *gone;
      used = used_bytes();
      if (!used) return used.error();
    }
  }
  if (Status s = db.exec("PRAGMA incremental_vacuum"); !s) return s.error();
  return true;
}

// ---- Reading -----------------------------------------------------------------------------

namespace {

// A conversation holds at most this many messages; a longer chain is cut there.
constexpr std::size_t MAX_THREAD_IDS = 10'000;

// The ids of `id`'s conversation: it, what each holds answers, and what answers each, in turn.
Result<std::set<std::string>> thread_ids(Database& db, const std::string& id) {
  Result<Statement> links = db.prepare(
      "SELECT msg_id, reply_to FROM records WHERE (msg_id = ?1 OR reply_to = ?1) AND msg_id != ''");
  if (!links) return links.error();
  std::set<std::string> ids{id};
  std::vector<std::string> frontier{id};
  while (!frontier.empty() && ids.size() < MAX_THREAD_IDS) {
    const std::string next = frontier.back();
    frontier.pop_back();
    if (Status s = links->reset(); !s) return s.error();
    if (Status s = links->bind(1, next); !s) return s.error();
    for (;;) {
      Result<bool> row = links->step();
      if (!row) return row.error();
      if (!*row) break;
      for (int column = 0; column < 2; ++column) {
        std::string linked = links->column_text(column);
        if (!linked.empty() && ids.insert(linked).second) frontier.push_back(std::move(linked));
      }
    }
  }
  return ids;
}

// The select of every record of the journal `db`, as its version holds them.
Result<std::string> select_record(Database& db) {
  Result<int64_t> version = single_int(db, "PRAGMA user_version");
  if (!version) return version.error();
  if (*version >= 3) return std::string(SELECT_RECORD);
  return std::string(*version >= 2 ? SELECT_RECORD_WITHOUT_IDS : SELECT_RECORD_1);
}

// The statement that selects the records of `q`, in the order find_records gives them, bound.
Result<Statement> query_statement(Database& db, const JournalQuery& q) {
  Result<std::string> select = select_record(db);
  if (!select) return select.error();
  std::string sql = std::move(*select);
  sql += " WHERE 1";
  std::vector<std::pair<int, std::string>> texts;
  std::vector<std::pair<int, int64_t>> numbers;
  int n = 0;
  auto text_cond = [&](const char* cond, const std::string& value) {
    sql += std::string(" AND ") + cond + std::to_string(++n);
    texts.emplace_back(n, value);
  };
  auto number_cond = [&](const char* cond, int64_t value) {
    sql += std::string(" AND ") + cond + std::to_string(++n);
    numbers.emplace_back(n, value);
  };
  if (q.perch) text_cond("perch = ?", *q.perch);
  if (q.from) text_cond("sender = ?", *q.from);
  if (q.since_ms) number_cond("time_ms >= ?", *q.since_ms);
  if (q.until_ms) number_cond("time_ms <= ?", *q.until_ms);
  if (q.after_id) number_cond("id > ?", *q.after_id);
  if (q.thread && sql.find("msg_id") == std::string::npos) {
    sql += " AND 0";  // a journal without ids holds no conversation
  } else if (q.thread) {
    Result<std::set<std::string>> ids = thread_ids(db, *q.thread);
    if (!ids) return ids.error();
    sql += " AND msg_id IN (";
    bool first = true;
    for (const std::string& id : *ids) {
      sql += (first ? "?" : ", ?") + std::to_string(++n);
      texts.emplace_back(n, id);
      first = false;
    }
    sql += ")";
  }
  if (q.grep) {
    if (has_upper_case(*q.grep)) {
      sql += " AND instr(body, ?" + std::to_string(++n) + ") > 0";
      texts.emplace_back(n, *q.grep);
    } else {
      // LIKE ignores the case of ASCII letters. An ESCAPE clause makes it several times
      // slower, so only a text that holds one of its wildcards gets one.
      const bool wild = q.grep->find_first_of("%_\\") != std::string::npos;
      sql += " AND body LIKE ?" + std::to_string(++n) + (wild ? " ESCAPE '\\'" : "");
      texts.emplace_back(n, like_anywhere(*q.grep));
    }
  }
  if (q.after_id) {
    sql += " ORDER BY id";
  } else if (q.newest) {
    // The newest, handed on oldest first: SQLite sorts them, however many there are.
    sql = "SELECT * FROM (" + sql + " ORDER BY time_ms DESC, id DESC LIMIT ?" +
          std::to_string(++n) + ") ORDER BY time_ms, id";
    numbers.emplace_back(n, *q.newest);
  } else {
    sql += " ORDER BY time_ms, id";
  }
  if (q.newest && q.after_id) {
    sql += " LIMIT ?" + std::to_string(++n);
    numbers.emplace_back(n, *q.newest);
  }
  Result<Statement> stmt = db.prepare(sql);
  if (!stmt) return stmt.error();
  for (const auto& [i, v] : texts) {
    if (Status s = stmt->bind(i, v); !s) return s.error();
  }
  for (const auto& [i, v] : numbers) {
    if (Status s = stmt->bind(i, v); !s) return s.error();
  }
  return stmt;
}

Status each_record(Database& db, const JournalQuery& q,
                   const std::function<bool(const JournalRecord&)>& each) {
  Result<Statement> stmt = query_statement(db, q);
  if (!stmt) return stmt.error();
  JournalRecord r;  // one, filled anew for each row: its texts keep their room
  for (;;) {
    Result<bool> row = stmt->step();
    if (!row) return row.error();
    if (!*row || !each(read_record_into(*stmt, r))) return Ok{};
  }
}

}  // namespace

Result<std::vector<JournalRecord>> find_records(Database& db, const JournalQuery& q) {
  std::vector<JournalRecord> out;
  Status read = each_record(db, q, [&](const JournalRecord& r) {
    out.push_back(r);
    return true;
  });
  if (!read) return read.error();
  return out;
}

namespace {

// One look for a frame's record; nullopt when it is not there (yet).
std::optional<int64_t> frame_record_now(const std::filesystem::path& file, std::string_view perch,
                                        const FrameOrigin& origin, int64_t since_ms) {
  if (!path_exists(file)) return std::nullopt;
  Result<Database> db = open_journal_for_reading(file);
  if (!db) return std::nullopt;
  Result<Statement> find = db->prepare(origin.port ? FIND_FRAME_BY_PORT : FIND_FRAME_BY_PID);
  if (!find) return std::nullopt;
  const int64_t from = origin.port ? int64_t{*origin.port} : int64_t{*origin.pid};
  if (!find->bind(1, since_ms - FIND_SLACK_MS) || !find->bind(2, perch) || !find->bind(3, from)) {
    return std::nullopt;
  }
  Result<bool> row = find->step();
  if (!row || !*row) return std::nullopt;
  return find->column_int64(0);
}

}  // namespace

std::optional<int64_t> find_frame_record(const std::filesystem::path& file, std::string_view perch,
                                         const FrameOrigin& origin, int64_t since_ms,
                                         std::chrono::milliseconds wait) noexcept {
  try {
    if (!journal_settings().enabled || (!origin.port && !origin.pid)) return std::nullopt;
    const auto until = steady_clock::now() + wait;
    // Watched before the first look, so that a record written in between is not missed.
    DirectoryWatch watch;
    const bool watching =
        watch.add(file.parent_path(),
                  {path_text(file.filename()), path_text(file.filename()) + "-wal"}, true);
    std::vector<bool> readable;
    for (;;) {
      if (auto id = frame_record_now(file, perch, origin, since_ms)) return id;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      // Where nothing tells of a change, a few looks in the time left.
      const auto step = watching ? left : std::min(left, FIND_LOOK_WITHOUT_WATCH);
      (void)wait_any_readable({}, readable, watching ? &watch : nullptr,
                              static_cast<int>(step.count()));
    }
  } catch (...) {
    // The home cannot be resolved, or memory ran out: the sender learns no record id.
    return std::nullopt;
  }
}

namespace {

// The record a sender makes of a message deliver stored; nullopt for a delivered one.
std::optional<JournalEntry> sender_entry(const PerchId& to, const OutgoingMessage& m,
                                         const Delivery& d) {
  if (d.outcome != Delivery::Outcome::stored || !d.row) return std::nullopt;
  return JournalEntry{
      JournalEntry::Event::sender_stored, to,        m.sender,       m.body, d.route, d.row,
      d.frame.value_or(FrameOrigin{}),    m.tags.id, m.tags.reply_to};
}

}  // namespace

std::optional<int64_t> record_delivery(JournalWriter& journal, const PerchId& to,
                                       const OutgoingMessage& message,
                                       const Delivery& delivery) noexcept {
  const std::optional<JournalEntry> entry = sender_entry(to, message, delivery);
  if (!entry) return std::nullopt;
  return journal.write({*entry}).front();
}

std::optional<int64_t> delivery_record(const std::filesystem::path& file, const PerchId& to,
                                       const OutgoingMessage& message, const Delivery& delivery,
                                       std::chrono::milliseconds wait) noexcept {
  if (const std::optional<JournalEntry> entry = sender_entry(to, message, delivery)) {
    return journal_one(file, *entry);
  }
  if (!delivery.frame) return std::nullopt;
  return find_frame_record(file, to, *delivery.frame, delivery.connected_ms, wait);
}

Result<int64_t> read_journal_each(const std::filesystem::path& file, const JournalQuery& query,
                                  const std::function<bool(const JournalRecord&)>& each) {
  // A link to nothing is no missing journal: it is refused below.
  if (!entry_exists(file)) return int64_t{0};
  Result<Database> db = open_journal_for_reading(file);
  // Only a journal whose first writer has not made its schema yet reads as empty; one that
  // cannot be opened (no permission, not a database file) is an error.
  if (!db && db.error().message == NO_JOURNAL_YET) return int64_t{0};
  if (!db) return db.error();
  // One read transaction, so that the newest id and the records are of the same moment.
  if (Status s = db->exec("BEGIN"); !s) return s.error();
  Result<int64_t> latest = single_int(*db, LATEST_ID);
  if (!latest) return latest.error();
  if (Status read = each_record(*db, query, each); !read) return read.error();
  (void)db->exec("COMMIT");
  return *latest;
}

Result<JournalView> read_journal(const std::filesystem::path& file, const JournalQuery& query) {
  JournalView view;
  Result<int64_t> latest = read_journal_each(file, query, [&](const JournalRecord& r) {
    view.records.push_back(r);
    return true;
  });
  if (!latest) return latest.error();
  view.latest_id = *latest;
  return view;
}

Result<JournalActivity> journal_activity(Database& db, int64_t after_id, int64_t since_ms,
                                         int64_t max_records) {
  JournalActivity a;
  if (Status s = db.exec("BEGIN"); !s) return s.error();
  Result<int64_t> latest = single_int(db, LATEST_ID);
  if (!latest) return latest.error();
  a.latest_id = *latest;
  Result<std::string> select = select_record(db);
  if (!select) return select.error();
  Result<Statement> newest = db.prepare(*select + " WHERE id > ?1 ORDER BY id DESC LIMIT ?2");
  if (!newest) return newest.error();
  if (Status s = newest->bind(1, after_id); !s) return s.error();
  if (Status s = newest->bind(2, max_records); !s) return s.error();
  for (;;) {
    Result<bool> row = newest->step();
    if (!row) return row.error();
    if (!*row) break;
    JournalRecord r = read_record(*newest);
    if (!a.last.count(r.perch)) a.last.emplace(r.perch, std::move(r));
  }
  Result<Statement> recent =
      db.prepare("SELECT perch, count(*) FROM records WHERE time_ms >= ?1 GROUP BY perch");
  if (!recent) return recent.error();
  if (Status s = recent->bind(1, since_ms); !s) return s.error();
  for (;;) {
    Result<bool> row = recent->step();
    if (!row) return row.error();
    if (!*row) break;
    a.recent[recent->column_text(0)] = recent->column_int64(1);
  }
  (void)db.exec("COMMIT");
  return a;
}

}  // namespace kiv
