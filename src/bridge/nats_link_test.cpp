/*
 * Runs NatsLink against a real NATS server started for the test, so publishing, fetching,
 * acknowledging and presence are checked end to end. The message tests follow one path:
 * ensure_stream makes a machine's stream, publish fills it, subscribe binds the durable consumer,
 * and fetch hands out messages that are then acknowledged or refused. That order matters, since a
 * publish needs a stream that takes its subject and fetch requires subscribe. Links in one test
 * share state only through the server, which is how the tests show what outlives a connection.
 */
#include "bridge/nats_link.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bridge/wire.h"
#include "testing/nats_test_server.h"

namespace kiv {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

constexpr auto TIMEOUT = 5000ms;

class NatsLinkTest : public ::testing::Test {
 public:
  // GoogleTest builds a new fixture for each test, so no streams, consumers or presence keys carry
  // over between tests.
  NatsTestServer server;

  // Throws when connecting fails, because ASSERT macros need a function returning void; GoogleTest
  // reports the exception as a failure of the test.
  NatsLink link(NatsLink::Mode mode = NatsLink::Mode::kOneShot) {
    BridgeSettings s;
    s.server = server.url();
    auto l = NatsLink::connect(s, mode, TIMEOUT);
    if (!l) throw std::runtime_error(l.error().message);
    return std::move(*l);
  }

  // Fetches until `count` messages came or a fetch brought none.
  static std::vector<IncomingMessage> fetch_all(NatsLink& l, std::size_t count) {
    std::vector<IncomingMessage> got;
    // One fetch may bring fewer than `count`, so it repeats; it may also bring more, up to 16, so
    // callers check the exact size.
    while (got.size() < count) {
      auto batch = l.fetch(16, 2000ms);
      EXPECT_TRUE(batch.ok()) << batch.error().message;
      if (!batch.ok() || batch->empty()) break;
      for (auto& m : *batch) got.push_back(std::move(m));
    }
    return got;
  }
};

TEST_F(NatsLinkTest, EachMachineGetsItsOwnMessagesOnceAndAnUnackedOneAgain) {
  NatsLink sender = link();
  for (const char* machine : {"m2", "m3", "m2"}) {  // m2 again: the stream stays
    ASSERT_TRUE(sender.ensure_stream(machine, StreamLimits{}).ok());
  }
  // The second "id-1" is acknowledged as a duplicate but not stored, so m2 holds two messages, not
  // three.
  for (auto [machine, id, body] : {std::tuple{"m2", "id-1", "first"},
                                   {"m2", "id-1", "first"},
                                   {"m3", "id-2", "elsewhere"},
                                   {"m2", "id-3", "second"}}) {
    Status s = sender.publish(message_subject(machine, "m1"), id, body);
    ASSERT_TRUE(s.ok()) << s.error().message;
  }

  NatsLink receiver = link(NatsLink::Mode::kLongLived);
  ASSERT_TRUE(receiver.subscribe("m2").ok());
  auto got = fetch_all(receiver, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].msg_id(), "id-1");
  EXPECT_EQ(got[0].payload(), "first");
  EXPECT_EQ(got[1].msg_id(), "id-3");
  ASSERT_TRUE(got[0].ack().ok());
  // A zero delay makes the message available again at once, so the next fetch_all sees "second"
  // but not the acknowledged "first".
  got[1].nak(std::chrono::milliseconds(0));

  auto again = fetch_all(receiver, 1);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].payload(), "second");
  ASSERT_TRUE(again[0].ack().ok());
  auto none = receiver.fetch(16, 500ms);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  // The durable consumer remembers its place for the next connection.
  ASSERT_TRUE(sender.publish(message_subject("m2", "m1"), "id-4", "third").ok());
  NatsLink later = link(NatsLink::Mode::kLongLived);
  ASSERT_TRUE(later.subscribe("m2").ok());
  auto rest = fetch_all(later, 1);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].payload(), "third");
}

// What a fetch holds stays small beside the largest messages: one above 1 MiB comes alone.
TEST(NatsLinkFetch, AMessageAboveOneMebibyteComesAloneAndAllInOrder) {
  // The server's default payload limit of 1 MiB would refuse the 2 MiB bodies below; 8388608 bytes
  // is 8 MiB.
  NatsTestServer server([](uint16_t port, const std::filesystem::path& store) {
    return "listen: 127.0.0.1:" + std::to_string(port) +
           "\nmax_payload: 8388608\njetstream { store_dir: \"" + store.string() + "\" }\n";
  });
  BridgeSettings s;
  s.server = server.url();
  auto link = NatsLink::connect(s, NatsLink::Mode::kLongLived, TIMEOUT);
  ASSERT_TRUE(link.ok()) << link.error().message;
  ASSERT_TRUE(link->ensure_stream("m2", StreamLimits{}).ok());
  const std::string large(2 * 1024 * 1024, 'L');
  const std::vector<std::string> sent = {"a", large + "1", "b", large + "2", large + "3", "c"};
  for (const std::string& body : sent) {
    Status st = link->publish(message_subject("m2", "m1"), new_message_id(), body);
    ASSERT_TRUE(st.ok()) << st.error().message;
  }
  ASSERT_TRUE(link->subscribe("m2").ok());
  std::vector<std::string> got;
  // An empty batch does not end this loop, unlike fetch_all; the cap of 20 fetches keeps a lost
  // message from looping forever.
  for (int fetches = 0; got.size() < sent.size() && fetches < 20; ++fetches) {
    auto batch = link->fetch(16, 2000ms);
    ASSERT_TRUE(batch.ok()) << batch.error().message;
    for (auto& m : *batch) {
      if (m.payload().size() > 1024 * 1024) {
        EXPECT_EQ(batch->size(), 1u) << got.size();
      }
      got.emplace_back(m.payload());
      ASSERT_TRUE(m.ack().ok());
    }
  }
  // Comparing whole lists catches loss, repeats and reordering; the digit after each large body
  // tells them apart.
  EXPECT_EQ(got, sent);
}

TEST_F(NatsLinkTest, PresenceKeysAreListedUntilDeleted) {
  NatsLink reader = link();
  // No presence stream exists yet, and reading must give an empty list without an error.
  auto empty = reader.presence_entries();
  ASSERT_TRUE(empty.ok()) << empty.error().message;
  EXPECT_TRUE(empty->empty());

  NatsLink writer = link();
  Status opened = writer.open_presence();
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  ASSERT_TRUE(writer.put_presence("m2", "[\"b\"]").ok());
  ASSERT_TRUE(writer.put_presence("m1", "[]").ok());
  ASSERT_TRUE(writer.put_presence("m2", "[\"b\",\"c\"]").ok());
  NatsLink reader2 = link();
  auto entries = reader2.presence_entries();
  ASSERT_TRUE(entries.ok()) << entries.error().message;
  using Entries = std::vector<std::pair<std::string, std::string>>;
  // m2 was written first and twice, yet m1 leads and m2 appears once with its latest value.
  EXPECT_EQ(*entries, (Entries{{"m1", "[]"}, {"m2", "[\"b\",\"c\"]"}}));

  ASSERT_TRUE(writer.delete_presence("m1").ok());
  EXPECT_EQ(*reader2.presence_entries(), (Entries{{"m2", "[\"b\",\"c\"]"}}));
}

TEST_F(NatsLinkTest, AOneShotLinkFailsAtOnceWhenNoServerAnswers) {
  BridgeSettings s;
  s.server = server.url();
  // The URL is read while the server runs, so the link tries a well-formed address where nothing
  // listens any more.
  server.stop();
  auto l = NatsLink::connect(s, NatsLink::Mode::kOneShot, TIMEOUT);
  ASSERT_FALSE(l.ok());
  EXPECT_FALSE(l.error().message.empty());
}

}  // namespace
}  // namespace kiv
