/*
 * Runs a real nats-server as a child process and follows its log to learn when it is ready or has
 * reloaded. Each constructor settles the port, and two of them a configuration file, before
 * start() turns these into a command line. An empty program_ means that no server runs, and stop()
 * and reload() then do nothing.
 */
#include "testing/nats_test_server.h"

#include <signal.h>

#include <filesystem>
#include <stdexcept>

#include "base/text.h"
#include "platform/platform.h"

namespace kiv::testing_support {

namespace {

const char* const NATS_SERVER = "/usr/sbin/nats-server";

}  // namespace

// Listening on port 0 makes the system choose a port; the address read back from the socket tells
// which.
uint16_t NatsTestServer::free_port() {
  auto s = listen_tcp(SocketAddress{"127.0.0.1", 0}, 1);
  if (!s) throw std::runtime_error("no free loopback port: " + s.error().message);
  auto a = local_address(*s);
  if (!a) throw std::runtime_error("no free loopback port: " + a.error().message);
  return a->port;
}

NatsTestServer::NatsTestServer() : port_(free_port()) { start(); }

NatsTestServer::NatsTestServer(std::filesystem::path config_file, uint16_t port)
    : port_(port), config_file_(std::move(config_file)) {
  start();
}

// The file must be written before start(), since the server reads it on launch. `config` has to
// use the port it is given, because url() names that one.
NatsTestServer::NatsTestServer(const ConfigMaker& config) : port_(free_port()) {
  config_file_ = storage_.path() / "nats-server.conf";
  write_file(config_file_, config(port_, storage_.path() / "jetstream"));
  start();
}

NatsTestServer::~NatsTestServer() { stop(); }

std::string NatsTestServer::url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

void NatsTestServer::start() {
  if (!std::filesystem::exists(NATS_SERVER)) {
    throw std::runtime_error(std::string(NATS_SERVER) +
                             " is missing; scripts/setup.sh installs it (Debian nats-server)");
  }
  // Without a configuration file the flags say everything: -js turns JetStream on and -sd names
  // its storage folder.
  program_ = std::make_unique<BackgroundProgram>(
      config_file_.empty()
          ? std::vector<std::string>{NATS_SERVER, "-a", "127.0.0.1", "-p", std::to_string(port_),
                                     "-js", "-sd", path_text(storage_.path())}
          : std::vector<std::string>{NATS_SERVER, "-c", path_text(config_file_)});
  if (!program_->wait_for_err("Server is ready")) {
    throw std::runtime_error("nats-server did not come up: " + program_->err());
  }
}

void NatsTestServer::reload() {
  if (!program_) return;
  // An earlier reload leaves the same text in the log, so only a higher count proves this one:
  // after one reload `before` is 1 and the wait ends at 2.
  const std::size_t before = count_of(program_->err(), "Reloaded server configuration");
  program_->send_signal(SIGHUP);
  if (!wait_until(
          [&] { return count_of(program_->err(), "Reloaded server configuration") > before; })) {
    throw std::runtime_error("nats-server did not reload: " + program_->err());
  }
}

void NatsTestServer::stop() {
  if (!program_) return;
  // The wait lets the server finish with its storage before a later start() or the removal of
  // storage_ touches the same folder.
  program_->send_signal(SIGTERM);
  (void)program_->wait_exit();
  program_.reset();
}

}  // namespace kiv::testing_support
