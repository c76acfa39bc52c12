// The per-perch message spool: base/<perch>/spool.db, a SQLite table `messages`.
//
// Every free operation opens its own connection, does its work and closes it, so any thread of
// any process may call any operation at any time (SpoolConnection keeps one open instead); SQLite's
// WAL and a 5000 ms busy timeout coordinate them. Errors carry SQLite's code and message (or the
// system's, when the perch directory cannot be created).
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "common/message_id.h"
#include "common/perch_id.h"
#include "common/route.h"
#include "io/files.h"
#include "io/sqlite_db.h"
#include "platform/platform.h"

namespace kiv {

struct SpoolMessage {
  int64_t id = 0;
  std::string sender;  // empty: no sender
  std::string body;
  int64_t created_at = 0;
  // How it came; a row from before the spool kept routes reads as spool.
  Route route = Route::spool;
  // Its id (empty for a row from before the spool kept ids), the id it answers, its urgency.
  MessageTags tags;
  // The system named its sender as one who may speak for the perch it names (only what a loop
  // stores of the frames it took, and its own alarms, can be).
  bool verified = false;
};

// A message to store: its sender (empty: none), its body, how it came and its tags.
struct NewMessage {
  std::string sender;
  std::string body;
  Route route = Route::spool;
  MessageTags tags = {};
  bool verified = false;
};

// Where a stored message waits: its row's id and creation time. Ids grow within one spool file,
// so the pair names the row even after the spool was removed and made again.
struct SpoolRowRef {
  int64_t id = 0;
  int64_t created_at = 0;
  friend bool operator==(const SpoolRowRef&, const SpoolRowRef&) = default;
};

constexpr int SPOOL_BUSY_TIMEOUT_MS = 5000;

// Opens base/<perch_id>/spool.db (creating the directory and the table when missing) and runs
// the migrations, whose failures are ignored.
Result<Database> open_spool(const PerchId& perch_id, const std::filesystem::path& base);

// Deletes rows whose time to live has run out.
Status expire_messages(Database& db);

// Stores one message that came by `route`; touches the perch's ".has-messages" only after the
// row is stored. When `stored` is given it receives the new row.
Status enqueue_message(const PerchId& perch_id, const std::filesystem::path& base,
                       std::string_view sender, std::string_view body, Route route = Route::spool,
                       SpoolRowRef* stored = nullptr, const MessageTags& tags = {});

// Stores the messages in one transaction, in order (all or none); touches ".has-messages" once
// after they are stored. When `stored` is given it receives the new rows, in order.
Status enqueue_messages(const PerchId& perch_id, const std::filesystem::path& base,
                        const std::vector<NewMessage>& messages,
                        std::vector<SpoolRowRef>* stored = nullptr);

// Which undelivered messages pending_messages returns: those ready to print (not deferred), or
// all of them.
enum class Queued { ready, all };

// Undelivered messages in id order (with created_at), marking nothing, so a caller can hand
// them on first and mark them after. Expires first.
Result<std::vector<SpoolMessage>> pending_messages(const PerchId& perch_id,
                                                   const std::filesystem::path& base, Queued which);

// Marks the rows delivered, in one transaction.
Status mark_delivered(const PerchId& perch_id, const std::filesystem::path& base,
                      const std::vector<int64_t>& ids);

// Undelivered, non-deferred, unexpired messages. Changes nothing.
Result<int64_t> count_ready_messages(const PerchId& perch_id, const std::filesystem::path& base);

// Undelivered, unexpired messages (deferred included): what peek_messages would list. Reads
// without creating, migrating or expiring anything; a spool that does not exist holds 0.
Result<int64_t> count_undelivered_messages(const PerchId& perch_id,
                                           const std::filesystem::path& base);

// The number of rows, delivered or not, from `sender` with exactly `body`. Changes nothing.
Result<int64_t> count_messages_with_body(const PerchId& perch_id, const std::filesystem::path& base,
                                         std::string_view sender, std::string_view body);

// Undelivered messages in id order, marking nothing (expires first).
Result<std::vector<SpoolMessage>> peek_messages(const PerchId& perch_id,
                                                const std::filesystem::path& base);

// The stamps of the spool's database and write-ahead log, and the log's header. While all are
// unchanged no connection has committed to the spool: a commit either lengthens the log or, when
// it starts the log over at its top, writes a new header (SQLite changes its salt each time).
struct SpoolStamp {
  std::optional<FileStamp> database;
  std::optional<FileStamp> log;
  std::optional<std::string> log_header;
  // When the header was read (file clock, taken just before): not part of what is compared.
  std::filesystem::file_time_type header_read_at{};
  friend bool operator==(const SpoolStamp& a, const SpoolStamp& b) {
    return a.database == b.database && a.log == b.log && a.log_header == b.log_header;
  }
};
SpoolStamp spool_stamp(const PerchId& perch_id, const std::filesystem::path& base) noexcept;

// As spool_stamp, but the header is taken from `earlier` instead of read again when the files'
// stamps are the ones `earlier` holds and were settled (stamp_settled) when its header was read:
// no commit can have happened since. So an idle look costs a few stats.
SpoolStamp spool_stamp(const PerchId& perch_id, const std::filesystem::path& base,
                       const SpoolStamp& earlier) noexcept;

// The perch's spool kept open across calls, for a poll loop that stores and drains often.
// Before each call it compares the identity of the spool's files (database, write-ahead log,
// shared memory) with those it holds; when one was removed or replaced it drops its connection
// and opens the spool found now, so it never writes to a file that is no longer the perch's
// spool. A call during which a held file is removed or replaced fails (what it wrote is not in
// the current spool) and the next call opens the new one. Errors and the ".has-messages"
// marker as the free functions of the same names. One thread at a time; movable.
class SpoolConnection {
 public:
  SpoolConnection(PerchId perch_id, std::filesystem::path base);

  Status enqueue_messages(const std::vector<NewMessage>& messages,
                          std::vector<SpoolRowRef>* stored = nullptr);
  // As the free function, counting only the rows created at `since` (Unix seconds) or later,
  // and only those that came by `route` when it is given.
  Result<int64_t> count_messages_with_body(std::string_view sender, std::string_view body,
                                           int64_t since = std::numeric_limits<int64_t>::min(),
                                           std::optional<Route> route = std::nullopt);
  Result<std::vector<SpoolMessage>> pending_messages(Queued which);
  Status mark_delivered(const std::vector<int64_t>& ids);
  Result<int64_t> count_ready_messages();

  // Closes the connection; the next call opens the spool again. Never fails.
  void close() noexcept;
  bool is_open() const { return db_.handle() != nullptr; }

  // Identities of the spool's files; a file that is missing has none.
  struct Files {
    std::optional<FileIdentity> database, log, shared;
  };

 private:
  // Runs `op` on a connection to the current spool (see the class comment).
  template <typename T, typename Op>
  Result<T> with_spool(Op op);

  PerchId perch_id_;
  std::filesystem::path base_;
  // The database, its log and its shared memory, named once: every call looks at all three.
  std::filesystem::path paths_[3];
  Database db_;
  Files held_;  // the files db_ was using after its last call
};

}  // namespace kiv
