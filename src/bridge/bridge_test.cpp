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

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "bridge/nats_link.h"
#include "bridge/nkeys.h"
#include "bridge/store.h"
#include "bridge/wire.h"
#include "common/markers.h"
#include "common/protocol.h"
#include "common/trace.h"
#include "platform/platform.h"
#include "testing/bridge_machines.h"
#include "testing/nats_raw_client.h"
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
  // A message that only reached the outbox would also exit with 0, but with a line on standard
  // error; silence means the server acknowledged it.
  EXPECT_EQ(sent.err, "");
  ASSERT_TRUE(b->wait_for_out(msg_block("a@m1", "ping<br>second line"))) << b->out() << b->err();

  // B replies to the sender it saw.
  std::smatch from;
  // A named copy, because the match keeps iterators into the text it searched. Here it captures
  // "a@m1".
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
      // Messages 0 to 99 have been sent by now. SIGKILL gives the bridge no chance to acknowledge
      // what it holds, and its exit is awaited because a home takes one bridge at a time.
      m2.bridge->send_signal(SIGKILL);
      ASSERT_TRUE(m2.bridge->wait_exit().has_value());
      start_bridge(m2);
    }
    send(m1, "b@m2", "message " + std::to_string(i), "a");
  }
  ASSERT_TRUE(
      b->wait_for_out(msg_block("a@m1", "message " + std::to_string(COUNT - 1)), BATCH_BOUND));
  // The last message sent need not be the last to arrive: one that the killed bridge had fetched
  // is offered again only once its acknowledgement time has run out, and can land behind message
  // 199.
  ASSERT_TRUE(wait_until([&] { return count_of(b->out(), "</EVENT>") >= COUNT; }, BATCH_BOUND))
      << count_of(b->out(), "</EVENT>");
  const std::string out = b->out();
  for (int i = 0; i < COUNT; ++i) {
    // The closing tag is part of the searched text, so "message 1" does not also count "message
    // 10". The total below then rules out blocks that are none of these.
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
  EXPECT_TRUE(is_send_report(sent.out, "b@m2", "stored")) << sent.out;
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
  EXPECT_TRUE(is_send_report(queued.out, "b@m2", "outbox")) << queued.out;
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
  // Neither bridge is started again: m1's has to reconnect by itself before it can forward its
  // outbox, and m2's before it can receive.
  server.start();
  ASSERT_TRUE(wait_until([&] { return count_of(b->out(), "</EVENT>") >= COUNT; }, BATCH_BOUND))
      << b->out() << m1.bridge->err();
  std::string expected;
  for (int i = 0; i < COUNT; ++i) expected += msg_block("a@m1", "queued " + std::to_string(i));
  // Comparing the whole output checks order, completeness and the absence of repeats together.
  EXPECT_EQ(b->out(), expected);
}

// A message sent later to another machine waits on the sending one, where it is listed and can be
// withdrawn, and goes out through its bridge at its time, once.
TEST_F(TwoMachines, AMessageSentLaterToAnotherMachineWaitsHereUntilItsTime) {
  auto b = m2.poll("b");
  ProgramRun later =
      m1.rook({"send", "b@m2", "at its time", "--from", "a", "--in", "3s", "--json"});
  ASSERT_EQ(later.exit_code, 0) << later.err;
  const auto sent = nlohmann::json::parse(later.out);
  EXPECT_EQ(sent["status"], "scheduled");
  const int64_t at = sent["at"].get<int64_t>();
  ProgramRun withdrawn =
      m1.rook({"send", "b@m2", "withdrawn", "--from", "a", "--in", "3s", "--json"});
  ASSERT_EQ(withdrawn.exit_code, 0) << withdrawn.err;
  const std::string id = nlohmann::json::parse(withdrawn.out)["scheduled"];
  ProgramRun listed = m1.rook({"scheduled", "a", "--json"});
  EXPECT_EQ(count_of(listed.out, "\"to\":\"b@m2\""), 2u) << listed.out;
  ProgramRun cancel = m1.rook({"scheduled", "--cancel", id});
  EXPECT_EQ(cancel.exit_code, 0) << cancel.err;
  EXPECT_NE(cancel.out.find("withdrawn"), std::string::npos) << cancel.out;

  ASSERT_TRUE(b->wait_for_out(msg_block("a@m1", "at its time"), BATCH_BOUND)) << m1.bridge->err();
  EXPECT_GE(unix_now_secs(), at);
  EXPECT_EQ(m1.rook({"scheduled"}).out, "ID  AT  TO  FROM  BODY\n");
  // The withdrawn one would have gone in the same round.
  send(m1, "b@m2", "after them", "a");
  ASSERT_TRUE(b->wait_for_out(msg_block("a@m1", "after them"), BATCH_BOUND));
  EXPECT_EQ(count_of(b->out(), "</EVENT>"), 2u) << b->out();
}

TEST_F(TwoMachines, AMessageForAStoppedPerchWaitsInItsSpoolUntilItStarts) {
  send(m1, "c@m2", "while you were out", "a");
  // Starts the loop only after the message is in the spool; otherwise c could get it live and the
  // test would prove nothing about waiting.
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
  // The second field is the program's name in parentheses and may itself hold spaces or ")", so
  // reading starts behind the last ")". For "12 (a b) S 1 ..." that leaves "S 1 ...", whose first
  // word is field 3; hence the loop starts at 3. At 100 ticks a second, 7 ticks make 70 ms.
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
  // A second home under a name in use, where OneBridgePerHome has one home twice. Both exit with
  // 1, so the text tells the two refusals apart.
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

// What only other machines fill is bounded: the spools of names this machine never ran share one
// bound whatever their number, and a stopped perch's spool has one of its own, in bytes. What
// goes beyond is set aside with its reason, and goes to its perch when retried once there is room.
TEST_F(TwoMachines, SpoolsThatOnlyOtherMachinesFillAreBounded) {
  // Bounds smaller than their defaults, so that a few messages meet them.
  constexpr int NEVER_RAN_MOST = 50, NAMES = NEVER_RAN_MOST + 5;
  m2.bridge->send_signal(SIGTERM);
  ASSERT_EQ(m2.bridge->wait_exit(), 0);
  m2.bridge = m2.start({"bridge", "--server", server.url(), "--machine", "m2"},
                       {{"KIV_BRIDGE_NEVER_RAN_MESSAGES", std::to_string(NEVER_RAN_MOST)},
                        {"KIV_BRIDGE_STOPPED_MB", "2"}});
  ASSERT_TRUE(m2.bridge->wait_for_err("connected to")) << m2.bridge->err();

  NatsLink raw = raw_client(server);
  const std::string subject = message_subject("m2", "m1");
  for (int i = 0; i < NAMES; ++i) {
    publish_raw(raw, subject, encode_message({"ghost" + std::to_string(i), "a", "boo"}));
  }
  BridgeStore store = m2.store();
  // Each name is in a spool or among the dead letters, and no more spools than the bound hold
  // them (a message offered again under load may take its turn late: the bound still holds).
  auto spools = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(m2.home() / "rookery")) {
      n += e.path().filename().string().starts_with("ghost");
    }
    return n;
  };
  ASSERT_TRUE(wait_until([&] { return spools() + store.dead_letter_count().value_or(0) == NAMES; },
                         BATCH_BOUND))
      << m2.bridge->err();
  EXPECT_LE(spools(), NEVER_RAN_MOST);
  EXPECT_GE(*store.dead_letter_count(), NAMES - NEVER_RAN_MOST);
  EXPECT_NE((*store.dead_letters_newest(1))[0].reason.find("never ran on this machine"),
            std::string::npos);

  // b has run here, and is stopped: what waits for it is bounded in bytes.
  {
    auto b = m2.poll("b");
    // Once it listens it has run here, its record written, and an interrupt ends it cleanly;
    // one that came sooner (READY and the record come before the loop takes interrupts) would
    // end it at once and leave its "ready", and the next loop would say no READY.
    const fs::path listening = loop_markers(m2.home() / "rookery" / "b").idle_ready;
    ASSERT_TRUE(wait_until([&] { return fs::exists(listening); })) << b->err();
    b->send_signal(SIGINT);
    ASSERT_TRUE(b->wait_exit().has_value());
  }
  const std::string large(900 * 1024, 'L');
  constexpr int FIT = 2 * 1024 / 900;
  for (int i = 0; i <= FIT; ++i) {
    publish_raw(raw, subject, encode_message({"b", "a", std::to_string(i) + large}));
  }
  std::optional<DeadLetter> over;
  ASSERT_TRUE(wait_until(
      [&] {
        for (const DeadLetter& d : store.dead_letters_newest(5).value_or({})) {
          if (d.reason.find("perch b is not running") != std::string::npos) over = d;
        }
        return over.has_value();
      },
      BATCH_BOUND))
      << m2.bridge->err() << [&] {
           std::string reasons;
           for (const DeadLetter& d : store.dead_letters_newest(10).value_or({})) {
             reasons += d.reason + "\n";
           }
           return reasons;
         }();

  auto b = m2.poll("b");
  ASSERT_TRUE(wait_until([&] { return count_of(b->out(), "</EVENT>") == FIT; }, BATCH_BOUND));
  ProgramRun retried = m2.rook({"bridge", "retry", "#" + std::to_string(over->seq)});
  EXPECT_EQ(retried.exit_code, 0) << retried.err;
  EXPECT_NE(retried.out.find("is handed over again"), std::string::npos) << retried.out;
  EXPECT_TRUE(wait_until([&] { return count_of(b->out(), "</EVENT>") == FIT + 1; }, BATCH_BOUND))
      << m2.bridge->err();
  for (int i = 0; i <= FIT; ++i) {
    EXPECT_EQ(count_of(b->out(), ">" + std::to_string(i) + "LLL"), 1u) << i;
  }
}

TEST(BridgeOptions, RefusedSettingsAndAddressesChangeNothing) {
  Machine m{"m"};
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string says;
  };
  // Code 2 stands for a refused option or address, code 1 for a valid address in a home with
  // nothing configured. The cases share one home, so settings written by one of them would also
  // show up in those after it.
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

namespace kiv {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// A deployment whose streams are small, so that a flood meets its bounds soon.
class SmallDeployment : public Deployment {
 public:
  SmallDeployment()
      : Deployment({"--max-messages", "40", "--max-bytes", "4MiB", "--max-message-size", "1MiB",
                    "--max-messages-per-sender", "20"}) {}

  // A client that is not ours, holding `machine`'s key.
  std::unique_ptr<RawClient> holding_key_of(const std::string& machine) const {
    return std::make_unique<RawClient>(url(), machine, key(machine));
  }
};

// A machine that floods another's stream stops at its own share; what it and others send after
// is refused to them where they can still be told, and arrives once the stream drains.
TEST_F(SmallDeployment, AFloodStopsAtItsBoundAndNothingIsLostBehindIt) {
  m2.bridge->send_signal(SIGTERM);
  ASSERT_EQ(m2.bridge->wait_exit(), 0);
  auto flood = holding_key_of("m1");
  const std::string to_m2 = message_subject("m2", "m1");
  int stored = 0;
  for (int i = 0; i < 30; ++i) {
    auto [status, jerr] =
        flood->js_publish(to_m2, encode_message({"b", "flood", std::string(64 * 1024, 'f')}));
    if (status == NATS_OK) {
      ++stored;
    } else {
      EXPECT_EQ(jerr, JSStreamStoreFailedErr) << i;
    }
  }
  EXPECT_EQ(stored, 20);
  // Beyond the largest message the server takes at all.
  EXPECT_EQ(
      flood->js_publish(to_m2, encode_message({"b", "flood", std::string(2 << 20, 'F')})).first,
      NATS_MAX_PAYLOAD);

  // m1's own send is told, and keeps the message in the outbox; m3 still has its share, up to
  // what the whole stream holds.
  ProgramRun told = m1.rook({"send", "b@m2", "after the flood", "--from", "a"});
  EXPECT_EQ(told.exit_code, 0) << told.err;
  EXPECT_NE(told.err.find("stored in the outbox"), std::string::npos) << told.err;
  auto m3 = holding_key_of("m3");
  int from_m3 = 0;
  for (; from_m3 < 20; ++from_m3) {
    const std::string body = "m3 " + std::to_string(from_m3) + std::string(512 * 1024, 'c');
    auto [status, jerr] =
        m3->js_publish(message_subject("m2", "m3"), encode_message({"b", "c", body}));
    if (status != NATS_OK) {
      EXPECT_EQ(jerr, JSStreamStoreFailedErr);
      break;
    }
  }
  // The stream's bytes ran out before m3's share of messages did.
  EXPECT_GT(from_m3, 0);
  EXPECT_LT(from_m3, 20);

  start_bridge(m2);
  auto b = m2.poll("b");
  ASSERT_TRUE(
      wait_until([&] { return count_of(b->out(), "</EVENT>") >= 20u + from_m3; }, BATCH_BOUND))
      << b->out().size() << m2.bridge->err();
  EXPECT_EQ(count_of(b->out(), "from=\"c@m3\""), static_cast<std::size_t>(from_m3));
  EXPECT_EQ(count_of(b->out(), "from=\"flood@m1\""), 20u);
  // Once there is room again, m1's bridge sends what waited (told to try now, not in a while).
  EXPECT_EQ(m1.rook({"bridge", "retry"}).exit_code, 0);
  EXPECT_TRUE(b->wait_for_out(msg_block("a@m1", "after the flood"), BATCH_BOUND))
      << m1.bridge->err();
}

// A machine outside the deployment is no destination: the send says so at once, and keeps
// nothing for a machine that will never take it.
TEST_F(SmallDeployment, ASendToAMachineOutsideTheDeploymentFails) {
  for (bool through_the_bridge : {true, false}) {
    if (!through_the_bridge) {
      m1.bridge->send_signal(SIGTERM);
      ASSERT_EQ(m1.bridge->wait_exit(), 0);
    }
    ProgramRun run = m1.rook({"send", "b@m9", "anyone there?", "--from", "a"});
    EXPECT_EQ(run.exit_code, 1) << through_the_bridge << run.err;
    EXPECT_NE(run.err.find("no machine m9 in this deployment"), std::string::npos) << run.err;
    EXPECT_EQ(*m1.store().outbox_count(), 0);
  }
}

// A bridge the server refuses tries again once a minute, not in a loop, and says so where a
// person looks; asked to retry, it tries at once.
TEST_F(SmallDeployment, ARefusedBridgeWaitsAMinuteAndSaysWhy) {
  Machine stranger{"m3"};
  const std::filesystem::path seed = stranger.root() / "m3.nk";
  write_file(seed, *new_user_seed() + "\n");
  std::filesystem::permissions(
      seed, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  stranger.bridge =
      stranger.start({"bridge", "--server", url(), "--machine", "m3", "--nkey", path_text(seed)});
  ASSERT_TRUE(stranger.bridge->wait_for_err("refused; trying again once a minute"))
      << stranger.bridge->err();
  std::string status;
  ASSERT_TRUE(wait_until([&] {
    status = stranger.rook({"bridge", "status"}).out;
    return status.find("link: refused since ") != std::string::npos;
  })) << status;
  EXPECT_NE(status.find("; next try "), std::string::npos) << status;
  EXPECT_NE(status.find("uthorization"), std::string::npos) << status;

  const std::size_t refusals = count_of(server->err(), "authentication error");
  EXPECT_EQ(stranger.rook({"bridge", "retry"}).exit_code, 0);
  EXPECT_TRUE(wait_until([&] {
    return count_of(server->err(), "authentication error") > refusals;
  })) << server->err();
  EXPECT_EQ(count_of(stranger.bridge->err(), "refused; trying again"), 1u);
}

}  // namespace
}  // namespace kiv
