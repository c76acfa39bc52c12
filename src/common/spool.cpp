#include "common/spool.h"

#include <array>
#include <cerrno>
#include <exception>
#include <limits>
#include <system_error>

#include "base/text.h"
#include "common/markers.h"
#include "common/rookery.h"
#include "common/trace.h"
#include "io/files.h"
#include "platform/platform.h"

namespace kiv {

namespace {

// The database, and the write-ahead log and shared-memory index that SQLite keeps beside it.
constexpr std::string_view SPOOL_FILE = "spool.db";
// SQLite forms these two names itself by adding "-wal" and "-shm" to the database name, so they
// have to change together with SPOOL_FILE.
constexpr std::string_view SPOOL_LOG_FILE = "spool.db-wal";
constexpr std::string_view SPOOL_SHARED_FILE = "spool.db-shm";
// The log's header, whose salt SQLite changes each time it starts the log over.
constexpr std::size_t WAL_HEADER_BYTES = 32;

// The perch's directory, which holds its spool.
std::filesystem::path spool_dir(const PerchId& perch_id, const std::filesystem::path& base) {
  return base / utf8_path(perch_id);
}

// Other tools compare the stored schema text with this one: keep every statement byte for byte.
constexpr std::string_view SCHEMA =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0,\n"
    "            deferred INTEGER NOT NULL DEFAULT 0\n"
    "        )";
constexpr std::string_view MIGRATION_1 =
    "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0";
constexpr std::string_view MIGRATION_2 =
    "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0";
// How each message came (a route's name). Rows stored before there was a route were stored by
// their senders, as far as anyone can tell now.
constexpr std::string_view MIGRATION_3 =
    "ALTER TABLE messages ADD COLUMN route TEXT NOT NULL DEFAULT 'spool'";
// Each message's id, the id of the message it answers, and whether it passes a busy host's
// hold. Rows stored before there were ids have none.
constexpr std::string_view MIGRATION_4 =
    "ALTER TABLE messages ADD COLUMN msg_id TEXT NOT NULL DEFAULT ''";
constexpr std::string_view MIGRATION_5 =
    "ALTER TABLE messages ADD COLUMN reply_to TEXT NOT NULL DEFAULT ''";
constexpr std::string_view MIGRATION_6 =
    "ALTER TABLE messages ADD COLUMN urgent INTEGER NOT NULL DEFAULT 0";
// Whether the system vouched for the sender a row names (1), as a loop found when it took the
// frame; nothing vouched for rows stored before.
constexpr std::string_view MIGRATION_7 =
    "ALTER TABLE messages ADD COLUMN verified INTEGER NOT NULL DEFAULT 0";
constexpr std::string_view EXPIRE =
    "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1";
constexpr std::string_view INSERT =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred, route, msg_id, "
    "reply_to, urgent, verified) VALUES (?1, ?2, ?3, ?4, 0, ?5, ?6, ?7, ?8, ?9)";
constexpr std::string_view SELECT_ROWS =
    "SELECT id, from_id, body, created_at, route, msg_id, reply_to, urgent, verified FROM "
    "messages WHERE delivered = 0 ORDER BY id ASC";
constexpr std::string_view SELECT_READY_ROWS =
    "SELECT id, from_id, body, created_at, route, msg_id, reply_to, urgent, verified FROM "
    "messages WHERE delivered = 0 AND deferred = 0 ORDER BY id ASC";
constexpr std::string_view MARK = "UPDATE messages SET delivered = 1 WHERE id = ?1";
constexpr std::string_view COUNT =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0 AND (ttl_seconds <= 0 OR "
    "created_at + ttl_seconds >= ?1)";
constexpr std::string_view COUNT_WITH_BODY =
    "SELECT COUNT(*) FROM messages WHERE from_id = ?1 AND body = ?2 AND created_at >= ?3"
    " AND (?4 IS NULL OR route = ?4)";

// What a peek would list, counted without expiring anything.
constexpr std::string_view COUNT_UNDELIVERED =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + "
    "ttl_seconds >= ?1)";
// Names neither `delivered` nor `deferred`, because a table of the older layout may lack those
// columns and the statement would not even prepare.
constexpr std::string_view COUNT_UNMIGRATED =
    "SELECT COUNT(*) FROM messages WHERE ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1";

// Reads every row of `sql` into memory, each through `read`.
template <typename Row, typename Read>
Result<std::vector<Row>> select_rows(Database& db, std::string_view sql, Read read) {
  Result<Statement> stmt = db.prepare(sql);
  if (!stmt) return stmt.error();
  std::vector<Row> rows;
  for (;;) {
    // True means a row is ready to read, false that the rows are used up. An error discards the
    // rows read so far, so the caller gets the whole list or none of it.
    Result<bool> r = stmt->step();
    if (!r) return r.error();
    if (!*r) break;
    rows.push_back(read(*stmt));
  }
  return rows;
}

// Runs a COUNT(*) statement whose ?1 is now.
Result<int64_t> count_unexpired(Database& db, std::string_view sql) {
  Result<Statement> stmt = db.prepare(sql);
  if (!stmt) return stmt.error();
  if (Status s = stmt->bind(1, unix_now_secs()); !s) return s.error();
  Result<bool> r = stmt->step();
  if (!r) return r.error();
  // COUNT(*) without grouping gives one row even for an empty table; the 0 is only a fallback.
  if (!*r) return int64_t{0};
  return stmt->column_int64(0);
}

struct Row {
  int64_t id = 0;
  SpoolMessage message;
};

Row read_pending(const Statement& s) {
  Row p;
  p.id = s.column_int64(0);
  p.message.id = p.id;
  p.message.sender = s.column_text(1);
  p.message.body = s.column_text(2);
  p.message.created_at = s.column_int64(3);
  // A route this version does not know is shown as the plainest one.
  p.message.route = parse_route(s.column_text(4)).value_or(Route::spool);
  p.message.tags.id = s.column_text(5);
  p.message.tags.reply_to = s.column_text(6);
  p.message.tags.urgent = s.column_int64(7) != 0;
  p.message.verified = s.column_int64(8) != 0;
  return p;
}

// Expires first, so that an outdated message is not listed; this means that even a listing writes
// to the database. It opens no transaction of its own: select_pending_rows wraps it in one,
// peek_messages calls it bare.
Result<std::vector<SpoolMessage>> select_pending(Database& db, std::string_view select) {
  if (Status s = expire_messages(db); !s) return s.error();
  Result<std::vector<Row>> rows =
      select_rows<Row>(db, select, [&](const Statement& s) { return read_pending(s); });
  if (!rows) return rows.error();
  std::vector<SpoolMessage> out;
  out.reserve(rows->size());
  for (Row& p : *rows) out.push_back(std::move(p.message));
  return out;
}

Status mark_rows(Database& db, const std::vector<int64_t>& ids) {
  Result<Statement> mark = db.prepare(MARK);
  if (!mark) return mark.error();
  for (int64_t id : ids) {
    // One prepared statement serves all ids. SQLite refuses new values on a statement that has
    // been stepped and not reset, so the reset has to come before the bind.
    if (Status s = mark->reset(); !s) return s;
    if (Status s = mark->bind(1, id); !s) return s;
    if (Result<bool> r = mark->step(); !r) return r.error();
  }
  return Ok{};
}

// Inserts the messages in one transaction, in order (all or none); `stored` (may be null)
// receives the rows once they are committed.
// `messages`: anything with a `sender` and a `body`, views or strings.
template <typename Messages>
Status insert_rows(Database& db, const Messages& messages, std::vector<SpoolRowRef>* stored) {
  const int64_t now = unix_now_secs();
  std::vector<SpoolRowRef> rows;
  Status committed = in_transaction<Ok>(db, [&]() -> Status {
    Result<Statement> stmt = db.prepare(INSERT);
    if (!stmt) return stmt.error();
    for (const auto& m : messages) {
      if (Status s = stmt->reset(); !s) return s;
      // Borrowed: each lives through its step, and a body may be a frame's 16 MiB.
      if (Status s = stmt->bind_borrowed(1, m.sender); !s) return s;
      if (Status s = stmt->bind_borrowed(2, m.body); !s) return s;
      if (Status s = stmt->bind(3, now); !s) return s;
      if (Status s = stmt->bind(4, int64_t{0}); !s) return s;
      if (Status s = stmt->bind(5, route_name(m.route)); !s) return s;
      if (Status s = stmt->bind(6, m.tags.id); !s) return s;
      if (Status s = stmt->bind(7, m.tags.reply_to); !s) return s;
      if (Status s = stmt->bind(8, int64_t{m.tags.urgent ? 1 : 0}); !s) return s;
      if (Status s = stmt->bind(9, int64_t{m.verified ? 1 : 0}); !s) return s;
      if (Result<bool> r = stmt->step(); !r) return r.error();
      if (stored) rows.push_back(SpoolRowRef{db.last_insert_rowid(), now});
    }
    return Ok{};
  });
  if (committed && stored) *stored = std::move(rows);
  return committed;
}

Result<int64_t> count_with_body(Database& db, std::string_view sender, std::string_view body,
                                int64_t since = std::numeric_limits<int64_t>::min(),
                                std::optional<Route> route = std::nullopt) {
  Result<Statement> stmt = db.prepare(COUNT_WITH_BODY);
  if (!stmt) return stmt.error();
  if (Status s = stmt->bind(1, sender); !s) return s.error();
  if (Status s = stmt->bind(2, body); !s) return s.error();
  if (Status s = stmt->bind(3, since); !s) return s.error();
  if (route) {
    if (Status s = stmt->bind(4, route_name(*route)); !s) return s.error();
  }
  Result<bool> r = stmt->step();
  if (!r) return r.error();
  if (!*r) return int64_t{0};
  return stmt->column_int64(0);
}

Result<std::vector<SpoolMessage>> select_pending_rows(Database& db, Queued which) {
  // The ready list leaves out deferred rows; any other value of `which` lists every undelivered
  // row, deferred or not.
  const std::string_view select = which == Queued::ready ? SELECT_READY_ROWS : SELECT_ROWS;
  return in_transaction<std::vector<SpoolMessage>>(db, [&] { return select_pending(db, select); });
}

// Marks are committed without a sync of their own: a loop marks every piece it prints, and
// only a power loss can take a mark back (the row then shows again, nothing is lost); the next
// synced commit of the log carries them to the disk with it.
Status mark_in_transaction(Database& db, const std::vector<int64_t>& ids) {
  (void)db.exec("PRAGMA synchronous = NORMAL");
  Status s = in_transaction<Ok>(db, [&] { return mark_rows(db, ids); });
  (void)db.exec("PRAGMA synchronous = FULL");
  return s;
}

}  // namespace

Result<Database> open_spool(const PerchId& perch_id, const std::filesystem::path& base) {
  const std::filesystem::path dir = spool_dir(perch_id, base);
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    if (Status made = create_private_directories(dir); !made) return made.error();
  }
  if (Status safe = check_perch_dir(dir); !safe) return safe.error();

  Result<Database> db = Database::open(dir / SPOOL_FILE, SPOOL_BUSY_TIMEOUT_MS);
  if (!db) return db;
  // Each call opens and closes its own connection; without this, every close would checkpoint
  // the log into the database (two more fsyncs) and delete it, and the next write recreate it.
  if (Status s = db->skip_checkpoint_on_close(); !s) return s.error();
  if (Status s = db->use_write_ahead_log(); !s) return s.error();
  if (Status s = db->exec(SCHEMA); !s) return s.error();
  // Only a table from an older layout gains the columns; on a current one they fail.
  (void)db->exec(MIGRATION_1);
  (void)db->exec(MIGRATION_2);
  (void)db->exec(MIGRATION_3);
  (void)db->exec(MIGRATION_4);
  (void)db->exec(MIGRATION_5);
  (void)db->exec(MIGRATION_6);
  (void)db->exec(MIGRATION_7);
  return db;
}

// Deletes delivered and undelivered rows alike, and becomes part of the transaction the caller has
// open, if there is one.
Status expire_messages(Database& db) {
  const int64_t now = unix_now_secs();
  Result<Statement> stmt = db.prepare(EXPIRE);
  if (!stmt) return stmt.error();
  if (Status s = stmt->bind(1, now); !s) return s;
  if (Result<bool> r = stmt->step(); !r) return r.error();
  return Ok{};
}

namespace {

template <typename Messages>
Status store_and_mark(const PerchId& perch_id, const std::filesystem::path& base,
                      const Messages& messages, std::vector<SpoolRowRef>* rows) {
  {
    Result<Database> db = open_spool(perch_id, base);
    if (!db) return db.error();
    if (Status stored = insert_rows(*db, messages, rows); !stored) return stored;
  }
  // After the rows are committed, so that a reader woken by the marker finds them.
  touch_has_messages(base, perch_id);
  return Ok{};
}

struct MessageView {
  std::string_view sender;
  std::string_view body;
  Route route;
  const MessageTags& tags;
  bool verified = false;  // a sender's own store is never vouched for
};

}  // namespace

Status enqueue_message(const PerchId& perch_id, const std::filesystem::path& base,
                       std::string_view sender, std::string_view body, Route route,
                       SpoolRowRef* stored, const MessageTags& tags) {
  std::vector<SpoolRowRef> rows;
  Status s =
      store_and_mark(perch_id, base, std::array{MessageView{sender, body, route, tags, false}},
                     stored ? &rows : nullptr);
  if (s && stored && !rows.empty()) *stored = rows.front();
  return s;
}

Status enqueue_messages(const PerchId& perch_id, const std::filesystem::path& base,
                        const std::vector<NewMessage>& messages, std::vector<SpoolRowRef>* stored) {
  return store_and_mark(perch_id, base, messages, stored);
}

Result<std::vector<SpoolMessage>> pending_messages(const PerchId& perch_id,
                                                   const std::filesystem::path& base,
                                                   Queued which) {
  Result<Database> db = open_spool(perch_id, base);
  if (!db) return db.error();
  return select_pending_rows(*db, which);
}

Status mark_delivered(const PerchId& perch_id, const std::filesystem::path& base,
                      const std::vector<int64_t>& ids) {
  if (ids.empty()) return Ok{};
  Result<Database> db = open_spool(perch_id, base);
  if (!db) return db.error();
  return mark_in_transaction(*db, ids);
}

Result<int64_t> count_ready_messages(const PerchId& perch_id, const std::filesystem::path& base) {
  Result<Database> db = open_spool(perch_id, base);
  if (!db) return db.error();
  return count_unexpired(*db, COUNT);
}

Result<int64_t> count_undelivered_messages(const PerchId& perch_id,
                                           const std::filesystem::path& base) {
  const std::filesystem::path file = spool_dir(perch_id, base) / SPOOL_FILE;
  if (!path_exists(file)) return int64_t{0};
  Result<Database> db = Database::open_for_reading(file, SPOOL_BUSY_TIMEOUT_MS);
  if (!db) return db.error();
  Result<int64_t> n = count_unexpired(*db, COUNT_UNDELIVERED);
  // A table of the older layout, not migrated yet: every row is undelivered.
  return n ? n : count_unexpired(*db, COUNT_UNMIGRATED);
}

Result<int64_t> count_messages_with_body(const PerchId& perch_id, const std::filesystem::path& base,
                                         std::string_view sender, std::string_view body) {
  Result<Database> db = open_spool(perch_id, base);
  if (!db) return db.error();
  return count_with_body(*db, sender, body);
}

Result<std::vector<SpoolMessage>> peek_messages(const PerchId& perch_id,
                                                const std::filesystem::path& base) {
  Result<Database> db = open_spool(perch_id, base);
  if (!db) return db.error();
  return select_pending(*db, SELECT_ROWS);
}

namespace {

std::optional<SpoolStamp> stamp_taking_header(const PerchId& perch_id,
                                              const std::filesystem::path& base,
                                              const SpoolStamp* earlier) noexcept {
  try {
    const auto read_at = std::filesystem::file_time_type::clock::now();
    const std::filesystem::path dir = spool_dir(perch_id, base);
    SpoolStamp now{file_stamp(dir / SPOOL_FILE), file_stamp(dir / SPOOL_LOG_FILE), {}, read_at};
    // A log started over within one step of the file clock keeps its stamp; its header tells.
    if (earlier && now.database == earlier->database && now.log == earlier->log &&
        (!now.log || stamp_settled(*now.log, earlier->header_read_at))) {
      now.log_header = earlier->log_header;
      now.header_read_at = earlier->header_read_at;
    } else {
      now.log_header = read_file_head(dir / SPOOL_LOG_FILE, WAL_HEADER_BYTES);
    }
    return now;
  } catch (...) {
    // A path the file system refuses, or memory run out: no stamp, so the caller looks.
    return std::nullopt;
  }
}

}  // namespace

SpoolStamp spool_stamp(const PerchId& perch_id, const std::filesystem::path& base) noexcept {
  return stamp_taking_header(perch_id, base, nullptr).value_or(SpoolStamp{});
}

SpoolStamp spool_stamp(const PerchId& perch_id, const std::filesystem::path& base,
                       const SpoolStamp& earlier) noexcept {
  return stamp_taking_header(perch_id, base, &earlier).value_or(SpoolStamp{});
}

namespace {

SpoolConnection::Files spool_files(const std::filesystem::path (&paths)[3]) {
  return {file_identity(paths[0]), file_identity(paths[1]), file_identity(paths[2])};
}

// True when every file `held` names is still there as the same file; a file held without an
// identity may have appeared since.
bool still_held(const SpoolConnection::Files& held, const SpoolConnection::Files& now) {
  // A held identity that is now missing or different fails. An empty one passes, so a log that
  // appears after the first write does not count as a replacement.
  const auto same = [](const std::optional<FileIdentity>& h, const std::optional<FileIdentity>& n) {
    return !h || h == n;
  };
  return same(held.database, now.database) && same(held.log, now.log) &&
         same(held.shared, now.shared);
}

}  // namespace

SpoolConnection::SpoolConnection(PerchId perch_id, std::filesystem::path base)
    : perch_id_(std::move(perch_id)), base_(std::move(base)) {
  const std::filesystem::path dir = spool_dir(perch_id_, base_);
  paths_[0] = dir / SPOOL_FILE;
  paths_[1] = dir / SPOOL_LOG_FILE;
  paths_[2] = dir / SPOOL_SHARED_FILE;
}

template <typename T, typename Op>
Result<T> SpoolConnection::with_spool(Op op) {
  if (is_open() && !still_held(held_, spool_files(paths_))) close();
  if (!is_open()) {
    const Files before = spool_files(paths_);
    Result<Database> db = open_spool(perch_id_, base_);
    if (!db) return db.error();
    db_ = std::move(*db);
    held_ = before;
  }
  Result<T> out = op(db_);
  const Files after = spool_files(paths_);
  if (!still_held(held_, after)) {
    close();
    return Error{ErrorKind::not_found,
                 "the spool of " + perch_id_.str() + " was removed or replaced while in use"};
  }
  // A connection that failed once is not trusted with the next call.
  if (!out) {
    close();
  } else {
    held_ = after;
  }
  return out;
}

Status SpoolConnection::enqueue_messages(const std::vector<NewMessage>& messages,
                                         std::vector<SpoolRowRef>* rows) {
  Status stored = with_spool<Ok>([&](Database& db) { return insert_rows(db, messages, rows); });
  if (stored) touch_has_messages(base_, perch_id_);
  return stored;
}

Result<std::vector<SpoolMessage>> SpoolConnection::pending_messages(Queued which) {
  return with_spool<std::vector<SpoolMessage>>(
      [&](Database& db) { return select_pending_rows(db, which); });
}

Status SpoolConnection::mark_delivered(const std::vector<int64_t>& ids) {
  if (ids.empty()) return Ok{};
  return with_spool<Ok>([&](Database& db) { return mark_in_transaction(db, ids); });
}

Result<int64_t> SpoolConnection::count_messages_with_body(std::string_view sender,
                                                          std::string_view body, int64_t since,
                                                          std::optional<Route> route) {
  return with_spool<int64_t>(
      [&](Database& db) { return count_with_body(db, sender, body, since, route); });
}

Result<int64_t> SpoolConnection::count_ready_messages() {
  return with_spool<int64_t>([](Database& db) { return count_unexpired(db, COUNT); });
}

// Resets both together, since held_ describes the files of db_ and means nothing without it. The
// next with_spool finds no open connection and opens a new one.
void SpoolConnection::close() noexcept {
  db_ = Database();
  held_ = {};
}

}  // namespace kiv
