#include "testing/nats_test_server.h"

#include <signal.h>

#include <filesystem>
#include <stdexcept>

#include "base/text.h"
#include "platform/platform.h"

namespace kiv::testing_support {

namespace {

const char* const NATS_SERVER = "/usr/sbin/nats-server";

// A port the system just handed out on loopback; free again once the socket closes.
uint16_t free_loopback_port() {
  auto s = listen_tcp(SocketAddress{"127.0.0.1", 0}, 1);
  if (!s) throw std::runtime_error("no free loopback port: " + s.error().message);
  auto a = local_address(*s);
  if (!a) throw std::runtime_error("no free loopback port: " + a.error().message);
  return a->port;
}

}  // namespace

NatsTestServer::NatsTestServer() : port_(free_loopback_port()) { start(); }

NatsTestServer::NatsTestServer(const ConfigMaker& config) : port_(free_loopback_port()) {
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
  program_ = std::make_unique<BackgroundProgram>(
      config_file_.empty()
          ? std::vector<std::string>{NATS_SERVER, "-a", "127.0.0.1", "-p", std::to_string(port_),
                                     "-js", "-sd", path_text(storage_.path())}
          : std::vector<std::string>{NATS_SERVER, "-c", path_text(config_file_)});
  if (!program_->wait_for_err("Server is ready")) {
    throw std::runtime_error("nats-server did not come up: " + program_->err());
  }
}

void NatsTestServer::stop() {
  if (!program_) return;
  program_->send_signal(SIGTERM);
  (void)program_->wait_exit();
  program_.reset();
}

}  // namespace kiv::testing_support
