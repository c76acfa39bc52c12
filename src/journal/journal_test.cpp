#include "journal/journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "common/deliver.h"
#include "common/listener.h"
#include "common/rookery.h"
#include "common/trace.h"
#include "io/files.h"
#include "platform/platform.h"
#include "testing/test_support.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using testing_support::ScopedEnv;
using testing_support::TempHome;
using Event = JournalEntry::Event;

// A frame of `sender` to perch b from `port`, printed at once.
JournalEntry printed_frame(std::string_view sender, std::string_view body, uint16_t port = 0) {
  return JournalEntry{Event::printed,
                      "b",
                      sender,
                      body,
                      Route::direct,
                      std::nullopt,
                      FrameOrigin{port, std::nullopt, std::nullopt}};
}

FrameOrigin from_port(uint16_t port) { return FrameOrigin{port, std::nullopt, std::nullopt}; }

class JournalTest : public ::testing::Test {
 protected:
  TempHome home;
  ScopedEnv on{"KIV_JOURNAL", std::nullopt};

  std::vector<JournalRecord> all(const JournalQuery& q = {}) {
    Result<JournalView> view = read_journal(locate_journal_path(), q);
    EXPECT_TRUE(view.ok()) << (view.ok() ? "" : view.error().message);
    return view.ok() ? view->records : std::vector<JournalRecord>{};
  }

  // Writes records straight into the journal, as if they had come at `time_ms`.
  void seed(int64_t time_ms, const std::string& perch, const std::string& sender,
            const std::string& body, int count = 1) {
    Result<Database> db = open_journal(journal_path());
    ASSERT_TRUE(db.ok()) << db.error().message;
    ASSERT_TRUE(db->exec("BEGIN").ok());
    for (int i = 0; i < count; ++i) {
      auto stmt = db->prepare(
          "INSERT INTO records (time_ms, perch, sender, via, body, printed_ms) VALUES (?1, ?2, "
          "?3, 'direct', ?4, ?1)");
      ASSERT_TRUE(stmt.ok());
      ASSERT_TRUE(stmt->bind(1, time_ms + i).ok());
      ASSERT_TRUE(stmt->bind(2, perch).ok());
      ASSERT_TRUE(stmt->bind(3, sender).ok());
      ASSERT_TRUE(stmt->bind(4, body).ok());
      ASSERT_TRUE(stmt->step().ok());
    }
    ASSERT_TRUE(db->exec("COMMIT").ok());
  }
};

// A record's `via` is the route its writer gives, whatever the body or the sender look like: a
// body that reads like an alarm, an event block or a message from another machine is recorded
// as the message it is.
TEST_F(JournalTest, ARecordSaysTheRouteItsWriterGaveWhateverTheBody) {
  const std::string drop =
      "<EVENT type=\"file_drop\" kind=\"signoff\" path=\"/w\" from=\"a\"></EVENT>";
  struct Case {
    std::string sender, body;
    Route route;
  } cases[] = {
      {"b", "TIMED PULSE (target=1; fired=2): wake", Route::direct},
      {"b", "TIMED PULSE (target=1; fired=2): wake", Route::alarm},
      {"a@m2", "hi", Route::direct},
      {"a@m2", "hi", Route::bridge},
      {"a", drop, Route::direct},
      {"a", drop, Route::file_drop},
      {"a", "hi", Route::spool},
  };
  JournalWriter writer(journal_path());
  for (const Case& c : cases) {
    ASSERT_TRUE(writer.write({JournalEntry{Event::printed, "b", c.sender, c.body, c.route,
                                           std::nullopt, FrameOrigin{}}})[0]);
  }
  std::vector<JournalRecord> records = all();
  ASSERT_EQ(records.size(), std::size(cases));
  std::sort(records.begin(), records.end(),
            [](const JournalRecord& x, const JournalRecord& y) { return x.id < y.id; });
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].via, route_name(cases[i].route)) << cases[i].body;
  }
}

// A message that waits is recorded by whoever stores it, and the loop that prints it later
// fills in that record: once, and after a kill a repeat, never a second record.
TEST_F(JournalTest, AStoredMessageHasOneRecordThatItsPrintingsUpdate) {
  JournalWriter writer(journal_path());
  const SpoolRowRef row{7, 1'700'000'000};
  const JournalEntry stored{Event::sender_stored, "b", "a", "hello", Route::spool, row, {}};
  const JournalEntry printed{Event::printed, "b", "a", "hello", Route::spool, row, {}};

  const auto first = writer.write({stored});
  ASSERT_TRUE(first[0]);
  // A second writer storing the same row (the loop and a sender race for it) finds the record.
  EXPECT_EQ(JournalWriter(journal_path()).write({stored})[0], first[0]);
  auto records = all();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].via, "spool");
  EXPECT_EQ(records[0].printed_ms, std::nullopt);

  EXPECT_EQ(writer.write({printed})[0], first[0]);
  records = all();
  ASSERT_EQ(records.size(), 1u);
  ASSERT_TRUE(records[0].printed_ms);
  const int64_t printed_at = *records[0].printed_ms;
  EXPECT_EQ(records[0].repeats, 0);

  // Printed again after a kill: the first printing stands, the repeat is counted.
  EXPECT_EQ(writer.write({printed})[0], first[0]);
  records = all();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].printed_ms, printed_at);
  EXPECT_EQ(records[0].repeats, 1);

  // The same row id in a spool made anew (another creation time) is another message.
  const JournalEntry other{
      Event::printed, "b", "a", "hello", Route::spool, SpoolRowRef{7, 1'700'000'500}, {}};
  EXPECT_NE(writer.write({other})[0], first[0]);
  EXPECT_EQ(all().size(), 2u);
}

// A piece of printed rows is recorded in one go, and each row as if it were recorded alone:
// those stored before get their printing, one printed before a repeat, the others records of
// their own in order; a row printed twice in one piece, a frame between rows and a row of
// another perch are recorded as they come.
TEST_F(JournalTest, APieceOfPrintedRowsIsRecordedAsEachRowAlone) {
  JournalWriter writer(journal_path());
  const std::string bodies[] = {"", "m1", "m2", "m3", "m4", "m5", "m6"};
  auto row = [](int64_t id) { return SpoolRowRef{id, 1'700'000'000 + id}; };
  auto entry = [&](Event event, std::string_view perch, int64_t id) {
    return JournalEntry{event, perch, "a", bodies[id], Route::spool, row(id), {}};
  };
  auto printed = [&](std::string_view perch, int64_t id) {
    return entry(Event::printed, perch, id);
  };
  const auto earlier = writer.write(
      {entry(Event::stored, "b", 1), entry(Event::stored, "b", 3), entry(Event::stored, "b", 5)});
  ASSERT_TRUE(writer.write({printed("b", 3)})[0]);
  const auto ids =
      writer.write({printed("b", 1), printed("b", 2), printed("b", 3), printed("b", 4),
                    printed("b", 2), printed_frame("a", "f"), printed("b", 5), printed("c", 6)});
  ASSERT_EQ(ids.size(), 8u);
  for (const auto& id : ids) ASSERT_TRUE(id);
  EXPECT_EQ(ids[0], earlier[0]);
  EXPECT_EQ(ids[2], earlier[1]);
  EXPECT_EQ(ids[4], ids[1]);  // the same row again: its record, not another
  EXPECT_EQ(ids[6], earlier[2]);
  EXPECT_LT(*ids[1], *ids[3]);
  EXPECT_LT(*ids[3], *ids[5]);
  EXPECT_LT(*ids[5], *ids[7]);

  std::map<int64_t, JournalRecord> by_id;
  for (JournalRecord& r : all()) by_id.emplace(r.id, std::move(r));
  ASSERT_EQ(by_id.size(), 7u);
  const struct {
    std::size_t entry;
    std::string perch, body;
    int64_t repeats;
    int64_t time_ms;  // 0: not checked (the time it was stored)
  } expected[] = {
      {0, "b", "m1", 0, 0},
      {1, "b", "m2", 1, int64_t{1'700'000'002} * 1000},
      {2, "b", "m3", 1, 0},
      {3, "b", "m4", 0, int64_t{1'700'000'004} * 1000},
      {5, "b", "f", 0, 0},
      {6, "b", "m5", 0, 0},
      {7, "c", "m6", 0, int64_t{1'700'000'006} * 1000},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.body);
    const JournalRecord& r = by_id.at(*ids[e.entry]);
    EXPECT_EQ(r.perch, e.perch);
    EXPECT_EQ(r.body, e.body);
    EXPECT_EQ(r.repeats, e.repeats);
    EXPECT_TRUE(r.printed_ms);
    if (e.time_ms != 0) {
      EXPECT_EQ(r.time_ms, e.time_ms);
    }
  }
}

// A row that nobody recorded (its sender's journal write failed, or came from an older
// version) gets its record when printed, dated when it was stored.
TEST_F(JournalTest, ARowPrintedWithoutARecordIsRecordedWithItsStoringTime) {
  const JournalEntry printed{
      Event::printed, "b", "", "late", Route::spool, SpoolRowRef{1, 1'700'000'000}, {}};
  ASSERT_TRUE(JournalWriter(journal_path()).write({printed})[0]);
  const auto records = all();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].time_ms, int64_t{1'700'000'000} * 1000);
  EXPECT_TRUE(records[0].printed_ms);
  EXPECT_EQ(records[0].sender, "");
}

// A loop that prints a stored row before its sender recorded it dates the record to the row's
// whole second; once the sender records it, it holds the sender's milliseconds (or the
// printing's, when that came first), so the journal lists it after a message sent before it.
TEST_F(JournalTest, ARowPrintedBeforeItsSenderRecordedItIsDatedToTheMillisecond) {
  JournalWriter loop(journal_path());
  JournalWriter sender(journal_path());
  ASSERT_TRUE(loop.write({printed_frame("a", "sent first")})[0]);
  const SpoolRowRef row{1, unix_now_secs()};
  const JournalEntry stored{Event::sender_stored, "b", "c", "sent second", Route::spool, row, {}};
  const JournalEntry printed{Event::printed, "b", "c", "sent second", Route::spool, row, {}};
  const auto id = loop.write({printed})[0];
  ASSERT_TRUE(id);
  EXPECT_EQ(sender.write({stored})[0], id);  // the loop's record, not a second one
  const std::vector<JournalRecord> records = all();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].body, "sent first");
  EXPECT_EQ(records[1].body, "sent second");
  EXPECT_GE(records[1].time_ms, records[0].time_ms);
  ASSERT_TRUE(records[1].printed_ms);
  EXPECT_LE(records[1].time_ms, *records[1].printed_ms);
}

// A journal that is there but cannot be read is an error, never an empty journal: a reader
// that said nothing would hide every message.
TEST_F(JournalTest, AJournalThatCannotBeReadIsAnErrorNotAnEmptyJournal) {
  (void)journal_path();  // the home
  const std::filesystem::path file = locate_journal_path();
  testing_support::TempDir elsewhere;
  ASSERT_TRUE(journal_one(elsewhere.path() / "journal.db", printed_frame("a", "x")));
  const struct {
    const char* what;
    std::function<bool()> make;
  } cases[] = {
      {"a directory", [&] { return std::filesystem::create_directory(file); }},
      {"a link to nothing",
       [&] {
         std::error_code ec;
         std::filesystem::create_symlink(elsewhere.path() / "none.db", file, ec);
         return !ec;
       }},
      {"a link to a journal",
       [&] {
         std::error_code ec;
         std::filesystem::create_symlink(elsewhere.path() / "journal.db", file, ec);
         return !ec;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    std::filesystem::remove_all(file, ec);
    if (!c.make()) continue;  // no symbolic links here
    Result<JournalView> view = read_journal(file, {});
    EXPECT_FALSE(view.ok());
  }
}

// A writer never follows a link at the journal's name (it would make the journal wherever the
// link points), and the files it makes are the user's alone.
TEST_F(JournalTest, AWriterNeverWritesThroughALinkAndMakesItsFilesPrivate) {
  (void)journal_path();
  const std::filesystem::path file = locate_journal_path();
  testing_support::TempDir elsewhere;
  std::error_code ec;
  std::filesystem::create_symlink(elsewhere.path() / "stolen.db", file, ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  EXPECT_EQ(journal_one(file, printed_frame("a", "secret")), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
  std::filesystem::remove(file);
  ASSERT_TRUE(journal_one(file, printed_frame("a", "kept")));
  if (is_windows()) return;  // the profile's protection applies there
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::path f = file;
    f += suffix;
    if (path_exists(f)) {
      EXPECT_EQ(testing_support::mode_of(f), 0600u) << path_text(f);
    }
  }
}

// A sender that wrote its frame whole but was never told it was taken stores it after all; if
// the loop had printed it (and died before telling), its record stands for the stored copy too.
TEST_F(JournalTest, AFrameStoredByItsSenderAfterAllKeepsTheLoopsRecord) {
  JournalWriter loop(journal_path());
  const int64_t connected = unix_now_ms();
  const auto shown = loop.write({printed_frame("a", "hi", 40001)});
  ASSERT_TRUE(shown[0]);
  // The sender finds the loop's record by its port, and only that.
  EXPECT_EQ(find_frame_record(locate_journal_path(), "b", from_port(40001), connected, 0ms),
            shown[0]);
  EXPECT_EQ(find_frame_record(locate_journal_path(), "b", from_port(40002), connected, 0ms),
            std::nullopt);
  EXPECT_EQ(find_frame_record(locate_journal_path(), "c", from_port(40001), connected, 0ms),
            std::nullopt);
  EXPECT_EQ(
      find_frame_record(locate_journal_path(), "b", from_port(40001), unix_now_ms() + 60'000, 0ms),
      std::nullopt);

  const SpoolRowRef row{1, 1'700'000'000};
  JournalEntry copy{Event::sender_stored, "b", "a", "hi\n", Route::spool, row, from_port(40001)};
  EXPECT_EQ(journal_one(journal_path(), copy), shown[0]);
  EXPECT_EQ(loop.write({JournalEntry{Event::printed, "b", "a", "hi\n", Route::spool, row, {}}})[0],
            shown[0]);
  auto records = all();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].via, "direct");
  EXPECT_EQ(records[0].repeats, 1);

  // Without that doubt, or from another port, a stored message is a message of its own; a record
  // that has its row already takes no second one.
  for (std::optional<uint16_t> port : {std::optional<uint16_t>(), std::optional<uint16_t>(40003),
                                       std::optional<uint16_t>(40001)}) {
    copy.row = SpoolRowRef{copy.row->id + 1, 1'700'000'000};
    copy.origin.port = port;
    EXPECT_NE(journal_one(journal_path(), copy), shown[0]);
  }
  EXPECT_EQ(all().size(), 4u);
}

// Over the local socket a frame is known by the process that sent it, which sends many: the
// sender finds the newest record of its process, and a copy it stores after all takes over the
// loop's record only where the body is the same.
TEST_F(JournalTest, AFrameFromAProcessIsFoundByItAndAdoptedOnlyWithItsBody) {
  JournalWriter loop(journal_path());
  const int64_t connected = unix_now_ms();
  const FrameOrigin from_us{std::nullopt, 4242, 1000};
  const auto first = loop.write(
      {JournalEntry{Event::printed, "b", "a", "one", Route::direct, std::nullopt, from_us}});
  const auto second = loop.write(
      {JournalEntry{Event::printed, "b", "a", "two", Route::bridge, std::nullopt, from_us}});
  ASSERT_TRUE(first[0] && second[0]);
  EXPECT_EQ(find_frame_record(locate_journal_path(), "b", from_us, connected, 0ms), second[0]);
  EXPECT_EQ(find_frame_record(locate_journal_path(), "b",
                              FrameOrigin{std::nullopt, 4243, std::nullopt}, connected, 0ms),
            std::nullopt);

  JournalEntry copy{Event::sender_stored,
                    "b",
                    "a",
                    "one",
                    Route::spool,
                    SpoolRowRef{1, 1'700'000'000},
                    FrameOrigin{std::nullopt, 4242, std::nullopt}};
  EXPECT_EQ(journal_one(journal_path(), copy), first[0]);
  copy.body = "three";
  copy.row = SpoolRowRef{2, 1'700'000'000};
  EXPECT_NE(journal_one(journal_path(), copy), second[0]);
  EXPECT_EQ(all().size(), 3u);
}

// Each record says whether its sender was vouched for, as its writer knew: the loop of a frame
// or of a row it stored, and of a row it printed the row's own word, written at once or kept
// for a while. A sender that stores its message itself has only its own word, which is no proof.
TEST_F(JournalTest, EachRecordSaysWhetherItsSenderWasVerified) {
  const FrameOrigin from_us{std::nullopt, 4242, 1000};
  const struct {
    Event event;
    std::optional<SpoolRowRef> row;
    bool verified, recorded;
  } cases[] = {
      {Event::printed, std::nullopt, true, true},
      {Event::printed, std::nullopt, false, false},
      {Event::printed, SpoolRowRef{1, 1'700'000'000}, true, true},
      {Event::printed, SpoolRowRef{2, 1'700'000'000}, false, false},
      {Event::stored, SpoolRowRef{3, 1'700'000'000}, true, true},
      {Event::sender_stored, SpoolRowRef{4, 1'700'000'000}, true, false},
  };
  for (bool soon : {false, true}) {
    SCOPED_TRACE(soon ? "kept for a while" : "written at once");
    std::filesystem::remove(journal_path());
    JournalWriter loop(journal_path());
    for (const auto& c : cases) {
      // (A sender's copy with the same origin would take over the loop's record of it.)
      const FrameOrigin origin = c.event == Event::sender_stored ? FrameOrigin{} : from_us;
      const JournalEntry e{c.event, "b",    "a", "m", Route::direct,
                           c.row,   origin, "",  "",  c.verified};
      if (soon) {
        loop.write_soon({e});
      } else {
        ASSERT_TRUE(loop.write({e})[0]);
      }
    }
    loop.write_waiting();
    std::vector<JournalRecord> records = all();
    ASSERT_EQ(records.size(), std::size(cases));
    std::sort(records.begin(), records.end(),
              [](const JournalRecord& x, const JournalRecord& y) { return x.id < y.id; });
    for (std::size_t i = 0; i < records.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(records[i].verified, cases[i].recorded);
    }
    EXPECT_EQ(records[0].pid, 4242u);
    EXPECT_EQ(records[0].uid, 1000u);
  }
}

// A journal made before records named their senders' processes gains the columns at its first
// write since, and keeps what it held.
TEST_F(JournalTest, AnOlderJournalGainsTheNewColumnsAndKeepsItsRecords) {
  {
    Result<Database> db = Database::open(journal_path(), 1000);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->exec("CREATE TABLE records (id INTEGER PRIMARY KEY, time_ms INTEGER NOT NULL,"
                         " perch TEXT NOT NULL, sender TEXT NOT NULL, via TEXT NOT NULL, body TEXT "
                         "NOT NULL, printed_ms INTEGER, repeats INTEGER NOT NULL DEFAULT 0, "
                         "spool_row INTEGER, spool_time INTEGER, port INTEGER);"
                         "INSERT INTO records (time_ms, perch, sender, via, body) VALUES "
                         "(5, 'b', 'a', 'alarm', 'old');"
                         "PRAGMA user_version = 1;")
                    .ok());
  }
  ASSERT_EQ(all().size(), 1u);  // read as it is
  ASSERT_TRUE(JournalWriter(journal_path())
                  .write({JournalEntry{Event::printed, "b", "a", "new", Route::direct, std::nullopt,
                                       FrameOrigin{std::nullopt, 7, 8}}})[0]);
  const std::vector<JournalRecord> records = all();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].via, "alarm");
  EXPECT_FALSE(records[0].verified);
  EXPECT_EQ(records[0].pid, std::nullopt);
  EXPECT_EQ(records[1].body, "new");
  EXPECT_EQ(records[1].pid, 7u);
  EXPECT_EQ(records[1].uid, 8u);
  EXPECT_EQ(find_frame_record(locate_journal_path(), "b", FrameOrigin{std::nullopt, 7, 8}, 0, 0ms),
            records[1].id);
}

// What deliver did is recorded by its caller: a stored message by its sender, as waiting; a
// delivered one by the loop that took it, whose record the sender finds when it asks (none when
// the loop made none).
TEST_F(JournalTest, TheCallerOfDeliverRecordsAStoredMessageAndFindsADeliveredOnesRecord) {
  for (bool recorded : {true, false}) {
    SCOPED_TRACE(recorded);
    auto l = PerchListener::bind(testing_support::perch("bob"), 500ms);
    ASSERT_TRUE(l.ok());
    const OutgoingMessage m{"", "m"};
    // Generous waits: under load (and wine's slow peer lookups) the acknowledgement and the
    // record come late, and a sender that gave up would store the message or miss its record.
    auto sent = std::async(std::launch::async, [&] {
      return deliver(rookery_dir(), testing_support::perch("bob"), m, 60s);
    });
    std::vector<ReceivedFrame> frames;
    for (auto until = std::chrono::steady_clock::now() + 10s;
         frames.empty() && std::chrono::steady_clock::now() < until;) {
      frames = l->receive_all(std::chrono::steady_clock::now() + 1s);
    }
    ASSERT_EQ(frames.size(), 1u);
    const FrameOrigin origin = frames[0].origin;
    PerchListener::acknowledge(frames);
    std::optional<int64_t> id;
    if (recorded) {
      id = journal_one(journal_path(), JournalEntry{Event::printed, "bob", "", "m", Route::direct,
                                                    std::nullopt, origin});
      ASSERT_TRUE(id);
    }
    auto d = sent.get();
    ASSERT_TRUE(d.ok()) << d.error().message;
    ASSERT_EQ(d->outcome, Delivery::Outcome::delivered);
    JournalWriter writer(journal_path());
    EXPECT_EQ(record_delivery(writer, testing_support::perch("bob"), m, *d), std::nullopt);
    EXPECT_EQ(delivery_record(locate_journal_path(), testing_support::perch("bob"), m, *d,
                              recorded ? 60s : 0ms),
              id);
  }

  const OutgoingMessage later{"alice", "for later", Route::bridge};
  auto stored = deliver(rookery_dir(), testing_support::perch("carol"), later);
  ASSERT_TRUE(stored.ok());
  JournalWriter writer(journal_path());
  const std::optional<int64_t> id =
      record_delivery(writer, testing_support::perch("carol"), later, *stored);
  ASSERT_TRUE(id);
  JournalQuery carol;
  carol.perch = "carol";
  const std::vector<JournalRecord> records = all(carol);
  ASSERT_EQ(records.size(), 1u);
  const JournalRecord& r = records[0];
  EXPECT_EQ(r.id, *id);
  EXPECT_EQ(r.sender, "alice");
  EXPECT_EQ(r.via, "bridge");
  EXPECT_EQ(r.body, "for later");
  EXPECT_EQ(r.printed_ms, std::nullopt);
}

// A loop records a frame just after it acknowledges it: its sender waits for the record.
TEST_F(JournalTest, ASenderWaitsForItsFramesRecord) {
  const int64_t connected = unix_now_ms();
  auto later = std::async(std::launch::async, [] {
    std::this_thread::sleep_for(200ms);
    return JournalWriter(journal_path()).write({printed_frame("a", "late", 40004)}).front();
  });
  EXPECT_EQ(find_frame_record(locate_journal_path(), "b", from_port(40004), connected, 20s),
            later.get());
}

// Its first writer makes the file, then its schema: a reader in between finds no journal yet,
// not an error.
TEST_F(JournalTest, AJournalBeingMadeReadsAsEmpty) {
  (void)journal_path();  // the home
  testing_support::write_file(locate_journal_path(), "");
  Result<JournalView> view = read_journal(locate_journal_path(), {});
  ASSERT_TRUE(view.ok()) << view.error().message;
  EXPECT_TRUE(view->records.empty());
  EXPECT_EQ(view->latest_id, 0);
  EXPECT_EQ(find_frame_record(locate_journal_path(), "b", from_port(1), 0, 0ms), std::nullopt);
}

// The largest message a loop prints is recorded without folding the log back into the
// database there and then (which syncs both): that waits for the writer's idle moment.
TEST_F(JournalTest, TheLargestMessageForcesNoCheckpointUntilTheWriterIsIdle) {
  JournalWriter writer(journal_path());
  ASSERT_TRUE(writer.write({printed_frame("a", "small")})[0]);
  const std::string large(16 << 20, 'L');
  ASSERT_TRUE(writer.write({printed_frame("a", large)})[0]);
  const auto db_bytes = [] { return std::filesystem::file_size(journal_path()); };
  EXPECT_LT(db_bytes(), std::uintmax_t{1} << 20);
  writer.close();
  // Its next writer folds the log back once idle.
  JournalWriter later(journal_path());
  ASSERT_TRUE(later.write({printed_frame("a", "after")})[0]);
  for (auto until = std::chrono::steady_clock::now() + 60s;
       db_bytes() < (std::uintmax_t{16} << 20) && std::chrono::steady_clock::now() < until;) {
    later.idle();
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GE(db_bytes(), std::uintmax_t{16} << 20);
  EXPECT_EQ(all().back().body, "after");
}

TEST_F(JournalTest, AJournalThatIsOffWritesNothing) {
  ScopedEnv off{"KIV_JOURNAL", "off"};
  EXPECT_FALSE(journal_settings().enabled);
  JournalWriter writer(journal_path());
  EXPECT_EQ(writer.write({printed_frame("a", "hi")})[0], std::nullopt);
  writer.idle();
  EXPECT_FALSE(path_exists(locate_journal_path()));
}

TEST(JournalSettingsTest, BadValuesAreNamedAndTheDefaultsKept) {
  struct Case {
    const char *sw, *days, *mib;
    bool enabled;
    int64_t age, bytes;
    std::size_t problems;
  } cases[] = {
      {nullptr, nullptr, nullptr, true, 30, int64_t{256} << 20, 0},
      {"0", "7", "1", false, 7, int64_t{1} << 20, 0},
      {"on", "0", "-3", true, 30, int64_t{256} << 20, 2},
      {"maybe", "1.5", "12abc", true, 30, int64_t{256} << 20, 3},
  };
  for (const Case& c : cases) {
    ScopedEnv sw{"KIV_JOURNAL", c.sw ? std::optional<std::string>(c.sw) : std::nullopt};
    ScopedEnv days{"KIV_JOURNAL_MAX_DAYS",
                   c.days ? std::optional<std::string>(c.days) : std::nullopt};
    ScopedEnv mib{"KIV_JOURNAL_MAX_MB", c.mib ? std::optional<std::string>(c.mib) : std::nullopt};
    const JournalSettings s = journal_settings();
    EXPECT_EQ(s.enabled, c.enabled);
    EXPECT_EQ(s.max_age_days, c.age);
    EXPECT_EQ(s.max_bytes, c.bytes);
    EXPECT_EQ(s.problems.size(), c.problems);
  }
}

// A journal another writer holds fails the write after the short wait, without a record lost:
// it says so once, keeps the entries, and writes them (with their own times) once it can.
TEST_F(JournalTest, AWriteThatFailsWarnsOnceAndIsWrittenLater) {
  ASSERT_TRUE(JournalWriter(journal_path()).write({printed_frame("", "0")})[0]);
  Result<Database> holder = open_journal(journal_path());
  ASSERT_TRUE(holder.ok());
  ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE").ok());

  std::vector<std::string> warnings;
  JournalWriter writer(journal_path(), journal_settings(),
                       [&](const std::string& w) { warnings.push_back(w); });
  const int64_t before = unix_now_ms();
  for (const char* body : {"1", "2"}) {
    EXPECT_EQ(writer.write({printed_frame("", body)})[0], std::nullopt);
  }
  const int64_t after = unix_now_ms();
  EXPECT_EQ(writer.kept(), 2u);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("journal"), std::string::npos) << warnings[0];

  ASSERT_TRUE(holder->exec("COMMIT").ok());
  writer.idle();
  EXPECT_EQ(writer.kept(), 0u);
  const auto records = all();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1].body, "1");
  EXPECT_EQ(records[2].body, "2");
  EXPECT_GE(records[1].time_ms, before);
  EXPECT_LE(records[2].time_ms, after);
}

// A busy loop's records of frames wait to share a commit: until the next write, a bound, or a
// call that writes them; in the order and with the times they happened.
TEST_F(JournalTest, RecordsWrittenSoonWaitForTheNextWriteOrTheirBound) {
  JournalWriter writer(journal_path());
  const int64_t before = unix_now_ms();
  writer.write_soon({printed_frame("a", "soon")});
  EXPECT_TRUE(writer.waiting());
  EXPECT_TRUE(all().empty());
  ASSERT_TRUE(writer.write({printed_frame("a", "now")})[0]);
  EXPECT_FALSE(writer.waiting());
  auto records = all();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].body, "soon");
  EXPECT_EQ(records[1].body, "now");
  EXPECT_GE(records[0].time_ms, before);

  for (std::size_t i = 1; i < WRITE_SOON_ENTRIES; ++i) writer.write_soon({printed_frame("a", "x")});
  EXPECT_EQ(all().size(), 2u);
  writer.write_soon({printed_frame("a", "x")});  // the bound
  EXPECT_FALSE(writer.waiting());
  EXPECT_EQ(all().size(), 2 + WRITE_SOON_ENTRIES);
  writer.write_soon({printed_frame("a", "last")});
  writer.write_waiting();
  EXPECT_EQ(all().back().body, "last");

  // While the journal is locked, what waited is kept for a later write, but asked for no
  // sooner: the loop pays no busy wait per piece.
  Result<Database> holder = open_journal(journal_path());
  ASSERT_TRUE(holder.ok());
  ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE").ok());
  writer.write_soon({printed_frame("a", "locked")});
  writer.write_waiting();
  EXPECT_FALSE(writer.waiting());
  EXPECT_EQ(writer.kept(), 1u);
  ASSERT_TRUE(holder->exec("COMMIT").ok());
  writer.idle();
  EXPECT_EQ(all().back().body, "locked");
}

TEST_F(JournalTest, RetentionDropsTheOldestFirst) {
  const int64_t now = unix_now_ms();
  const int64_t day = 86'400'000;
  seed(now - 40 * day, "b", "a", "forty days old");
  seed(now - 20 * day, "b", "a", "twenty days old");
  const std::string big(2000, 'x');
  seed(now - day, "b", "a", big, 6000);  // about 12 MiB, oldest first
  seed(now, "b", "a", "newest");

  Result<Database> db = open_journal(journal_path());
  ASSERT_TRUE(db.ok());
  JournalSettings settings;
  settings.max_age_days = 30;
  settings.max_bytes = int64_t{1} << 20;
  // A bounded number of steps at a time, each of the oldest; as many calls as it takes.
  Result<bool> done = prune_journal(*db, settings, now, 2);
  ASSERT_TRUE(done.ok());
  EXPECT_FALSE(*done);
  const std::size_t after_two = all().size();
  EXPECT_GE(after_two, 6003u - 2 * 2000);
  EXPECT_LT(after_two, 6003u);
  EXPECT_EQ(all().back().body, "newest");
  int calls = 1;
  while (!*done && calls++ < 20) {
    done = prune_journal(*db, settings, now, 2);
    ASSERT_TRUE(done.ok());
  }
  EXPECT_TRUE(*done);

  const auto records = all();
  ASSERT_FALSE(records.empty());
  // What is left is the newest part, without a gap.
  EXPECT_EQ(records.back().body, "newest");
  for (std::size_t i = 1; i < records.size(); ++i) EXPECT_EQ(records[i].id, records[i - 1].id + 1);
  for (const auto& r : records) EXPECT_NE(r.body, "forty days old");
  EXPECT_LT(records.size(), 600u);
  auto pages = db->prepare(
      "SELECT (SELECT page_count FROM pragma_page_count) - (SELECT freelist_count FROM "
      "pragma_freelist_count), (SELECT page_size FROM pragma_page_size)");
  ASSERT_TRUE(pages.ok());
  ASSERT_TRUE(pages->step().value_or(false));
  EXPECT_LE(pages->column_int64(0) * pages->column_int64(1), int64_t{1} << 20);

  // Within both bounds nothing more goes.
  ASSERT_TRUE(prune_journal(*db, settings, now).value_or(false));
  EXPECT_EQ(all().size(), records.size());

  // A journal whose every record is too old keeps its newest, so that ids never go back.
  ASSERT_TRUE(prune_journal(*db, settings, now + 100 * day).value_or(false));
  const auto last = all();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].body, "newest");
  ASSERT_TRUE(JournalWriter(journal_path()).write({printed_frame("", "after")})[0]);
  EXPECT_GT(all().back().id, last[0].id);
}

TEST_F(JournalTest, QueriesSelectByPerchSenderTimeAndText) {
  const int64_t t = 1'700'000'000'000;
  seed(t, "b", "a", "Build started");
  seed(t + 1000, "b", "c", "build FAILED at 50% (step_1)");
  seed(t + 2000, "d", "a", "lunch?");
  seed(t + 3000, "b", "a@m2", "deploy done");
  auto bodies = [&](const JournalQuery& q) {
    std::vector<std::string> out;
    for (const auto& r : all(q)) out.push_back(r.body);
    return out;
  };
  using V = std::vector<std::string>;
  JournalQuery q;
  q.perch = "b";
  EXPECT_EQ(bodies(q), (V{"Build started", "build FAILED at 50% (step_1)", "deploy done"}));
  q = {};
  q.from = "a";
  EXPECT_EQ(bodies(q), (V{"Build started", "lunch?"}));
  q = {};
  q.since_ms = t + 1000;
  q.until_ms = t + 2000;
  EXPECT_EQ(bodies(q), (V{"build FAILED at 50% (step_1)", "lunch?"}));
  // Lower case ignores case; an upper-case letter makes it count.
  q = {};
  q.grep = "build";
  EXPECT_EQ(bodies(q), (V{"Build started", "build FAILED at 50% (step_1)"}));
  q.grep = "Build";
  EXPECT_EQ(bodies(q), (V{"Build started"}));
  // LIKE's wildcards in the text are plain characters.
  for (const char* plain : {"50%", "p_1", "%", "_"}) {
    q.grep = plain;
    EXPECT_EQ(bodies(q), (V{"build FAILED at 50% (step_1)"})) << plain;
  }
  q = {};
  q.newest = 2;
  EXPECT_EQ(bodies(q), (V{"lunch?", "deploy done"}));
  q = {};
  q.after_id = 2;
  EXPECT_EQ(bodies(q), (V{"lunch?", "deploy done"}));
  q.after_id = 1;
  q.newest = 2;  // the first two after it
  EXPECT_EQ(bodies(q), (V{"build FAILED at 50% (step_1)", "lunch?"}));

  // Handed on one at a time, in the same order, and no more once the reader says stop.
  V handed;
  Result<int64_t> latest =
      read_journal_each(locate_journal_path(), {}, [&](const JournalRecord& r) {
        handed.push_back(r.body);
        return handed.size() < 2;
      });
  ASSERT_TRUE(latest.ok());
  EXPECT_EQ(*latest, 4);
  EXPECT_EQ(handed, (V{"Build started", "build FAILED at 50% (step_1)"}));

  // A live view's look: the latest of each perch, and what came since a time.
  Result<Database> db = open_journal_for_reading(locate_journal_path());
  ASSERT_TRUE(db.ok());
  Result<JournalActivity> a = journal_activity(*db, 0, t + 500, 100);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->latest_id, 4);
  ASSERT_EQ(a->last.size(), 2u);
  EXPECT_EQ(a->last.at("b").sender, "a@m2");
  EXPECT_EQ(a->last.at("d").body, "lunch?");
  EXPECT_EQ(a->recent, (std::map<std::string, int64_t>{{"b", 2}, {"d", 1}}));
  // Only what is newer than what it saw, and no more than it asks for.
  a = journal_activity(*db, 3, t + 500, 100);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->last.size(), 1u);
  a = journal_activity(*db, 0, t + 500, 1);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->last.size(), 1u);
  EXPECT_EQ(a->last.at("b").body, "deploy done");
}

}  // namespace
}  // namespace kiv
