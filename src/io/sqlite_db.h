// A thin RAII layer over SQLite's C API: one connection, one prepared statement.
// A connection is used by one thread at a time (opened with SQLITE_OPEN_NOMUTEX).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kiv {

class Statement;

// An open database connection; closed on destruction. Movable, not copyable.
class Database {
 public:
  Database() = default;
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Opens `file` read-write, creating it (READWRITE | CREATE | URI | NOMUTEX) private to the
  // user, and sets the busy timeout before any statement runs. A link at `file` is refused
  // (ErrorKind::unsafe_path), never followed.
  static Result<Database> open(const std::filesystem::path& file, int busy_timeout_ms);

  // Opens an existing `file` for reading only, creating nothing beside it: while its
  // write-ahead log and shared-memory files exist it reads through them; without them the file
  // holds every commit and is read as it stands, without locks (a write that starts meanwhile
  // may go unseen). A missing file is an error (SQLITE_CANTOPEN).
  static Result<Database> open_for_reading(const std::filesystem::path& file, int busy_timeout_ms);

  // Leaves the write-ahead log in place when this connection is the last to close, instead of
  // checkpointing it into the database and deleting it. Commits are durable in the log already;
  // SQLite's automatic checkpoints still fold the log back into the database as it grows.
  Status skip_checkpoint_on_close();

  // Switches the database to write-ahead logging and sets the busy_timeout pragma to the
  // timeout given at open, in that order. A switch refused as busy is tried again until the
  // timeout given at open has passed.
  Status use_write_ahead_log();

  // Runs one or more statements that return no rows of interest.
  Status exec(std::string_view sql);

  // Prepares one statement.
  Result<Statement> prepare(std::string_view sql);

  // The last error of this connection as an Error (code and SQLite's message).
  Error last_error() const;

  // The rowid of the row the last successful INSERT of this connection made.
  int64_t last_insert_rowid() const;

  // The rows the last INSERT, UPDATE or DELETE of this connection changed.
  int64_t changes() const;

  sqlite3* handle() const { return db_; }

 private:
  // sqlite3_open_v2 with `flags` and `vfs` (nullptr: the default), then the busy timeout.
  static Result<Database> open_with(const std::string& name, int flags, const char* vfs,
                                    int busy_timeout_ms);

  sqlite3* db_ = nullptr;
  int busy_timeout_ms_ = 0;
};

// A prepared statement; finalised on destruction. Movable, not copyable.
class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1.
  Status bind(int index, int64_t value);
  Status bind(int index, std::string_view text);
  // As bind, without a copy: `text` must stay alive until the statement is stepped to its end,
  // reset or destroyed. For large texts, where the copy would double what a write holds.
  Status bind_borrowed(int index, std::string_view text);
  Status bind_null(int index);

  // Advances: true when a row is ready, false when done, Error on failure.
  Result<bool> step();

  // Resets the statement so it can run again with new bindings.
  Status reset();

  bool column_is_null(int col) const;
  bool column_is_integer(int col) const;
  bool column_is_text(int col) const;
  int64_t column_int64(int col) const;
  std::string column_text(int col) const;
  // The column's text without a copy, valid until the statement is stepped, reset or destroyed.
  std::string_view column_view(int col) const;

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// Runs `body` (returning Result<T>) inside one write transaction of `db`: committed when it
// succeeds, rolled back otherwise.
template <typename T, typename Body>
Result<T> in_transaction(Database& db, Body body) {
  if (Status s = db.exec("BEGIN IMMEDIATE"); !s) return s.error();
  Result<T> out = body();
  if (!out) {
    (void)db.exec("ROLLBACK");
    return out;
  }
  if (Status s = db.exec("COMMIT"); !s) {
    (void)db.exec("ROLLBACK");
    return s.error();
  }
  return out;
}

// "<SQLite's message>" with the extended result code as code.
Error sqlite_error(sqlite3* db, int rc);

}  // namespace kiv
