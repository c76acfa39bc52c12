// A perch's loopback listener: a TCP socket on 127.0.0.1, published in the registry, from which
// the poll loop takes one frame per receive. Owned by the thread that runs the poll loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/platform.h"
#include "common/result.h"

namespace kiv {

class PerchListener {
 public:
  // Binds 127.0.0.1:0 (backlog 128) and registers the address under `perch_id`. Errors are
  // texts: "Failed to bind TCP listener: ...", "Failed to get local address: ...",
  // "Failed to register address: ...". Throws ThreadStop when the rookery cannot be created.
  static Result<PerchListener> bind(std::string_view perch_id,
                                    std::chrono::milliseconds poll_interval);

  PerchListener(PerchListener&& other) noexcept;
  PerchListener& operator=(PerchListener&& other) noexcept;
  PerchListener(const PerchListener&) = delete;
  PerchListener& operator=(const PerchListener&) = delete;
  // Unless released or unregistered: removes the registry row and marks the record BUSY.
  ~PerchListener();

  // Waits for one connection no longer than the poll interval and the time left to `deadline`,
  // and returns its frame's payload. Frames from another user's process, bad or incomplete
  // frames (a peer gets one poll interval from the accept to send its frame) yield nullopt.
  std::optional<std::string> receive(std::chrono::steady_clock::time_point deadline);

  // Removes the registry row and marks the info record BUSY.
  void release() noexcept;
  // Removes the registry row only.
  void unregister() noexcept;
  // Leaves the registry row and the info record as they are, for a wrapper that restarts the
  // perch; destruction then only closes the socket.
  void abandon() noexcept { released_ = true; }

  const SocketAddress& address() const { return address_; }

 private:
  PerchListener() = default;
  void close_out() noexcept;

  std::string perch_id_;
  std::filesystem::path rookery_;
  std::filesystem::path info_path_;
  int32_t poll_interval_ms_ = 0;
  Socket socket_;
  SocketAddress address_;
  bool released_ = false;
};

}  // namespace kiv
