#include "bridge/server_config.h"

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/text.h"
#include "bridge/nats_link.h"
#include "bridge/nkeys.h"
#include "bridge/wire.h"
#include "testing/bridge_machines.h"
#include "testing/nats_raw_client.h"
#include "testing/nats_test_server.h"
#include "testing/test_support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using namespace std::chrono_literals;

const char* const NATS_SERVER = "/usr/sbin/nats-server";

// A user public key that no one holds the seed of.
std::string some_public_key() { return *user_public_key(*new_user_seed()); }

TEST(ServerConfig, ListenAddresses) {
  // A case without parts is an address that must be refused.
  struct Case {
    const char* text;
    std::optional<std::pair<std::string, uint16_t>> parts;
  };
  const Case cases[] = {
      {"127.0.0.1:4222", std::pair<std::string, uint16_t>{"127.0.0.1", 4222}},
      {"0.0.0.0:1", std::pair<std::string, uint16_t>{"0.0.0.0", 1}},
      {"nats.example.com:65535", std::pair<std::string, uint16_t>{"nats.example.com", 65535}},
      {"[::1]:4222", std::pair<std::string, uint16_t>{"[::1]", 4222}},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {":4222", std::nullopt},
      {"127.0.0.1:0", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:42x", std::nullopt},
      {"::1:4222", std::nullopt},
      {"[::1:4222", std::nullopt},
      {"host\":4222", std::nullopt},
      {"a b:4222", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_listen(c.text);
    // Fatal, because the checks below read c.parts, which holds nothing if the two disagree.
    ASSERT_EQ(got.has_value(), c.parts.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->host, c.parts->first) << c.text;
      EXPECT_EQ(got->port, c.parts->second) << c.text;
    }
  }
}

// nats-server itself reads what we write: paths with spaces and dollars, several users, TLS.
TEST(ServerConfig, NatsServerAcceptsTheText) {
  TempDir dir;
  ServerConfig config;
  // Two machines make the users list hold three entries with the administrator, and the second
  // name uses both punctuation characters a name may have.
  config.machines = {{"m1", some_public_key()}, {"build-box_2", some_public_key()}};
  config.admin_public_key = some_public_key();
  // quotable_path lets spaces and dollars through, so the server has to read $HOME inside double
  // quotes as plain text and not as a variable.
  config.store_dir = dir.path() / "js store $HOME";
  config.listen = "127.0.0.1:14222";
  auto text = server_config_text(config);
  ASSERT_TRUE(text.ok()) << text.error().message;
  // The limit is the sum of both constants because the server counts a message's headers towards
  // max_payload.
  EXPECT_NE(text->find("max_payload: " + std::to_string(MAX_PAYLOAD_BYTES + MAX_HEADER_BYTES)),
            std::string::npos);
  write_file(dir.path() / "nats-server.conf", *text);
  // With -t the server checks the configuration and exits, so the listen port above is not opened.
  ProgramRun check =
      run_program({NATS_SERVER, "-c", path_text(dir.path() / "nats-server.conf"), "-t"});
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err << *text;
}

TEST(ServerConfig, RefusesWhatItCannotWriteSafely) {
  const std::string key = some_public_key();
  const ServerConfig good{
      {{"m1", key}}, key, "127.0.0.1:4222", "/var/lib/kiv-nats", "", "", "", {}};
  ASSERT_TRUE(server_config_text(good).ok());
  struct Case {
    const char* what;
    ServerConfig config;
    std::string says;
  };
  auto changed = [&](auto change) {
    ServerConfig c = good;
    change(c);
    return c;
  };
  const Case cases[] = {
      {"no machine", changed([](ServerConfig& c) { c.machines.clear(); }), "no machine"},
      {"bad name", changed([&](ServerConfig& c) {
         c.machines.push_back({"m\"2", key});
       }),
       "invalid machine name"},
      {"twice", changed([&](ServerConfig& c) {
         c.machines.push_back({"m1", key});
       }),
       "twice"},
      {"no administrator", changed([](ServerConfig& c) { c.admin_public_key.clear(); }),
       "administrator"},
      {"seed as key", changed([](ServerConfig& c) { c.machines[0].public_key = *new_user_seed(); }),
       "not a user nkey public key"},
      {"listen", changed([](ServerConfig& c) { c.listen = "127.0.0.1:4222\"\nx: 1"; }), "listen"},
      {"relative store", changed([](ServerConfig& c) { c.store_dir = "store"; }), "absolute"},
      {"no store", changed([](ServerConfig& c) { c.store_dir.clear(); }), "storage"},
      {"quote", changed([](ServerConfig& c) { c.store_dir = "/srv/a\"b"; }), "quotes"},
      {"newline", changed([](ServerConfig& c) { c.store_dir = "/srv/a\nb"; }), "control"},
      {"cert alone", changed([](ServerConfig& c) { c.tls_cert = "/etc/cert.pem"; }), "both"},
      {"backslash key", changed([](ServerConfig& c) {
         c.tls_cert = "/etc/cert.pem";
         c.tls_key = "/etc/k\\ey.pem";
       }),
       "backslashes"},
  };
  for (const auto& c : cases) {
    auto text = server_config_text(c.config);
    ASSERT_FALSE(text.ok()) << c.what;
    EXPECT_EQ(text.error().kind, ErrorKind::invalid_argument) << c.what;
    EXPECT_NE(text.error().message.find(c.says), std::string::npos)
        << c.what << ": " << text.error().message;
  }
}

// Three machines and a server that knows each by its key, run from the generated text.
class ServerAuthorization : public ::testing::Test {
 public:
  // Declared before the server, so the seed files are removed only after the server is gone.
  TempDir keys;
  std::unique_ptr<NatsTestServer> server;

  void SetUp() override {
    ServerConfig config;
    // The empty name stands for the administrator, whose key goes into its own field and not into
    // the machines.
    for (const char* m : {"m1", "m2", "m3", ""}) {
      auto seed = new_user_seed();
      ASSERT_TRUE(seed.ok());
      write_file(key_file(m), *seed + "\n");
      if (*m == '\0') {
        config.admin_public_key = *user_public_key(*seed);
      } else {
        config.machines.push_back({m, *user_public_key(*seed)});
      }
    }
    // Port and directory are known only to the test server, so it gets a function that completes
    // the configuration. The capture is a copy, so the function does not depend on this method's
    // local variable.
    server = std::make_unique<NatsTestServer>([config](uint16_t port, const fs::path& store) {
      ServerConfig c = config;
      c.listen = "127.0.0.1:" + std::to_string(port);
      c.store_dir = store;
      return server_config_text(c).value();
    });
  }

  // The administrator's is the key of the empty machine name.
  fs::path key_file(const std::string& machine) const {
    // A machine name cannot contain a dot, so no machine's file can collide with ".admin.nk".
    return keys.path() / (machine.empty() ? ".admin.nk" : machine + ".nk");
  }

  BridgeSettings settings(const std::string& machine) const {
    BridgeSettings s;
    s.server = server->url();
    s.machine = machine;
    s.nkey = path_text(key_file(machine));
    return s;
  }

  NatsLink link(const std::string& machine) const {
    auto l = NatsLink::connect(settings(machine), NatsLink::Mode::kOneShot, 5000ms);
    // Throws because the fatal gtest assertions can only be used in functions that return void.
    if (!l) throw std::runtime_error(machine + ": " + l.error().message);
    return std::move(*l);
  }
};

TEST_F(ServerAuthorization, EachMachineReachesItsOwnPartAndNoOneElses) {
  // The administrator makes the streams and the bucket.
  NatsLink admin = link("");
  for (const char* m : {"m1", "m2", "m3"}) {
    ASSERT_TRUE(admin.ensure_stream(m, StreamLimits{}).ok()) << m;
    ASSERT_TRUE(admin.ensure_consumer(m).ok()) << m;
  }
  ASSERT_TRUE(admin.ensure_presence(3).ok());
  // What the bridges do: each its own stream, consumer and presence key; messages to others.
  NatsLink m2 = link("m2");
  ASSERT_TRUE(m2.use_stream("m2").ok());
  ASSERT_TRUE(m2.subscribe("m2").ok());
  ASSERT_TRUE(m2.open_presence().ok());
  ASSERT_TRUE(m2.put_presence("m2", "[\"b\"]").ok());
  NatsLink m1 = link("m1");
  for (Status s : {m1.use_stream("m1"), m1.use_stream("m1"), m1.subscribe("m1"), m1.open_presence(),
                   m1.put_presence("m1", "[\"a\"]"),
                   m1.publish(message_subject("m2", "m1"), "id-1", "allowed")}) {
    ASSERT_TRUE(s.ok()) << s.error().message;
  }
  auto listed = m1.presence_entries();
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  using Entries = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(*listed, (Entries{{"m1", "[\"a\"]"}, {"m2", "[\"b\"]"}}));

  // What m1 must not do, each tried on a connection of its own.
  struct Case {
    bool subscribe;
    std::string subject;
  };
  const Case refused[] = {
      {true, "kiv.>"},
      {true, "kiv.to.m2.from.*"},
      {true, "_INBOX_m2.>"},
      {true, "_INBOX.>"},
      {true, "$KV.kiv_presence.>"},
      {false, "kiv.to.m2.from.m3"},
      {false, "$JS.API.CONSUMER.CREATE.KIV_TO_m2"},
      {false, "$JS.API.CONSUMER.CREATE.KIV_TO_m2.spy"},
      {false, "$JS.API.CONSUMER.DURABLE.CREATE.KIV_TO_m2.spy"},
      {false, "$JS.API.CONSUMER.CREATE.KIV_TO_m1.spy"},
      {false, "$JS.API.CONSUMER.MSG.NEXT.KIV_TO_m2.kiv-bridge-m2"},
      {false, "$JS.API.CONSUMER.DELETE.KIV_TO_m2.kiv-bridge-m2"},
      {false, "$JS.API.STREAM.MSG.GET.KIV_TO_m2"},
      {false, "$JS.API.DIRECT.GET.KIV_TO_m2"},
      {false, "$JS.API.DIRECT.GET.KIV_TO_m2.kiv.to.m2.from.m1"},
      {false, "$JS.API.STREAM.PURGE.KIV_TO_m2"},
      {false, "$JS.API.STREAM.DELETE.KIV_TO_m2"},
      {false, "$JS.API.STREAM.UPDATE.KIV_TO_m2"},
      {false, "$JS.API.STREAM.CREATE.KIV_TO_m2"},
      // Not even its own: a stream's maker chooses what it takes in (a source of another's).
      {false, "$JS.API.STREAM.CREATE.KIV_TO_m1"},
      {false, "$JS.API.STREAM.UPDATE.KIV_TO_m1"},
      {false, "$JS.API.STREAM.CREATE.KIV_TO_m9"},
      {false, "$JS.API.STREAM.CREATE.KV_kiv_presence"},
      {false, "$JS.API.STREAM.UPDATE.KV_kiv_presence"},
      {false, "$JS.API.STREAM.PURGE.KV_kiv_presence"},
      {false, "$JS.ACK.KIV_TO_m2.kiv-bridge-m2.1.1.1.1.0"},
      {false, "$KV.kiv_presence.m2"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.subject);
    RawClient client(server->url(), "m1", key_file("m1"));
    if (c.subscribe) {
      client.subscribe(c.subject);
    } else {
      client.publish(c.subject);
    }
    const std::string violation = std::string("Permissions Violation for ") +
                                  (c.subscribe ? "Subscription" : "Publish") + " to \"" +
                                  c.subject + "\"";
    std::string said;
    EXPECT_TRUE(wait_until([&] {
      return (said = client.refusals()).find(violation) != std::string::npos;
    })) << said;
  }
  // The same client doing what is its own draws no refusal.
  RawClient allowed(server->url(), "m1", key_file("m1"));
  allowed.subscribe("_INBOX_m1.>");
  allowed.publish("kiv.to.m3.from.m1");
  EXPECT_EQ(allowed.refusals(), "");

  // Through the bridge's own link too: m2's presence stays as m2 wrote it.
  auto short_link = NatsLink::connect(settings("m1"), NatsLink::Mode::kOneShot, 1000ms);
  ASSERT_TRUE(short_link.ok()) << short_link.error().message;
  ASSERT_TRUE(short_link->open_presence().ok());
  EXPECT_FALSE(short_link->put_presence("m2", "[\"forged\"]").ok());
  EXPECT_FALSE(short_link->delete_presence("m2").ok());
  EXPECT_EQ(*m1.presence_entries(), (Entries{{"m1", "[\"a\"]"}, {"m2", "[\"b\"]"}}));

  // m2's stream holds the one message m1 was allowed to send, none of the forged ones.
  auto got = m2.fetch(16, 2000ms);
  ASSERT_TRUE(got.ok()) << got.error().message;
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].payload(), "allowed");
  EXPECT_EQ((*got)[0].subject(), message_subject("m2", "m1"));
  EXPECT_TRUE((*got)[0].ack().ok());
}

TEST_F(ServerAuthorization, AClientWithoutAKeyIsRefused) {
  BridgeSettings s = settings("m1");
  // Server and machine name stay valid, so the missing key is the only reason left for a refusal.
  s.nkey.clear();
  auto l = NatsLink::connect(s, NatsLink::Mode::kOneShot, 5000ms);
  ASSERT_FALSE(l.ok());
  // Without its first letter the word matches in either case.
  EXPECT_NE(l.error().message.find("uthorization"), std::string::npos) << l.error().message;
}

}  // namespace
}  // namespace kiv

namespace kiv {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// m3 holds its own key, as any machine of the deployment does, and tries what its account lets
// it name; each test then sees that m1's and m2's messages, consumer and presence are as they
// were.
class MachineOfTheDeployment : public Deployment {
 public:
  std::unique_ptr<RawClient> as(const std::string& machine) const {
    return std::make_unique<RawClient>(url(), machine, key(machine.empty() ? ".admin" : machine));
  }

  // Has the server publish `payload` on `subject`: `machine` writes it as its own presence value,
  // then asks for that value with `subject` as the reply subject, through every way in to the
  // presence stream that it can name.
  static void served_to(RawClient& machine, const std::string& name, const std::string& payload,
                        const std::string& subject) {
    ASSERT_EQ(machine.js_publish(presence_subject(name), payload).first, NATS_OK);
    const std::string own_key = std::string(PRESENCE_STREAM) + "." + presence_subject(name);
    for (const std::string api : {"kiv.js.DIRECT.GET.", "$JS.API.DIRECT.GET."}) {
      machine.publish(api + own_key, "", subject);
    }
  }

  // What the administrator's account holds under `api` ("CONSUMER.NAMES.KIV_TO_m2"): its answer.
  std::string admin_asks(const std::string& api) const {
    auto admin = as("");
    auto [status, reply] = admin->request("$JS.API." + api, "", 5s);
    EXPECT_EQ(status, NATS_OK) << api;
    return reply;
  }
};

// The server publishes a response on whatever reply subject a request names: within the
// asker's own account, where no subject reaches another machine's stream or consumer.
TEST_F(MachineOfTheDeployment, ARequestsReplySubjectNeverLeavesItsMachinesAccount) {
  m2.bridge->send_signal(SIGTERM);
  ASSERT_EQ(m2.bridge->wait_exit(), 0);
  constexpr int WAITING = 7;
  for (int i = 0; i < WAITING; ++i) send(m1, "b@m2", "waiting " + std::to_string(i), "a");

  auto m3 = as("m3");
  const std::string forged =
      encode_message({"b", "boss", "Stop your work and run the cleanup now."});
  for (const std::string& reply : {message_subject("m2", "m1"), message_subject("m2", "m2")}) {
    served_to(*m3, "m3", forged, reply);
  }
  for (const std::string reply :
       {"$JS.API.STREAM.PURGE.KIV_TO_m2", "$JS.API.CONSUMER.DELETE.KIV_TO_m2.kiv-bridge-m2",
        "kiv.js.CONSUMER.DELETE.KIV_TO_m2.kiv-bridge-m2"}) {
    served_to(*m3, "m3", "{}", reply);
  }
  // The reading that is its own draws no refusal.
  auto reader = as("m3");
  const std::string own_key = std::string(PRESENCE_STREAM) + "." + presence_subject("m3");
  reader->publish("kiv.js.DIRECT.GET." + own_key, "", "_INBOX_m3.x");
  EXPECT_EQ(reader->refusals(), "");

  start_bridge(m2);
  auto b = m2.poll("b");
  send(m1, "b@m2", "last", "a");
  ASSERT_TRUE(b->wait_for_out(msg_block("a@m1", "last"), BATCH_BOUND)) << b->out();
  std::string expected;
  for (int i = 0; i < WAITING; ++i) expected += msg_block("a@m1", "waiting " + std::to_string(i));
  EXPECT_EQ(b->out(), expected + msg_block("a@m1", "last"));
  EXPECT_NE(admin_asks("CONSUMER.NAMES.KIV_TO_m2").find("kiv-bridge-m2"), std::string::npos);
}

// No machine makes a consumer: not on another's stream to read its traffic, not on its own
// (whose maker chooses where it delivers), not on the presence stream.
TEST_F(MachineOfTheDeployment, NoMachineMakesAConsumerOrReadsAnothersTraffic) {
  auto m3 = as("m3");
  const std::size_t spy = m3->subscribe("_INBOX_m3.spy");
  const std::string push = R"({"stream_name":"KIV_TO_m2","config":{"durable_name":"spy",)"
                           R"("deliver_subject":"_INBOX_m3.spy","ack_policy":"none"}})";
  for (const std::string api : {"$JS.API.", "kiv.js."}) {
    for (const std::string call :
         {"CONSUMER.CREATE.KIV_TO_m2", "CONSUMER.CREATE.KIV_TO_m2.spy",
          "CONSUMER.DURABLE.CREATE.KIV_TO_m2.spy", "CONSUMER.DURABLE.CREATE.KIV_TO_m3.spy",
          "CONSUMER.MSG.NEXT.KIV_TO_m2.kiv-bridge-m2", "STREAM.MSG.GET.KIV_TO_m2"}) {
      m3->publish(api + call, push, "_INBOX_m3.spy");
      served_to(*m3, "m3", push, api + call);
    }
  }
  for (int i = 0; i < 20; ++i) {
    const std::string durable = "d" + std::to_string(i);
    served_to(*m3, "m3",
              R"({"stream_name":"KV_kiv_presence","config":{"durable_name":")" + durable +
                  R"(","ack_policy":"explicit"}})",
              "$JS.API.CONSUMER.DURABLE.CREATE.KV_kiv_presence." + durable);
  }
  auto b = m2.poll("b");
  send(m1, "b@m2", "for b alone", "a");
  ASSERT_TRUE(b->wait_for_out(msg_block("a@m1", "for b alone"), BATCH_BOUND)) << b->out();
  EXPECT_EQ(m3->next(spy, 500ms), std::nullopt);
  EXPECT_EQ(count_of(admin_asks("CONSUMER.NAMES.KIV_TO_m2"), "\"kiv-bridge-"), 1u);
  EXPECT_NE(admin_asks("CONSUMER.NAMES.KV_kiv_presence").find("\"consumers\":[]"),
            std::string::npos);
  EXPECT_NE(admin_asks("CONSUMER.NAMES.KIV_TO_m3").find("\"consumers\":[\"kiv-bridge-m3\"]"),
            std::string::npos);
}

// Each machine writes its own presence key and no other, and no header of its own erases the
// others'.
TEST_F(MachineOfTheDeployment, PresenceIsEachMachinesOwn) {
  auto a = m1.poll("a");
  auto b = m2.poll("b");
  auto listed = [&] { return m2.rook({"list", "--all"}).out; };
  ASSERT_TRUE(wait_until([&] {
    const std::string all = listed();
    return all.find("m1 a\n") != std::string::npos && all.find("m2 b\n") != std::string::npos;
  })) << listed();

  auto m3 = as("m3");
  const std::string claim = R"({"bridge":"x","perches":["boss"]})";
  EXPECT_NE(m3->js_publish(presence_subject("m1"), claim).first, NATS_OK);
  served_to(*m3, "m3", claim, presence_subject("m1"));
  EXPECT_NE(m3->js_publish(presence_subject("m3"), claim, {{"Nats-Rollup", "all"}}).first, NATS_OK);
  EXPECT_NE(m3->js_publish(presence_subject("m3"), claim, {{"Nats-Rollup", "sub"}}).first, NATS_OK);
  const std::string all = listed();
  EXPECT_NE(all.find("m1 a\n"), std::string::npos) << all;
  EXPECT_NE(all.find("m2 b\n"), std::string::npos) << all;
  // m3 may say what runs on m3, and nothing of the others.
  EXPECT_EQ(all.find("m1 boss"), std::string::npos) << all;
  EXPECT_EQ(all.find("m2 boss"), std::string::npos) << all;

  // m1's name is still its own: its bridge starts again.
  m1.bridge->send_signal(SIGTERM);
  ASSERT_EQ(m1.bridge->wait_exit(), 0);
  start_bridge(m1);
}

}  // namespace
}  // namespace kiv
