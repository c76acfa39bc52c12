// For tests: a private nats-server with JetStream on a free loopback port, its storage in a
// temporary folder. Stopped (and its storage removed) on destruction. POSIX only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "testing/test_support.h"

namespace kiv::testing_support {

class NatsTestServer {
 public:
  // Starts the server and waits until it accepts clients; throws std::runtime_error when the
  // program is missing or does not come up.
  NatsTestServer();

  // The text of a configuration file for the chosen port and storage directory.
  using ConfigMaker =
      std::function<std::string(uint16_t port, const std::filesystem::path& store_dir)>;

  // Starts the server from the configuration that `config` makes (nothing else on its command
  // line), otherwise as above.
  explicit NatsTestServer(const ConfigMaker& config);

  // Starts the server from the file `config_file` as it stands (rewritten by others, and read
  // again on reload()), which has it listen on 127.0.0.1:`port`.
  NatsTestServer(std::filesystem::path config_file, uint16_t port);

  // A port the system just handed out on loopback, free again once this returns.
  static uint16_t free_port();
  ~NatsTestServer();

  // "nats://127.0.0.1:<port>".
  std::string url() const;
  uint16_t port() const { return port_; }

  // What the server has logged so far.
  std::string err() const { return program_ ? program_->err() : ""; }

  // Stops the server (SIGTERM, then waits), keeping its storage.
  void stop();
  // Starts it again on the same port with the same storage.
  void start();
  // Has it read its configuration file again (SIGHUP), and waits until it says so.
  void reload();

 private:
  TempDir storage_;
  uint16_t port_ = 0;
  std::filesystem::path config_file_;  // empty: the server runs from its command line
  std::unique_ptr<BackgroundProgram> program_;
};

}  // namespace kiv::testing_support
