// The bridge's own state under the home, in one SQLite file (home/bridge/bridge.db):
// - the outbox: messages `send` could not hand to the server, in the order they were sent;
// - the handed-over ids: messages the bridge gave to a local perch, so that a redelivery by the
//   server is acknowledged without being handed over a second time;
// - the messages sent later: kept until their time, when the running bridge moves them to the
//   end of the outbox;
// - the dead letters: messages either way that can never go on (malformed, refused for good,
//   or failed too often), kept for a person to look at, the newest MAX_DEAD_LETTERS and
//   MAX_DEAD_LETTER_BYTES of them; one given back (`rook bridge retry`) goes to the outbox, or,
//   when it came from another machine, among those the bridge hands over again;
// - what the bridge put in the spools of perches that were not running, perch by perch, since
//   each last ran: what bounds a spool that only other machines fill.
//
// A BridgeStore is one connection, used by one thread at a time; every process may open its
// own (WAL and a busy timeout coordinate them). Errors carry SQLite's code and message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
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

// A message sent later: its outbox entry, waiting until `send_at` (Unix seconds).
struct LaterEntry {
  std::string id;  // names it for its sender, unique in the store
  int64_t send_at = 0;
  OutboxEntry entry;  // its seq is the store's order of the messages sent later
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

// The outbox entries waiting for one subject: how many, and since when.
struct OutboxGroup {
  std::string subject;
  int64_t entries = 0;
  int64_t oldest = 0;  // created_at of the oldest
};

// What the bridge put in a perch's spool since the perch last ran.
struct SpooledTally {
  int64_t messages = 0;
  int64_t bytes = 0;
};

// A perch the bridge spooled for, and whether it had never run when it did.
struct SpooledPerch {
  std::string perch;
  bool never_ran = false;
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

  // Keeps `e` until its time; an id the store holds already is an error.
  Status later_add(const LaterEntry& e);

  // Every message sent later, due first first.
  Result<std::vector<LaterEntry>> later_all();

  // Removes the message sent later `id`; false when there is none.
  Result<bool> later_remove(std::string_view id);

  // Moves the messages sent later that are due at `now` to the end of the outbox, due first
  // first, as sent at `now`, in one transaction; returns how many.
  Result<int64_t> later_release(int64_t now);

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

  // The dead letter `seq`; nullopt when there is none.
  Result<std::optional<DeadLetter>> dead_letter(int64_t seq);

  // Gives the dead letter `seq` back, in one transaction: to the outbox, made at `now` (a
  // message this machine sent), or among those to hand over again (one from another machine).
  // A dead letter already gone is no error.
  Status retry_outgoing(int64_t seq, int64_t now);
  Status retry_incoming(int64_t seq);

  // Removes the dead letter `seq` (one already gone is no error), or all of them.
  Status drop_dead_letter(int64_t seq);
  Status drop_dead_letters();

  // The messages given back to hand over again, oldest first, as dead letters without a reason;
  // and the removal of one, or its return to the dead letters for `why`, in one transaction.
  Result<std::vector<DeadLetter>> incoming_to_retry(int limit);
  Status retried(int64_t seq);
  Status retry_failed(int64_t seq, std::string_view why, int64_t now);

  // The outbox by subject, in subject order; and the removal of every entry on `subject`, with
  // how many there were.
  Result<std::vector<OutboxGroup>> outbox_groups();
  Result<int64_t> outbox_drop(std::string_view subject);

  // Counts a message of `bytes` that the bridge put in `perch`'s spool; `never_ran` when the
  // perch had never run here.
  Status note_spooled(std::string_view perch, int64_t bytes, bool never_ran);
  // What the bridge put in `perch`'s spool, and in those of all perches that never ran.
  Result<SpooledTally> spooled_for(std::string_view perch);
  Result<SpooledTally> spooled_for_never_ran();
  // Every perch counted; forgetting one (it runs: its spool drains), or noting that it has run.
  Result<std::vector<SpooledPerch>> spooled_perches();
  Status forget_spooled(std::string_view perch);
  Status spooled_perch_ran(std::string_view perch);

 private:
  explicit BridgeStore(Database db) : db_(std::move(db)) {}
  // set_aside without a transaction of its own.
  Status add_dead_letter(const NewDeadLetter& d);
  Database db_;
};

}  // namespace kiv
