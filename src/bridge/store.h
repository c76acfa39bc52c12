// The bridge's own state under the home, in one SQLite file (home/bridge/bridge.db):
// - the outbox: messages `send` could not hand to the server, in the order they were sent;
// - the handed-over ids: messages the bridge gave to a local perch, so that a redelivery by the
//   server is acknowledged without being handed over a second time;
// - the dead letters: messages either way that can never go on (malformed, refused for good,
//   or failed too often), kept for a person to look at, the newest MAX_DEAD_LETTERS and
//   MAX_DEAD_LETTER_BYTES of them.
//
// A BridgeStore is one connection, used by one thread at a time; every process may open its
// own (WAL and a busy timeout coordinate them). Errors carry SQLite's code and message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "io/sqlite_db.h"

namespace kiv {

struct OutboxEntry {
  int64_t seq = 0;  // order of sending; set by the store
  std::string msg_id;
  std::string subject;
  std::string payload;
  int64_t created_at = 0;
};

// A message to set aside, and why. Views, read during the call only: the payload may be the
// largest message.
struct NewDeadLetter {
  std::string_view msg_id;
  std::string_view subject;
  std::string_view payload;
  std::string_view reason;
  int64_t set_aside_at = 0;
};

// A message set aside, and why.
struct DeadLetter {
  int64_t seq = 0;  // set by the store
  std::string msg_id;
  std::string subject;
  std::string payload;
  std::string reason;
  int64_t set_aside_at = 0;
};

constexpr int64_t MAX_DEAD_LETTERS = 1000;
constexpr int64_t MAX_DEAD_LETTER_BYTES = 64 * 1024 * 1024;

class BridgeStore {
 public:
  // Opens (creating) `file` and its tables; the directory must exist.
  static Result<BridgeStore> open(const std::filesystem::path& file);

  // Appends `e` (its seq is ignored) to the outbox.
  Status outbox_add(const OutboxEntry& e);

  // Up to `limit` of the oldest outbox entries, in order, leaving out those on the subjects in
  // `skip`, and no more once their payloads come to `max_bytes` (the first is read whatever its
  // size). Changes nothing.
  Result<std::vector<OutboxEntry>> outbox_oldest(int limit,
                                                 const std::vector<std::string>& skip = {},
                                                 std::size_t max_bytes = SIZE_MAX);

  // Removes the entry `seq`; an entry already gone is no error.
  Status outbox_remove(int64_t seq);

  // The outbox entries on `subject`, or all of them for an empty subject.
  Result<int64_t> outbox_count(std::string_view subject = {});

  // True when `msg_id` was recorded as handed over.
  Result<bool> was_handed(std::string_view msg_id);

  // Records `msg_ids` as handed over at `now` (Unix seconds), in one transaction; recording an
  // id again is no error.
  Status mark_handed(const std::vector<std::string>& msg_ids, int64_t now);

  // Forgets the ids recorded before `cutoff` (Unix seconds).
  Status forget_handed_before(int64_t cutoff);

  // Keeps `d` among the dead letters, dropping the oldest beyond the bounds, and removes the
  // outbox entry `outbox_seq` (0: none) in the same transaction.
  Status set_aside(const NewDeadLetter& d, int64_t outbox_seq = 0);

  // How many dead letters there are, and the newest `limit` of them, newest first.
  Result<int64_t> dead_letter_count();
  Result<std::vector<DeadLetter>> dead_letters_newest(int limit);

 private:
  explicit BridgeStore(Database db) : db_(std::move(db)) {}
  Database db_;
};

}  // namespace kiv
