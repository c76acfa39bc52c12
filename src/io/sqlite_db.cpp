#include "io/sqlite_db.h"

#include <sqlite3.h>

#include <cctype>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "io/files.h"
#include "platform/platform.h"

namespace kiv {

namespace {

// The default VFS with one change: a write-ahead log that already exists is opened without
// SQLITE_OPEN_CREATE. SQLite syncs the directory after the first sync of every log it opened
// with CREATE, whether or not the file was new; since each call here opens its own
// connection, that cost an extra fsync per write. The directory entry of an existing log was
// synced by the connection that created it.
sqlite3_vfs* g_default_vfs = nullptr;
sqlite3_vfs g_kiv_vfs;
constexpr const char* KIV_VFS_NAME = "kiv-existing-wal";

// The pause between tries of a statement that SQLite refuses as busy without waiting.
constexpr int BUSY_RETRY_MS = 5;

int kiv_vfs_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags,
                 int* out_flags) {
  if (name != nullptr && (flags & SQLITE_OPEN_WAL) != 0 && (flags & SQLITE_OPEN_CREATE) != 0) {
    int exists = 0;
    if (g_default_vfs->xAccess(g_default_vfs, name, SQLITE_ACCESS_EXISTS, &exists) == SQLITE_OK &&
        exists != 0) {
      const int rc =
          g_default_vfs->xOpen(g_default_vfs, name, file, flags & ~SQLITE_OPEN_CREATE, out_flags);
      if (rc == SQLITE_OK) return rc;
      // Removed in between: create it the ordinary way.
    }
  }
  return g_default_vfs->xOpen(g_default_vfs, name, file, flags, out_flags);
}

// Process-wide settings, which SQLite takes only before its first use. Its page cache
// otherwise starts with a bulk block of 20 pages that every connection touches at once: a
// one-shot lookup paid ~20 page faults for it, a long-lived connection gains nothing from it.
void configure_sqlite_once() {
  static std::once_flag once;
  std::call_once(once, [] { (void)sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0); });
}

const char* kiv_vfs_name() {
  static std::once_flag once;
  static bool registered = false;
  configure_sqlite_once();
  std::call_once(once, [] {
    g_default_vfs = sqlite3_vfs_find(nullptr);
    if (g_default_vfs == nullptr) return;
    g_kiv_vfs = *g_default_vfs;  // same methods, same pAppData, same file size
    g_kiv_vfs.pNext = nullptr;
    g_kiv_vfs.zName = KIV_VFS_NAME;
    g_kiv_vfs.xOpen = kiv_vfs_open;
    registered = sqlite3_vfs_register(&g_kiv_vfs, 0) == SQLITE_OK;
  });
  return registered ? KIV_VFS_NAME : nullptr;
}

}  // namespace

// What an (extended) SQLite result code means to a caller: the one place its codes are read for
// their kind.
ErrorKind sqlite_kind(int rc) {
  switch (rc & 0xff) {
    case SQLITE_BUSY:
      return ErrorKind::busy;
    case SQLITE_LOCKED:  // a conflict inside this connection, which waiting does not end
      return ErrorKind::other;
    case SQLITE_CANTOPEN:  // mostly a missing file or directory
      return ErrorKind::not_found;
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_AUTH:
      return ErrorKind::permission;
    case SQLITE_CONSTRAINT:
      return rc == SQLITE_CONSTRAINT_PRIMARYKEY || rc == SQLITE_CONSTRAINT_UNIQUE
                 ? ErrorKind::already_exists
                 : ErrorKind::invalid_argument;
    case SQLITE_ERROR:
    case SQLITE_MISUSE:
    case SQLITE_RANGE:
      return ErrorKind::invalid_argument;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_MISMATCH:
      return ErrorKind::invalid_data;
    case SQLITE_TOOBIG:
      return ErrorKind::too_large;
    case SQLITE_INTERRUPT:
      return ErrorKind::interrupted;
    case SQLITE_IOERR:
    case SQLITE_FULL:
      return ErrorKind::io;
    default:
      return ErrorKind::other;
  }
}

Error sqlite_error(sqlite3* db, int rc) {
  // The connection's message is more specific ("no such table: x") but only describes `rc` when
  // it is still the connection's latest error; otherwise fall back to the code's standard text.
  if (db != nullptr && sqlite3_extended_errcode(db) == rc) {
    return Error{sqlite_kind(rc), sqlite3_errmsg(db)};
  }
  return Error{sqlite_kind(rc), sqlite3_errstr(rc)};
}

Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), busy_timeout_ms_(other.busy_timeout_ms_) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    busy_timeout_ms_ = other.busy_timeout_ms_;
  }
  return *this;
}

Database::~Database() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Result<Database> Database::open(const std::filesystem::path& file, int busy_timeout_ms) {
  // SQLite follows a link at the database's name and makes the file wherever it points: what
  // is written here stays here.
  if (Status plain = refuse_link(file); !plain) return plain.error();
  // SQLite creates a database under the umask (0644 as a rule) and gives its log and
  // shared-memory files the database's own mode: a database made private first keeps all three
  // private. When it cannot be made here, SQLite's open reports why.
  (void)create_private_file(file);
  return open_with(
      path_text(file),
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
      kiv_vfs_name(), busy_timeout_ms);
}

Result<Database> Database::open_with(const std::string& name, int flags, const char* vfs,
                                     int busy_timeout_ms) {
  configure_sqlite_once();
  Database db;
  const int rc = sqlite3_open_v2(name.c_str(), &db.db_, flags, vfs);
  if (rc != SQLITE_OK) {
    // sqlite3_open_v2 may hand back a handle even on failure; its message names the fault.
    Error error = db.db_ != nullptr ? sqlite_error(db.db_, sqlite3_extended_errcode(db.db_))
                                    : sqlite_error(nullptr, rc);
    return error;
  }
  sqlite3_extended_result_codes(db.db_, 1);
  const int brc = sqlite3_busy_timeout(db.db_, busy_timeout_ms);
  if (brc != SQLITE_OK) return sqlite_error(db.db_, brc);
  db.busy_timeout_ms_ = busy_timeout_ms;
  return db;
}

Result<Database> Database::open_for_reading(const std::filesystem::path& file,
                                            int busy_timeout_ms) {
  if (!path_exists(file))
    return Error{ErrorKind::not_found, "no such database: " + path_text(file)};
  std::filesystem::path wal = file, shm = file;
  wal += "-wal";
  shm += "-shm";
  // A read-only connection to a database in WAL mode creates the log and the shared-memory file
  // when they are missing, and cannot remove them again; "immutable" reads without them.
  std::string name = path_text(file);
  int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;
  if (!path_exists(wal) || !path_exists(shm)) {
    std::string uri = file.is_absolute() && !name.starts_with("/") ? "file:///" : "file:";
    for (unsigned char c : file.generic_u8string()) {
      if (std::isalnum(c) != 0 ||
          std::string_view("/._~:-").find(static_cast<char>(c)) != std::string_view::npos) {
        uri += static_cast<char>(c);
      } else {
        static constexpr char HEX[] = "0123456789ABCDEF";
        uri += {'%', HEX[c >> 4], HEX[c & 15]};
      }
    }
    name = uri + "?immutable=1";
    flags |= SQLITE_OPEN_URI;
  }
  return open_with(name, flags, nullptr, busy_timeout_ms);
}

Status Database::skip_checkpoint_on_close() {
  const int rc = sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  if (rc != SQLITE_OK) return sqlite_error(db_, rc);
  return Ok{};
}

Status Database::use_write_ahead_log() {
  // The switch of a new database's journal mode can meet another opener's lock with
  // SQLITE_BUSY at once, without the busy handler waiting; wait here as the handler would.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_timeout_ms_);
  for (;;) {
    Status s = exec("PRAGMA journal_mode=WAL");
    if (s) break;
    if (s.error().kind != ErrorKind::busy || std::chrono::steady_clock::now() >= deadline) {
      return s;
    }
    sqlite3_sleep(BUSY_RETRY_MS);
  }
  return exec("PRAGMA busy_timeout=" + std::to_string(busy_timeout_ms_));
}

Status Database::exec(std::string_view sql) {
  // Run statement by statement so that text with embedded NULs or without a terminator works
  // the same as sqlite3_exec, stepping every row and ignoring the rows themselves.
  const char* tail = sql.data();
  const char* end = sql.data() + sql.size();
  while (tail < end) {
    sqlite3_stmt* raw = nullptr;
    const char* next = nullptr;
    int rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &raw, &next);
    if (rc != SQLITE_OK) return sqlite_error(db_, rc);
    tail = next;
    if (raw == nullptr) continue;  // whitespace or a comment
    Statement stmt(db_, raw);
    for (;;) {
      Result<bool> row = stmt.step();
      if (!row) return row.error();
      if (!*row) break;
    }
  }
  return Ok{};
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  if (rc != SQLITE_OK) return sqlite_error(db_, rc);
  if (raw == nullptr) return Error{ErrorKind::invalid_argument, "no statement in SQL text"};
  return Statement(db_, raw);
}

Error Database::last_error() const {
  if (db_ == nullptr) return Error{ErrorKind::invalid_argument, sqlite3_errstr(SQLITE_MISUSE)};
  return Error{sqlite_kind(sqlite3_extended_errcode(db_)), sqlite3_errmsg(db_)};
}

int64_t Database::last_insert_rowid() const {
  return static_cast<int64_t>(sqlite3_last_insert_rowid(db_));
}

int64_t Database::changes() const { return static_cast<int64_t>(sqlite3_changes64(db_)); }

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Status Statement::bind(int index, int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, static_cast<sqlite3_int64>(value));
  if (rc != SQLITE_OK) return sqlite_error(db_, rc);
  return Ok{};
}

Status Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT: the caller's view need not outlive the call.
  const int rc =
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return sqlite_error(db_, rc);
  return Ok{};
}

Status Statement::bind_borrowed(int index, std::string_view text) {
  const int rc =
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK) return sqlite_error(db_, rc);
  return Ok{};
}

Status Statement::bind_null(int index) {
  const int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return sqlite_error(db_, rc);
  return Ok{};
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return sqlite_error(db_, rc);
}

Status Statement::reset() {
  sqlite3_reset(stmt_);  // reports the last step's error again; that was already handled
  const int rc = sqlite3_clear_bindings(stmt_);
  if (rc != SQLITE_OK) return sqlite_error(db_, rc);
  return Ok{};
}

bool Statement::column_is_null(int col) const {
  return sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}

bool Statement::column_is_integer(int col) const {
  return sqlite3_column_type(stmt_, col) == SQLITE_INTEGER;
}

bool Statement::column_is_text(int col) const {
  return sqlite3_column_type(stmt_, col) == SQLITE_TEXT;
}

int64_t Statement::column_int64(int col) const {
  return static_cast<int64_t>(sqlite3_column_int64(stmt_, col));
}

std::string Statement::column_text(int col) const { return std::string(column_view(col)); }

std::string_view Statement::column_view(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  const int n = sqlite3_column_bytes(stmt_, col);
  if (p == nullptr) return {};
  return {reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)};
}

}  // namespace kiv
