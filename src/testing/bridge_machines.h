// For tests: homes that stand for machines joined by their bridges through a private
// nats-server, and a client of that server that is no bridge. Header only, for the test
// programs that link GoogleTest. POSIX only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "base/text.h"
#include "bridge/nats_link.h"
#include "bridge/store.h"
#include "bridge/wire.h"
#include "testing/nats_test_server.h"
#include "testing/rook_home.h"
#include "testing/test_support.h"

namespace kiv::testing_support {

// Bound for a whole batch to cross over, redeliveries after a killed bridge included.
constexpr auto BATCH_BOUND = std::chrono::seconds(90);

// The event block a perch prints for a message.
inline std::string msg_block(const std::string& from, const std::string& body) {
  return "<EVENT type=\"msg\" from=\"" + from + "\">" + body + "</EVENT>\n";
}

// One home standing for one machine.
struct Machine : RookHome {
  explicit Machine(std::string n) : name(std::move(n)) {}

  std::string name;
  std::unique_ptr<BackgroundProgram> bridge;

  // A running poll loop of `perch`, once it listens.
  std::unique_ptr<BackgroundProgram> poll(const std::string& perch) const {
    auto p = start({"poll", perch, "--interval-ms", "100"});
    EXPECT_TRUE(p->wait_for_err("READY:" + perch, BATCH_BOUND)) << p->err();
    return p;
  }

  // Sends from this machine's `from` to `to`; expects the exit code 0.
  ProgramRun send(const std::string& to, const std::string& body, const std::string& from) const {
    ProgramRun run = rook({"send", to, body, "--from", from});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return run;
  }

  // The machine's bridge store, opened afresh.
  BridgeStore store() const {
    auto store = BridgeStore::open(home() / "bridge" / "bridge.db");
    EXPECT_TRUE(store.ok()) << store.error().message;
    return std::move(*store);
  }
};

// m1 and m2, each with its bridge running against one server.
class TwoMachines : public ::testing::Test {
 public:
  TwoMachines() = default;
  explicit TwoMachines(const NatsTestServer::ConfigMaker& config) : server(config) {}

  NatsTestServer server;
  Machine m1{"m1"};
  Machine m2{"m2"};

  // Starts `m`'s bridge and waits until it is connected.
  void start_bridge(Machine& m) {
    m.bridge = m.start({"bridge", "--server", server.url(), "--machine", m.name});
    ASSERT_TRUE(m.bridge->wait_for_err("connected to")) << m.bridge->err();
  }

  void SetUp() override {
    start_bridge(m1);
    start_bridge(m2);
  }

  // Sends from `m`'s `from` to `to`; expects the exit code 0.
  ProgramRun send(const Machine& m, const std::string& to, const std::string& body,
                  const std::string& from) {
    return m.send(to, body, from);
  }
};

// A deployment as `rook bridge setup` writes it, for the machines m1, m2 and m3 and the options
// `setup_options`: a server started from the configuration it wrote, on a free loopback port,
// the streams made by the administrator as setup prints it, and the bridges of m1 and m2
// running with their keys. m3's key is for a client that is not ours.
class Deployment : public ::testing::Test {
 public:
  explicit Deployment(std::vector<std::string> setup_options = {})
      : options_(std::move(setup_options)), port_(NatsTestServer::free_port()) {}

  RookHome admin;
  std::unique_ptr<NatsTestServer> server;
  Machine m1{"m1"};
  Machine m2{"m2"};

  std::filesystem::path dir() const { return admin.root() / "kiv-nats"; }
  std::filesystem::path key(const std::string& machine) const { return dir() / (machine + ".nk"); }
  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

  // `rook bridge setup --dir <dir> <args>` as the administrator.
  ProgramRun setup(const std::vector<std::string>& args) const {
    std::vector<std::string> all{"bridge", "setup", "--dir", path_text(dir())};
    all.insert(all.end(), args.begin(), args.end());
    return admin.rook(all);
  }

  // The streams made, or brought to the machines now named, as the administrator.
  void create_streams() const {
    ProgramRun created = setup({"--machines", machines, "--create-streams", url()});
    ASSERT_EQ(created.exit_code, 0) << created.err;
  }

  // The machines of the deployment, as --machines names them.
  std::string machines = "m1,m2,m3";

  // Starts `m`'s bridge with its key, copied to the machine, and waits until it is connected.
  void start_bridge(Machine& m) {
    const std::filesystem::path copy = m.root() / (m.name + ".nk");
    if (!std::filesystem::exists(copy)) {
      std::filesystem::copy_file(key(m.name), copy);
      std::filesystem::permissions(
          copy, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    m.bridge =
        m.start({"bridge", "--server", url(), "--machine", m.name, "--nkey", path_text(copy)});
    ASSERT_TRUE(m.bridge->wait_for_err("connected to")) << m.bridge->err();
  }

  void SetUp() override {
    std::vector<std::string> args{"--machines", machines, "--listen",
                                  "127.0.0.1:" + std::to_string(port_)};
    args.insert(args.end(), options_.begin(), options_.end());
    ProgramRun written = setup(args);
    ASSERT_EQ(written.exit_code, 0) << written.err;
    server = std::make_unique<NatsTestServer>(dir() / "nats-server.conf", port_);
    create_streams();
    start_bridge(m1);
    start_bridge(m2);
  }

  // Sends from `m`'s `from` to `to`; expects the exit code 0.
  ProgramRun send(const Machine& m, const std::string& to, const std::string& body,
                  const std::string& from) {
    return m.send(to, body, from);
  }

 private:
  std::vector<std::string> options_;
  uint16_t port_;
};

// A folder the loader searches first, holding files by the names of the libraries that rook
// loads to reach the server, which no loader can load: a command that needs them fails.
struct WithoutServerLibraries {
  TempDir dir;

  WithoutServerLibraries() {
    for (const char* name : {KIV_NATS_LIBRARY, KIV_CRYPTO_LIBRARY}) {
      write_file(dir.path() / name, "no library");
    }
  }
  EnvChanges env() const { return {{"LD_LIBRARY_PATH", path_text(dir.path())}}; }
};

// A client of `server` that is no bridge: it publishes whatever it likes, under any name.
inline NatsLink raw_client(const NatsTestServer& server) {
  BridgeSettings s;
  s.server = server.url();
  auto link = NatsLink::connect(s, NatsLink::Mode::kOneShot, std::chrono::seconds(5));
  EXPECT_TRUE(link.ok()) << link.error().message;
  return std::move(*link);
}

inline void publish_raw(NatsLink& link, const std::string& subject, const std::string& payload) {
  Status s = link.publish(subject, new_message_id(), payload);
  ASSERT_TRUE(s.ok()) << s.error().message;
}

}  // namespace kiv::testing_support
