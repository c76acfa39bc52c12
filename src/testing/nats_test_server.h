// For tests: a private nats-server with JetStream on a free loopback port, its storage in a
// temporary folder. Stopped (and its storage removed) on destruction. POSIX only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "testing/test_support.h"

namespace kiv::testing_support {

class NatsTestServer {
 public:
  // Starts the server and waits until it accepts clients; throws std::runtime_error when the
  // program is missing or does not come up.
  NatsTestServer();
  ~NatsTestServer();

  // "nats://127.0.0.1:<port>".
  std::string url() const;

  // Stops the server (SIGTERM, then waits), keeping its storage.
  void stop();
  // Starts it again on the same port with the same storage.
  void start();

 private:
  TempDir storage_;
  uint16_t port_ = 0;
  std::unique_ptr<BackgroundProgram> program_;
};

}  // namespace kiv::testing_support
