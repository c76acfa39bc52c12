// `rook send <perch>@<machine>`: through this home's bridge, on a connection of its own, or into
// the outbox, and what the sender is told of each.
#include "bridge/remote_send.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "base/text.h"
#include "bridge/store.h"
#include "common/protocol.h"
#include "platform/platform.h"
#include "testing/bridge_machines.h"
#include "testing/test_support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

TEST_F(TwoMachines, ASendHandsItsMessageToTheRunningBridgeAndNeedsNoServerLibrary) {
  auto b = m2.poll("b");
  const WithoutServerLibraries no_libraries;
  ProgramRun run = m1.rook({"send", "b@m2", "through the door", "--from", "a"}, no_libraries.env());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(b->wait_for_out(msg_block("a@m1", "through the door"))) << b->out() << b->err();

  // Without m1's bridge, the same send reaches for the server itself, and cannot.
  m1.bridge->send_signal(SIGTERM);
  EXPECT_EQ(m1.bridge->wait_exit(), 0);
  EXPECT_FALSE(fs::exists(m1.home() / "bridge" / "relay.json"));
  run = m1.rook({"send", "b@m2", "on its own", "--from", "a"}, no_libraries.env());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.err.find("cannot load libnats"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("stored in the outbox"), std::string::npos) << run.err;
}

// What the server does not take yet waits in the outbox, and what follows for the same machine
// waits behind it, in order, as when a send reaches the server itself.
TEST_F(TwoMachines, WhatTheBridgeCannotSendYetIsKeptInOrderAndSentLater) {
  const WithoutServerLibraries no_libraries;
  // No bridge of m3 has run: the server has no stream for it yet.
  ProgramRun first = m1.rook({"send", "c@m3", "first", "--from", "a"}, no_libraries.env());
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_NE(first.err.find("the server did not take the message ("), std::string::npos)
      << first.err;
  EXPECT_NE(first.err.find("); stored in the outbox, the bridge forwards it once the server "
                           "answers\n"),
            std::string::npos)
      << first.err;
  ProgramRun second = m1.rook({"send", "c@m3", "second", "--from", "a"}, no_libraries.env());
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.err,
            "rook send: stored in the outbox behind 1 earlier message(s) for m3; the bridge "
            "forwards them in order\n");

  Machine m3{"m3"};
  start_bridge(m3);
  auto c = m3.poll("c");
  EXPECT_TRUE(wait_until([&] { return count_of(c->out(), "</EVENT>") == 2; }, BATCH_BOUND))
      << c->out() << m1.bridge->err();
  EXPECT_EQ(c->out(), msg_block("a@m1", "first") + msg_block("a@m1", "second"));
}

// A bridge that takes the message but never answers is no answer: the send goes its own way,
// and nothing is lost or shown twice once the bridge wakes.
TEST_F(TwoMachines, ABridgeThatNeverAnswersLeavesTheSendToItsOwnWay) {
  auto b = m2.poll("b");
  m1.bridge->send_signal(SIGSTOP);
  ProgramRun run = send(m1, "b@m2", "past a frozen bridge", "a");
  EXPECT_EQ(run.err, "");
  const WithoutServerLibraries no_libraries;
  run = m1.rook({"send", "b@m2", "kept for the frozen bridge", "--from", "a"}, no_libraries.env());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.err.find("stored in the outbox"), std::string::npos) << run.err;
  EXPECT_TRUE(b->wait_for_out(msg_block("a@m1", "past a frozen bridge"))) << b->out();

  m1.bridge->send_signal(SIGCONT);
  EXPECT_TRUE(b->wait_for_out(msg_block("a@m1", "kept for the frozen bridge"), BATCH_BOUND))
      << b->out() << m1.bridge->err();
  send(m1, "b@m2", "last", "a");
  ASSERT_TRUE(b->wait_for_out(msg_block("a@m1", "last"))) << b->out();
  EXPECT_EQ(b->out(), msg_block("a@m1", "past a frozen bridge") +
                          msg_block("a@m1", "kept for the frozen bridge") +
                          msg_block("a@m1", "last"));
}

TEST_F(TwoMachines, ABodyTooLargeForTheServerIsRefusedAndTheNextArrives) {
  auto b = m2.poll("b");
  {
    ScopedEnv home("KIV_HOME", path_text(m1.home()));
    // The test server takes at most 1 MB; the frame limit is far above.
    for (const std::size_t size : {std::size_t{2 * 1024 * 1024}, std::size_t{MAX_MESSAGE_BYTES}}) {
      auto sent = send_remote({"b", "m2"}, "a", std::string(size, 'x'));
      ASSERT_FALSE(sent.ok()) << size;
      EXPECT_NE(sent.error().message.find("message not sent"), std::string::npos);
    }
  }
  EXPECT_EQ(*m1.store().outbox_count(), 0);
  send(m1, "b@m2", "next", "a");
  EXPECT_TRUE(b->wait_for_out(msg_block("a@m1", "next"), BATCH_BOUND)) << b->out();
}

TEST(BridgeSend, AMessageTheServerCannotTakeIsStoredOrReportedAsNotSent) {
  uint16_t closed_port = 0;
  {
    auto s = listen_tcp({"127.0.0.1", 0}, 1);
    ASSERT_TRUE(s.ok());
    closed_port = local_address(*s)->port;
  }
  struct Case {
    bool outbox_usable;
    int code;
    std::string says;
  };
  for (const auto& c : {Case{true, 0, "stored in the outbox"}, Case{false, 1, "not sent"}}) {
    Machine m{"m"};
    const fs::path dir = m.home() / "bridge";
    fs::create_directories(dir);
    write_file(dir / "settings.json", "{\"server\":\"nats://127.0.0.1:" +
                                          std::to_string(closed_port) + "\",\"machine\":\"m\"}");
    if (!c.outbox_usable) fs::create_directories(dir / "bridge.db");
    ProgramRun run = m.rook({"send", "b@m2", "hello", "--from", "a"});
    EXPECT_EQ(run.exit_code, c.code) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
}

// A server that takes only small messages.
class TwoMachinesOnASmallServer : public TwoMachines {
 public:
  TwoMachinesOnASmallServer()
      : TwoMachines([](uint16_t port, const fs::path& store) {
          return "listen: 127.0.0.1:" + std::to_string(port) +
                 "\nmax_payload: 4096\njetstream { store_dir: \"" + path_text(store) + "\" }\n";
        }) {}
};

TEST_F(TwoMachinesOnASmallServer,
       AMessageTheServerRefusesThroughTheBridgeFailsTheSendAndIsNotKept) {
  auto b = m2.poll("b");
  const WithoutServerLibraries no_libraries;
  ProgramRun run =
      m1.rook({"send", "b@m2", std::string(8000, 'x'), "--from", "a"}, no_libraries.env());
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_NE(run.err.find("rook send: message not sent: the server refuses it ("), std::string::npos)
      << run.err;
  EXPECT_EQ(*m1.store().outbox_count(), 0);
  run = m1.rook({"send", "b@m2", "next", "--from", "a"}, no_libraries.env());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(b->wait_for_out(msg_block("a@m1", "next"), BATCH_BOUND)) << b->out();
  EXPECT_EQ(count_of(b->out(), "</EVENT>"), 1u) << b->out();
}

}  // namespace
}  // namespace kiv
