// The journal through the built rook: what each way in records, what a kill leaves, retention,
// `rook log` and `rook send --json`.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "common/registry.h"
#include "common/rookery.h"
#include "common/spool.h"
#include "common/trace.h"
#include "journal/journal.h"
#include "rook/log.h"
#include "testing/rook_home.h"
#include "testing/test_support.h"

namespace kiv {
namespace {

PerchId as_perch(std::string_view text) { return testing_support::perch(text); }

namespace fs = std::filesystem;
using namespace testing_support;
using namespace std::chrono_literals;

// Runs the built rook against a home of its own. KIV_HOME points this process at that home too, so
// the locate_ functions called here find the files the spawned programs use.
class JournalProcessTest : public ::testing::Test {
 public:
  // Declared before `home`, whose initializer reads it: members are initialized in the order of
  // their declaration.
  RookHome m;
  ScopedEnv home{"KIV_HOME", path_text(m.home())};

  // An empty `cwd` means the home's root; a test passes its own directory when the loop has to
  // find a .claude folder there.
  std::unique_ptr<BackgroundProgram> poll(const std::string& id, const EnvChanges& extra = {},
                                          const fs::path& cwd = {}) {
    std::vector<std::string> argv{KIV_ROOK_EXE, "poll", id, "--interval-ms", "100"};
    return std::make_unique<BackgroundProgram>(argv, m.env(extra), cwd.empty() ? m.root() : cwd);
  }

  // Waits for both the address and .idle-ready. The address alone would not do for tests that
  // expect output: without the file the loop takes a message but keeps it waiting.
  bool listening(const std::string& id) {
    return wait_until([&] {
      return lookup_address(as_perch(id), locate_rookery_dir()).has_value() &&
             path_exists(locate_rookery_dir() / id / ".idle-ready");
    });
  }

  std::vector<JournalRecord> records(const JournalQuery& q = {}) {
    // No journal yet counts as no records, so a test can ask before the first write. A read error
    // marks the test failed and then also gives an empty list.
    if (!path_exists(locate_journal_path())) return {};
    Result<JournalView> view = read_journal(locate_journal_path(), q);
    EXPECT_TRUE(view.ok()) << (view.ok() ? "" : view.error().message);
    return view.ok() ? view->records : std::vector<JournalRecord>{};
  }

  // The records whose body holds `text`.
  std::vector<JournalRecord> records_of(const std::string& text) {
    // Part of a body is enough to match: "through" finds "through 0" up to "through 3". A test
    // that expects one record needs a text its other bodies lack.
    JournalQuery q;
    q.grep = text;
    return records(q);
  }

  void stop(std::unique_ptr<BackgroundProgram>& p, const std::string& id) {
    // Removing the ready file asks the loop to end, and it should then exit with 0. The error code
    // keeps a failed removal from throwing.
    std::error_code ec;
    fs::remove(locate_rookery_dir() / id / "ready", ec);
    EXPECT_EQ(p->wait_exit(), 0) << p->err();
  }
};

// Every way a message reaches a perch leaves one record, named by how it came, and printed.
TEST_F(JournalProcessTest, EachWayInLeavesOneRecordWithItsVia) {
  // These two are sent before b's loop exists, so they come by spool and alarm; the third waits
  // until b listens and so goes direct. Starting b earlier would change the first one's via.
  ASSERT_EQ(m.rook({"send", "b", "waited in the spool", "--from", "a"}).exit_code, 0);
  ASSERT_EQ(m.rook({"alarm", "b", "+0", "time to wake"}).exit_code, 0);
  auto b = poll("b");
  ASSERT_TRUE(listening("b")) << b->err();
  ASSERT_EQ(m.rook({"send", "b", "straight to the listener", "--from", "a"}).exit_code, 0);

  // A signoff document makes p report it to p-psyche as a file drop, then stop.
  auto psyche = poll("p-psyche");
  ASSERT_TRUE(listening("p-psyche")) << psyche->err();
  TempDir work;
  fs::create_directories(work.path() / ".claude");
  write_file(work.path() / ".claude" / "p-signoff.md", "done");
  // Runs in `work`, where the signoff document lies. This loop ends by itself, so it is waited for
  // without stop().
  auto p = poll("p", {}, work.path());
  EXPECT_EQ(p->wait_exit(), 0) << p->err();
  ASSERT_TRUE(psyche->wait_for_out("type=\"file_drop\"")) << psyche->err();
  ASSERT_TRUE(b->wait_for_out("straight to the listener")) << b->err();

  // Neither the alarm nor the file drop was given a --from: the alarm's record names its own perch
  // as sender, the drop's names the perch that reported.
  struct Way {
    std::string perch, text, via, sender;
  } ways[] = {
      {"b", "waited in the spool", "spool", "a"},
      {"b", "time to wake", "alarm", "b"},
      {"b", "straight to the listener", "direct", "a"},
      {"p-psyche", "kind=\"signoff\"", "file_drop", "p"},
  };
  for (const Way& w : ways) {
    SCOPED_TRACE(w.text);
    std::vector<JournalRecord> found;
    // A message can be seen in the output before its printed time is in the journal, so the
    // journal is asked until both hold.
    ASSERT_TRUE(wait_until([&] {
      found = records_of(w.text);
      return found.size() == 1 && found[0].printed_ms.has_value();
    })) << found.size();
    EXPECT_EQ(found[0].perch, w.perch);
    EXPECT_EQ(found[0].via, w.via);
    EXPECT_EQ(found[0].sender, w.sender);
    EXPECT_EQ(found[0].repeats, 0);
  }
  // Counted over the whole journal, since the searches above would miss an extra record with some
  // other body.
  EXPECT_EQ(records().size(), 4u);
  EXPECT_EQ(mode_of(locate_journal_path()) & 0777, 0600u);
  stop(b, "b");
  stop(psyche, "p-psyche");
}

TEST_F(JournalProcessTest, SendJsonSaysWhereTheMessageWentAndNamesItsRecord) {
  ProgramRun quiet = m.rook({"send", "b", "no json", "--from", "a"});
  EXPECT_EQ(quiet.out, "");

  ProgramRun stored = m.rook({"send", "b", "stored", "--from", "a", "--json"});
  ASSERT_EQ(stored.exit_code, 0) << stored.err;
  auto s = json_lines(stored.out);
  ASSERT_EQ(s.size(), 1u) << stored.out;
  EXPECT_EQ(s[0]["status"], "stored");
  ASSERT_TRUE(s[0]["record"].is_number());
  // `record` is the journal's row id and `id` the message's own id; both have to lead to the same
  // record.
  EXPECT_EQ(records_of("stored").at(0).id, s[0]["record"].get<int64_t>());
  EXPECT_EQ(records_of("stored").at(0).msg_id, s[0]["id"].get<std::string>());

  auto b = poll("b");
  ASSERT_TRUE(listening("b")) << b->err();
  ProgramRun delivered = m.rook({"send", "b", "delivered", "--json"});
  ASSERT_EQ(delivered.exit_code, 0) << delivered.err;
  auto d = json_lines(delivered.out);
  ASSERT_EQ(d.size(), 1u) << delivered.out;
  EXPECT_EQ(d[0]["status"], "delivered");
  ASSERT_TRUE(d[0]["record"].is_number());
  // Read once, without waiting: send reports the record's number, so the row must be there when
  // send has ended.
  const JournalRecord r = records_of("delivered").at(0);
  EXPECT_EQ(r.id, d[0]["record"].get<int64_t>());
  // The id its sender made is the one the loop recorded.
  EXPECT_EQ(r.msg_id, d[0]["id"].get<std::string>());
  EXPECT_EQ(r.via, "direct");
  EXPECT_TRUE(r.printed_ms);

  // A host that is busy: the loop keeps the message, and the record says it waits.
  fs::remove(locate_rookery_dir() / "b" / ".idle-ready");
  ProgramRun kept = m.rook({"send", "b", "while busy", "--json"});
  auto k = json_lines(kept.out);
  ASSERT_EQ(k.size(), 1u) << kept.out;
  // "delivered" means that the loop took the message, not that the host saw it; the empty
  // printed_ms below tells the two apart.
  EXPECT_EQ(k[0]["status"], "delivered");
  const JournalRecord w = records_of("while busy").at(0);
  EXPECT_EQ(w.id, k[0]["record"].get<int64_t>());
  EXPECT_EQ(w.msg_id, k[0]["id"].get<std::string>());
  EXPECT_EQ(w.printed_ms, std::nullopt);
  EXPECT_EQ(w.via, "direct");
  stop(b, "b");
  // Four sends, four records: "no json", "stored", "delivered" and "while busy". Taking the first
  // two out of the spool added none.
  EXPECT_EQ(json_lines(m.rook({"log", "--json"}).out).size(), 4u);
}

TEST_F(JournalProcessTest, AJournalTurnedOffIsNeitherWrittenNorNamed) {
  // Given to the loop and to both sends: the loop records what it receives, and a sender records
  // what it stores for an absent perch, so either one without it would create the file.
  const EnvChanges off = {{"KIV_JOURNAL", "off"}};
  auto b = poll("b", off);
  ASSERT_TRUE(listening("b")) << b->err();
  ProgramRun sent = m.rook({"send", "b", "unrecorded", "--json"}, off);
  EXPECT_TRUE(is_send_report(sent.out, "b", "delivered")) << sent.out;
  ASSERT_TRUE(b->wait_for_out("unrecorded"));
  sent = m.rook({"send", "c", "unrecorded too", "--json"}, off);
  EXPECT_TRUE(is_send_report(sent.out, "c", "stored", false)) << sent.out;
  stop(b, "b");
  EXPECT_FALSE(path_exists(locate_journal_path()));
}

// A journal that cannot be written holds no delivery up and loses none: the loop says so once,
// and records what it printed meanwhile once the journal can be written again.
TEST_F(JournalProcessTest, AJournalThatCannotBeWrittenHoldsNoDeliveryUp) {
  // A directory at this path makes opening the database fail even for root, whom file permissions
  // would not stop.
  fs::create_directories(m.home() / "journal.db");  // in the way
  auto b = poll("b");
  ASSERT_TRUE(listening("b")) << b->err();
  for (int i = 0; i < 3; ++i) {
    ProgramRun sent = m.rook({"send", "b", "through " + std::to_string(i), "--json"});
    EXPECT_EQ(sent.exit_code, 0);
    EXPECT_TRUE(is_send_report(sent.out, "b", "delivered")) << sent.out;
  }
  ASSERT_TRUE(b->wait_for_out("through 2")) << b->err();
  // Three deliveries went unrecorded by now, but only one complaint is allowed.
  EXPECT_EQ(count_of(b->err(), "cannot write the journal"), 1u) << b->err();

  fs::remove_all(m.home() / "journal.db");
  ASSERT_EQ(m.rook({"send", "b", "through 3"}).exit_code, 0);
  ASSERT_TRUE(b->wait_for_out("through 3"));
  // Four means the three earlier messages were kept by the loop and written along with "through
  // 3".
  EXPECT_TRUE(wait_until([&] { return records_of("through").size() == 4; }))
      << records_of("through").size();
  for (const auto& r : records_of("through")) EXPECT_TRUE(r.printed_ms) << r.body;
  stop(b, "b");
}

// A loop killed while its host has stopped reading shows the piece it was writing again after
// a restart: each message still has one record, printed, and no record claims a repeat that
// was not shown.
TEST_F(JournalProcessTest, AKillDuringPrintingLeavesAConsistentJournal) {
  const std::string body(1000, 'x');
  // Far more than a pipe holds, at the size the loop makes its standard output (1 MiB).
  constexpr int COUNT = 3000;
  // At 1000 bytes and a prefix each, 3000 messages exceed 3,000,000 bytes, against the 1,048,576
  // of the pipe, so the loop is sure to block while writing.
  std::vector<NewMessage> queue;
  for (int i = 0; i < COUNT; ++i) queue.push_back({"s", "m" + std::to_string(i) + "." + body});
  std::vector<SpoolRowRef> rows;
  // Queued from this process instead of by 3000 runs of send. The journal entries are then written
  // as a sender would write them, with rows[i] tying entry i to its spool row, so that printing
  // can find the record already there.
  ASSERT_TRUE(enqueue_messages(as_perch("p"), rookery_dir(), queue, &rows).ok());
  std::vector<JournalEntry> stored;
  for (int i = 0; i < COUNT; ++i) {
    stored.push_back(JournalEntry{
        JournalEntry::Event::sender_stored, "p", "s", queue[i].body, Route::spool, rows[i], {}});
  }
  // Looks at the last entry's result only; the count after the restart covers all 3000.
  ASSERT_TRUE(JournalWriter(journal_path()).write(stored).back());
  TempDir work;
  const fs::path fifo = work.path() / "host";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Without O_NONBLOCK this open would block, as the FIFO's writer is started only further down.
  int host = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(host, 0);
  {
    // bash opens the FIFO as standard output, and exec then puts rook in its place, so SIGKILL
    // hits the loop itself and not a shell around it.
    BackgroundProgram stuck(
        {"/bin/bash", "-c", "exec \"$0\" poll p --interval-ms 100 > host", KIV_ROOK_EXE}, m.env(),
        work.path());
    // Killed in the middle of a piece it can never finish (the messages are far more than a
    // pipe holds).
    ASSERT_TRUE(wait_pipe_half_full(host)) << stuck.err();
    stuck.send_signal(SIGKILL);
    stuck.wait_exit();
  }
  std::string before;
  char buf[4096];
  // The bytes a killed writer left stay in the pipe while this end is open. With no writer
  // remaining, read returns 0 after the last of them and the loop ends.
  for (ssize_t n; (n = ::read(host, buf, sizeof buf)) > 0;) before.append(buf, n);
  ::close(host);
  ASSERT_GT(count_of(before, body), 0u);

  auto p = poll("p");
  // m2999 is the last in the queue, so its arrival tells that the loop has worked through to the
  // end.
  ASSERT_TRUE(p->wait_for_out("m" + std::to_string(COUNT - 1) + "." + body)) << p->err();
  stop(p, "p");
  const std::string after = p->out();
  const auto all = records();
  ASSERT_EQ(all.size(), static_cast<std::size_t>(COUNT));
  // Points into `all`, which must stay unchanged while the map is used. Equal bodies would
  // collapse here, but 3000 records with all 3000 texts found leave no room for a duplicate.
  std::map<std::string, const JournalRecord*> by_body;
  for (const auto& r : all) by_body[r.body] = &r;
  for (int i = 0; i < COUNT; ++i) {
    const std::string text = "m" + std::to_string(i) + "." + body;
    SCOPED_TRACE(i);
    ASSERT_EQ(by_body.count(text), 1u);
    const JournalRecord& r = *by_body[text];
    EXPECT_TRUE(r.printed_ms);
    // The ">" and "<" make only whole bodies count: one cut off by the kill lacks its "<" and is
    // not taken as shown.
    const std::size_t shown =
        count_of(before, ">" + text + "<") + count_of(after, ">" + text + "<");
    EXPECT_GE(shown, 1u);
    // A message shown in both runs has shown = 2 and may have repeats 0 or 1; one shown once must
    // have 0. Fewer repeats than showings are allowed, because the kill can fall between the
    // output and its record.
    EXPECT_LE(static_cast<std::size_t>(r.repeats + 1), shown);
  }
}

// While frames keep coming a loop lets their records wait to share a commit; each is written
// once, and none is lost when the loop ends right after printing.
TEST_F(JournalProcessTest, EveryFrameOfABurstIsRecordedOnceAndNoneIsLostAtTheEnd) {
  auto b = poll("b");
  ASSERT_TRUE(listening("b")) << b->err();
  constexpr int SENDERS = 4, EACH = 10;
  std::vector<std::thread> senders;
  for (int s = 0; s < SENDERS; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < EACH; ++i) {
        const std::string body = "burst " + std::to_string(s) + "." + std::to_string(i) + ";";
        EXPECT_EQ(m.rook({"send", "b", body, "--from", "a"}).exit_code, 0) << body;
      }
    });
  }
  for (auto& t : senders) t.join();
  // Waits for 4 * 10 = 40 closing tags, then stops the loop at once, so that records still waiting
  // for a shared commit have to be written on the way out.
  ASSERT_TRUE(wait_until([&] { return count_of(b->out(), "</EVENT>") >= SENDERS * EACH; }))
      << b->out();
  stop(b, "b");
  // Counted by body: 40 keys mean that none was lost, and a count of 1 for each that none was
  // written twice.
  std::map<std::string, int> recorded;
  for (const JournalRecord& r : records_of("burst ")) ++recorded[r.body];
  EXPECT_EQ(recorded.size(), static_cast<std::size_t>(SENDERS * EACH));
  for (const auto& [body, n] : recorded) EXPECT_EQ(n, 1) << body;

  // With --once the loop ends by itself after printing, which leaves no later round in which a
  // waiting record could be written.
  auto once = std::make_unique<BackgroundProgram>(
      std::vector<std::string>{KIV_ROOK_EXE, "poll", "c", "--once", "--interval-ms", "100"},
      m.env(), m.root());
  ASSERT_TRUE(listening("c")) << once->err();
  ASSERT_EQ(m.rook({"send", "c", "the only one", "--from", "a"}).exit_code, 0);
  ASSERT_EQ(once->wait_exit(), 0) << once->err();
  EXPECT_EQ(records_of("the only one").size(), 1u);  // at once: the loop wrote it as it ended
}

TEST_F(JournalProcessTest, RetentionDropsTheOldestFirst) {
  const int64_t now = unix_now_ms();
  const int64_t day = 86'400'000;
  {
    // Written by SQL because the rows need times in the past. The block closes the database before
    // the loop opens it.
    Result<Database> db = open_journal(journal_path());
    ASSERT_TRUE(db.ok());
    // One transaction for all 2002 rows spares a commit for each.
    ASSERT_TRUE(db->exec("BEGIN").ok());
    // ?1 fills both time_ms and printed_ms, so each row counts as printed when it came. A failed
    // ASSERT in here leaves only the lambda: the test is marked failed but runs on.
    auto add = [&](int64_t t, const std::string& body) {
      auto stmt = db->prepare(
          "INSERT INTO records (time_ms, perch, sender, via, body, printed_ms) VALUES (?1, 'b', "
          "'a', 'direct', ?2, ?1)");
      ASSERT_TRUE(stmt.ok());
      ASSERT_TRUE(stmt->bind(1, t).ok());
      ASSERT_TRUE(stmt->bind(2, body).ok());
      ASSERT_TRUE(stmt->step().ok());
    };
    // Two days past the limit of 10 set below. The bulk rows are one day old, so only the size
    // limit can remove them.
    add(now - 12 * day, "twelve days old");
    const std::string big(1500, 'y');
    for (int i = 0; i < 2000; ++i) add(now - day + i, "bulk " + std::to_string(i) + " " + big);
    add(now, "newest");
    ASSERT_TRUE(db->exec("COMMIT").ok());
  }
  auto b = poll("b", {{"KIV_JOURNAL_MAX_DAYS", "10"}, {"KIV_JOURNAL_MAX_MB", "1"}});
  ASSERT_TRUE(listening("b")) << b->err();
  // Waits for the oldest row to go; stop() then waits for the loop's end, so the rows are counted
  // when it can drop no more.
  ASSERT_TRUE(wait_until([&] { return records_of("twelve days old").empty(); }));
  stop(b, "b");
  const auto left = records();
  ASSERT_GT(left.size(), 1u);
  // The bulk bodies have over 1500 bytes each, so even 1,048,576 bytes hold at most 699 of them;
  // 800 leaves some margin, while 2002 rows untouched would fail.
  EXPECT_LT(left.size(), 800u);
  EXPECT_EQ(left.back().body, "newest");
  // What stays is the newest part, without a gap.
  for (std::size_t i = 1; i < left.size(); ++i) EXPECT_EQ(left[i].id, left[i - 1].id + 1);
}

TEST_F(JournalProcessTest, LogSelectsAndFollowsAndChangesNothing) {
  // A home that does not exist: nothing to show, nothing made.
  ProgramRun empty = m.rook({"log"});
  EXPECT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_EQ(empty.out, "");
  EXPECT_FALSE(path_exists(m.home()));

  ASSERT_EQ(m.rook({"send", "b", "first line\nsecond", "--from", "a"}).exit_code, 0);
  ASSERT_EQ(m.rook({"send", "c", "for c", "--from", "d"}).exit_code, 0);
  ASSERT_EQ(m.rook({"send", "b", "Build done", "--from", "d"}).exit_code, 0);

  // Compared again after the log and top runs below, so that a file made or left behind by a mere
  // reader is noticed.
  const auto before = tree_snapshot(m.home());
  ProgramRun all = m.rook({"log"});
  EXPECT_EQ(all.exit_code, 0);
  // Three records give three newlines, although the first body holds one itself: it is shown as a
  // backslash and an n.
  EXPECT_EQ(count_of(all.out, "\n"), 3u) << all.out;
  EXPECT_NE(all.out.find(" b <- a [spool, waiting] first line\\nsecond\n"), std::string::npos)
      << all.out;
  // Each filter has something to drop: the perch drops "for c", the pattern drops "first line".
  // "build" still finds "Build done", as letter case is ignored.
  ProgramRun some =
      m.rook({"log", "b", "--since", "1 hour ago", "--until", "now", "--grep", "build"});
  EXPECT_EQ(count_of(some.out, "\n"), 1u) << some.out;
  EXPECT_NE(some.out.find("Build done"), std::string::npos);
  // d sent "for c" and then "Build done"; a limit of 1 keeps the newer.
  EXPECT_EQ(count_of(m.rook({"log", "--from", "d", "--limit", "1"}).out, "Build done"), 1u);
  EXPECT_EQ(m.rook({"log", "--since", "tomorrow"}).out, "");
  auto lines = json_lines(m.rook({"log", "--json", "c"}).out);
  ASSERT_EQ(lines.size(), 1u);
  std::vector<std::string> keys;
  for (auto it = lines[0].begin(); it != lines[0].end(); ++it) keys.push_back(it.key());
  // Sorted, so that the test fixes which keys there are and not their order.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"body", "from", "id", "message_id", "perch", "printed",
                                            "reply_to", "route", "time", "verified", "via"}));
  EXPECT_TRUE(lines[0]["printed"].is_null());
  EXPECT_EQ(m.rook({"top", "--once"}).exit_code, 0);
  EXPECT_EQ(tree_snapshot(m.home()), before);
  // Usage errors exit with 2, unlike the 1 of an unreadable journal, and explain themselves in a
  // single line.
  for (const std::vector<std::string>& bad : {std::vector<std::string>{"log", "--since", "soon"},
                                              {"log", "--limit", "0"},
                                              {"log", "bad/perch"}}) {
    ProgramRun r = m.rook(bad);
    EXPECT_EQ(r.exit_code, 2) << bad[1];
    EXPECT_EQ(count_of(r.err, "\n"), 1u) << r.err;
  }

  // "first line" was sent before this start, so it has to come from the backlog; the later ones
  // have to be noticed while following.
  auto follow = m.start({"log", "--follow", "--grep", "line"});
  ASSERT_TRUE(follow->wait_for_out("first line")) << follow->err();
  ASSERT_EQ(m.rook({"send", "b", "another line", "--from", "a"}).exit_code, 0);
  ASSERT_EQ(m.rook({"send", "b", "not shown", "--from", "a"}).exit_code, 0);
  ASSERT_EQ(m.rook({"send", "b", "last line", "--from", "a"}).exit_code, 0);
  // "last line" was sent after "not shown", so once it is out, a wrongly matched "not shown" would
  // be in the output too.
  EXPECT_TRUE(follow->wait_for_out("last line")) << follow->out();
  EXPECT_EQ(count_of(follow->out(), "another line"), 1u);
  EXPECT_EQ(count_of(follow->out(), "not shown"), 0u);
  follow->send_signal(SIGINT);
  EXPECT_EQ(follow->wait_exit(), 0);
}

// A journal that is there but cannot be read fails rook log (exit 1) with its path, as an
// over-long pattern fails it as a usage error (exit 2); neither is an empty journal.
TEST_F(JournalProcessTest, AJournalThatCannotBeReadOrAPatternTooLongIsAFailure) {
  ASSERT_EQ(m.rook({"send", "b", "stored", "--from", "a"}).exit_code, 0);
  const fs::path file = locate_journal_path();
  // One byte over the limit is refused; exactly MAX_GREP_BYTES is accepted below.
  ProgramRun long_pattern = m.rook({"log", "--grep", std::string(MAX_GREP_BYTES + 1, 'x')});
  EXPECT_EQ(long_pattern.exit_code, 2);
  EXPECT_NE(long_pattern.err.find("invalid --grep: longer than"), std::string::npos)
      << long_pattern.err;
  EXPECT_EQ(m.rook({"log", "--grep", std::string(MAX_GREP_BYTES, 'x')}).exit_code, 0);

  TempDir elsewhere;
  for (const char* what : {"a link to nothing", "a directory"}) {
    SCOPED_TRACE(what);
    // Removes the real journal in the first round and the link in the second; a link is removed
    // itself, not what it points to.
    fs::remove_all(file);
    if (std::string_view(what) == "a directory") {
      fs::create_directory(file);
    } else {
      // The target's directory exists but none.db does not, so a reader that created a database
      // through the link would leave it there for the last check to find.
      fs::create_symlink(elsewhere.path() / "none.db", file);
    }
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"log"}, {"log", "b", "--json"}}) {
      ProgramRun r = m.rook(args);
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find("rook log: cannot read the journal " + path_text(file)),
                std::string::npos)
          << r.err;
    }
  }
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

// A journal removed and made anew starts its ids again: rook log -f says so once and shows the
// new journal's records from its first.
TEST_F(JournalProcessTest, FollowingGoesOnIntoAJournalMadeAnew) {
  ASSERT_EQ(m.rook({"send", "b", "old one", "--from", "a"}).exit_code, 0);
  // Two old records bring the follower's last id to 2. If it kept that id, it would skip both new
  // records, whose ids are 1 and 2 again.
  ASSERT_EQ(m.rook({"send", "b", "old two", "--from", "a"}).exit_code, 0);
  auto follow = m.start({"log", "-f"});
  ASSERT_TRUE(follow->wait_for_out("old two")) << follow->err();
  // SQLite's side files go as well, since they belong to the removed database. Removing one that
  // does not exist is no error.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::path f = locate_journal_path();
    f += suffix;
    fs::remove(f);
  }
  ASSERT_EQ(m.rook({"send", "b", "new one", "--from", "a"}).exit_code, 0);
  ASSERT_TRUE(follow->wait_for_out("new one")) << follow->out() << follow->err();
  ASSERT_EQ(m.rook({"send", "b", "new two", "--from", "a"}).exit_code, 0);
  ASSERT_TRUE(follow->wait_for_out("new two")) << follow->out();
  // One notice, whether the follower looks between the removal and the new journal or only
  // afterwards: having noted that the file is gone, it takes up the new one silently.
  EXPECT_EQ(count_of(follow->err(), "was removed or made anew"), 1u) << follow->err();
  // Two old lines and two new ones: nothing is shown again after the change.
  EXPECT_EQ(count_of(follow->out(), "\n"), 4u) << follow->out();
  follow->send_signal(SIGINT);
  EXPECT_EQ(follow->wait_exit(), 0);
}

}  // namespace
}  // namespace kiv
