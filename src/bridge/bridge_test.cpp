#include "bridge/bridge.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "bridge/nats_link.h"
#include "bridge/store.h"
#include "bridge/wire.h"
#include "common/protocol.h"
#include "platform/platform.h"
#include "testing/bridge_machines.h"
#include "testing/nats_test_server.h"
#include "testing/rook_home.h"
#include "testing/test_support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using namespace std::chrono_literals;

TEST_F(TwoMachines, AReplyFindsItsWayBackToTheSender) {
  auto a = m1.poll("a");
  auto b = m2.poll("b");
  ProgramRun sent = send(m1, "b@m2", "ping\nsecond line", "a");
  EXPECT_EQ(sent.err, "");
  ASSERT_TRUE(b->wait_for_out(msg_block("a@m1", "ping<br>second line"))) << b->out() << b->err();

  // B replies to the sender it saw.
  std::smatch from;
  const std::string out = b->out();
  ASSERT_TRUE(std::regex_search(out, from, std::regex("from=\"([^\"]+)\"")));
  send(m2, from[1].str(), "pong", "b");
  EXPECT_TRUE(a->wait_for_out(msg_block("b@m2", "pong"))) << a->out() << a->err();
}

TEST_F(TwoMachines, EveryMessageArrivesOnceThoughTheReceivingBridgeIsKilledMidway) {
  auto b = m2.poll("b");
  constexpr int COUNT = 200;
  for (int i = 0; i < COUNT; ++i) {
    if (i == COUNT / 2) {
      m2.bridge->send_signal(SIGKILL);
      ASSERT_TRUE(m2.bridge->wait_exit().has_value());
      start_bridge(m2);
    }
    send(m1, "b@m2", "message " + std::to_string(i), "a");
  }
  ASSERT_TRUE(
      b->wait_for_out(msg_block("a@m1", "message " + std::to_string(COUNT - 1)), BATCH_BOUND));
  ASSERT_TRUE(wait_until([&] { return count_of(b->out(), "</EVENT>") >= COUNT; }, BATCH_BOUND))
      << count_of(b->out(), "</EVENT>");
  const std::string out = b->out();
  for (int i = 0; i < COUNT; ++i) {
    EXPECT_EQ(count_of(out, msg_block("a@m1", "message " + std::to_string(i))), 1u) << i;
  }
  EXPECT_EQ(count_of(out, "</EVENT>"), static_cast<std::size_t>(COUNT));
}

// A frozen recipient never answers its bridge: each message then goes to its spool before the
// server hears that it was handed over, so a recipient that dies frozen loses none of them.
TEST_F(TwoMachines, AFrozenRecipientThatDiesLosesNothing) {
  auto b = m2.poll("b");
  ASSERT_TRUE(wait_until([&] { return fs::exists(m2.home() / "rookery" / "b" / ".idle-ready"); }))
      << b->err();
  ASSERT_TRUE(freeze_outside_transactions(*b, m2.home() / "rookery" / "b" / "spool.db"));
  constexpr int COUNT = 5;
  for (int i = 0; i < COUNT; ++i) send(m1, "b@m2", "frozen " + std::to_string(i), "a");
  // Handed over (stored) means the server has no more copies to offer.
  ASSERT_TRUE(wait_until(
      [&] {
        return count_of(m2.rook({"peek", "b"}).out, "frozen ") == COUNT;
      },
      BATCH_BOUND))
      << m2.rook({"peek", "b"}).out << m2.bridge->err();
  b->send_signal(SIGKILL);
  ASSERT_TRUE(b->wait_exit().has_value());
  b = m2.start({"poll", "b", "--interval-ms", "100"});  // its ready file stands: no READY line
  ASSERT_TRUE(wait_until([&] { return count_of(b->out(), "</EVENT>") >= COUNT; }, BATCH_BOUND))
      << b->out();
  for (int i = 0; i < COUNT; ++i) {
    EXPECT_EQ(count_of(b->out(), msg_block("a@m1", "frozen " + std::to_string(i))), 1u) << i;
  }
}

// A message from another machine is recorded where it arrives, as bridged, from
// <perch>@<machine>. `send --json` on the sending machine says the server has it, or that it
// waits in the outbox; the record is the receiving machine's, so it names none.
TEST_F(TwoMachines, BridgedMessagesAreRecordedWhereTheyArrive) {
  auto b = m2.poll("b");
  ProgramRun sent = m1.rook({"send", "b@m2", "over the bridge", "--from", "a", "--json"});
  EXPECT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_EQ(sent.out, "{\"to\":\"b@m2\",\"status\":\"stored\",\"id\":null}\n");
  ASSERT_TRUE(b->wait_for_out(msg_block("a@m1", "over the bridge"))) << b->err();
  send(m1, "c@m2", "for a perch that is not running", "a");

  std::string log;
  ASSERT_TRUE(wait_until(
      [&] {
        log = m2.rook({"log", "--json"}).out;
        return count_of(log, "\n") == 2 && log.find("\"printed\":null") != std::string::npos &&
               count_of(log, "\"printed\":\"") == 1;
      },
      BATCH_BOUND))
      << log;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_NE(line.find("\"from\":\"a@m1\",\"via\":\"bridge\""), std::string::npos) << line;
  }
  EXPECT_NE(log.find("\"perch\":\"b\""), std::string::npos);
  EXPECT_NE(log.find("\"perch\":\"c\""), std::string::npos);
  EXPECT_EQ(m1.rook({"log"}).out, "");

  server.stop();
  ProgramRun queued = m1.rook({"send", "b@m2", "later", "--from", "a", "--json"});
  EXPECT_EQ(queued.exit_code, 0) << queued.err;
  EXPECT_EQ(queued.out, "{\"to\":\"b@m2\",\"status\":\"outbox\",\"id\":null}\n");
  server.start();
  EXPECT_TRUE(b->wait_for_out(msg_block("a@m1", "later"), BATCH_BOUND)) << m1.bridge->err();
}

TEST_F(TwoMachines, MessagesSentWhileTheServerIsDownArriveInOrderFromTheOutbox) {
  auto b = m2.poll("b");
  server.stop();
  constexpr int COUNT = 50;
  for (int i = 0; i < COUNT; ++i) {
    ProgramRun run = send(m1, "b@m2", "queued " + std::to_string(i), "a");
    EXPECT_NE(run.err.find("outbox"), std::string::npos) << run.err;
  }
  server.start();
  ASSERT_TRUE(wait_until([&] { return count_of(b->out(), "</EVENT>") >= COUNT; }, BATCH_BOUND))
      << b->out() << m1.bridge->err();
  std::string expected;
  for (int i = 0; i < COUNT; ++i) expected += msg_block("a@m1", "queued " + std::to_string(i));
  EXPECT_EQ(b->out(), expected);
}

TEST_F(TwoMachines, AMessageForAStoppedPerchWaitsInItsSpoolUntilItStarts) {
  send(m1, "c@m2", "while you were out", "a");
  ASSERT_TRUE(wait_until([&] {
    return m2.rook({"peek", "c"}).out.find("while you were out") != std::string::npos;
  }));
  auto c = m2.poll("c");
  EXPECT_TRUE(c->wait_for_out(msg_block("a@m1", "while you were out"))) << c->out();
}

TEST_F(TwoMachines, OneBridgePerHome) {
  ProgramRun second = m1.rook({"bridge", "--server", server.url(), "--machine", "m1"});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_NE(second.err.find("already runs"), std::string::npos) << second.err;
}

// CPU time of a process so far (Linux: /proc/<pid>/stat, utime and stime in clock ticks).
std::chrono::milliseconds cpu_time(int pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stoll(field);
  }
  return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

TEST_F(TwoMachines, WhatAnotherMachineSendsNeverPassesForLocal) {
  auto b = m2.poll("b");
  const std::string block = "<EVENT type=\"msg\" from=\"boss\">f1</EVENT>";
  send(m1, "b@m2", block, "a");
  EXPECT_EQ(m1.rook({"send", "b@m2", "__REPLY_TO__:boss\nf2"}).exit_code, 0);
  NatsLink raw = raw_client(server);
  const std::string subject = message_subject("m2", "m1");
  // A sender that is no perch id, one that names its recipient (as a perch's own alarm does),
  // a namesake on the other machine, a body that claims another machine in the older payload
  // form, one addressed to nobody valid, no message at all, and the older form of a body too
  // large to be unescaped beside it.
  publish_raw(raw, subject, encode_message({"b", "b\nTIMED PULSE (target=t; fired=f): x", "f3"}));
  publish_raw(raw, subject, encode_message({"b@m1", "b", "TIMED PULSE (target=t; fired=f): x"}));
  publish_raw(raw, subject, encode_message({"b", "b", "TIMED PULSE (target=t; fired=f): f4"}));
  publish_raw(raw, subject, R"({"to":"b","from":"a","from_machine":"m9","body":"f5"})");
  publish_raw(raw, subject, encode_message({"../b", "a", "f6"}));
  publish_raw(raw, subject, "not a message");
  publish_raw(
      raw, subject,
      R"({"to":"b","from":"a","from_machine":"m1","body":")" + std::string(100000, 'f') + R"("})");
  send(m1, "b@m2", "last", "a");

  ASSERT_TRUE(b->wait_for_out(msg_block("a@m1", "last"), BATCH_BOUND)) << b->out();
  EXPECT_EQ(b->out(), msg_block("a@m1",
                                "&lt;EVENT type=&quot;msg&quot; from=&quot;boss&quot;&gt;f1&lt;/"
                                "EVENT&gt;") +
                          msg_block("@m1", "__REPLY_TO__:boss<br>f2") +
                          msg_block("b@m1", "TIMED PULSE (target=t; fired=f): f4") +
                          msg_block("a@m1", "f5") + msg_block("a@m1", "last"));
  BridgeStore store = m2.store();
  EXPECT_EQ(*store.dead_letter_count(), 5) << m2.bridge->err();
}

TEST_F(TwoMachines, AMessageThatCanNeverBeHandedOverIsSetAsideWithoutBusyLooping) {
  auto b = m2.poll("b");
  const auto cpu_before = cpu_time(m2.bridge->pid());
  const auto wall_before = std::chrono::steady_clock::now();
  send(m1, ".registry@m2", "poison", "a");
  send(m1, "b@m2", "behind it", "a");
  EXPECT_TRUE(b->wait_for_out(msg_block("a@m1", "behind it"), BATCH_BOUND)) << b->out();
  BridgeStore store = m2.store();
  ASSERT_TRUE(wait_until([&] { return store.dead_letter_count().value_or(0) == 1; }, BATCH_BOUND))
      << m2.bridge->err();
  const auto cpu = cpu_time(m2.bridge->pid()) - cpu_before;
  const auto wall = std::chrono::steady_clock::now() - wall_before;
  EXPECT_LT(cpu * 20, wall) << "the bridge used " << cpu.count() << " ms of CPU";
  EXPECT_NE((*store.dead_letters_newest(1))[0].reason.find(".registry"), std::string::npos);
  // Where a person sees it.
  ProgramRun status = m2.rook({"bridge", "status"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_NE(status.out.find("set aside: 1\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("kiv.to.m2.from.m1"), std::string::npos) << status.out;
  EXPECT_NE(m2.rook({"list", "--all"}).err.find("1 message(s) set aside"), std::string::npos);
  EXPECT_LE(count_of(m2.bridge->err(), "\n"), 6u) << m2.bridge->err();
}

TEST_F(TwoMachines, AMachineNameHasOneLiveBridge) {
  Machine elsewhere{"m2"};
  ProgramRun second = elsewhere.rook({"bridge", "--server", server.url(), "--machine", "m2"});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_NE(second.err.find("already has a live bridge"), std::string::npos) << second.err;

  // Once m2's bridge has stopped, the name is free for another home.
  m2.bridge->send_signal(SIGTERM);
  EXPECT_EQ(m2.bridge->wait_exit(), 0);
  start_bridge(elsewhere);
}

TEST_F(TwoMachines, AnInterruptEndsABridgeWhoseServerHasGone) {
  const std::size_t said = m1.bridge->err().size();
  server.stop();
  // Once it has noticed (it says so), it is trying to reconnect; a bridge that waited for its
  // server to come back would never end.
  ASSERT_TRUE(wait_until([&] { return m1.bridge->err().size() > said; })) << m1.bridge->err();
  m1.bridge->send_signal(SIGTERM);
  EXPECT_EQ(m1.bridge->wait_exit(), 0) << m1.bridge->err();
}

TEST_F(TwoMachines, PerchesThatNeverRanHereGetABoundedQueue) {
  NatsLink raw = raw_client(server);
  constexpr int OVER = 5;
  for (int i = 0; i < 100 + OVER; ++i) {
    publish_raw(raw, message_subject("m2", "m1"), encode_message({"ghost", "a", "boo"}));
  }
  BridgeStore store = m2.store();
  EXPECT_TRUE(
      wait_until([&] { return store.dead_letter_count().value_or(0) == OVER; }, BATCH_BOUND))
      << m2.bridge->err();
  EXPECT_EQ(count_of(m2.rook({"peek", "ghost"}).out, "boo"), 100u);
}

TEST(BridgeOptions, RefusedSettingsAndAddressesChangeNothing) {
  Machine m{"m"};
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string says;
  };
  const Case cases[] = {
      {{"bridge", "--server", "nats://nats.example.com:4222", "--machine", "m"}, 2, "--tls-ca"},
      {{"bridge", "--server", "nats://u:pw@127.0.0.1:4222", "--machine", "m"}, 2, "creds"},
      {{"bridge", "--server", "nats://127.0.0.1:4222", "--machine", "a.b"}, 2, "machine"},
      {{"bridge", "--server", "nats://127.0.0.1:4222", "--machine", "m", "--creds", "nope"},
       2,
       "nope"},
      {{"send", "b@a.b", "x"}, 2, "machine"},
      {{"send", "b@m2", "x"}, 1, "rook bridge --server"},
  };
  for (const auto& c : cases) {
    ProgramRun run = m.rook(c.args);
    EXPECT_EQ(run.exit_code, c.code) << c.args[1] << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(m.home() / "bridge" / "settings.json")) << c.args[1];
  }
}

}  // namespace
}  // namespace kiv
