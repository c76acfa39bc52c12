#include "common/deliver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>

#include "common/journal.h"
#include "common/listener.h"
#include "common/registry.h"
#include "common/rookery.h"
#include "common/spool.h"
#include "testing/test_support.h"

namespace kiv {
namespace {

using testing_support::perch;

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using testing_support::TempHome;

// Linux never hands out process ids above 2^22.
constexpr uint32_t DEAD_PID = 4194305;

class DeliverTest : public ::testing::Test {
 protected:
  TempHome home;

  std::vector<SpoolMessage> spooled(std::string_view id) {
    auto rows = peek_messages(perch(id), rookery_dir());
    EXPECT_TRUE(rows.ok()) << (rows.ok() ? "" : rows.error().message);
    return rows.ok() ? *rows : std::vector<SpoolMessage>{};
  }

  // Registers `perch` at an address nobody listens on, naming `pid`.
  void register_closed_port(std::string_view id, uint32_t pid) {
    SocketAddress closed;
    {
      auto s = listen_tcp({"127.0.0.1", 0}, 1);
      ASSERT_TRUE(s.ok());
      closed = local_address(*s).value();
    }
    ASSERT_TRUE(register_agent(perch(id), closed, rookery_dir()).ok());
    set_row(id, "pid", std::to_string(pid));
  }

  void set_row(std::string_view id, const std::string& column, const std::string& sql_value) {
    auto db = open_registry(rookery_dir());
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->exec("UPDATE agents SET " + column + " = " + sql_value + " WHERE id = '" +
                         std::string(id) + "'")
                    .ok());
  }
};

TEST_F(DeliverTest, UnregisteredRecipientGetsItInTheSpool) {
  (void)deliver(perch("bob"), "alice", "hello\nbob");
  (void)deliver(perch("bob"), "", "anonymous");
  auto rows = spooled("bob");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].sender, "alice");
  EXPECT_EQ(rows[0].body, "hello\nbob");
  EXPECT_EQ(rows[1].sender, "");
  EXPECT_EQ(rows[1].body, "anonymous");
}

TEST_F(DeliverTest, LiveListenerReceivesTheFrame) {
  auto l = PerchListener::bind(perch("bob"), 500ms);
  ASSERT_TRUE(l.ok());
  struct Case {
    std::string reply_to, body, payload;
  } cases[] = {{"alice", "hi", "__REPLY_TO__:alice\nhi\n"}, {"", "just body", "just body\n"}};
  for (const auto& c : cases) {
    // The sender waits for the listener's close, so it runs beside the listener; generously, as
    // a slow peer lookup (wine's takes seconds) must not make it take the frame back.
    auto sent = std::async(std::launch::async,
                           [&] { (void)deliver(perch("bob"), c.reply_to, c.body, 10s); });
    std::optional<std::string> got;
    for (auto until = steady_clock::now() + 10s; !got && steady_clock::now() < until;) {
      got = l->receive(steady_clock::now() + 1s);
    }
    sent.get();
    EXPECT_EQ(got, c.payload);
  }
  EXPECT_TRUE(spooled("bob").empty());
  EXPECT_TRUE(lookup_address(perch("bob"), rookery_dir()));
}

// Silence is no answer: a sender that hears nothing within its wait takes the frame back with
// a reset and stores the message. A kiv listener that reads the frame late sees the reset and
// drops it, so the message shows once, from the spool; a plain reader can see the reset too.
TEST_F(DeliverTest, ASilentListenerIsNotDeliveredToTheFrameIsTakenBackAndStored) {
  auto l = PerchListener::bind(perch("bob"), 500ms);
  ASSERT_TRUE(l.ok());
  auto route = deliver(perch("bob"), "alice", "while busy", 200ms);
  ASSERT_TRUE(route.ok()) << route.error().message;
  EXPECT_EQ(route->route, Delivery::spooled);
  auto rows = spooled("bob");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].sender, "alice");
  EXPECT_EQ(rows[0].body, "while busy");
  EXPECT_EQ(l->receive(steady_clock::now() + 1s), std::nullopt);

  // A reader that is no kiv listener: it never accepts while the sender waits.
  auto plain = listen_tcp({"127.0.0.1", 0}, 8);
  ASSERT_TRUE(plain.ok());
  ASSERT_TRUE(register_agent(perch("carol"), local_address(*plain).value(), rookery_dir()).ok());
  EXPECT_EQ(deliver(perch("carol"), "", "m", 200ms).value().route, Delivery::spooled);
  EXPECT_EQ(spooled("carol").size(), 1u);
  auto conn = accept_connection(*plain);
  ASSERT_TRUE(conn.ok());
  // Some systems drop the bytes on a reset, others keep them: either way the reader can tell.
  SocketStream in(*conn, steady_clock::now() + 2s);
  EXPECT_TRUE(!read_message(in).ok() || peer_reset(*conn));
}

// A sender learns its frame was taken only when the listener acknowledges it; a listener that
// drops it (or dies) first resets the connection, and the sender stores the message instead.
TEST_F(DeliverTest, TheSenderStoresWhatTheListenerDroppedAndOnlyThat) {
  for (bool acknowledged : {true, false}) {
    const PerchId id = perch(acknowledged ? "acknowledged" : "dropped");
    SCOPED_TRACE(id.str());
    auto l = PerchListener::bind(id, 500ms);
    ASSERT_TRUE(l.ok());
    auto sent = std::async(std::launch::async, [&] { return deliver(id, "", "m", 10s); });
    std::vector<ReceivedFrame> frames;
    for (auto until = steady_clock::now() + 10s; frames.empty() && steady_clock::now() < until;) {
      frames = l->receive_all(steady_clock::now() + 1s);
    }
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload, "m\n");
    if (acknowledged) {
      PerchListener::acknowledge(frames);
    } else {
      frames.clear();
    }
    auto route = sent.get();
    ASSERT_TRUE(route.ok()) << route.error().message;
    EXPECT_EQ(route->route, acknowledged ? Delivery::direct : Delivery::spooled);
    EXPECT_EQ(spooled(id.str()).size(), acknowledged ? 0u : 1u);
  }
}

// A sender that asks finds the record its loop makes as it acknowledges the frame (none when
// the loop made none); a stored message is recorded by its sender, as waiting.
TEST_F(DeliverTest, TheCallerLearnsTheJournalsRecordOfTheMessage) {
  for (bool recorded : {true, false}) {
    SCOPED_TRACE(recorded);
    auto l = PerchListener::bind(perch("bob"), 500ms);
    ASSERT_TRUE(l.ok());
    // Generous waits: under load (and wine's slow peer lookups) the acknowledgement and the
    // record come late, and a sender that gave up would store the message or miss its record.
    const auto record_wait = recorded ? 60s : FIND_RECORD_WAIT;
    auto sent = std::async(std::launch::async, [&] {
      return deliver_and_find_record(resolve_home(), perch("bob"), "", "m", 60s, record_wait);
    });
    std::vector<ReceivedFrame> frames;
    for (auto until = steady_clock::now() + 10s; frames.empty() && steady_clock::now() < until;) {
      frames = l->receive_all(steady_clock::now() + 1s);
    }
    ASSERT_EQ(frames.size(), 1u);
    const uint16_t port = frames[0].sender_port;
    PerchListener::acknowledge(frames);
    std::optional<int64_t> id;
    if (recorded) {
      id = journal_one(journal_path(), JournalEntry{JournalEntry::Event::printed, "bob", "", "m",
                                                    Route::listener, std::nullopt, port});
      ASSERT_TRUE(id);
    }
    auto route = sent.get();
    ASSERT_TRUE(route.ok()) << route.error().message;
    EXPECT_EQ(route->route, Delivery::direct);
    EXPECT_EQ(route->journal_id, id);
  }

  auto stored = deliver(perch("carol"), "alice", "for later");
  ASSERT_TRUE(stored.ok());
  ASSERT_TRUE(stored->journal_id);
  JournalQuery carol;
  carol.perch = "carol";
  auto records = read_journal(locate_journal_path(), carol);
  ASSERT_TRUE(records.ok());
  ASSERT_EQ(records->records.size(), 1u);
  const JournalRecord& r = records->records[0];
  EXPECT_EQ(r.id, *stored->journal_id);
  EXPECT_EQ(r.perch, "carol");
  EXPECT_EQ(r.sender, "alice");
  EXPECT_EQ(r.via, "spool");
  EXPECT_EQ(r.body, "for later");
  EXPECT_EQ(r.printed_ms, std::nullopt);
}

// When the message can be neither delivered nor stored, the caller is told why.
TEST_F(DeliverTest, ASpoolThatCannotBeWrittenIsReported) {
  std::filesystem::create_directories(rookery_dir() / "bob" / "spool.db");  // a directory
  auto route = deliver(perch("bob"), "alice", "nowhere to go");
  ASSERT_FALSE(route.ok());
  EXPECT_FALSE(route.error().message.empty());
}

TEST_F(DeliverTest, DeadListenersRowIsRemoved) {
  register_closed_port("bob", DEAD_PID);
  (void)deliver(perch("bob"), "alice", "anyone there?");
  EXPECT_EQ(lookup_address(perch("bob"), rookery_dir()), std::nullopt);
  auto rows = spooled("bob");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].sender, "alice");
  EXPECT_EQ(rows[0].body, "anyone there?");
}

TEST_F(DeliverTest, RowsOfLiveProcessesAndBadAddressesStay) {
  register_closed_port("live", current_pid());
  (void)deliver(perch("live"), "alice", "one");
  EXPECT_TRUE(lookup_address(perch("live"), rookery_dir()));
  EXPECT_EQ(spooled("live").size(), 1u);

  for (const char* address : {"'not an address'", "'127.0.0.1'", "'localhost:80'"}) {
    register_closed_port("odd", DEAD_PID);
    set_row("odd", "address", address);
    (void)deliver(perch("odd"), "alice", address);
    EXPECT_TRUE(lookup_address(perch("odd"), rookery_dir())) << address;
  }
  EXPECT_EQ(spooled("odd").size(), 3u);

  // A row whose pid cannot be read is left alone too.
  register_closed_port("nopid", DEAD_PID);
  set_row("nopid", "pid", "-1");
  (void)deliver(perch("nopid"), "", "x");
  EXPECT_TRUE(lookup_address(perch("nopid"), rookery_dir()));
  EXPECT_EQ(spooled("nopid").size(), 1u);
}

// A message that could be neither delivered nor stored is never reported sent.
TEST_F(DeliverTest, RookSendFailsWhenTheSpoolCannotTakeTheMessage) {
  std::filesystem::create_directories(rookery_dir() / "carol" / "spool.db");  // a directory
  auto run = testing_support::run_program({KIV_ROOK_EXE, "send", "carol", "lost?"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_NE(run.err.find("rook send: "), std::string::npos) << run.err;
}

TEST_F(DeliverTest, RookSendSpoolsForAnUnregisteredPerch) {
  auto run = testing_support::run_program(
      {KIV_ROOK_EXE, "send", "carol", "from the cli", "--from", "dave"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "");
  auto rows = spooled("carol");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].sender, "dave");
  EXPECT_EQ(rows[0].body, "from the cli");
}

}  // namespace
}  // namespace kiv
