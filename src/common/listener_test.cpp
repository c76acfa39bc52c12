#include "common/listener.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "common/protocol.h"
#include "common/registry.h"
#include "common/rookery.h"
#include "common/types.h"
#include "testing/listener_test_support.h"
#include "testing/test_support.h"

namespace kiv {
namespace {

using testing_support::perch;

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using testing_support::bind_listener;
using testing_support::Client;
using testing_support::read_file;
using testing_support::TempHome;
using testing_support::write_file;

class ListenerTest : public ::testing::Test {
 protected:
  TempHome home;

  PerchListener bind(std::string_view text, std::chrono::milliseconds interval = 500ms,
                     std::chrono::milliseconds min_frame_wait = MIN_FRAME_WAIT) {
    return bind_listener(perch(text), interval, min_frame_wait);
  }
  // A connection to the local socket at `path` that has sent `frame` whole.
  static Socket send_local(const std::filesystem::path& path, const std::string& frame) {
    auto conn = connect_local(path, 5s);
    EXPECT_TRUE(conn.ok()) << (conn.ok() ? "" : conn.error().message);
    if (!conn) return Socket();
    SocketStream out(*conn, steady_clock::now() + 5s);
    EXPECT_TRUE(write_all(out, frame).ok());
    return std::move(conn).value();
  }
  // The first frame `l` takes within a generous bound, as its payload.
  static std::optional<std::string> first_payload(PerchListener& l) {
    std::optional<std::string> got;
    for (auto until = steady_clock::now() + 60s; !got && steady_clock::now() < until;) {
      got = l.receive(steady_clock::now() + 1s);
    }
    return got;
  }
  // Writes a record naming pid 42 and returns its path; `record` holds its text.
  std::string record;
  std::filesystem::path info(std::string_view text) {
    const PerchId id = perch(text);
    std::filesystem::create_directories(perch_dir(id));
    write_info_json(build_info_record(id, "listen", 42, "s-1", PerchState::listener, std::nullopt,
                                      std::nullopt),
                    info_json_path(id));
    record = read_file(info_json_path(id));
    return info_json_path(id);
  }
};

TEST_F(ListenerTest, BindPublishesAddressAndPid) {
  PerchListener l = bind("alpha");
  EXPECT_EQ(l.address().ip, "127.0.0.1");
  EXPECT_NE(l.address().port, 0);
  EXPECT_EQ(lookup_address(perch("alpha"), rookery_dir()),
            "127.0.0.1:" + std::to_string(l.address().port));
  EXPECT_EQ(lookup_pid(perch("alpha"), rookery_dir()), current_pid());

  // A second bind under the same id takes the row over.
  PerchListener again = bind("alpha");
  EXPECT_EQ(lookup_address(perch("alpha"), rookery_dir()),
            "127.0.0.1:" + std::to_string(again.address().port));
}

TEST_F(ListenerTest, BindFailsWhenTheRegistryCannotBeWritten) {
  // A directory where the registry file should be makes SQLite's open fail.
  std::filesystem::create_directories(rookery_dir() / ".registry");
  auto l = PerchListener::bind(perch("alpha"), 500ms);
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().message.rfind("Failed to register address: ", 0), 0u) << l.error().message;
}

// Where the wrong bound would govern a wait, it lasts an hour, far past the test's time limit:
// coming back at all shows which bound held, however slow the machine.
TEST_F(ListenerTest, ReceiveReturnsPendingFramesAndWaitsNoLongerThanItMay) {
  PerchListener l = bind("alpha", 300ms);
  PerchListener slow = bind("beta", 1h);

  // Nothing pending and the deadline gone: back at once, not after the interval.
  EXPECT_EQ(slow.receive(steady_clock::now() - 1s), std::nullopt);

  // A pending frame is taken even with the deadline gone.
  Client c = Client::connect(l.address());
  c.send_frame("bob", "hello\nthere");
  EXPECT_EQ(l.receive(steady_clock::now() - 1s), "__REPLY_TO__:bob\nhello\nthere\n");
  Client c2 = Client::connect(l.address());
  c2.send_frame("", "");
  EXPECT_EQ(l.receive(steady_clock::now()), "\n");

  // No traffic: the poll interval bounds the wait, not the far deadline.
  auto start = steady_clock::now();
  EXPECT_EQ(l.receive(start + 1h), std::nullopt);
  EXPECT_GE(steady_clock::now() - start, 290ms);

  // The deadline bounds it when it is nearer.
  start = steady_clock::now();
  EXPECT_EQ(slow.receive(start + 200ms), std::nullopt);
  EXPECT_GE(steady_clock::now() - start, 190ms);
}

TEST_F(ListenerTest, BadSendersYieldNothingAndTheNextFrameStillArrives) {
  PerchListener l = bind("alpha", 200ms);
  const std::string big_prefix("\x01\x00\x00\x01", 4);
  const std::string bad_utf8("\x00\x00\x00\x02\xC3\x28", 6);
  const std::string half_prefix("\x00\x00", 2);
  const std::string short_payload(
      "\x00\x00\x00\x09"
      "abc",
      7);
  for (const std::string* bytes : {&big_prefix, &bad_utf8, &half_prefix, &short_payload}) {
    Client bad = Client::connect(l.address());
    bad.send_raw(*bytes);
    // Incomplete frames yield nothing: the wait ends with the poll interval, not the hour.
    EXPECT_EQ(l.receive(steady_clock::now() + 1h), std::nullopt);

    Client good = Client::connect(l.address());
    good.send_frame("", "next");
    EXPECT_EQ(l.receive(steady_clock::now() + 10s), "next\n");
  }

  // A sender that connects and closes without a word.
  { Client::connect(l.address()); }
  EXPECT_EQ(l.receive(steady_clock::now() + 10s), std::nullopt);
  Client good = Client::connect(l.address());
  good.send_frame("", "after close");
  EXPECT_EQ(l.receive(steady_clock::now() + 10s), "after close\n");
}

// A sender that writes its frame and closes at once cannot be attributed any more: it is served,
// unless the rule asks for attribution. One that keeps its end open until its frame is taken is
// served either way (and, coming last, shows that the others have been seen to).
TEST_F(ListenerTest, SendersThatWroteAndClosedAreServedUnlessAttributionIsAsked) {
  for (PeerRule rule : {PeerRule::any, PeerRule::attributed}) {
    SCOPED_TRACE(rule == PeerRule::any ? "any" : "attributed");
    PerchListener l = bind_listener(perch("alpha"), 300ms, MIN_FRAME_WAIT, rule);
    for (int i = 0; i < 5; ++i) {
      Client c = Client::connect(l.address());
      c.send_frame("", "gone " + std::to_string(i));
    }
    Client kept = Client::connect(l.address());
    kept.send_frame("", "kept");
    std::vector<std::string> got;
    // Generous: under wine each peer lookup may take seconds.
    for (auto until = steady_clock::now() + 60s;
         (got.empty() || got.back() != "kept\n") && steady_clock::now() < until;) {
      if (auto text = l.receive(steady_clock::now() + 1s)) got.push_back(*text);
    }
    if (rule == PeerRule::any) {
      EXPECT_EQ(got, (std::vector<std::string>{"gone 0\n", "gone 1\n", "gone 2\n", "gone 3\n",
                                               "gone 4\n", "kept\n"}));
    } else {
      EXPECT_EQ(got, (std::vector<std::string>{"kept\n"}));
    }
  }
}

TEST(PeerRuleTest, KivPeersNamesTheRule) {
  const struct {
    const char* value;  // nullptr: unset
    std::optional<PeerRule> rule;
  } cases[] = {{nullptr, PeerRule::any},   {"", PeerRule::any},
               {"any", PeerRule::any},     {"verified", PeerRule::attributed},
               {"Verified", std::nullopt}, {"yes", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    testing_support::ScopedEnv env("KIV_PEERS",
                                   c.value ? std::optional<std::string>(c.value) : std::nullopt);
    Result<PeerRule> rule = peer_rule_from_env();
    ASSERT_EQ(rule.ok(), c.rule.has_value());
    if (rule) {
      EXPECT_EQ(*rule, *c.rule);
    } else {
      EXPECT_NE(rule.error().message.find(c.value), std::string::npos);
    }
  }
}

// Each frame carries its sender's port, by which the sender finds the message's record.
TEST_F(ListenerTest, EachFrameNamesItsSendersPort) {
  PerchListener l = bind("alpha", 300ms);
  Client c = Client::connect(l.address());
  c.send_frame("a", "hi");
  std::vector<ReceivedFrame> frames;
  for (auto until = steady_clock::now() + 60s; frames.empty() && steady_clock::now() < until;) {
    frames = l.receive_all(steady_clock::now() + 1s);
  }
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].origin.port, local_address(c.socket).value().port);
  EXPECT_NE(frames[0].origin.port, 0);
  EXPECT_FALSE(frames[0].local);
  EXPECT_EQ(frames[0].route, Route::direct);
}

// A sender that waited in vain resets its connection to take the frame back; a listener that
// only now gets round to the frame must not act on it, while the others still arrive.
TEST_F(ListenerTest, FramesTheirSendersTookBackAreDropped) {
  PerchListener l = bind("alpha", 300ms);
  auto send = [&](const std::string& body, bool take_back) {
    Client c = Client::connect(l.address());
    c.send_frame("", body);
    ASSERT_TRUE(shutdown_send(c.socket));
    if (take_back) {
      ASSERT_TRUE(set_abortive_close(c.socket, true));
    }
  };
  send("kept 0", false);
  send("taken back", true);
  send("kept 1", false);
  std::vector<std::string> got;
  for (auto until = steady_clock::now() + 60s; got.size() < 2 && steady_clock::now() < until;) {
    if (auto text = l.receive(steady_clock::now() + 1s)) got.push_back(*text);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"kept 0\n", "kept 1\n"}));
  EXPECT_EQ(l.receive(steady_clock::now() + 500ms), std::nullopt);

  // A frame already gathered is looked at again just before it is acted on.
  Client late = Client::connect(l.address());
  late.send_frame("", "taken back later");
  ASSERT_TRUE(shutdown_send(late.socket));
  send("kept 2", false);
  std::vector<ReceivedFrame> frames;
  for (auto until = steady_clock::now() + 60s; frames.size() < 2 && steady_clock::now() < until;) {
    auto more = l.receive_all(steady_clock::now() + 1s);
    for (auto& f : more) frames.push_back(std::move(f));
  }
  ASSERT_EQ(frames.size(), 2u);
  PerchListener::drop_taken_back(frames);
  EXPECT_EQ(frames.size(), 2u);
  ASSERT_TRUE(set_abortive_close(late.socket, true));
  late.socket = Socket();
  ASSERT_TRUE(testing_support::wait_until([&] {
    PerchListener::drop_taken_back(frames);
    return frames.size() == 1;
  }));
  EXPECT_EQ(frames[0].body, "kept 2");
}

// Each connection has its own frame deadline: silent senders hold up no one else. Each silent
// peer once held the listener for a whole interval: with an hour's interval such a listener
// would outlast the test's time limit.
TEST_F(ListenerTest, SilentConnectionsDelayNoOtherFrame) {
  PerchListener l = bind("alpha", 1h);
  std::vector<Client> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(Client::connect(l.address()));
  silent[1].send_raw(std::string("\x00\x00\x00\x09", 4) + "abc");  // and one that stalls
  Client c = Client::connect(l.address());
  c.send_frame("", "through");
  std::vector<ReceivedFrame> frames = l.receive_all(steady_clock::now() + 2h);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].body, "through");
}

// A frame that arrived within its connection's wait is taken even when the listener looks only
// after that wait has passed (its sender wrote and closed, and cannot learn of a drop).
TEST_F(ListenerTest, AFrameThatArrivedInTimeIsTakenWhenTheListenerLooksLate) {
  PerchListener l = bind("alpha", 100ms, 1s);
  Client c = Client::connect(l.address());
  EXPECT_TRUE(l.receive_all(steady_clock::now() + 500ms).empty());  // accepted, nothing read yet
  c.send_frame("", "in time");
  std::this_thread::sleep_for(2500ms);  // the loop was busy elsewhere, past the connection's wait
  std::vector<ReceivedFrame> frames = l.receive_all(steady_clock::now() + 500ms);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].body, "in time");
}

// A sender checks whose listener it reached before it writes, which takes seconds on a loaded
// machine: a listener that hung up on it after a second had it store every message instead.
TEST_F(ListenerTest, ASenderSlowToWriteAfterConnectingIsServed) {
  PerchListener l = bind("alpha", 100ms);
  Client c = Client::connect(l.address());
  EXPECT_TRUE(l.receive_all(steady_clock::now() + 2500ms).empty());  // accepted, still silent
  c.send_frame("", "after a slow check");
  std::vector<ReceivedFrame> frames;
  for (auto until = steady_clock::now() + 60s; frames.empty() && steady_clock::now() < until;) {
    frames = l.receive_all(steady_clock::now() + 1s);
  }
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].body, "after a slow check");
}

TEST_F(ListenerTest, FramesThatArriveTogetherAreTakenTogetherInArrivalOrder) {
  PerchListener l = bind("alpha", 300ms);
  std::vector<Client> senders;
  for (int i = 0; i < 5; ++i) {
    senders.push_back(Client::connect(l.address()));
    std::string body = "m";  // appended: "m" + text trips a false -Wrestrict in g++ 12 at -O3
    body += std::to_string(i);
    senders.back().send_frame("s", body);
  }
  std::vector<std::string> got;
  for (auto until = steady_clock::now() + 10s; got.size() < 5 && steady_clock::now() < until;) {
    for (auto& f : l.receive_all(steady_clock::now() + 1s)) {
      got.push_back(compose_payload(f.sender, f.body));
    }
  }
  EXPECT_EQ(got, (std::vector<std::string>{"__REPLY_TO__:s\nm0\n", "__REPLY_TO__:s\nm1\n",
                                           "__REPLY_TO__:s\nm2\n", "__REPLY_TO__:s\nm3\n",
                                           "__REPLY_TO__:s\nm4\n"}));
  EXPECT_EQ(l.receive(steady_clock::now()), std::nullopt);
}

// A local frame (kiv's own senders) keeps its sender, body and route apart, and the system
// names its sending process, verified where it may speak as the sender it names (this test
// process is a's loop, and nobody's for "z"). A sender may say a message comes from another
// machine, whose sender nothing here vouches for; a file drop is the sender's loop's own doing,
// believed only of a sender its loop vouches for; an alarm or a stored row never arrives as a
// frame. Such a claim is a direct message. The sender hears LOCAL_ACK once its frame is taken,
// and nothing when it is dropped.
TEST_F(ListenerTest, TheLocalSocketTakesFramesWithTheirRouteAndNamesTheirSender) {
  std::filesystem::create_directories(perch_dir(perch("alpha")));
  PerchListener l = bind("alpha", 300ms);
  ASSERT_TRUE(l.has_local_socket());
  ASSERT_TRUE(register_agent(perch("a"), SocketAddress{"127.0.0.1", 9}, rookery_dir()).ok());
  const std::filesystem::path path = perch_dir(perch("alpha")) / LISTENER_SOCKET_FILE;
  const struct {
    const char* sender;
    Route claimed, taken;
    bool verified;
  } cases[] = {{"a", Route::direct, Route::direct, true},
               {"z", Route::direct, Route::direct, false},
               {"a", Route::bridge, Route::bridge, false},
               {"a", Route::file_drop, Route::file_drop, true},
               {"z", Route::file_drop, Route::direct, false},
               {"a", Route::alarm, Route::direct, true},
               {"a", Route::spool, Route::direct, true}};
  for (bool acknowledged : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.sender) + " " + std::string(route_name(c.claimed)) +
                   (acknowledged ? "" : ", dropped"));
      Socket conn = send_local(path, encode_local_frame(c.sender, "x\n", c.claimed));
      std::vector<ReceivedFrame> frames;
      for (auto until = steady_clock::now() + 60s; frames.empty() && steady_clock::now() < until;) {
        frames = l.receive_all(steady_clock::now() + 1s);
      }
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_TRUE(frames[0].local);
      EXPECT_EQ(frames[0].sender, c.sender);
      EXPECT_EQ(frames[0].body, "x");  // its trailing line end goes, as a TCP frame's does
      EXPECT_EQ(frames[0].route, c.taken);
      EXPECT_EQ(frames[0].verified, c.verified);
      EXPECT_EQ(frames[0].origin.pid, current_pid());
      EXPECT_FALSE(frames[0].origin.port.has_value());
      if (acknowledged) {
        PerchListener::acknowledge(frames);
      } else {
        frames.clear();
      }
      std::string answer;
      char buf[8];
      for (;;) {
        auto got = socket_recv(conn, buf, sizeof buf, 5000);
        if (!got || *got == 0) break;
        answer.append(buf, *got);
      }
      EXPECT_EQ(answer, acknowledged ? std::string(1, LOCAL_ACK) : std::string());
    }
  }

  // A malformed frame yields nothing; the next one arrives.
  (void)send_local(path, length_prefix(3) + "\x02\x00\x00");
  Socket next = send_local(path, encode_local_frame("", "next", Route::direct));
  EXPECT_EQ(first_payload(l), "next\n");
}

// The local socket's name goes with the registration, so senders find no listener there; a
// socket another listener of the perch has bound there since stays.
TEST_F(ListenerTest, TheLocalSocketGoesWithTheRegistration) {
  for (const char* way : {"release", "unregister", "destruction"}) {
    SCOPED_TRACE(way);
    std::filesystem::create_directories(perch_dir(perch(way)));
    const std::filesystem::path path = perch_dir(perch(way)) / LISTENER_SOCKET_FILE;
    {
      PerchListener l = bind(way);
      ASSERT_TRUE(l.has_local_socket());
      EXPECT_TRUE(std::filesystem::exists(path));
      if (way == std::string("release")) l.release();
      if (way == std::string("unregister")) l.unregister();
      if (way != std::string("destruction")) {
        EXPECT_FALSE(std::filesystem::exists(path));
      }
    }
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(connect_local(path, 1s).error().kind, ErrorKind::not_found);
  }

  std::filesystem::create_directories(perch_dir(perch("taken")));
  const std::filesystem::path path = perch_dir(perch("taken")) / LISTENER_SOCKET_FILE;
  {
    PerchListener first = bind("taken");
    PerchListener second = bind("taken");  // as a loop taking the perch over does
    first.unregister();
    EXPECT_TRUE(std::filesystem::exists(path));
    Socket conn = send_local(path, encode_local_frame("", "to the second", Route::direct));
    EXPECT_EQ(first_payload(second), "to the second\n");
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(ListenerTest, ReleaseUnregisterAndDestruction) {
  const auto info_path = info("rel");
  {
    PerchListener l = bind("rel");
    l.release();
    EXPECT_EQ(lookup_address(perch("rel"), rookery_dir()), std::nullopt);
    auto rec = read_info_record(info_path);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->pid, PidValue(std::string("BUSY")));
    // Still usable after release.
    Client c = Client::connect(l.address());
    c.send_frame("", "late");
    EXPECT_EQ(l.receive(steady_clock::now() + 10s), "late\n");
    write_file(info_path, record);
  }
  // Destroying a released listener leaves the record alone.
  EXPECT_EQ(read_file(info_path), record);

  const auto unreg_path = info("unreg");
  {
    PerchListener l = bind("unreg");
    l.unregister();
    EXPECT_EQ(lookup_address(perch("unreg"), rookery_dir()), std::nullopt);
    EXPECT_EQ(read_file(unreg_path), record);
  }
  EXPECT_EQ(read_file(unreg_path), record);

  const auto gone_path = info("gone");
  {
    PerchListener l = bind("gone");
    ASSERT_TRUE(lookup_address(perch("gone"), rookery_dir()));
  }
  EXPECT_EQ(lookup_address(perch("gone"), rookery_dir()), std::nullopt);
  auto rec = read_info_record(gone_path);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->pid, PidValue(std::string("BUSY")));
}

TEST_F(ListenerTest, ReleaseWithoutARecordStillUnregisters) {
  PerchListener l = bind("norecord");
  l.release();
  EXPECT_EQ(lookup_address(perch("norecord"), rookery_dir()), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(info_json_path(perch("norecord"))));

  write_file(info("broken"), "{not json");
  PerchListener b = bind("broken");
  b.release();
  EXPECT_EQ(lookup_address(perch("broken"), rookery_dir()), std::nullopt);
  EXPECT_EQ(read_file(info_json_path(perch("broken"))), "{not json");
}

TEST_F(ListenerTest, AMovedFromListenerDoesNothing) {
  const auto info_path = info("moved");
  std::optional<PerchListener> first(bind("moved"));
  PerchListener second = std::move(*first);
  first.reset();
  EXPECT_TRUE(lookup_address(perch("moved"), rookery_dir()));
  EXPECT_EQ(read_file(info_path), record);

  Client c = Client::connect(second.address());
  c.send_frame("", "to the new owner");
  EXPECT_EQ(second.receive(steady_clock::now() + 10s), "to the new owner\n");

  // Assigning over a live listener ends the one it held.
  PerchListener other = bind("other");
  other = std::move(second);
  EXPECT_EQ(lookup_address(perch("other"), rookery_dir()), std::nullopt);
  EXPECT_TRUE(lookup_address(perch("moved"), rookery_dir()));
}

}  // namespace
}  // namespace kiv
