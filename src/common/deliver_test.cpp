#include "common/deliver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <string>

#include "common/listener.h"
#include "common/registry.h"
#include "common/rookery.h"
#include "common/spool.h"
#include "platform/platform.h"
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

  // A perch's listener as kiv binds it, or (`tcp_only`) as one without a local socket binds
  // it: an older version's, or one on a system that has none.
  PerchListener listener(std::string_view id, bool tcp_only) {
    std::filesystem::create_directories(perch_dir(perch(id)));
    auto l = PerchListener::bind(perch(id), 500ms);
    EXPECT_TRUE(l.ok()) << (l.ok() ? "" : l.error().message);
    EXPECT_TRUE(l->has_local_socket());
    if (tcp_only) std::filesystem::remove(rookery_dir() / std::string(id) / LISTENER_SOCKET_FILE);
    return std::move(l).value();
  }

  // The first frame that reaches `l` within a generous bound.
  static std::vector<ReceivedFrame> first_frames(PerchListener& l) {
    std::vector<ReceivedFrame> frames;
    for (auto until = steady_clock::now() + 10s; frames.empty() && steady_clock::now() < until;) {
      frames = l.receive_all(steady_clock::now() + 1s);
    }
    return frames;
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
  const Result<Delivery> first = deliver(perch("bob"), "alice", "hello\nbob");
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(first->outcome, Delivery::Outcome::stored);
  EXPECT_EQ(first->route, Route::spool);
  EXPECT_TRUE(first->row.has_value());
  EXPECT_FALSE(first->frame.has_value());
  (void)deliver(perch("bob"), "", "anonymous");
  auto rows = spooled("bob");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].sender, "alice");
  EXPECT_EQ(rows[0].body, "hello\nbob");
  EXPECT_EQ(rows[0].route, Route::spool);
  EXPECT_EQ(rows[0].id, first->row->id);
  EXPECT_EQ(rows[1].sender, "");
  EXPECT_EQ(rows[1].body, "anonymous");
}

// A stored message keeps how it came: one from another machine or a file drop keeps its own
// route, one from a sender of this machine is a sender's spool row.
TEST_F(DeliverTest, AStoredMessageKeepsItsRoute) {
  const struct {
    Route sent, kept;
  } cases[] = {{Route::direct, Route::spool},
               {Route::bridge, Route::bridge},
               {Route::file_drop, Route::file_drop}};
  for (const auto& c : cases) {
    auto d = deliver(rookery_dir(), perch("bob"), OutgoingMessage{"a", route_name(c.sent), c.sent});
    ASSERT_TRUE(d.ok()) << d.error().message;
    EXPECT_EQ(d->route, c.kept);
  }
  auto rows = spooled("bob");
  ASSERT_EQ(rows.size(), 3u);
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].route, cases[i].kept);
}

// kiv's own senders reach a listener through its local socket, which carries the message's
// route and tells the listener which process sent it; a listener without one (an older
// version's) gets the same message over TCP, where every frame is a direct one.
TEST_F(DeliverTest, ALiveListenerGetsTheFrameAndOnlyTheLocalSocketCarriesTheRoute) {
  for (bool tcp_only : {false, true}) {
    SCOPED_TRACE(tcp_only ? "over TCP" : "over the local socket");
    const std::string id = tcp_only ? "tcp" : "local";
    PerchListener l = listener(id, tcp_only);
    struct Case {
      OutgoingMessage m;
      std::string payload;
    } cases[] = {{{"alice", "hi", Route::direct}, "__REPLY_TO__:alice\nhi\n"},
                 {{"", "just body\n", Route::direct}, "just body\n"},
                 {{"b@m2", "from afar", Route::bridge}, "__REPLY_TO__:b@m2\nfrom afar\n"}};
    for (const auto& c : cases) {
      // The sender waits for the listener's answer, so it runs beside the listener; generously,
      // as a slow peer lookup (wine's takes seconds) must not make it take the frame back.
      auto sent = std::async(std::launch::async,
                             [&] { return deliver(rookery_dir(), perch(id), c.m, 10s); });
      std::vector<ReceivedFrame> frames = first_frames(l);
      ASSERT_EQ(frames.size(), 1u);
      const ReceivedFrame& f = frames[0];
      EXPECT_EQ(compose_payload(f.sender, f.body), c.payload);
      EXPECT_EQ(f.local, !tcp_only);
      EXPECT_EQ(f.route, tcp_only ? Route::direct : c.m.route);
      const FrameOrigin origin = f.origin;
      PerchListener::acknowledge(frames);
      Result<Delivery> d = sent.get();
      ASSERT_TRUE(d.ok()) << d.error().message;
      EXPECT_EQ(d->outcome, Delivery::Outcome::delivered);
      EXPECT_EQ(d->route, f.route);
      // The sender knows what its listener learnt of it: its port, or its process.
      ASSERT_TRUE(d->frame.has_value());
      if (tcp_only) {
        EXPECT_EQ(d->frame->port, origin.port);
        EXPECT_TRUE(origin.port.has_value());
      } else {
        EXPECT_EQ(origin.pid, current_pid());
        EXPECT_EQ(d->frame->pid, current_pid());
      }
    }
    EXPECT_TRUE(spooled(id).empty());
  }
}

// Silence is no answer: a sender that hears nothing within its wait takes the frame back and
// stores the message. A kiv listener that reads the frame late sees it taken back and drops it,
// so the message shows once, from the spool; a plain reader can see the reset too.
TEST_F(DeliverTest, ASilentListenerIsNotDeliveredToTheFrameIsTakenBackAndStored) {
  for (bool tcp_only : {false, true}) {
    SCOPED_TRACE(tcp_only ? "over TCP" : "over the local socket");
    const std::string id = tcp_only ? "tcp" : "local";
    PerchListener l = listener(id, tcp_only);
    auto d = deliver(perch(id), "alice", "while busy", 200ms);
    ASSERT_TRUE(d.ok()) << d.error().message;
    EXPECT_EQ(d->outcome, Delivery::Outcome::stored);
    // Written whole: its listener may have shown it, which its record must be able to tell.
    EXPECT_TRUE(d->frame.has_value());
    auto rows = spooled(id);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].sender, "alice");
    EXPECT_EQ(rows[0].body, "while busy");
    EXPECT_EQ(l.receive(steady_clock::now() + 1s), std::nullopt);
  }

  // A reader that is no kiv listener: it never accepts while the sender waits.
  auto plain = listen_tcp({"127.0.0.1", 0}, 8);
  ASSERT_TRUE(plain.ok());
  ASSERT_TRUE(register_agent(perch("carol"), local_address(*plain).value(), rookery_dir()).ok());
  EXPECT_EQ(deliver(perch("carol"), "", "m", 200ms).value().outcome, Delivery::Outcome::stored);
  EXPECT_EQ(spooled("carol").size(), 1u);
  auto conn = accept_connection(*plain);
  ASSERT_TRUE(conn.ok());
  // Some systems drop the bytes on a reset, others keep them: either way the reader can tell.
  SocketStream in(*conn, steady_clock::now() + 2s);
  EXPECT_TRUE(!read_message(in).ok() || peer_reset(*conn));
}

// A perch that dies leaves its row, and another listener may take its address since: another
// perch's of this user, at the port the row names (or, where the system has no local sockets,
// at the port that the perch's port file names). A listener held by any process but the one
// the row names is not the perch: the message waits in the perch's spool, that listener gets
// nothing, and the dead perch's row goes.
TEST_F(DeliverTest, AListenerAtADeadPerchsAddressIsNotThePerch) {
  {
    // Some systems cannot tell which process holds a listener (wine's connection table names
    // none); a sender there has only the listener's user to go by.
    auto probe = listen_tcp({"127.0.0.1", 0}, 1);
    ASSERT_TRUE(probe.ok()) << probe.error().message;
    auto conn = connect_tcp(local_address(*probe).value(), 5s);
    ASSERT_TRUE(conn.ok()) << conn.error().message;
    if (!listener_holder(*conn, current_pid()).held_by_pid) {
      GTEST_SKIP() << "this system cannot tell which process holds a listener";
    }
  }
  for (bool at_its_socket : {false, true}) {
    SCOPED_TRACE(at_its_socket ? "at the perch's own socket" : "at the port its row names");
    const std::string id = at_its_socket ? "bob" : "dave";
    PerchListener other = listener(at_its_socket ? id : "carol", false);
    if (!at_its_socket) {
      ASSERT_TRUE(register_agent(perch(id), other.address(), rookery_dir()).ok());
    }
    set_row(id, "pid", std::to_string(DEAD_PID));
    auto sent = std::async(std::launch::async, [&] { return deliver(perch(id), "a", "m", 10s); });
    std::vector<std::string> taken;
    while (sent.wait_for(0s) != std::future_status::ready) {
      std::vector<ReceivedFrame> frames = other.receive_all(steady_clock::now() + 100ms);
      for (const ReceivedFrame& f : frames) taken.push_back(f.body);
      PerchListener::acknowledge(frames);
    }
    Result<Delivery> d = sent.get();
    ASSERT_TRUE(d.ok()) << d.error().message;
    EXPECT_EQ(d->outcome, Delivery::Outcome::stored);
    EXPECT_TRUE(taken.empty());
    EXPECT_EQ(spooled(id).size(), 1u);
    EXPECT_EQ(lookup_address(perch(id), rookery_dir()), std::nullopt);
  }
}

// A sender learns its frame was taken only when the listener acknowledges it; a listener that
// drops it (or dies) first ends the connection without that, and the sender stores the message.
TEST_F(DeliverTest, TheSenderStoresWhatTheListenerDroppedAndOnlyThat) {
  for (bool tcp_only : {false, true}) {
    for (bool acknowledged : {true, false}) {
      const std::string id =
          std::string(tcp_only ? "tcp-" : "local-") + (acknowledged ? "taken" : "dropped");
      SCOPED_TRACE(id);
      PerchListener l = listener(id, tcp_only);
      auto sent = std::async(std::launch::async, [&] { return deliver(perch(id), "", "m", 10s); });
      std::vector<ReceivedFrame> frames = first_frames(l);
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames[0].body, "m");
      if (acknowledged) {
        PerchListener::acknowledge(frames);
      } else {
        frames.clear();
      }
      auto d = sent.get();
      ASSERT_TRUE(d.ok()) << d.error().message;
      EXPECT_EQ(d->outcome,
                acknowledged ? Delivery::Outcome::delivered : Delivery::Outcome::stored);
      EXPECT_EQ(spooled(id).size(), acknowledged ? 0u : 1u);
    }
  }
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
  // After the word that carol never ran here, one line says why.
  const std::string note = "rook send: carol has never run here\n";
  EXPECT_EQ(
      run.err.rfind(note + "rook send: the message could be neither delivered nor stored: ", 0), 0u)
      << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2) << run.err;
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
