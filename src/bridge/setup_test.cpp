// `rook bridge setup` through the real program, and the way from its output to two bridges
// that talk through a server started from the configuration it wrote.
#include "bridge/setup.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <map>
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

// Gives the error text in place of a key, so a seed that cannot be read shows its reason in the
// failed comparison.
std::string public_key_of(const fs::path& seed_file) {
  auto key = seed_file_public_key(seed_file);
  return key ? *key : "error: " + key.error().message;
}

// Gives each test an administrator's home and runs setup there. The output directory is not
// created here, so setup has to make it and a test can check that it is absent. The members are
// public because follow_the_printed_commands, a free function, works on the fixture by reference.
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
  // What a run leaves out keeps its value from the run before: the machines and the address.
  ProgramRun kept =
      admin.rook({"bridge", "setup", "--dir", path_text(dir()), "--max-messages", "7"});
  ASSERT_EQ(kept.exit_code, 0) << kept.err;
  EXPECT_NE(kept.out.find("for m1 (key kept) m3 (key kept)\n"), std::string::npos) << kept.out;
  EXPECT_NE(config().find("listen: \"0.0.0.0:4333\""), std::string::npos);
  EXPECT_NE(read_file(dir() / "setup.json").find("\"max_messages\": 7"), std::string::npos);
}

TEST_F(BridgeSetup, RefusedOptionsWriteNothing) {
  // Exists so that the case with --tls-cert alone is wrong only in lacking --tls-key.
  write_file(admin.root() / "cert.pem", "x");
  const std::string keys = path_text(dir());
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  // Among the rows, a.b fails on its dot and 4222 lacks a host. The row with none.pem names both
  // TLS files, so it passes the rule that they go together and is stopped by the check that they
  // exist.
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
    // Exit code 2 marks refused options; a failure while working gives 1.
    EXPECT_EQ(run.exit_code, 2) << c.says << ": " << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    // Checked after each case, so a directory made by one cannot be blamed on a later one.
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
  // Each row has one fault: the first file has a fitting mode but no seed, the second a real seed
  // but a mode that lets others read it.
  const Case cases[] = {
      {"not a seed\n", fs::perms::owner_read | fs::perms::owner_write, "holds no user nkey seed"},
      {*new_user_seed() + "\n",
       fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read, "permissions 0604"},
  };
  for (const auto& c : cases) {
    write_file(key("m2"), c.content);
    fs::permissions(key("m2"), c.mode);
    // m1 is handled first and gets its key, then m2 stops the run. In the second round m1's key is
    // already there and is kept.
    ProgramRun run = setup("m1,m2");
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(dir() / "nats-server.conf"));
    // A file that setup cannot use is neither repaired nor replaced by a new seed.
    EXPECT_EQ(read_file(key("m2")), c.content);
  }
  // This takes the --public-key branch, which reads the seed file directly and never reaches
  // machine_key.
  ProgramRun missing = admin.rook({"bridge", "setup", "--public-key", path_text(key("none"))});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("cannot read"), std::string::npos) << missing.err;
}

// The arguments of the rook command that `out` prints after `prefix`, "~/" read as `home`.
std::vector<std::string> printed_command(const std::string& out, const std::string& prefix,
                                         const fs::path& home) {
  const std::size_t at = out.find(prefix);
  // No such line gives an empty list, which the callers see as a command that fails or has too few
  // words.
  if (at == std::string::npos) return {};
  std::string line = out.substr(at + prefix.size());
  line = line.substr(0, line.find('\n'));
  std::vector<std::string> args;
  // Splits at single spaces and knows no quoting, so the printed command must hold no path with a
  // space. For "bridge --nkey ~/m1.nk", 21 characters long, words start at 0, 7 and 14; the last
  // ends at 21, which sets start to 22 and ends the loop.
  for (std::size_t start = 0; start <= line.size();) {
    const std::size_t end = std::min(line.find(' ', start), line.size());
    std::string word = line.substr(start, end - start);
    // The words are passed on as an argument list, with no shell to expand "~/".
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

// Where there is no DNS: a certificate made for the address alone, as the README makes one.
TEST_F(BridgeSetup, ThePrintedCommandsConnectTwoMachinesOverTlsToAnAddress) {
  const fs::path cert = admin.root() / "cert.pem", key = admin.root() / "key.pem";
  ProgramRun made = run_program({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                 "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                                 "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                                 "-keyout", path_text(key), "-out", path_text(cert)});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // The certificate is its own CA.
  follow_the_printed_commands(*this, {"--tls-cert", path_text(cert), "--tls-key", path_text(key)},
                              cert);
}

// The keys' folder is made the user's alone; one made by hand that others may open is named,
// with the command that mends it.
TEST_F(BridgeSetup, TheKeysFolderIsTheUsersAlone) {
  ASSERT_EQ(setup("m1").exit_code, 0);
  EXPECT_EQ(mode_of(dir()), 0700u);
  fs::permissions(dir(),
                  fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec,
                  fs::perm_options::add);
  ProgramRun again = setup("m1");
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NE(again.err.find("is open to others (mode 0755); run: chmod 700 " + path_text(dir())),
            std::string::npos)
      << again.err;
}

// A certificate made for a name, reached by an address it was not made for, stays so until
// someone mends it: the bridge says why, and tries once a minute, as for a refused key.
TEST_F(BridgeSetup, ACertificateForAnotherAddressIsTriedOnceAMinute) {
  const fs::path cert = admin.root() / "cert.pem", key = admin.root() / "key.pem";
  ProgramRun made = run_program({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                 "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                                 "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
                                 "-keyout", path_text(key), "-out", path_text(cert)});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const uint16_t port = NatsTestServer::free_port();
  ASSERT_EQ(setup("m1", {"--listen", "127.0.0.1:" + std::to_string(port), "--tls-cert",
                         path_text(cert), "--tls-key", path_text(key)})
                .exit_code,
            0);
  NatsTestServer server(dir() / "nats-server.conf", port);
  RookHome m1;
  fs::copy_file(this->key("m1"), m1.root() / "m1.nk");
  auto bridge =
      m1.start({"bridge", "--server", "tls://127.0.0.1:" + std::to_string(port), "--machine", "m1",
                "--nkey", path_text(m1.root() / "m1.nk"), "--tls-ca", path_text(cert)});
  ASSERT_TRUE(bridge->wait_for_err("(refused; trying again once a minute)")) << bridge->err();
  EXPECT_NE(bridge->err().find("IP address mismatch"), std::string::npos) << bridge->err();
  std::string status;
  EXPECT_TRUE(wait_until([&] {
    status = m1.rook({"bridge", "status"}).out;
    return status.find("link: refused since ") != std::string::npos &&
           status.find("IP address mismatch") != std::string::npos;
  })) << status;
}

}  // namespace
}  // namespace kiv

namespace kiv {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// `text` with every run of white space, and each line continuation, as one space.
std::string one_line(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (std::isspace(static_cast<unsigned char>(text[i]))) {
      if (!out.empty() && out.back() != ' ') out += ' ';
      continue;
    }
    out += text[i];
  }
  return out;
}

// The README's runbook followed as a person follows it, on loopback: each command as the README
// writes it (the test fails when the README no longer holds it), with the server's name and
// port made this test's, each machine a home of its own with its own HOME, over TLS with a
// certificate for a name. Then a machine added and one revoked.
class Runbook : public ::testing::Test {
 public:
  RookHome admin;  // the server's host
  std::map<std::string, std::unique_ptr<RookHome>> machines;
  std::map<std::string, std::unique_ptr<BackgroundProgram>> bridges;
  std::map<std::string, std::unique_ptr<BackgroundProgram>> polls;  // perch b of each machine
  const uint16_t port = NatsTestServer::free_port();
  std::unique_ptr<NatsTestServer> server;
  const std::string readme = one_line(read_file(KIV_README));

  // The command as this test runs it.
  std::string here(std::string command) const {
    for (const auto& [from, to] :
         std::vector<std::pair<std::string, std::string>>{{"nats.example.com", "localhost"},
                                                          {"0.0.0.0:4222", "127.0.0.1:4222"},
                                                          {":4222", ":" + std::to_string(port)}}) {
      for (std::size_t at = 0; (at = command.find(from, at)) != std::string::npos;
           at += to.size()) {
        command.replace(at, from.size(), to);
      }
    }
    return command;
  }

  // The environment of `home`, with the rook under test first on the PATH.
  static EnvChanges env_of(const RookHome& home) {
    const std::string bin = path_text(std::filesystem::path(KIV_ROOK_EXE).parent_path());
    return home.env({{"PATH", bin + ":/usr/bin:/bin:/usr/sbin:/sbin"}});
  }

  // Checks that the README holds `command`, then starts it as it stands there (with this test's
  // server) in `home`'s HOME, by bash.
  std::unique_ptr<BackgroundProgram> start(const RookHome& home, const std::string& command) {
    EXPECT_NE(readme.find(one_line(command)), std::string::npos)
        << "the README no longer says: " << command;
    return std::make_unique<BackgroundProgram>(
        std::vector<std::string>{"/bin/bash", "-c", here(command)}, env_of(home), home.root());
  }

  // As start, to its end: its standard output, after checking that it succeeded.
  std::string run(const RookHome& home, const std::string& command) {
    auto p = start(home, command);
    const auto code = p->wait_exit(std::chrono::seconds(60));
    EXPECT_EQ(code, 0) << command << "\n" << p->out() << p->err();
    return p->out();
  }

  RookHome& machine(const std::string& name) {
    auto& m = machines[name];
    if (!m) m = std::make_unique<RookHome>();
    return *m;
  }

  // Step 6 and 7 for `name`: its key and the CA copied to it, then its bridge, connected.
  void join(const std::string& name) {
    RookHome& m = machine(name);
    EXPECT_NE(readme.find("scp ~/kiv-nats/m1.nk ~/kiv-nats/ca.pem m1:"), std::string::npos);
    for (const std::string& file : {name + ".nk", std::string("ca.pem")}) {
      std::filesystem::copy_file(admin.root() / "kiv-nats" / file, m.root() / file,
                                 std::filesystem::copy_options::overwrite_existing);
    }
    std::filesystem::permissions(
        m.root() / (name + ".nk"),
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const std::string bridge =
        "rook bridge --server tls://nats.example.com:4222 --machine m1 --nkey ~/m1.nk --tls-ca "
        "~/ca.pem";
    EXPECT_NE(readme.find(bridge), std::string::npos);
    std::string mine = bridge;
    for (std::size_t at = 0; (at = mine.find("m1", at)) != std::string::npos; at += name.size()) {
      mine.replace(at, 2, name);
    }
    bridges[name] = std::make_unique<BackgroundProgram>(
        std::vector<std::string>{"/bin/bash", "-c", "exec " + here(mine)}, env_of(m), m.root());
    ASSERT_TRUE(bridges[name]->wait_for_err("connected to")) << bridges[name]->err();
  }

  // A message from `from`'s perch a to `to`'s perch b, printed there.
  void message(const std::string& from, const std::string& to, const std::string& body) {
    auto& b = polls[to];
    if (!b) {
      b = machine(to).start({"poll", "b", "--interval-ms", "100"});
      ASSERT_TRUE(b->wait_for_err("READY:b")) << b->err();
    }
    ProgramRun sent = machine(from).rook({"send", "b@" + to, body, "--from", "a"});
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_TRUE(
        b->wait_for_out("<EVENT type=\"msg\" from=\"a@" + from + "\">" + body + "</EVENT>\n"))
        << b->out() << bridges[from]->err() << bridges[to]->err();
  }

  // The reload of the README, once the server has said it reloaded.
  void reload() {
    const std::size_t before = count_of(server->err(), "Reloaded: accounts");
    run(admin,
        "for i in 1 2; do nats-server --signal reload=$HOME/kiv-nats/nats-server.pid; sleep 1; "
        "done");
    EXPECT_TRUE(wait_until([&] {
      return count_of(server->err(), "Reloaded: accounts") >= before + 2;
    })) << server->err();
  }
};

TEST_F(Runbook, ItsCommandsInOrderJoinMachinesOverTlsAddOneAndRevokeOne) {
  // 1 and 2: the folder and a certificate for a name.
  run(admin, "mkdir -m 700 ~/kiv-nats && cd ~/kiv-nats");
  EXPECT_EQ(mode_of(admin.root() / "kiv-nats"), 0700u);
  for (const std::string step :
       {"openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 "
        "\\\n    -subj /CN=kiv-ca -keyout ca-key.pem -out ca.pem",
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \\\n"
        "    -subj /CN=nats.example.com -keyout server-key.pem -out server.csr",
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 825 "
        "\\\n    -extfile <(echo subjectAltName=DNS:nats.example.com) -out server-cert.pem"}) {
    EXPECT_NE(readme.find(one_line(step)), std::string::npos) << step;
    BackgroundProgram p({"/bin/bash", "-c", "cd ~/kiv-nats && " + here(step)}, env_of(admin),
                        admin.root());
    ASSERT_EQ(p.wait_exit(), 0) << p.err();
  }

  // 3 to 5: the keys and configuration, the server, the streams.
  const std::string written =
      run(admin,
          "rook bridge setup --machines m1,m2,m3 --dir ~/kiv-nats --listen 0.0.0.0:4222 \\\n"
          "    --public-url tls://nats.example.com:4222 \\\n"
          "    --tls-cert ~/kiv-nats/server-cert.pem --tls-key ~/kiv-nats/server-key.pem");
  EXPECT_NE(written.find("rook bridge --server tls://localhost:" + std::to_string(port) +
                         " --machine m1 --nkey ~/m1.nk --tls-ca ~/ca.pem\n"),
            std::string::npos)
      << written;
  EXPECT_NE(readme.find("nats-server -c ~/kiv-nats/nats-server.conf"), std::string::npos);
  server = std::make_unique<NatsTestServer>(admin.root() / "kiv-nats" / "nats-server.conf", port);
  const std::string create_streams =
      "rook bridge setup --dir ~/kiv-nats --create-streams tls://nats.example.com:4222 \\\n"
      "    --tls-ca ~/kiv-nats/ca.pem";
  const std::string created = run(admin, create_streams);
  EXPECT_NE(created.find("created the streams of m1,m2,m3"), std::string::npos) << created;
  EXPECT_EQ(created.find("then create the streams"), std::string::npos) << created;
  // What setup wrote before stands: TLS and the port, through a reload.
  const std::string config = read_file(admin.root() / "kiv-nats" / "nats-server.conf");
  EXPECT_NE(config.find("listen: \"127.0.0.1:" + std::to_string(port) + "\""), std::string::npos);
  EXPECT_NE(config.find("tls {"), std::string::npos) << config;
  reload();

  // 6 to 8: two machines, a message each way, and what a person checks.
  join("m1");
  join("m2");
  message("m1", "m2", "hello");
  message("m2", "m1", "hi");
  std::string status = machine("m1").rook({"bridge", "status"}).out;
  EXPECT_NE(status.find("link: connected since "), std::string::npos) << status;

  // A machine added: the others go on; it joins once the server has reloaded.
  run(admin, "rook bridge setup --machines m1,m2,m3,m4 --dir ~/kiv-nats");
  reload();
  EXPECT_NE(run(admin, create_streams).find("created the streams of m1,m2,m3,m4"),
            std::string::npos);
  join("m4");
  message("m1", "m4", "welcome");
  message("m2", "m1", "still here");

  // A machine revoked: its stream goes, a send to it fails at once, and its bridge is refused.
  run(admin, "rook bridge setup --machines m1,m3,m4 --dir ~/kiv-nats");
  reload();
  EXPECT_NE(run(admin, create_streams).find("removed m2: its stream, consumer and presence"),
            std::string::npos);
  ProgramRun to_revoked = machine("m1").rook({"send", "b@m2", "are you there?", "--from", "a"});
  EXPECT_EQ(to_revoked.exit_code, 1) << to_revoked.err;
  EXPECT_NE(to_revoked.err.find("no machine m2 in this deployment"), std::string::npos)
      << to_revoked.err;
  EXPECT_TRUE(wait_until([&] {
    status = machine("m2").rook({"bridge", "status"}).out;
    return status.find("link: refused since ") != std::string::npos;
  })) << status
      << bridges["m2"]->err();
  message("m4", "m1", "after the revocation");
  // Its presence went with it; the others' stands.
  std::string all;
  EXPECT_TRUE(wait_until([&] {
    all = machine("m1").rook({"list", "--all"}).out;
    return all.find("m4 b\n") != std::string::npos;
  })) << all;
  EXPECT_EQ(all.find("m2 "), std::string::npos) << all;
}

}  // namespace
}  // namespace kiv
