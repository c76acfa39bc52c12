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
  config.machines = {{"m1", some_public_key()}, {"build-box_2", some_public_key()}};
  config.admin_public_key = some_public_key();
  config.store_dir = dir.path() / "js store $HOME";
  config.listen = "127.0.0.1:14222";
  auto text = server_config_text(config);
  ASSERT_TRUE(text.ok()) << text.error().message;
  EXPECT_NE(text->find("max_payload: " + std::to_string(MAX_PAYLOAD_BYTES + MAX_HEADER_BYTES)),
            std::string::npos);
  write_file(dir.path() / "nats-server.conf", *text);
  ProgramRun check =
      run_program({NATS_SERVER, "-c", path_text(dir.path() / "nats-server.conf"), "-t"});
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err << *text;
}

TEST(ServerConfig, RefusesWhatItCannotWriteSafely) {
  const std::string key = some_public_key();
  const ServerConfig good{{{"m1", key}}, key, "127.0.0.1:4222", "/var/lib/kiv-nats", "", ""};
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

// A plain client of the server as one machine: its key, its inbox prefix, and a record of what
// the server refused it (libnats hears of a refusal after the fact).
class RawClient {
 public:
  RawClient(const std::string& url, const std::string& machine, const fs::path& seed_file) {
    natsOptions* opts = nullptr;
    const std::string key = *seed_file_public_key(seed_file);
    const std::string inbox = inbox_prefix(machine), seed_path = path_text(seed_file);
    if (natsOptions_Create(&opts) != NATS_OK) throw std::runtime_error("natsOptions_Create");
    natsStatus s = natsOptions_SetURL(opts, url.c_str());
    if (s == NATS_OK) s = natsOptions_SetNKeyFromSeed(opts, key.c_str(), seed_path.c_str());
    if (s == NATS_OK) s = natsOptions_SetCustomInboxPrefix(opts, inbox.c_str());
    if (s == NATS_OK) s = natsOptions_SetErrorHandler(opts, &RawClient::on_error, this);
    if (s == NATS_OK) s = natsOptions_SetClosedCB(opts, &RawClient::on_closed, this);
    // Again after a refused signature, as the bridge's link does (one that begins with a zero
    // byte does not reach the server intact).
    for (int attempt = 1; s == NATS_OK && attempt <= 4; ++attempt) {
      s = natsConnection_Connect(&nc_, opts);
      if (s != NATS_CONNECTION_AUTH_FAILED || attempt == 4) break;
      s = NATS_OK;
    }
    natsOptions_Destroy(opts);
    if (s != NATS_OK) throw std::runtime_error(std::string("connect: ") + natsStatus_GetText(s));
  }
  ~RawClient() {
    for (natsSubscription* sub : subs_) natsSubscription_Destroy(sub);
    natsConnection_Close(nc_);
    // libnats calls back in order on one thread: once it says closed, no error call is left
    // to come for this object.
    std::unique_lock<std::mutex> lock(mu_);
    closed_cv_.wait_for(lock, WAIT_BOUND, [this] { return closed_; });
    lock.unlock();
    natsConnection_Destroy(nc_);
  }

  void subscribe(const std::string& subject) {
    natsSubscription* sub = nullptr;
    ASSERT_EQ(natsConnection_SubscribeSync(&sub, nc_, subject.c_str()), NATS_OK) << subject;
    subs_.push_back(sub);
  }
  void publish(const std::string& subject) {
    ASSERT_EQ(natsConnection_PublishString(nc_, subject.c_str(), "{}"), NATS_OK) << subject;
  }

  // The server's refusals so far; a round trip first, so that one it sent for an earlier
  // request has arrived.
  std::string refusals() {
    EXPECT_EQ(natsConnection_FlushTimeout(nc_, 10000), NATS_OK);
    std::lock_guard<std::mutex> lock(mu_);
    return errors_;
  }

 private:
  static void on_error(natsConnection* nc, natsSubscription*, natsStatus, void* self) {
    const char* text = nullptr;
    natsConnection_GetLastError(nc, &text);
    auto* me = static_cast<RawClient*>(self);
    std::lock_guard<std::mutex> lock(me->mu_);
    me->errors_ += std::string(text == nullptr ? "?" : text) + "\n";
  }

  static void on_closed(natsConnection*, void* self) {
    auto* me = static_cast<RawClient*>(self);
    std::lock_guard<std::mutex> lock(me->mu_);
    me->closed_ = true;
    me->closed_cv_.notify_all();
  }

  natsConnection* nc_ = nullptr;
  std::vector<natsSubscription*> subs_;
  std::mutex mu_;
  std::condition_variable closed_cv_;
  bool closed_ = false;
  std::string errors_;
};

// Three machines and a server that knows each by its key, run from the generated text.
class ServerAuthorization : public ::testing::Test {
 public:
  TempDir keys;
  std::unique_ptr<NatsTestServer> server;

  void SetUp() override {
    ServerConfig config;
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
    server = std::make_unique<NatsTestServer>([config](uint16_t port, const fs::path& store) {
      ServerConfig c = config;
      c.listen = "127.0.0.1:" + std::to_string(port);
      c.store_dir = store;
      return server_config_text(c).value();
    });
  }

  // The administrator's is the key of the empty machine name.
  fs::path key_file(const std::string& machine) const {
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
    if (!l) throw std::runtime_error(machine + ": " + l.error().message);
    return std::move(*l);
  }
};

TEST_F(ServerAuthorization, EachMachineReachesItsOwnPartAndNoOneElses) {
  // The administrator makes the streams and the bucket.
  NatsLink admin = link("");
  for (const char* m : {"m1", "m2", "m3"}) ASSERT_TRUE(admin.ensure_stream(m).ok()) << m;
  ASSERT_TRUE(admin.open_presence().ok());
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
    c.subscribe ? client.subscribe(c.subject) : client.publish(c.subject);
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
  s.nkey.clear();
  auto l = NatsLink::connect(s, NatsLink::Mode::kOneShot, 5000ms);
  ASSERT_FALSE(l.ok());
  EXPECT_NE(l.error().message.find("uthorization"), std::string::npos) << l.error().message;
}

}  // namespace
}  // namespace kiv
