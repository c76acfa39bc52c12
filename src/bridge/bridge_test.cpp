#include "bridge/bridge.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "common/platform.h"
#include "common/text.h"
#include "testing/nats_test_server.h"
#include "testing/test_support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using namespace std::chrono_literals;

const fs::path ROOK = KIV_ROOK_EXE;

// Bound for a whole batch to cross over, redeliveries after a killed bridge included.
constexpr auto BATCH_BOUND = 90s;

std::string msg_block(const std::string& from, const std::string& body) {
  return "<EVENT type=\"msg\" from=\"" + from + "\">" + body + "</EVENT>\n";
}

// One home standing for one machine.
struct Machine {
  explicit Machine(std::string n) : name(std::move(n)) {}

  std::string name;
  TempDir root;
  std::unique_ptr<BackgroundProgram> bridge;

  fs::path home() const { return root.path() / "kiv"; }

  EnvChanges env() const {
    return {{"KIV_HOME", path_text(home())},
            {"USERPROFILE", path_text(root.path())},
            {"HOME", path_text(root.path())},
            {"LOCALAPPDATA", std::nullopt},
            {"KIV_TRACE", std::nullopt},
            {"ROOK_SESSION_ID", std::nullopt},
            {"ROOK_HANDOFF_CHILD", std::nullopt},
            {"ROOK_UNDER_WRAPPER", std::nullopt},
            {"KIV_TRAMPOLINE_GUARD", std::nullopt},
            {"KIV_NATS_URL", std::nullopt},
            {"KIV_NATS_CREDS", std::nullopt},
            {"KIV_NATS_TLS_CA", std::nullopt},
            {"KIV_NATS_TOKEN", std::nullopt},
            {"NO_COLOR", "1"}};
  }

  std::unique_ptr<BackgroundProgram> start(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{ROOK.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<BackgroundProgram>(argv, env(), root.path());
  }

  ProgramRun rook(const std::vector<std::string>& args) const {
    auto program = start(args);
    ProgramRun run;
    run.exit_code = program->wait_exit().value_or(-1);
    run.out = program->out();
    run.err = program->err();
    return run;
  }

  // A running poll loop of `perch`, once it listens.
  std::unique_ptr<BackgroundProgram> poll(const std::string& perch) const {
    auto p = start({"poll", perch, "--interval-ms", "100"});
    EXPECT_TRUE(p->wait_for_err("READY:" + perch)) << p->err();
    return p;
  }
};

class TwoMachines : public ::testing::Test {
 public:
  NatsTestServer server;
  Machine m1{"m1"};
  Machine m2{"m2"};

  void start_bridge(Machine& m) {
    m.bridge = m.start({"bridge", "--server", server.url(), "--machine", m.name});
    ASSERT_TRUE(m.bridge->wait_for_err("connected to")) << m.bridge->err();
  }

  void SetUp() override {
    start_bridge(m1);
    start_bridge(m2);
  }

  // Sends from m1's `from` to `to`; expects the exit code 0.
  ProgramRun send(const Machine& m, const std::string& to, const std::string& body,
                  const std::string& from) {
    ProgramRun run = m.rook({"send", to, body, "--from", from});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return run;
  }
};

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
  // Frozen once it listens and idles: a loop stopped inside a spool write would hold the lock.
  ASSERT_TRUE(wait_until([&] { return fs::exists(m2.home() / "rookery" / "b" / ".idle-ready"); }))
      << b->err();
  b->send_signal(SIGSTOP);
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

TEST_F(TwoMachines, PresenceListsLivePerchesAndForgetsAStoppedBridge) {
  ScopedEnv home("KIV_HOME", path_text(m1.home()));
  auto machines_text = [] {
    auto all = all_machine_perches();
    if (!all) return "error: " + all.error().message;
    std::string text;
    for (const auto& m : *all) {
      text += m.machine + ":";
      for (const auto& p : m.perches) text += " " + p;
      text += ";";
    }
    return text;
  };
  auto b = m2.poll("b");
  auto c = m2.poll("c");
  EXPECT_TRUE(wait_until([&] { return machines_text() == "m1:;m2: b c;"; })) << machines_text();

  c->send_signal(SIGINT);
  ASSERT_TRUE(c->wait_exit().has_value());
  EXPECT_TRUE(wait_until([&] { return machines_text() == "m1:;m2: b;"; })) << machines_text();

  m2.bridge->send_signal(SIGINT);
  EXPECT_EQ(m2.bridge->wait_exit(), 0);
  EXPECT_TRUE(wait_until([&] { return machines_text() == "m1:;"; })) << machines_text();
}

TEST_F(TwoMachines, OneBridgePerHome) {
  ProgramRun second = m1.rook({"bridge", "--server", server.url(), "--machine", "m1"});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_NE(second.err.find("already runs"), std::string::npos) << second.err;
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

}  // namespace
}  // namespace kiv
