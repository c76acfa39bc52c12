/*
 * Runs the bridge's queues as SQL on one SQLite connection, db_. BridgeStore::open must come
 * first: it brings the tables, the dead letters' size column, the totals and their triggers into
 * place, and the other methods rely on them. Statements that need a single step go through
 * run_once, while the listing methods step a statement until no row is left. A message changes
 * queue by being copied into the new table and deleted from the old one inside one transaction, so
 * that a stop half way neither loses nor doubles it. Dead letters are trimmed as they are added,
 * against totals that triggers keep.
 */
#include "bridge/store.h"

#include <optional>

#include <nlohmann/json.hpp>

namespace kiv {

namespace {

// Passed to Database::open: how long, in milliseconds, a statement waits for another connection's
// lock before it fails.
constexpr int STORE_BUSY_TIMEOUT_MS = 5000;

// Run at every open, so each statement must do nothing when its table or index is there. For the
// same reason a column added to a table here does not reach stores that already have the table: it
// needs an ALTER in open, as the dead letters' `bytes` has. AUTOINCREMENT never gives a seq out
// twice, even after the newest row is deleted, so a new row sorts last and an old seq cannot come
// to mean another message.
constexpr std::string_view SCHEMA =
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
    "CREATE TABLE IF NOT EXISTS later ("
    " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    " id TEXT NOT NULL UNIQUE,"
    " send_at INTEGER NOT NULL,"
    " msg_id TEXT NOT NULL,"
    " subject TEXT NOT NULL,"
    " payload TEXT NOT NULL,"
    " created_at INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS dead_letters ("
    " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    " msg_id TEXT NOT NULL,"
    " subject TEXT NOT NULL,"
    " payload TEXT NOT NULL,"
    " reason TEXT NOT NULL,"
    " set_aside_at INTEGER NOT NULL);"
    // What the bridge put in the spools of perches that were not running, since each last ran.
    "CREATE TABLE IF NOT EXISTS spooled ("
    " perch TEXT PRIMARY KEY,"
    " messages INTEGER NOT NULL,"
    " bytes INTEGER NOT NULL,"
    " never_ran INTEGER NOT NULL);"
    // Dead letters given back to the bridge, to be handed over again.
    "CREATE TABLE IF NOT EXISTS retry_incoming ("
    " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    " msg_id TEXT NOT NULL,"
    " subject TEXT NOT NULL,"
    " payload TEXT NOT NULL);";

// The dead letters' sizes and their totals, kept as they change, so that trimming them costs the
// same whatever they hold. A store of an older version gets them once.
constexpr std::string_view DEAD_LETTER_SIZES = "ALTER TABLE dead_letters ADD COLUMN bytes INTEGER";
// SUM over no rows is NULL, which COALESCE turns into the 0 that the NOT NULL column needs: an
// empty store starts at (1, 0, 0). The row must exist before dead letters are added or removed,
// because the triggers only UPDATE it and would change nothing without it.
constexpr std::string_view FIRST_TOTALS =
    "INSERT INTO dead_letter_totals (id, count, bytes)"
    " SELECT 1, COUNT(*), COALESCE(SUM(bytes), 0) FROM dead_letters";
// LENGTH of text counts characters, of a BLOB bytes: 'héllo' is 5 characters but 6 bytes, and the
// cast makes old rows agree with the payload.size() stored for new ones. The CHECK holds the
// totals to a single row. A dead letter inserted without `bytes` would make the total NULL, which
// NOT NULL refuses, so the insert would fail.
constexpr std::string_view DEAD_LETTER_TOTALS =
    "UPDATE dead_letters SET bytes = LENGTH(CAST(payload AS BLOB)) WHERE bytes IS NULL;"
    "CREATE TABLE IF NOT EXISTS dead_letter_totals ("
    " id INTEGER PRIMARY KEY CHECK (id = 1),"
    " count INTEGER NOT NULL,"
    " bytes INTEGER NOT NULL);"
    "CREATE TRIGGER IF NOT EXISTS dead_letter_added AFTER INSERT ON dead_letters BEGIN"
    " UPDATE dead_letter_totals SET count = count + 1, bytes = bytes + NEW.bytes; END;"
    "CREATE TRIGGER IF NOT EXISTS dead_letter_removed AFTER DELETE ON dead_letters BEGIN"
    " UPDATE dead_letter_totals SET count = count - 1, bytes = bytes - OLD.bytes; END;";

// Drops the oldest dead letter while they are beyond MAX_DEAD_LETTERS or MAX_DEAD_LETTER_BYTES.
constexpr std::string_view TRIM_ONE_DEAD_LETTER =
    "DELETE FROM dead_letters WHERE seq = (SELECT MIN(seq) FROM dead_letters) AND EXISTS"
    " (SELECT 1 FROM dead_letter_totals WHERE count > ?1 OR bytes > ?2)";

// Binds `texts` then `ints` (numbered on from 1) and steps once; the row flag when asked. The
// texts are bound without a copy: they outlive the statement, and one may be a message of 16 MiB.
Result<bool> run_once(Database& db, std::string_view sql,
                      std::initializer_list<std::string_view> texts,
                      std::initializer_list<int64_t> ints = {}) {
  Result<Statement> stmt = db.prepare(sql);
  if (!stmt) return stmt.error();
  // One counter runs through both loops, so the numbering of the ints depends on how many texts
  // there are.
  int i = 1;
  for (auto t : texts) {
    if (Status s = stmt->bind_borrowed(i++, t); !s) return s.error();
  }
  for (auto n : ints) {
    if (Status s = stmt->bind(i++, n); !s) return s.error();
  }
  // One step completes an INSERT, UPDATE or DELETE without RETURNING. For a SELECT it only tells
  // whether there is a first row.
  return stmt->step();
}

// Drops the row flag, for statements where only success or failure matters.
Status as_status(Result<bool> r) {
  if (!r) return r.error();
  return Ok{};
}

}  // namespace

Result<BridgeStore> BridgeStore::open(const std::filesystem::path& file) {
  Result<Database> db = Database::open(file, STORE_BUSY_TIMEOUT_MS);
  if (!db) return db.error();
  // Has to come before the transaction: SQLite cannot switch to WAL inside one.
  if (Status s = db->exec("PRAGMA journal_mode=WAL"); !s) return s.error();
  // Every process opens the store: one at a time brings it to this version.
  Status made = in_transaction<Ok>(*db, [&]() -> Status {
    if (Status s = db->exec(SCHEMA); !s) return s;
    // True when the count is 0. COUNT(*) without GROUP BY gives one row even for an empty table,
    // so the column can be read after one step without looking at the flag.
    auto none = [&](std::string_view count_sql) -> Result<bool> {
      Result<Statement> stmt = db->prepare(count_sql);
      if (!stmt) return stmt.error();
      Result<bool> row = stmt->step();
      if (!row) return row.error();
      return stmt->column_int64(0) == 0;
    };
    // SQLite's ADD COLUMN has no IF NOT EXISTS and fails on a column that is there, so the table
    // is asked first. A new store takes this path too, since SCHEMA creates dead_letters without
    // `bytes`.
    auto no_sizes =
        none("SELECT COUNT(*) FROM pragma_table_info('dead_letters') WHERE name = 'bytes'");
    if (!no_sizes) return no_sizes.error();
    if (*no_sizes) {
      if (Status s = db->exec(DEAD_LETTER_SIZES); !s) return s;
    }
    // Only after the column exists: this fills `bytes` where it is still NULL, and its triggers
    // read it.
    if (Status s = db->exec(DEAD_LETTER_TOTALS); !s) return s;
    // The table is counted in full only while the totals row is missing. From then on the triggers
    // keep it right, and a second insert would break on id 1.
    auto no_totals = none("SELECT COUNT(*) FROM dead_letter_totals");
    if (!no_totals) return no_totals.error();
    return *no_totals ? db->exec(FIRST_TOTALS) : Status(Ok{});
  });
  if (!made) return made.error();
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
  // json_each turns one bound JSON array into rows, so the statement stays the same however many
  // subjects are skipped. An empty list is bound as [] and leaves nothing out.
  Result<Statement> stmt = db_.prepare(
      "SELECT seq, msg_id, subject, payload, created_at FROM outbox"
      " WHERE subject NOT IN (SELECT value FROM json_each(?2)) ORDER BY seq LIMIT ?1");
  if (!stmt) return stmt.error();
  if (Status s = stmt->bind(1, int64_t{limit}); !s) return s.error();
  if (Status s = stmt->bind(2, nlohmann::json(skip).dump()); !s) return s.error();
  std::vector<OutboxEntry> rows;
  std::size_t bytes = 0;
  // The bound is checked before each read, so the entry that crosses it is still returned. With
  // payloads of 9 bytes and a bound of 10, 0 and then 9 are below it and two entries are read; at
  // 18 the loop ends. Only payloads count, not ids or subjects.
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
  // One statement serves both cases. COALESCE makes an empty subject mean all entries whether it
  // arrives as '' or as NULL; a bare ?1 = '' would not be true for NULL.
  Result<Statement> stmt =
      db_.prepare("SELECT COUNT(*) FROM outbox WHERE COALESCE(?1, '') = '' OR subject = ?1");
  if (!stmt) return stmt.error();
  if (Status s = stmt->bind(1, subject); !s) return s.error();
  Result<bool> r = stmt->step();
  if (!r) return r.error();
  return stmt->column_int64(0);
}

Status BridgeStore::later_add(const LaterEntry& e) {
  // The parameter numbers follow run_once's order, not the columns': the four texts take ?1 to ?4,
  // so send_at is ?5 and created_at ?6. Adding a text shifts both.
  return as_status(run_once(db_,
                            "INSERT INTO later (id, send_at, msg_id, subject, payload, created_at)"
                            " VALUES (?1, ?5, ?2, ?3, ?4, ?6)",
                            {e.id, e.entry.msg_id, e.entry.subject, e.entry.payload},
                            {e.send_at, e.entry.created_at}));
}

Result<std::vector<LaterEntry>> BridgeStore::later_all() {
  // Messages due at the same time keep the order they were added in, the order later_release also
  // moves them in.
  Result<Statement> stmt = db_.prepare(
      "SELECT seq, id, send_at, msg_id, subject, payload, created_at FROM later"
      " ORDER BY send_at, seq");
  if (!stmt) return stmt.error();
  std::vector<LaterEntry> rows;
  for (;;) {
    Result<bool> r = stmt->step();
    if (!r) return r.error();
    if (!*r) break;
    rows.push_back(
        LaterEntry{stmt->column_text(1), stmt->column_int64(2),
                   OutboxEntry{stmt->column_int64(0), stmt->column_text(3), stmt->column_text(4),
                               stmt->column_text(5), stmt->column_int64(6)}});
  }
  return rows;
}

Result<bool> BridgeStore::later_remove(std::string_view id) {
  // RETURNING yields a row for a deleted message and none otherwise, which becomes the result.
  // SQLite makes the whole deletion in the first step, so one step is enough.
  Result<bool> gone = run_once(db_, "DELETE FROM later WHERE id = ?1 RETURNING 1", {id});
  return gone;
}

Result<int64_t> BridgeStore::later_release(int64_t now) {
  // Asked every round of the bridge: a look that finds nothing due writes nothing.
  Result<bool> due = run_once(db_, "SELECT 1 FROM later WHERE send_at <= ?1 LIMIT 1", {}, {now});
  if (!due) return due.error();
  if (!*due) return int64_t{0};
  return in_transaction<int64_t>(db_, [&]() -> Result<int64_t> {
    // ORDER BY decides the order in which the outbox hands out new seqs, and so the sending order.
    // With messages due at 100, 100, 200 and 300, a release at 200 moves three, the two of 100
    // first, and stamps them all 200.
    Result<bool> moved = run_once(db_,
                                  "INSERT INTO outbox (msg_id, subject, payload, created_at)"
                                  " SELECT msg_id, subject, payload, ?1 FROM later"
                                  " WHERE send_at <= ?1 ORDER BY send_at, seq",
                                  {}, {now});
    if (!moved) return moved.error();
    // Read before the DELETE below, which would replace the INSERT's count with its own.
    Result<Statement> changes = db_.prepare("SELECT changes()");
    if (!changes) return changes.error();
    if (Result<bool> r = changes->step(); !r) return r.error();
    const int64_t n = changes->column_int64(0);
    // The same condition with the same `now`, in the same transaction, removes exactly the rows
    // just copied.
    if (Result<bool> r = run_once(db_, "DELETE FROM later WHERE send_at <= ?1", {}, {now}); !r) {
      return r.error();
    }
    return n;
  });
}

Result<bool> BridgeStore::was_handed(std::string_view msg_id) {
  return run_once(db_, "SELECT 1 FROM handed WHERE msg_id = ?1", {msg_id});
}

Status BridgeStore::mark_handed(const std::vector<std::string>& msg_ids, int64_t now) {
  if (msg_ids.empty()) return Ok{};
  // One transaction, so one disk sync, for a whole fetched batch.
  return in_transaction<Ok>(db_, [&]() -> Status {
    // REPLACE gives an id recorded again the newer time, so its age starts over: one recorded at
    // 100 and again at 200 survives a cutoff of 150. It also lets an id stand twice in one batch.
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
  // An id recorded exactly at the cutoff stays.
  return as_status(run_once(db_, "DELETE FROM handed WHERE handed_at < ?1", {}, {cutoff}));
}

Status BridgeStore::set_aside(const NewDeadLetter& d, int64_t outbox_seq) {
  return in_transaction<Ok>(db_, [&]() -> Status {
    Status s = add_dead_letter(d);
    // AUTOINCREMENT seqs start at 1, so 0 is free to mean no entry. The outbox entry goes only
    // once the dead letter has been stored.
    if (s && outbox_seq != 0) s = outbox_remove(outbox_seq);
    return s;
  });
}

// To be called inside a transaction, as set_aside and retry_failed do, so that the insert and the
// trimming after it take effect together.
Status BridgeStore::add_dead_letter(const NewDeadLetter& d) {
  Status s = as_status(run_once(db_,
                                "INSERT INTO dead_letters (msg_id, subject, payload, reason, "
                                "set_aside_at, bytes) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                                {d.msg_id, d.subject, d.payload, d.reason},
                                {d.set_aside_at, static_cast<int64_t>(d.payload.size())}));
  // Each pass deletes at most the oldest row, and the trigger lowers the totals the next pass
  // compares. With 1000 held, a new one makes 1001: the first pass deletes one, the second finds
  // 1000 within the bound, deletes nothing and ends the loop. The new row is not exempt: a payload
  // larger than MAX_DEAD_LETTER_BYTES by itself is dropped as well, after all the older ones.
  while (s) {
    s = as_status(
        run_once(db_, TRIM_ONE_DEAD_LETTER, {}, {MAX_DEAD_LETTERS, MAX_DEAD_LETTER_BYTES}));
    if (!s || db_.changes() == 0) break;
  }
  return s;
}

Result<int64_t> BridgeStore::dead_letter_count() {
  // Reads the kept total instead of counting rows. The row is there because open inserts it.
  Result<Statement> stmt = db_.prepare("SELECT count FROM dead_letter_totals");
  if (!stmt) return stmt.error();
  Result<bool> r = stmt->step();
  if (!r) return r.error();
  return stmt->column_int64(0);
}

namespace {

// The rows of `sql`, whose columns are a dead letter's (seq, msg_id, subject, payload, reason,
// set_aside_at), with `arg` bound to ?1.
Result<std::vector<DeadLetter>> dead_letter_rows(Database& db, std::string_view sql, int64_t arg) {
  Result<Statement> stmt = db.prepare(sql);
  if (!stmt) return stmt.error();
  if (Status s = stmt->bind(1, arg); !s) return s.error();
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

// dead_letter_rows reads these columns by position, so their order must stay the same here, in
// RETRY_COLUMNS and there. Callers append the clause that uses ?1, either a limit or a seq.
constexpr std::string_view DEAD_LETTER_COLUMNS =
    "SELECT seq, msg_id, subject, payload, reason, set_aside_at FROM dead_letters";
// Those given back to hand over again, in the same columns: they have no reason yet.
constexpr std::string_view RETRY_COLUMNS =
    "SELECT seq, msg_id, subject, payload, '', 0 FROM retry_incoming";

}  // namespace

Result<std::vector<DeadLetter>> BridgeStore::dead_letters_newest(int limit) {
  return dead_letter_rows(db_, std::string(DEAD_LETTER_COLUMNS) + " ORDER BY seq DESC LIMIT ?1",
                          limit);
}

Result<std::optional<DeadLetter>> BridgeStore::dead_letter(int64_t seq) {
  auto rows = dead_letter_rows(db_, std::string(DEAD_LETTER_COLUMNS) + " WHERE seq = ?1", seq);
  if (!rows) return rows.error();
  if (rows->empty()) return std::optional<DeadLetter>();
  return std::optional<DeadLetter>(std::move(rows->front()));
}

// Copies before it deletes, since the copy reads the dead letter's row. When the row is gone, the
// SELECT inserts nothing and the DELETE finds nothing, so both succeed. The message gets a new
// outbox seq and goes behind those already waiting.
Status BridgeStore::retry_outgoing(int64_t seq, int64_t now) {
  return in_transaction<Ok>(db_, [&]() -> Status {
    Status s = as_status(run_once(db_,
                                  "INSERT INTO outbox (msg_id, subject, payload, created_at)"
                                  " SELECT msg_id, subject, payload, ?2 FROM dead_letters"
                                  " WHERE seq = ?1",
                                  {}, {seq, now}));
    return s ? drop_dead_letter(seq) : s;
  });
}

// The reason and the time it was set aside are not carried over, which is why retry_failed has to
// be given new ones.
Status BridgeStore::retry_incoming(int64_t seq) {
  return in_transaction<Ok>(db_, [&]() -> Status {
    Status s = as_status(run_once(db_,
                                  "INSERT INTO retry_incoming (msg_id, subject, payload)"
                                  " SELECT msg_id, subject, payload FROM dead_letters"
                                  " WHERE seq = ?1",
                                  {}, {seq}));
    return s ? drop_dead_letter(seq) : s;
  });
}

Status BridgeStore::drop_dead_letter(int64_t seq) {
  return as_status(run_once(db_, "DELETE FROM dead_letters WHERE seq = ?1", {}, {seq}));
}

// SQLite deletes row by row when a table has a delete trigger, even without a WHERE, so the totals
// come down to 0 here too.
Status BridgeStore::drop_dead_letters() {
  return as_status(run_once(db_, "DELETE FROM dead_letters", {}));
}

// Only reads: a message is returned again by the next call until retried or retry_failed takes it
// out.
Result<std::vector<DeadLetter>> BridgeStore::incoming_to_retry(int limit) {
  return dead_letter_rows(db_, std::string(RETRY_COLUMNS) + " ORDER BY seq LIMIT ?1", limit);
}

Status BridgeStore::retried(int64_t seq) {
  return as_status(run_once(db_, "DELETE FROM retry_incoming WHERE seq = ?1", {}, {seq}));
}

Status BridgeStore::retry_failed(int64_t seq, std::string_view why, int64_t now) {
  return in_transaction<Ok>(db_, [&]() -> Status {
    auto rows = dead_letter_rows(db_, std::string(RETRY_COLUMNS) + " WHERE seq = ?1", seq);
    if (!rows) return rows.error();
    // Already taken out, so there is nothing to put back among the dead letters.
    if (rows->empty()) return Ok{};
    const DeadLetter& d = rows->front();
    // The new dead letter is made of views into `rows`, which must live until this call returns.
    // It gets a new seq, so it counts as the newest when trimming.
    Status s = add_dead_letter({d.msg_id, d.subject, d.payload, why, now});
    return s ? retried(seq) : s;
  });
}

Result<std::vector<OutboxGroup>> BridgeStore::outbox_groups() {
  Result<Statement> stmt = db_.prepare(
      "SELECT subject, COUNT(*), MIN(created_at) FROM outbox GROUP BY subject ORDER BY subject");
  if (!stmt) return stmt.error();
  std::vector<OutboxGroup> groups;
  for (;;) {
    Result<bool> r = stmt->step();
    if (!r) return r.error();
    if (!*r) break;
    groups.push_back(
        OutboxGroup{stmt->column_text(0), stmt->column_int64(1), stmt->column_int64(2)});
  }
  return groups;
}

Result<int64_t> BridgeStore::outbox_drop(std::string_view subject) {
  Status s = as_status(run_once(db_, "DELETE FROM outbox WHERE subject = ?1", {subject}));
  if (!s) return s.error();
  // Must directly follow the DELETE, as another write on this connection would replace the count.
  // Unlike in outbox_count, an empty subject does not stand for all entries here.
  return db_.changes();
}

// The first message for a perch inserts its row, later ones add to it: 100 bytes and then 50 leave
// 2 messages and 150 bytes. On a conflict never_ran is left as first recorded, whatever is passed;
// spooled_perch_ran clears it.
Status BridgeStore::note_spooled(std::string_view perch, int64_t bytes, bool never_ran) {
  return as_status(run_once(db_,
                            "INSERT INTO spooled (perch, messages, bytes, never_ran)"
                            " VALUES (?1, 1, ?2, ?3) ON CONFLICT (perch) DO UPDATE SET"
                            " messages = messages + 1, bytes = bytes + excluded.bytes",
                            {perch}, {bytes, never_ran ? 1 : 0}));
}

namespace {

// `sql` must give exactly one row of two numbers, as the row flag is not looked at. Sums without
// GROUP BY do, and their COALESCE makes a tally of nothing 0 and 0.
Result<SpooledTally> tally(Database& db, std::string_view sql,
                           std::initializer_list<std::string_view> texts) {
  Result<Statement> stmt = db.prepare(sql);
  if (!stmt) return stmt.error();
  int i = 1;
  for (auto t : texts) {
    if (Status s = stmt->bind(i++, t); !s) return s.error();
  }
  Result<bool> r = stmt->step();
  if (!r) return r.error();
  return SpooledTally{stmt->column_int64(0), stmt->column_int64(1)};
}

}  // namespace

Result<SpooledTally> BridgeStore::spooled_for(std::string_view perch) {
  // `perch` is the primary key, so this sums at most one row; the SUM is there to give zeros for a
  // perch with none.
  return tally(db_,
               "SELECT COALESCE(SUM(messages), 0), COALESCE(SUM(bytes), 0) FROM spooled"
               " WHERE perch = ?1",
               {perch});
}

Result<SpooledTally> BridgeStore::spooled_for_never_ran() {
  return tally(db_,
               "SELECT COALESCE(SUM(messages), 0), COALESCE(SUM(bytes), 0) FROM spooled"
               " WHERE never_ran = 1",
               {});
}

Result<std::vector<SpooledPerch>> BridgeStore::spooled_perches() {
  Result<Statement> stmt = db_.prepare("SELECT perch, never_ran FROM spooled ORDER BY perch");
  if (!stmt) return stmt.error();
  std::vector<SpooledPerch> perches;
  for (;;) {
    Result<bool> r = stmt->step();
    if (!r) return r.error();
    if (!*r) break;
    perches.push_back(SpooledPerch{stmt->column_text(0), stmt->column_int64(1) != 0});
  }
  return perches;
}

Status BridgeStore::forget_spooled(std::string_view perch) {
  return as_status(run_once(db_, "DELETE FROM spooled WHERE perch = ?1", {perch}));
}

// Keeps the perch's counts, unlike forget_spooled, and only takes them out of what
// spooled_for_never_ran adds up. A perch without a row is no error.
Status BridgeStore::spooled_perch_ran(std::string_view perch) {
  return as_status(run_once(db_, "UPDATE spooled SET never_ran = 0 WHERE perch = ?1", {perch}));
}

}  // namespace kiv
