/*
 * Checks the spool operations and SpoolConnection against real SQLite files under a temporary
 * home. Each test drives the public calls and then looks at the result from outside, through a
 * plain connection of its own; the same kind of connection plants rows, triggers or old layouts
 * that the calls themselves would not produce. The fixture holds just paths and a perch id, so a
 * test starts with no spool on disk and the first call or helper that needs one creates it.
 * Messages are taken in two steps, listing and then marking, as a poll loop would do it.
 */
#include "common/spool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "common/trace.h"
#include "testing/test_support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::TempHome;

class SpoolTest : public ::testing::Test {
 protected:
  // Builds the path without touching the disk; the perch directory has to exist before raw() can
  // open or create a file there.
  fs::path db_file() const { return base_ / perch_.str() / "spool.db"; }

  // A plain connection of our own, as another process would hold one.
  Database raw() {
    Result<Database> db = Database::open(db_file(), 5000);
    EXPECT_TRUE(db.ok());
    return std::move(db).value();
  }

  // Runs on a fresh connection, so it sees what is committed in the file and nothing a caller
  // still holds open. The query must yield at least one row, and the first column of that row is
  // the result. Closing this connection last also folds the log into the database, which matters
  // to tests that look at the log file.
  int64_t query_int(const std::string& sql) {
    Database db = raw();
    Result<Statement> s = db.prepare(sql);
    EXPECT_TRUE(s.ok()) << sql;
    EXPECT_TRUE(s->step().value());
    return s->column_int64(0);
  }

  // A spool of the older layout, without `delivered` and `deferred`, holding what `rows` inserts.
  void create_old_table(const std::string& rows) {
    // SQLite creates a missing database file but not a missing directory, so the directory comes
    // first.
    fs::create_directories(base_ / perch_.str());
    Database db = raw();
    // The inserts are appended to the CREATE text and run in the same exec, so `rows` must be
    // complete SQL statements.
    ASSERT_TRUE(db.exec("CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id "
                        "TEXT NOT NULL, body TEXT NOT NULL, created_at INTEGER NOT NULL, "
                        "ttl_seconds INTEGER NOT NULL DEFAULT 0);" +
                        rows)
                    .ok());
  }

  // What a poll loop does with the spool: the undelivered messages, then their marks. Returns
  // the bodies taken.
  Result<std::vector<std::string>> take(Queued which) {
    // Lists before marking, so a failed listing leaves every row as it was. On a spool with
    // nothing waiting, the id list is empty and the mark must still succeed.
    Result<std::vector<SpoolMessage>> rows = pending_messages(perch_, base_, which);
    if (!rows) return rows.error();
    std::vector<int64_t> ids;
    std::vector<std::string> bodies;
    for (const SpoolMessage& m : *rows) {
      ids.push_back(m.id);
      bodies.push_back(m.body);
    }
    // When the mark fails the caller gets the error and not the bodies, since those rows are still
    // undelivered and would be listed again.
    if (Status marked = mark_delivered(perch_, base_, ids); !marked) return marked.error();
    return bodies;
  }

  // Returns void because ASSERT_ macros need it. A failure ends this helper and is recorded, but
  // the calling test carries on.
  void enqueue(std::string_view sender, std::string_view body) {
    Status s = enqueue_message(perch_, base_, sender, body);
    ASSERT_TRUE(s.ok()) << s.error().message;
  }

  TempHome home_;
  // Initialised from home_, so it must stay declared after it: members are initialised in
  // declaration order.
  fs::path base_ = home_.home() / "rookery";
  PerchId perch_ = testing_support::perch("alice");
};

TEST_F(SpoolTest, OpenCreatesDirectoryAndExactSchemaAndReopensUnchanged) {
  // Neither the base nor the perch directory exists yet, so open_spool has to create both levels.
  ASSERT_FALSE(fs::exists(base_));
  ASSERT_TRUE(open_spool(perch_, base_).ok());
  ASSERT_TRUE(fs::is_directory(base_ / perch_.str()));

  // Spaces and line breaks count here: SQLite keeps the text of the CREATE statement, so
  // re-indenting that SQL in the spool would fail this comparison without changing a column.
  const std::string expected =
      "CREATE TABLE messages (\n            id INTEGER PRIMARY KEY AUTOINCREMENT,\n           "
      " from_id TEXT NOT NULL,\n            body TEXT NOT NULL,\n            created_at INTEGER "
      "NOT NULL,\n            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n            delivered "
      "INTEGER NOT NULL DEFAULT 0,\n            deferred INTEGER NOT NULL DEFAULT 0\n        , "
      "route "
      "TEXT NOT NULL DEFAULT 'spool', msg_id TEXT NOT NULL DEFAULT '', reply_to TEXT NOT NULL "
      "DEFAULT '', urgent INTEGER NOT NULL DEFAULT 0, verified INTEGER NOT NULL DEFAULT 0)";
  // Opens its own connection on each call, so the second comparison reads the schema from the file
  // again after the reopening.
  auto stored_schema = [&] {
    Database db = raw();
    Result<Statement> s = db.prepare("SELECT sql FROM sqlite_master WHERE name = 'messages'");
    EXPECT_TRUE(s.ok());
    EXPECT_TRUE(s->step().value());
    return s->column_text(0);
  };
  // SQLite stores the statement without its "IF NOT EXISTS ", and with the column each later
  // migration added where the table ends.
  EXPECT_EQ(stored_schema(), expected);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM messages"), 0);

  // Opening again runs the table creation and the migrations a second time; the schema must not
  // gain a repeated column or lose one.
  ASSERT_TRUE(open_spool(perch_, base_).ok());
  EXPECT_EQ(stored_schema(), expected);

  Database db = raw();
  // WAL mode is recorded in the database file, so a plain connection that never asked for it
  // reports it too.
  Result<Statement> mode = db.prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode->step().value());
  EXPECT_EQ(mode->column_text(0), "wal");
}

TEST_F(SpoolTest, OldTableGainsDeliveredDeferredAndRoute) {
  // Times 5 and 6 are seconds after the Unix epoch, yet the rows do not expire: ttl_seconds
  // defaults to 0, which means no time limit.
  create_old_table(
      "INSERT INTO messages (from_id, body, created_at) VALUES ('', 'one', 5);"
      "INSERT INTO messages (from_id, body, created_at) VALUES ('b', 'two', 6);");
  // This first call has to migrate the table. The raw query below names `delivered` and
  // `deferred`, which the old layout lacked, and could not be prepared otherwise.
  Result<int64_t> n = count_ready_messages(perch_, base_);
  ASSERT_TRUE(n.ok()) << n.error().message;
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0"), 2);

  Result<std::vector<SpoolMessage>> rows = pending_messages(perch_, base_, Queued::ready);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].sender, "");
  EXPECT_EQ((*rows)[0].body, "one");
  EXPECT_EQ((*rows)[1].sender, "b");
  EXPECT_EQ((*rows)[1].body, "two");
  // Stored before there were routes: as far as anyone can tell, by their senders.
  EXPECT_EQ((*rows)[0].route, Route::spool);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM messages WHERE route = 'spool'"), 2);
}

// Each row keeps the route its message came by; a route this version does not know reads as
// the plainest one.
TEST_F(SpoolTest, EachRowKeepsItsRouteAndWhetherItsSenderWasVouchedFor) {
  const Route routes[] = {Route::direct, Route::spool, Route::alarm, Route::bridge,
                          Route::file_drop};
  for (Route r : routes) ASSERT_TRUE(enqueue_message(perch_, base_, "a", "b", r).ok());
  {
    Database db = raw();
    // Planted with SQL because no Route value stands for this text. It goes in after the five
    // known routes, so it has the highest id and comes back last.
    ASSERT_TRUE(db.exec("INSERT INTO messages (from_id, body, created_at, route) VALUES ('a', "
                        "'later', 1, 'teleport')")
                    .ok());
  }
  Result<std::vector<SpoolMessage>> rows = pending_messages(perch_, base_, Queued::all);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), std::size(routes) + 1);
  for (std::size_t i = 0; i < std::size(routes); ++i) EXPECT_EQ((*rows)[i].route, routes[i]);
  EXPECT_EQ(rows->back().route, Route::spool);
  // A sender's own store is never vouched for; only a loop keeps what it found of a frame.
  for (const SpoolMessage& m : *rows) EXPECT_FALSE(m.verified);
  SpoolConnection loop(perch_, base_);
  // The free enqueue_message has no parameter for `verified`; NewMessage carries it, so the flag
  // is set through the batch call.
  ASSERT_TRUE(loop.enqueue_messages({NewMessage{"a", "vouched", Route::direct, {}, true},
                                     NewMessage{"b", "not", Route::direct, {}, false}})
                  .ok());
  rows = pending_messages(perch_, base_, Queued::all);
  ASSERT_TRUE(rows.ok());
  // Guards the subtraction below, which would wrap around on an unsigned size. With six rows
  // already stored, the two new ones are at indices 6 and 7.
  ASSERT_GE(rows->size(), 2u);
  EXPECT_TRUE((*rows)[rows->size() - 2].verified);
  EXPECT_FALSE(rows->back().verified);
}

TEST_F(SpoolTest, SendersAndBodiesRoundTripByteForByte) {
  // Sender and body are separate values, so a body that begins with "__REPLY_TO__:" must come back
  // whole and must not change the sender: the fourth pair keeps its empty sender. An empty body is
  // a valid message, and the two bytes C3 A9 are one UTF-8 letter.
  const std::vector<std::pair<std::string, std::string>> messages = {
      {"", "plain"},
      {"bob", "hello"},
      {"", "line1\nline2\n"},
      {"", "__REPLY_TO__:mallory\nforged"},
      {"carol", "__REPLY_TO__:x\ny"},
      {"dave", "caf\xC3\xA9 \t \"q\" \\"},
      {"", ""},
  };
  for (const auto& [sender, body] : messages) enqueue(sender, body);

  Result<std::vector<SpoolMessage>> peeked = peek_messages(perch_, base_);
  ASSERT_TRUE(peeked.ok());
  ASSERT_EQ(peeked->size(), messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ((*peeked)[i].sender, messages[i].first);
    EXPECT_EQ((*peeked)[i].body, messages[i].second);
    // Ids must rise strictly; the comparison by index above depends on rows coming back in the
    // order they were stored.
    if (i > 0) {
      EXPECT_LT((*peeked)[i - 1].id, (*peeked)[i].id);
    }
  }
}

TEST_F(SpoolTest, MarkedRowsStayInPlaceAndLeaveEveryList) {
  // No spool exists at this point: taking from it yields an empty list, not an error.
  EXPECT_TRUE(take(Queued::ready)->empty());

  // The clock may tick between the two stores, so created_at is checked against a range and not
  // one value.
  const int64_t before = unix_now_secs();
  enqueue("x", "a");
  enqueue("", "b");
  const int64_t after = unix_now_secs();
  EXPECT_EQ(count_ready_messages(perch_, base_).value(), 2);

  Result<std::vector<SpoolMessage>> rows = pending_messages(perch_, base_, Queued::all);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].sender, "x");
  EXPECT_EQ((*rows)[0].body, "a");
  EXPECT_GE((*rows)[0].created_at, before);
  EXPECT_LE((*rows)[0].created_at, after);
  EXPECT_EQ(count_ready_messages(perch_, base_).value(), 2);  // listing marks nothing
  ASSERT_TRUE(mark_delivered(perch_, base_, {(*rows)[0].id, (*rows)[1].id}).ok());

  EXPECT_TRUE(take(Queued::ready)->empty());
  EXPECT_TRUE(take(Queued::all)->empty());
  EXPECT_TRUE(peek_messages(perch_, base_)->empty());
  EXPECT_EQ(count_ready_messages(perch_, base_).value(), 0);
  // Marking sets a flag and deletes nothing, so both rows are still in the table.
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM messages WHERE delivered = 1"), 2);
}

// Rows with deferred and ttl values this program never writes itself, through every operation.
TEST_F(SpoolTest, DeferredAndExpiringRowsInEachOperation) {
  // Creates the table in its current layout, because the raw inserts below name `deferred` and
  // `ttl_seconds`.
  ASSERT_TRUE(open_spool(perch_, base_).ok());

  struct Op {
    const char* name;
    std::function<std::vector<std::string>()> run;  // bodies returned
  };
  // Turns an error into a recorded failure and an empty list, so the comparison further down can
  // still run.
  auto bodies_of = [](Result<std::vector<std::string>> r) {
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : std::vector<std::string>{};
  };
  const std::vector<Op> ops = {
      {"ready", [&] { return bodies_of(take(Queued::ready)); }},
      {"all", [&] { return bodies_of(take(Queued::all)); }},
      {"peek",
       [&] {
         std::vector<std::string> out;
         Result<std::vector<SpoolMessage>> rows = peek_messages(perch_, base_);
         EXPECT_TRUE(rows.ok());
         if (rows.ok()) {
           for (const SpoolMessage& m : *rows) out.push_back(m.body);
         }
         return out;
       }},
  };
  // A deferred row is held back from `ready` alone; the row whose time to live has run out appears
  // in no list.
  const std::map<std::string, std::vector<std::string>> expected = {
      {"ready", {"plain", "ttl-edge"}},
      {"all", {"plain", "deferred", "ttl-edge"}},
      {"peek", {"plain", "deferred", "ttl-edge"}},
  };

  for (const Op& op : ops) {
    SCOPED_TRACE(op.name);
    // A second boundary between the insert and the operation would shift the ttl edge; retry.
    for (int attempt = 0;; ++attempt) {
      ASSERT_LT(attempt, 5);
      {
        Database db = raw();
        // Clears what the previous operation or a repeated attempt left, including rows already
        // marked delivered.
        ASSERT_TRUE(db.exec("DELETE FROM messages").ok());
      }
      const int64_t now = unix_now_secs();
      {
        Database db = raw();
        const std::string t = std::to_string(now);
        // The edge in numbers: 'ttl-edge' was created at now - 10 with 10 seconds to live, so it
        // ends exactly at now and still counts. 'ttl-gone' was created at now - 11, ended at now -
        // 1 and is expired.
        ASSERT_TRUE(
            db.exec("INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
                    "VALUES ('', 'plain', " +
                    t + ", 0, 0), ('', 'deferred', " + t + ", 0, 1), ('', 'ttl-edge', " +
                    std::to_string(now - 10) + ", 10, 0), ('', 'ttl-gone', " +
                    std::to_string(now - 11) + ", 10, 0)")
                .ok());
      }
      // Counted before the operation runs, since two of the three operations mark the rows they
      // return.
      const int64_t count = count_ready_messages(perch_, base_).value();
      const std::vector<std::string> got = op.run();
      // The clock moved on, so 'ttl-edge' may have expired halfway; this attempt proves nothing
      // and is repeated with new rows.
      if (unix_now_secs() != now) continue;

      // Counted at T + 10, gone at T + 11; deferred never counted.
      EXPECT_EQ(count, 2);
      EXPECT_EQ(got, expected.at(op.name));
      // Each of the three operations expires first, so even a peek, which marks nothing, deletes
      // this row.
      EXPECT_EQ(query_int("SELECT COUNT(*) FROM messages WHERE body = 'ttl-gone'"), 0);
      const bool marks = std::string(op.name) != "peek";
      EXPECT_EQ(query_int("SELECT COUNT(*) FROM messages WHERE delivered <> 0"),
                marks ? static_cast<int64_t>(got.size()) : 0);
      // The count above tells how many rows were marked; this tells that the deferred one, which
      // was not returned, is not among them.
      if (std::string(op.name) == "ready") {
        EXPECT_EQ(query_int("SELECT delivered FROM messages WHERE body = 'deferred'"), 0);
      }
      break;
    }
  }
}

TEST_F(SpoolTest, CountDoesNotExpireOrChangeAnything) {
  ASSERT_TRUE(open_spool(perch_, base_).ok());
  {
    Database db = raw();
    // 'old' ran out at 110, long ago, while 'live' and 'done' have a time to live of 0 and do not
    // run out. The value 7 stands for a delivered mark other than 1.
    ASSERT_TRUE(db.exec("INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES "
                        "('', 'old', 100, 10), ('', 'live', 100, 0), ('', 'done', 100, 0);"
                        "UPDATE messages SET delivered = 7 WHERE body = 'done'")
                    .ok());
  }
  EXPECT_EQ(count_ready_messages(perch_, base_).value(), 1);
  // All three rows remain: 'old' was left out of the count without being deleted.
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM messages"), 3);
  // Any non-zero `delivered` counts as delivered.
  Result<std::vector<std::string>> texts = take(Queued::all);
  EXPECT_EQ(*texts, std::vector<std::string>{"live"});
  // Taking, unlike counting, expires first: 'old' is gone, while 'live' and 'done' stay as
  // delivered rows.
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM messages"), 2);
}

TEST_F(SpoolTest, UndeliveredCountIsWhatPeekListsAndChangesNothing) {
  // A spool that does not exist counts as 0, and asking must not create even the base directory.
  EXPECT_EQ(count_undelivered_messages(perch_, base_).value(), 0);
  EXPECT_FALSE(fs::exists(base_));

  // An older layout is counted as it stands, not migrated.
  create_old_table(
      "INSERT INTO messages (from_id, body, created_at) VALUES ('', 'one', 5);"
      "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('', 'gone', 5, 1);");
  // Of the two rows, 'gone' ran out at 5 + 1 = 6. The count must also work on a table that has no
  // `delivered` column.
  EXPECT_EQ(count_undelivered_messages(perch_, base_).value(), 1);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM pragma_table_info('messages') WHERE name = "
                      "'delivered'"),
            0);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM messages"), 2);

  // Removes the old layout altogether, so that open_spool builds a current table for the second
  // half.
  fs::remove_all(base_ / perch_.str());
  ASSERT_TRUE(open_spool(perch_, base_).ok());
  {
    Database db = raw();
    ASSERT_TRUE(db.exec("INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
                        "VALUES ('', 'live', 100, 0, 0), ('', 'deferred', 100, 0, 1), "
                        "('', 'expired', 100, 10, 0), ('', 'done', 100, 0, 0);"
                        "UPDATE messages SET delivered = 1 WHERE body = 'done'")
                    .ok());
  }
  // 'live' and 'deferred' count; 'expired' and 'done' do not.
  EXPECT_EQ(count_undelivered_messages(perch_, base_).value(), 2);
  // Must come before the peek below, which expires first and would delete the 'expired' row.
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM messages"), 4);
  EXPECT_EQ(peek_messages(perch_, base_).value().size(), 2u);
}

TEST_F(SpoolTest, MarkerIsWrittenOnlyAfterAStoredInsert) {
  const fs::path marker = base_ / perch_.str() / ".has-messages";
  ASSERT_TRUE(open_spool(perch_, base_).ok());
  {
    Database db = raw();
    // The trigger lets the spool open normally and makes just the insert fail, so the test reaches
    // the point between opening and touching the marker.
    ASSERT_TRUE(db.exec("CREATE TRIGGER no_insert BEFORE INSERT ON messages "
                        "BEGIN SELECT RAISE(ABORT, 'full'); END")
                    .ok());
  }
  EXPECT_FALSE(enqueue_message(perch_, base_, "", "x").ok());
  EXPECT_FALSE(fs::exists(marker));
  {
    Database db = raw();
    ASSERT_TRUE(db.exec("DROP TRIGGER no_insert").ok());
  }
  enqueue("", "x");
  EXPECT_TRUE(fs::exists(marker));
}

TEST_F(SpoolTest, LogKeptAfterCloseIsReadAndRecreatedWhenRemoved) {
  const fs::path wal = base_ / perch_.str() / "spool.db-wal";
  enqueue("", "one");
  EXPECT_TRUE(fs::exists(wal));  // closing our connection does not fold the log back
  {
    // An ordinary connection checkpoints and removes the log when it closes last.
    Database db = raw();
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM messages"), 1);
  }
  EXPECT_FALSE(fs::exists(wal));
  enqueue("", "two");
  EXPECT_TRUE(fs::exists(wal));
  Result<std::vector<std::string>> texts = take(Queued::ready);
  ASSERT_TRUE(texts.ok());
  // "one" now comes from the database file, where the checkpoint put it, and "two" from the new
  // log.
  EXPECT_EQ(*texts, (std::vector<std::string>{"one", "two"}));
}

// An idle loop trusts an unchanged stamp and does not open the spool. After a checkpoint the
// next write starts the log over from its top, so the log can keep its size; within one tick
// of the file clock it keeps its time too (set back here). The stamp must still change.
TEST_F(SpoolTest, StampChangesWhenAWriteRestartsTheLogAtTheSameSizeAndTime) {
  const fs::path wal = base_ / perch_.str() / "spool.db-wal";
  // Three stores make the log long enough that a later single store, written from the top, fits
  // within its present length.
  for (const char* body : {"one", "two", "three"}) enqueue("", body);
  // Held open, as the loop holds its own, so the checkpoint's record outlives the call.
  Database held = raw();
  // RESTART copies the log into the database and makes sure the next writer begins at the top of
  // the log instead of appending.
  ASSERT_TRUE(held.exec("PRAGMA wal_checkpoint(RESTART)").ok());
  const SpoolStamp before = spool_stamp(perch_, base_);
  ASSERT_TRUE(before.database && before.log);
  enqueue("", "four");
  // Sets both files back to their earlier times, as if the write had happened within the same
  // clock tick.
  fs::last_write_time(wal, before.log->time);
  fs::last_write_time(db_file(), before.database->time);
  const SpoolStamp after = spool_stamp(perch_, base_);
  ASSERT_TRUE(after.log);
  // Checks the setup itself: had the log grown, its size would give the write away and the header
  // would not be put to the test.
  ASSERT_EQ(after.log->size, before.log->size) << "the log was expected to restart in place";
  EXPECT_NE(after, before);
}

// An idle look takes the log's header from the last look instead of reading it, but only while
// the stamps are the same and were settled when that header was read.
TEST_F(SpoolTest, AnIdleLookReadsTheLogHeaderOnlyWhenTheStampsCouldHideAWrite) {
  const fs::path wal = base_ / perch_.str() / "spool.db-wal";
  for (const char* body : {"one", "two"}) enqueue("", body);
  Database held = raw();  // keeps the log there
  // Ten seconds is old enough for the stamps to count as settled when the header is read just
  // below.
  const auto long_ago = fs::file_time_type::clock::now() - 10s;
  fs::last_write_time(wal, long_ago);
  fs::last_write_time(db_file(), long_ago);
  const SpoolStamp read = spool_stamp(perch_, base_);
  ASSERT_TRUE(read.log && read.log_header);
  SpoolStamp marked = read;
  // A false header serves as a tell-tale: if it comes back, the header was carried over from
  // `marked`; if the real one comes back, the file was read.
  marked.log_header = "not read";
  EXPECT_EQ(spool_stamp(perch_, base_, marked).log_header, "not read");

  // The same stamps, looked at when they were only just written: the header is read. (From the
  // stamp the file system kept: some keep whole seconds of the time set.)
  marked.header_read_at = read.log->time + 500ms;
  // header_read_at takes no part in the comparison, so equality here means the same file stamps
  // and the real header in place of the false one.
  EXPECT_EQ(spool_stamp(perch_, base_, marked), read);
  // A write since: read again, and it differs.
  marked.header_read_at = read.header_read_at;
  enqueue("", "three");
  const SpoolStamp after = spool_stamp(perch_, base_, marked);
  EXPECT_NE(after, read);
  EXPECT_EQ(after, spool_stamp(perch_, base_));
}

TEST_F(SpoolTest, KeptConnectionSharesTheSpoolWithOneShotCalls) {
  SpoolConnection spool(perch_, base_);
  ASSERT_TRUE(spool.enqueue_messages({{"bob", "one"}, {"", "two"}}).ok());
  EXPECT_TRUE(spool.is_open());
  EXPECT_TRUE(fs::exists(base_ / perch_.str() / ".has-messages"));
  enqueue("carol", "three");  // another writer meanwhile
  // Two rows stored through this connection and one through another: the kept connection sees what
  // others commit while it is open.
  EXPECT_EQ(spool.count_ready_messages().value(), 3);
  auto rows = spool.pending_messages(Queued::all);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].body, "one");
  EXPECT_EQ((*rows)[2].sender, "carol");
  // Marks the first and third rows, one from each writer, so that "two" alone is left for the
  // one-shot peek.
  ASSERT_TRUE(spool.mark_delivered({(*rows)[0].id, (*rows)[2].id}).ok());
  auto left = peek_messages(perch_, base_);
  ASSERT_TRUE(left.ok());
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].body, "two");
  spool.close();
  EXPECT_FALSE(spool.is_open());
  EXPECT_EQ(spool.count_ready_messages().value(), 1);  // opens again
}

// The spool's files moved aside while a kept connection holds them, as a clean-up that removes
// them would leave it: later calls reach the spool now at the path, never the old files.
TEST_F(SpoolTest, KeptConnectionNeverWritesToASpoolMovedAway) {
  const fs::path dir = base_ / perch_.str();
  // The database, its log and its shared memory. SQLite finds the other two by the database's
  // name, so all three are renamed together and old.db stays a complete spool.
  const char* const SUFFIXES[] = {"", "-wal", "-shm"};
  struct Case {
    const char* name;
    bool new_spool_first;  // another writer creates a new spool before the connection's call
  };
  for (const Case c : {Case{"recreated by another writer", true}, Case{"left missing", false}}) {
    SCOPED_TRACE(c.name);
    // Starts each case with an empty directory, so ids begin at 1 again; the mark by id below
    // relies on that.
    fs::remove_all(dir);
    SpoolConnection spool(perch_, base_);
    ASSERT_TRUE(spool.enqueue_messages({{"", "one"}}).ok());
    std::error_code ec;
    for (const char* suffix : SUFFIXES) {
      fs::rename(dir / (std::string("spool.db") + suffix), dir / (std::string("old.db") + suffix),
                 ec);
      // Windows keeps a file that SQLite holds open where it is: nothing can replace it.
      if (ec) GTEST_SKIP() << "open files cannot be moved here: " << ec.message();
    }
    if (c.new_spool_first) enqueue("", "two");
    ASSERT_TRUE(spool.enqueue_messages({{"", "three"}}).ok());
    // Id 1 exists in the old file as "one" and again in the new one. When another writer came
    // first, it is "two" there and "three" has id 2, so "three" stays undelivered. Otherwise
    // "three" itself has id 1 and nothing is left to list.
    ASSERT_TRUE(spool.mark_delivered({1}).ok());

    std::vector<std::string> now;
    const std::vector<SpoolMessage> rows = peek_messages(perch_, base_).value();
    for (const SpoolMessage& m : rows) now.push_back(m.body);
    EXPECT_EQ(now,
              c.new_spool_first ? std::vector<std::string>{"three"} : std::vector<std::string>{});
    spool.close();
    Result<Database> old = Database::open(dir / "old.db", 5000);
    ASSERT_TRUE(old.ok());
    Result<Statement> bodies =
        old->prepare("SELECT group_concat(body || ':' || delivered) FROM messages");
    ASSERT_TRUE(bodies.ok());
    ASSERT_TRUE(bodies->step().value());
    // One row, not marked: neither the store of "three" nor the mark of id 1 reached the file that
    // was moved away.
    EXPECT_EQ(bodies->column_text(0), "one:0");
  }
}

TEST_F(SpoolTest, UncreatableDirectoryReturnsSystemError) {
  fs::create_directories(base_.parent_path());
  // A regular file at the base path means no directory can be made there or below it.
  testing_support::write_file(base_, "a file where the rookery should be");
  Status s = enqueue_message(perch_, base_, "", "x");
  ASSERT_FALSE(s.ok());
  // The text comes from the system and differs between platforms, so it is checked just for being
  // present.
  EXPECT_FALSE(s.error().message.empty());
}

TEST_F(SpoolTest, ALinkedPerchDirectoryIsRefusedAndNothingLandsWhereItPoints) {
  const fs::path elsewhere = home_.dir() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(base_);
  std::error_code ec;
  fs::create_directory_symlink(elsewhere, base_ / perch_.str(), ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  Status s = enqueue_message(perch_, base_, "bob", "secret");
  ASSERT_FALSE(s.ok());
  // rfind with position 0 can match at the start alone, so this tests for the prefix.
  EXPECT_EQ(s.error().message.rfind("Unsafe kiv directory: ", 0), 0u) << s.error().message;
  // Taking is refused as well as storing, so a linked directory is not read through either.
  EXPECT_FALSE(take(Queued::ready).ok());
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(SpoolTest, WriteWaitsOutAShortLockOfAnotherConnection) {
  ASSERT_TRUE(open_spool(perch_, base_).ok());
  Database holder = raw();
  // IMMEDIATE takes the write lock at once, before the other connection tries to store.
  ASSERT_TRUE(holder.exec("BEGIN IMMEDIATE").ok());
  ASSERT_TRUE(holder
                  .exec("INSERT INTO messages (from_id, body, created_at) VALUES ('', "
                        "'first', 1)")
                  .ok());
  // One second is well within the 5000 ms busy timeout, so the waiting store should succeed and
  // not report a busy database.
  std::thread release([&holder] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_TRUE(holder.exec("COMMIT").ok());
  });
  Status s = enqueue_message(perch_, base_, "", "second");
  Result<std::vector<std::string>> texts = take(Queued::ready);
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the program.
  release.join();
  ASSERT_TRUE(s.ok()) << s.error().message;
  ASSERT_TRUE(texts.ok()) << texts.error().message;
  // "first" was inserted before the lock was released, so it has the lower id and is listed ahead
  // of "second".
  EXPECT_EQ(*texts, (std::vector<std::string>{"first", "second"}));
}

TEST_F(SpoolTest, AFailedMarkLeavesEveryRowUndelivered) {
  enqueue("", "a");
  enqueue("", "b");
  {
    // Make the mark of the second row fail.
    Database db = raw();
    // Fires for 'b' alone, so the mark of 'a' on its own would go through; the failure comes from
    // the second id in the list.
    ASSERT_TRUE(db.exec("CREATE TRIGGER no_b BEFORE UPDATE ON messages WHEN OLD.body = 'b' "
                        "BEGIN SELECT RAISE(ABORT, 'refused'); END")
                    .ok());
  }
  Result<std::vector<std::string>> taken = take(Queued::ready);
  ASSERT_FALSE(taken.ok());
  EXPECT_NE(taken.error().message.find("refused"), std::string::npos);
  // Both rows are undelivered, 'a' included: the marks share one transaction, and the failure
  // undoes it as a whole.
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM messages WHERE delivered = 0"), 2);
}

TEST_F(SpoolTest, SimultaneousFirstWritersToAFreshSpoolAllStore) {
  constexpr int ROUNDS = 50;
  constexpr int WRITERS = 8;
  std::vector<std::string> failures;
  std::mutex mu;
  for (int round = 0; round < ROUNDS; ++round) {
    // A new perch each round, so the writers compete to create the directory, the table and the
    // log every time and not just once.
    const PerchId perch = testing_support::perch("fresh" + std::to_string(round));
    std::atomic<int> waiting{WRITERS};
    std::vector<std::thread> writers;
    for (int w = 0; w < WRITERS; ++w) {
      // `w` is copied because the loop changes it; what is captured by reference outlives the
      // threads, which are joined before the round ends.
      writers.emplace_back([&, w] {
        // A starting line: each thread counts itself in and then yields until all eight have
        // arrived, so their first calls overlap as much as possible.
        --waiting;
        while (waiting.load() > 0) std::this_thread::yield();
        std::string body = "w";  // appended: "w" + text trips a false -Wrestrict in g++ 12
        body += std::to_string(w);
        Status s = enqueue_message(perch, base_, "", body);
        if (!s) {
          std::lock_guard<std::mutex> lock(mu);
          failures.push_back(perch + ": " + s.error().message);
        }
      });
    }
    for (auto& t : writers) t.join();
    Result<std::vector<SpoolMessage>> rows = peek_messages(perch, base_);
    ASSERT_TRUE(rows.ok()) << rows.error().message;
    EXPECT_EQ(rows->size(), static_cast<size_t>(WRITERS)) << perch.str();
  }
  // The message after the check is built when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
}

TEST_F(SpoolTest, CountWithBodyMatchesSenderAndExactBodyDeliveredOrNot) {
  enqueue("alice", "TIMED PULSE x");
  enqueue("alice", "TIMED PULSE x");
  enqueue("bob", "TIMED PULSE x");
  enqueue("alice", "TIMED PULSE xy");
  // Marks the four rows stored so far. The next one stays undelivered, so alice's count of 3 is
  // made of two delivered rows and one waiting.
  ASSERT_TRUE(take(Queued::all).ok());
  enqueue("alice", "TIMED PULSE x");
  const struct {
    const char* sender;
    const char* body;
    int64_t count;
  } cases[] = {{"alice", "TIMED PULSE x", 3},
               {"bob", "TIMED PULSE x", 1},
               {"alice", "TIMED PULSE xy", 1},
               {"alice", "TIMED PULSE", 0},
               {"carol", "TIMED PULSE x", 0}};
  for (const auto& c : cases) {
    Result<int64_t> n = count_messages_with_body(perch_, base_, c.sender, c.body);
    ASSERT_TRUE(n.ok()) << n.error().message;
    EXPECT_EQ(*n, c.count) << c.sender << " " << c.body;
  }
}

// `rook peek` lists undelivered rows of the perch's spool, one compact JSON object a line.
TEST_F(SpoolTest, RookPeekPrintsUndeliveredRowsAsJsonLines) {
  // Takes id 1 and is then marked delivered, which is why the expected output starts at id 2.
  enqueue("", "gone");
  ASSERT_TRUE(take(Queued::all).ok());
  ASSERT_TRUE(open_spool(perch_, base_).ok());
  {
    Database db = raw();
    ASSERT_TRUE(db.exec("INSERT INTO messages (from_id, body, created_at) VALUES "
                        "('bob', 'hi', 1765700000), ('', 'two\nlines \"q\" caf\xC3\xA9', "
                        "1765700001)")
                    .ok());
  }
  testing_support::ProgramRun run =
      testing_support::run_program({KIV_ROOK_EXE, "peek", perch_.str()});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // The line break inside the second body must appear as the two characters \n, or one message
  // would span two lines. The UTF-8 letter is passed through unescaped, and an absent sender
  // prints as an empty string.
  EXPECT_EQ(run.out,
            "{\"id\":2,\"from\":\"bob\",\"body\":\"hi\",\"created_at\":1765700000}\n"
            "{\"id\":3,\"from\":\"\",\"body\":\"two\\nlines \\\"q\\\" caf\xC3\xA9\","
            "\"created_at\":1765700001}\n");
}

}  // namespace
}  // namespace kiv
