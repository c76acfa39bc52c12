#include "bridge/store.h"

#include <optional>

#include <nlohmann/json.hpp>

namespace kiv {

namespace {

constexpr int STORE_BUSY_TIMEOUT_MS = 5000;

constexpr std::string_view SCHEMA =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE IF NOT EXISTS outbox ("
    " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    " msg_id TEXT NOT NULL,"
    " subject TEXT NOT NULL,"
    " payload TEXT NOT NULL,"
    " created_at INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS handed ("
    " msg_id TEXT PRIMARY KEY,"
    " handed_at INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS handed_at_index ON handed (handed_at);"
    "CREATE TABLE IF NOT EXISTS dead_letters ("
    " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    " msg_id TEXT NOT NULL,"
    " subject TEXT NOT NULL,"
    " payload TEXT NOT NULL,"
    " reason TEXT NOT NULL,"
    " set_aside_at INTEGER NOT NULL);";

// Drops the oldest dead letters beyond the newest MAX_DEAD_LETTERS or MAX_DEAD_LETTER_BYTES.
constexpr std::string_view TRIM_DEAD_LETTERS =
    "DELETE FROM dead_letters WHERE seq IN (SELECT seq FROM (SELECT seq,"
    " ROW_NUMBER() OVER (ORDER BY seq DESC) AS n,"
    " SUM(LENGTH(CAST(payload AS BLOB))) OVER (ORDER BY seq DESC) AS bytes FROM dead_letters)"
    " WHERE n > ?1 OR bytes > ?2)";

// Binds `texts` then `ints` (numbered on from 1) and steps once; the row flag when asked. The
// texts are bound without a copy: they outlive the statement, and one may be a message of 16 MiB.
Result<bool> run_once(Database& db, std::string_view sql,
                      std::initializer_list<std::string_view> texts,
                      std::initializer_list<int64_t> ints = {}) {
  Result<Statement> stmt = db.prepare(sql);
  if (!stmt) return stmt.error();
  int i = 1;
  for (auto t : texts) {
    if (Status s = stmt->bind_borrowed(i++, t); !s) return s.error();
  }
  for (auto n : ints) {
    if (Status s = stmt->bind(i++, n); !s) return s.error();
  }
  return stmt->step();
}

Status as_status(Result<bool> r) {
  if (!r) return r.error();
  return Ok{};
}

}  // namespace

Result<BridgeStore> BridgeStore::open(const std::filesystem::path& file) {
  Result<Database> db = Database::open(file, STORE_BUSY_TIMEOUT_MS);
  if (!db) return db.error();
  if (Status s = db->exec(SCHEMA); !s) return s.error();
  return BridgeStore(std::move(*db));
}

Status BridgeStore::outbox_add(const OutboxEntry& e) {
  return as_status(run_once(
      db_, "INSERT INTO outbox (msg_id, subject, payload, created_at) VALUES (?1, ?2, ?3, ?4)",
      {e.msg_id, e.subject, e.payload}, {e.created_at}));
}

Result<std::vector<OutboxEntry>> BridgeStore::outbox_oldest(int limit,
                                                            const std::vector<std::string>& skip,
                                                            std::size_t max_bytes) {
  Result<Statement> stmt = db_.prepare(
      "SELECT seq, msg_id, subject, payload, created_at FROM outbox"
      " WHERE subject NOT IN (SELECT value FROM json_each(?2)) ORDER BY seq LIMIT ?1");
  if (!stmt) return stmt.error();
  if (Status s = stmt->bind(1, int64_t{limit}); !s) return s.error();
  if (Status s = stmt->bind(2, nlohmann::json(skip).dump()); !s) return s.error();
  std::vector<OutboxEntry> rows;
  std::size_t bytes = 0;
  while (bytes < max_bytes) {
    Result<bool> r = stmt->step();
    if (!r) return r.error();
    if (!*r) break;
    rows.push_back(OutboxEntry{stmt->column_int64(0), stmt->column_text(1), stmt->column_text(2),
                               stmt->column_text(3), stmt->column_int64(4)});
    bytes += rows.back().payload.size();
  }
  return rows;
}

Status BridgeStore::outbox_remove(int64_t seq) {
  return as_status(run_once(db_, "DELETE FROM outbox WHERE seq = ?1", {}, {seq}));
}

Result<int64_t> BridgeStore::outbox_count(std::string_view subject) {
  Result<Statement> stmt =
      db_.prepare("SELECT COUNT(*) FROM outbox WHERE COALESCE(?1, '') = '' OR subject = ?1");
  if (!stmt) return stmt.error();
  if (Status s = stmt->bind(1, subject); !s) return s.error();
  Result<bool> r = stmt->step();
  if (!r) return r.error();
  return stmt->column_int64(0);
}

Result<bool> BridgeStore::was_handed(std::string_view msg_id) {
  return run_once(db_, "SELECT 1 FROM handed WHERE msg_id = ?1", {msg_id});
}

Status BridgeStore::mark_handed(const std::vector<std::string>& msg_ids, int64_t now) {
  if (msg_ids.empty()) return Ok{};
  // One transaction, so one disk sync, for a whole fetched batch.
  return in_transaction<Ok>(db_, [&]() -> Status {
    for (const std::string& id : msg_ids) {
      if (Status s = as_status(
              run_once(db_, "INSERT OR REPLACE INTO handed (msg_id, handed_at) VALUES (?1, ?2)",
                       {id}, {now}));
          !s) {
        return s;
      }
    }
    return Ok{};
  });
}

Status BridgeStore::forget_handed_before(int64_t cutoff) {
  return as_status(run_once(db_, "DELETE FROM handed WHERE handed_at < ?1", {}, {cutoff}));
}

Status BridgeStore::set_aside(const NewDeadLetter& d, int64_t outbox_seq) {
  return in_transaction<Ok>(db_, [&]() -> Status {
    Status s = as_status(run_once(db_,
                                  "INSERT INTO dead_letters (msg_id, subject, payload, reason, "
                                  "set_aside_at) VALUES (?1, ?2, ?3, ?4, ?5)",
                                  {d.msg_id, d.subject, d.payload, d.reason}, {d.set_aside_at}));
    if (s)
      s = as_status(
          run_once(db_, TRIM_DEAD_LETTERS, {}, {MAX_DEAD_LETTERS, MAX_DEAD_LETTER_BYTES}));
    if (s && outbox_seq != 0) s = outbox_remove(outbox_seq);
    return s;
  });
}

Result<int64_t> BridgeStore::dead_letter_count() {
  Result<Statement> stmt = db_.prepare("SELECT COUNT(*) FROM dead_letters");
  if (!stmt) return stmt.error();
  Result<bool> r = stmt->step();
  if (!r) return r.error();
  return stmt->column_int64(0);
}

Result<std::vector<DeadLetter>> BridgeStore::dead_letters_newest(int limit) {
  Result<Statement> stmt = db_.prepare(
      "SELECT seq, msg_id, subject, payload, reason, set_aside_at FROM dead_letters"
      " ORDER BY seq DESC LIMIT ?1");
  if (!stmt) return stmt.error();
  if (Status s = stmt->bind(1, int64_t{limit}); !s) return s.error();
  std::vector<DeadLetter> rows;
  for (;;) {
    Result<bool> r = stmt->step();
    if (!r) return r.error();
    if (!*r) break;
    rows.push_back(DeadLetter{stmt->column_int64(0), stmt->column_text(1), stmt->column_text(2),
                              stmt->column_text(3), stmt->column_text(4), stmt->column_int64(5)});
  }
  return rows;
}

}  // namespace kiv
