// Shared by the listener tests: a client socket and a listener bound for a test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string_view>
#include <utility>

#include "common/listener.h"
#include "common/protocol.h"
#include "platform/platform.h"

namespace kiv::testing_support {

// A client that has sent bytes to a listener and keeps its end open until destroyed, as a
// sender must for the listener to see who it is.
struct Client {
  Socket socket;

  static Client connect(const SocketAddress& to) {
    auto s = connect_tcp(to, std::chrono::seconds(5));
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message);
    return Client{s.ok() ? std::move(s).value() : Socket()};
  }
  void send_raw(std::string_view bytes) {
    SocketStream out(socket, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    ASSERT_TRUE(write_all(out, bytes).ok());
  }
  void send_frame(std::string_view reply_to, std::string_view body) {
    SocketStream out(socket, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    ASSERT_TRUE(write_message(out, reply_to, body).ok());
  }
};

// A bound listener; a failed bind fails the test.
inline PerchListener bind_listener(const PerchId& id, std::chrono::milliseconds interval,
                                   std::chrono::milliseconds min_frame_wait = MIN_FRAME_WAIT,
                                   PeerRule rule = PeerRule::any) {
  auto l = PerchListener::bind(id, interval, min_frame_wait, rule);
  if (!l.ok()) ADD_FAILURE() << l.error().message;
  return std::move(l).value();
}

}  // namespace kiv::testing_support
