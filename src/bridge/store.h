// The bridge's own state under the home, in one SQLite file (home/bridge/bridge.db):
// - the outbox: messages `send` could not hand to the server, in the order they were sent;
// - the handed-over ids: messages the bridge gave to a local perch, so that a redelivery by the
//   server is acknowledged without being handed over a second time.
//
// A BridgeStore is one connection, used by one thread at a time; every process may open its
// own (WAL and a busy timeout coordinate them). Errors carry SQLite's code and message.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/sqlite_db.h"

namespace kiv {

struct OutboxEntry {
  int64_t seq = 0;  // order of sending; set by the store
  std::string msg_id;
  std::string subject;
  std::string payload;
  int64_t created_at = 0;
};

class BridgeStore {
 public:
  // Opens (creating) `file` and its tables; the directory must exist.
  static Result<BridgeStore> open(const std::filesystem::path& file);

  // Appends `e` (its seq is ignored) to the outbox.
  Status outbox_add(const OutboxEntry& e);

  // Up to `limit` of the oldest outbox entries, in order. Changes nothing.
  Result<std::vector<OutboxEntry>> outbox_oldest(int limit);

  // Removes the entry `seq`; an entry already gone is no error.
  Status outbox_remove(int64_t seq);

  Result<int64_t> outbox_count();

  // True when `msg_id` was recorded as handed over.
  Result<bool> was_handed(std::string_view msg_id);

  // Records `msg_id` as handed over at `now` (Unix seconds); recording it again is no error.
  Status mark_handed(std::string_view msg_id, int64_t now);

  // Forgets the ids recorded before `cutoff` (Unix seconds).
  Status forget_handed_before(int64_t cutoff);

 private:
  explicit BridgeStore(Database db) : db_(std::move(db)) {}
  Database db_;
};

}  // namespace kiv
