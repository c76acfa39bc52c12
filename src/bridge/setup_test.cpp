// `rook bridge setup` through the real program, and the way from its output to two bridges
// that talk through a server started from the configuration it wrote.
#include "bridge/setup.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "base/text.h"
#include "bridge/nkeys.h"
#include "testing/nats_test_server.h"
#include "testing/rook_home.h"
#include "testing/test_support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using namespace std::chrono_literals;

std::string public_key_of(const fs::path& seed_file) {
  auto key = seed_file_public_key(seed_file);
  return key ? *key : "error: " + key.error().message;
}

class BridgeSetup : public ::testing::Test {
 public:
  RookHome admin;
  fs::path dir() const { return admin.root() / "keys"; }
  fs::path key(const std::string& machine) const { return dir() / (machine + ".nk"); }
  std::string config() const { return read_file(dir() / "nats-server.conf"); }

  ProgramRun setup(const std::string& machines, const std::vector<std::string>& more = {}) {
    std::vector<std::string> args{"bridge", "setup", "--machines",
                                  machines, "--dir", path_text(dir())};
    args.insert(args.end(), more.begin(), more.end());
    return admin.rook(args);
  }
};

TEST_F(BridgeSetup, KeepsEachKeyAndWritesTheConfigurationForTheWholeList) {
  ProgramRun first = setup("m1,m2");
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.err, "");
  for (const char* m : {"m1", "m2"}) {
    EXPECT_EQ(mode_of(key(m)), 0600u) << m;
    EXPECT_NE(first.out.find(std::string("rook bridge --server nats://127.0.0.1:4222 --machine ") +
                             m + " --nkey ~/" + m + ".nk\n"),
              std::string::npos)
        << first.out;
  }
  EXPECT_NE(first.out.find("nats-server -c " + path_text(dir() / "nats-server.conf") + "\n"),
            std::string::npos)
      << first.out;
  // What the seeds are, the output never shows.
  for (const char* m : {"m1", "m2"}) {
    EXPECT_EQ(first.out.find(read_file(key(m)).substr(0, 20)), std::string::npos);
  }
  const std::string m1_seed = read_file(key("m1"));
  ProgramRun shown = admin.rook({"bridge", "setup", "--public-key", path_text(key("m1"))});
  EXPECT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_EQ(shown.out, public_key_of(key("m1")) + "\n");

  // A machine added: the others keep their keys. One taken away: its key leaves the server.
  ASSERT_EQ(setup("m1,m2,m3").exit_code, 0);
  EXPECT_EQ(read_file(key("m1")), m1_seed);
  for (const char* m : {"m1", "m2", "m3"}) {
    EXPECT_NE(config().find(public_key_of(key(m))), std::string::npos) << m;
  }
  ProgramRun revoked = setup("m1,m3", {"--listen", "0.0.0.0:4333"});
  ASSERT_EQ(revoked.exit_code, 0) << revoked.err;
  EXPECT_EQ(config().find(public_key_of(key("m2"))), std::string::npos);
  EXPECT_NE(config().find(public_key_of(key("m3"))), std::string::npos);
  EXPECT_NE(config().find("listen: \"0.0.0.0:4333\""), std::string::npos);
  // Listening beyond this machine without TLS is said, and the commands say it too.
  EXPECT_NE(revoked.err.find("without TLS"), std::string::npos) << revoked.err;
  EXPECT_NE(revoked.out.find(":4333 --machine m1 --nkey ~/m1.nk --insecure\n"), std::string::npos)
      << revoked.out;
}

TEST_F(BridgeSetup, RefusedOptionsWriteNothing) {
  write_file(admin.root() / "cert.pem", "x");
  const std::string keys = path_text(dir());
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const Case cases[] = {
      {{"bridge", "setup", "--dir", keys}, "--machines"},
      {{"bridge", "setup", "--machines", "m1"}, "--dir"},
      {{"bridge", "setup", "--machines", "m1,a.b", "--dir", keys}, "invalid machine name 'a.b'"},
      {{"bridge", "setup", "--machines", "m1,m2,m1", "--dir", keys}, "twice"},
      {{"bridge", "setup", "--machines", "m1", "--dir", keys, "--listen", "4222"}, "--listen"},
      {{"bridge", "setup", "--machines", "m1", "--dir", keys, "--tls-cert",
        path_text(admin.root() / "cert.pem")},
       "--tls-key"},
      {{"bridge", "setup", "--machines", "m1", "--dir", keys, "--tls-cert", "none.pem", "--tls-key",
        "none.pem"},
       "none.pem"},
      {{"bridge", "setup", "--machines", "m1", "--public-key", "m1.nk"}, "alone"},
      {{"bridge", "--server", "nats://127.0.0.1:4222", "setup", "--machines", "m1", "--dir", keys},
       "without 'setup'"},
      {{"bridge", "setup", "--machines", "m1", "--dir", keys, "--server", "nats://x"}, "--server"},
  };
  for (const auto& c : cases) {
    ProgramRun run = admin.rook(c.args);
    EXPECT_EQ(run.exit_code, 2) << c.says << ": " << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(fs::exists(dir())) << c.says;
  }
}

TEST_F(BridgeSetup, AKeyFileItCannotUseIsAFailure) {
  fs::create_directories(dir());
  struct Case {
    std::string content;
    fs::perms mode;
    std::string says;
  };
  const Case cases[] = {
      {"not a seed\n", fs::perms::owner_read | fs::perms::owner_write, "holds no user nkey seed"},
      {*new_user_seed() + "\n",
       fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read, "permissions 0604"},
  };
  for (const auto& c : cases) {
    write_file(key("m2"), c.content);
    fs::permissions(key("m2"), c.mode);
    ProgramRun run = setup("m1,m2");
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(dir() / "nats-server.conf"));
    EXPECT_EQ(read_file(key("m2")), c.content);
  }
  ProgramRun missing = admin.rook({"bridge", "setup", "--public-key", path_text(key("none"))});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("cannot read"), std::string::npos) << missing.err;
}

// The arguments of the rook command that `out` prints after `prefix`, "~/" read as `home`.
std::vector<std::string> printed_command(const std::string& out, const std::string& prefix,
                                         const fs::path& home) {
  const std::size_t at = out.find(prefix);
  if (at == std::string::npos) return {};
  std::string line = out.substr(at + prefix.size());
  line = line.substr(0, line.find('\n'));
  std::vector<std::string> args;
  for (std::size_t start = 0; start <= line.size();) {
    const std::size_t end = std::min(line.find(' ', start), line.size());
    std::string word = line.substr(start, end - start);
    if (word.starts_with("~/")) word = path_text(home / word.substr(2));
    args.push_back(word);
    start = end + 1;
  }
  return args;
}

// The way a person follows it: setup, the server from its configuration, then on each machine
// the command setup printed, with its key (and the CA certificate) copied to the machine's home
// directory; a message crosses from one machine to the other.
void follow_the_printed_commands(BridgeSetup& t, const std::vector<std::string>& tls_options,
                                 const fs::path& ca) {
  ProgramRun written;
  NatsTestServer server([&](uint16_t port, const fs::path&) {
    std::vector<std::string> options{"--listen", "127.0.0.1:" + std::to_string(port)};
    options.insert(options.end(), tls_options.begin(), tls_options.end());
    written = t.setup("m1,m2", options);
    return t.config();
  });
  ASSERT_EQ(written.exit_code, 0) << written.err;
  // Once the server runs, the administrator creates the streams where setup was run.
  if (!ca.empty()) fs::copy_file(ca, t.dir() / "ca.pem");
  ProgramRun created =
      t.admin.rook(printed_command(written.out, "then create the streams: rook ", t.admin.root()));
  ASSERT_EQ(created.exit_code, 0) << created.err;
  EXPECT_NE(created.out.find("created the streams of m1,m2"), std::string::npos) << created.out;
  RookHome m1, m2;
  std::vector<std::unique_ptr<BackgroundProgram>> bridges;
  for (auto [home, name] : {std::pair{&m1, "m1"}, {&m2, "m2"}}) {
    fs::copy_file(t.key(name), home->root() / (std::string(name) + ".nk"));
    if (!ca.empty()) fs::copy_file(ca, home->root() / "ca.pem");
    const std::vector<std::string> args =
        printed_command(written.out, std::string("  ") + name + ": rook ", home->root());
    ASSERT_GT(args.size(), 2u) << written.out;
    EXPECT_EQ(args[2].starts_with(ca.empty() ? "nats://" : "tls://"), true) << written.out;
    bridges.push_back(home->start(args));
    ASSERT_TRUE(bridges.back()->wait_for_err("connected to")) << bridges.back()->err();
  }
  auto b = m2.start({"poll", "b", "--interval-ms", "100"});
  ASSERT_TRUE(b->wait_for_err("READY:b")) << b->err();
  ProgramRun sent = m1.rook({"send", "b@m2", "across", "--from", "a"});
  EXPECT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_EQ(sent.err, "");
  EXPECT_TRUE(b->wait_for_out("<EVENT type=\"msg\" from=\"a@m1\">across</EVENT>\n")) << b->out();
  for (auto& bridge : bridges) {
    bridge->send_signal(SIGINT);
    EXPECT_EQ(bridge->wait_exit(), 0) << bridge->err();
  }
}

TEST_F(BridgeSetup, ThePrintedCommandsConnectTwoMachines) {
  follow_the_printed_commands(*this, {}, {});
}

TEST_F(BridgeSetup, ThePrintedCommandsConnectTwoMachinesOverTls) {
  const fs::path cert = admin.root() / "cert.pem", key = admin.root() / "key.pem";
  ProgramRun made =
      run_program({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                   "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                   "-addext", "subjectAltName=DNS:localhost,DNS:127.0.0.1,IP:127.0.0.1", "-keyout",
                   path_text(key), "-out", path_text(cert)});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // The certificate is its own CA.
  follow_the_printed_commands(*this, {"--tls-cert", path_text(cert), "--tls-key", path_text(key)},
                              cert);
}

}  // namespace
}  // namespace kiv
