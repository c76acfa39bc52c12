// The home's journal: one record for every message that reaches a perch, kept in
// home/journal.db (SQLite, write-ahead log, mode 0600), apart from the spools.
//
// A record holds when the message arrived, its perch, its sender, how it came (its Route, which
// travels with the message), its body, and when its event block was printed to the host, or
// nothing while it waits in the spool. A message that waits is recorded by whoever stores it (a
// sender falling back to the spool, an alarm firing, the poll loop keeping a frame for later)
// with a link to its spool row; the loop that prints the row later updates that record, and one
// that prints it again after a kill counts a repeat there instead of adding a record. Delivery
// records nothing itself: it says what it did, and its caller records that here.
//
// Many processes write one journal: every poll loop, senders, the bridge. A writer waits at most
// JOURNAL_BUSY_WAIT for the others and never lets the journal hold a delivery up: a write that
// fails warns once and is kept for the next one (bounded), so the journal catches up or stays
// behind while messages go on as before. Commits are not synced to disk one by one (the journal
// is a record, not the message store): a machine that loses power may lose the last records,
// never the messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "common/deliver.h"
#include "common/protocol.h"
#include "common/route.h"
#include "common/spool.h"
#include "io/sqlite_db.h"

namespace kiv {

// What a writer tells the journal about one message. The views must outlive the write.
struct JournalEntry {
  enum class Event {
    stored,         // the perch's loop keeps it in its spool, in `row` (a frame that came while
                    // its host was busy, an alarm it fired)
    sender_stored,  // its sender stored it in the perch's spool, in `row`: no listener took it
    printed,        // its event block was written to the host just now (from `row`, if spooled)
  };
  Event event = Event::stored;
  std::string_view perch;
  std::string_view sender;
  std::string_view body;
  Route route = Route::direct;
  std::optional<SpoolRowRef> row;
  // Where a frame came from: the loop records a frame with it, so that its sender finds the
  // record. A sender that stores a frame it had written whole without being told it was taken
  // gives its own (sender_stored): the loop may have printed and recorded the frame before it
  // died or fell silent, and that record then stands for the stored copy.
  FrameOrigin origin;
  // The message's id and the id of the message it answers (empty: none; an empty text, never a
  // null one, as the columns hold text).
  std::string_view msg_id = "";
  std::string_view reply_to = "";
  // The system named the sending process as one that may speak as `sender` (common/verify.h):
  // a frame's listener says so, and a row keeps what the loop knew when it stored it. Never
  // for what a sender stored itself.
  bool verified = false;
};

// Longest wait, once the listener has taken a frame, for its loop to record it in the journal.
constexpr std::chrono::milliseconds FIND_RECORD_WAIT{500};

// How many entries write_soon lets wait, and for how long at most.
constexpr std::size_t WRITE_SOON_ENTRIES = 32;
constexpr std::chrono::milliseconds WRITE_SOON_AGE{100};

// How long a writer waits for the other writers of the journal.
constexpr std::chrono::milliseconds JOURNAL_BUSY_WAIT{100};

// The journal's switch and retention, from the environment: KIV_JOURNAL ("off" or "0" turns it
// off), KIV_JOURNAL_MAX_DAYS (default 30) and KIV_JOURNAL_MAX_MB (MiB, default 256), each a
// whole number from 1. A value that is not one is named in `problems` and the default used.
struct JournalSettings {
  bool enabled = true;
  int64_t max_age_days = 30;
  int64_t max_bytes = int64_t{256} << 20;
  std::vector<std::string> problems;
};
JournalSettings journal_settings();

// Writes to the home's journal through one connection, opened at the first write and kept
// until close() (or destruction). One thread at a time; movable.
class JournalWriter {
 public:
  // A writer of the journal `file` (journal_path of the home). `warn` (may be empty: "rook: ..."
  // lines on standard error) says what went wrong, once until a write succeeds again, in the
  // whole process.
  explicit JournalWriter(std::filesystem::path file, JournalSettings settings = journal_settings(),
                         std::function<void(const std::string&)> warn = {});

  // Records the entries kept from earlier failed writes and then `entries`, in one transaction,
  // and returns the record id of each of `entries`, in order. All nullopt when the journal is
  // off, or when the write failed: the entries are then kept (the oldest dropped past a bound)
  // for the next write. Never throws.
  std::vector<std::optional<int64_t>> write(const std::vector<JournalEntry>& entries) noexcept;

  // As write, for records nobody waits on at once, so that a busy loop commits once for many
  // pieces: the entries are copied and wait for the next write, write_waiting() or idle(), or
  // are written now when WRITE_SOON_ENTRIES wait or the first has waited WRITE_SOON_AGE. The
  // caller calls write_waiting() before it blocks or ends. A killed writer loses what waits.
  void write_soon(const std::vector<JournalEntry>& entries) noexcept;
  // True while entries of write_soon wait (not those kept from a failed write).
  bool waiting() const { return soon_since_.has_value(); }
  // Writes what waits, if anything. Never throws.
  void write_waiting() noexcept;

  // For a writer's idle moments: writes what was kept from failed writes, if anything; then,
  // when due (at the first call, then once an hour or every 10,000 records written), drops
  // the oldest records beyond the retention bounds; then closes the connection unless it wrote
  // within the last two seconds. Never throws.
  void idle() noexcept;

  // Closes the connection; the next write opens it again.
  void close() noexcept;

  bool enabled() const { return settings_.enabled; }
  // Entries kept for a later write.
  std::size_t kept() const { return kept_.size(); }

 private:
  // An entry kept for a later write, with its own copies and the time it happened.
  struct Kept {
    JournalEntry::Event event;
    std::string perch, sender, body;
    Route route;
    std::optional<SpoolRowRef> row;
    FrameOrigin origin;
    bool verified;
    int64_t at_ms;
    std::string msg_id, reply_to;
    JournalEntry view() const;
  };
  Result<std::vector<int64_t>> write_now(const std::vector<JournalEntry>& entries, int64_t now_ms);
  Status open_if_closed();
  void keep(const std::vector<JournalEntry>& entries, int64_t now_ms);
  void failed(const Error& e);
  void succeeded();
  void say(const std::string& text);

  std::filesystem::path file_;
  JournalSettings settings_;
  std::function<void(const std::string&)> warn_;
  Database db_;
  struct Statements;
  std::shared_ptr<Statements> stmts_;
  std::deque<Kept> kept_;
  std::size_t kept_bytes_ = 0;
  int64_t dropped_ = 0;  // kept entries let go, as the bound was reached
  // Since when entries of write_soon wait; reset by any write, failed or not.
  std::optional<std::chrono::steady_clock::time_point> soon_since_;
  std::optional<std::chrono::steady_clock::time_point> pruned_at_;
  std::optional<std::chrono::steady_clock::time_point> written_at_;
  int64_t written_since_prune_ = 0;
};

// Records one entry in the journal `file` through a writer of its own: for one-shot writers (a
// sender, an alarm firing). Returns its record id, or nullopt (the journal off, or not
// writable: said once).
std::optional<int64_t> journal_one(const std::filesystem::path& file,
                                   const JournalEntry& entry) noexcept;

// The id of the record a loop made in the journal `file` for the frame to `perch` from
// `origin` (its port, else its process) after `since_ms` (when its sender connected), waiting
// up to `wait` for it (a loop records a frame just after it acknowledges it), or nullopt; at
// once when the journal is off. Reads without creating or changing anything.
std::optional<int64_t> find_frame_record(const std::filesystem::path& file, std::string_view perch,
                                         const FrameOrigin& origin, int64_t since_ms,
                                         std::chrono::milliseconds wait) noexcept;

// Records what deliver did with `message` to `to`, through `journal`: a message it stored
// waits, recorded by its sender (a delivered one is recorded by the loop that took it). Returns
// the record's id; nullopt for a delivered message, or when the journal is off or failed.
std::optional<int64_t> record_delivery(JournalWriter& journal, const PerchId& to,
                                       const OutgoingMessage& message,
                                       const Delivery& delivery) noexcept;

// The record of what deliver did with a message to `to`, for one who shows it: the sender's
// record of a stored message (written now, through a writer of its own), or the one the loop
// made of a delivered frame (found as find_frame_record finds it, waiting up to `wait`).
std::optional<int64_t> delivery_record(const std::filesystem::path& file, const PerchId& to,
                                       const OutgoingMessage& message, const Delivery& delivery,
                                       std::chrono::milliseconds wait) noexcept;

// Drops the records older than the age bound, then the oldest beyond the size bound (the
// database's pages in use), keeping the newest record whatever its age so that ids keep
// growing, and hands the freed pages back to the system; in at most `max_steps` deletions of
// up to 2000 records each. Returns true when both bounds are met, false when steps ran out
// first. Writers do it through idle().
Result<bool> prune_journal(Database& db, const JournalSettings& settings, int64_t now_ms,
                           int max_steps = 1'000'000);

// Opens home/journal.db for writing as every writer does (creating it and its schema).
Result<Database> open_journal(const std::filesystem::path& file);

// ---- Reading -----------------------------------------------------------------------------

struct JournalRecord {
  int64_t id = 0;
  int64_t time_ms = 0;  // when it reached the perch (Unix milliseconds)
  std::string perch;
  std::string sender;  // empty: none
  std::string via;
  std::string body;
  std::optional<int64_t> printed_ms;  // first printed; nullopt while it waits in the spool
  int64_t repeats = 0;                // printed again after that (after a kill)
  std::string msg_id;                 // its id; empty for a record from before ids
  std::string reply_to;               // the id of the message it answers; empty: none
  bool verified = false;              // its sender was vouched for (see JournalEntry)
  std::optional<uint32_t> pid;        // the sending process, where the system named it
  std::optional<uint32_t> uid;        // and its user
};

// The longest `grep` a query takes: a search text, not a document.
constexpr std::size_t MAX_GREP_BYTES = 4096;

// Which records find_records returns: all conditions that are set hold. `grep` is a part of
// the body (at most MAX_GREP_BYTES), matched without regard to ASCII case unless it holds an
// upper-case letter.
struct JournalQuery {
  std::optional<std::string> perch;
  std::optional<std::string> from;
  std::optional<std::string> grep;
  std::optional<int64_t> since_ms;  // time_ms >= since
  std::optional<int64_t> until_ms;  // time_ms <= until
  std::optional<int64_t> after_id;  // id > after_id
  std::optional<int64_t> newest;    // only the newest N of those
  // Only the conversation of this message id: it, what it answers and what answers it, each in
  // turn, as far as the journal holds them.
  std::optional<std::string> thread;
};

// Opens the journal for reading, creating and changing nothing; not_found when there is none
// (also while its first writer is still making it).
Result<Database> open_journal_for_reading(const std::filesystem::path& file);

// The matching records, oldest first (by time, then id); with `after_id`, by id.
Result<std::vector<JournalRecord>> find_records(Database& db, const JournalQuery& query);

// The records of `query` and the newest id in the journal, read together (a record that lands
// meanwhile is newer than both); none for a journal that does not exist (yet).
struct JournalView {
  std::vector<JournalRecord> records;
  int64_t latest_id = 0;  // 0 for an empty journal
};
Result<JournalView> read_journal(const std::filesystem::path& file, const JournalQuery& query);

// As read_journal, but hands each record to `each` as it is read, in the same order, rather
// than keeping them: memory stays the same however many match. `each` returns false to stop;
// the record it is given is valid during the call only. Returns the newest id.
Result<int64_t> read_journal_each(const std::filesystem::path& file, const JournalQuery& query,
                                  const std::function<bool(const JournalRecord&)>& each);

// What a live view reads of the journal at each refresh: the latest record of each perch among
// the newest `max_records` records after `after_id` (so a view that remembers what it saw reads
// only what is new), the journal's newest id (0 when empty; less than `after_id` when the
// journal was made anew), and each perch's messages since `since_ms`.
struct JournalActivity {
  std::map<std::string, JournalRecord> last;
  int64_t latest_id = 0;
  std::map<std::string, int64_t> recent;
};
Result<JournalActivity> journal_activity(Database& db, int64_t after_id, int64_t since_ms,
                                         int64_t max_records);

}  // namespace kiv
