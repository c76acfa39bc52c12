#include "common/listener.h"

#include <algorithm>
#include <climits>

#include "common/protocol.h"
#include "common/registry.h"
#include "common/rookery.h"
#include "common/types.h"

namespace kiv {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr int LISTEN_BACKLOG = 128;

// Least time an accepted sender gets to deliver its frame, so a poll interval of almost
// nothing does not turn away every local sender that is a moment slow to write.
constexpr milliseconds MIN_FRAME_WAIT{100};

Error with_prefix(const char* prefix, const Error& e) { return Error{e.code, prefix + e.message}; }

}  // namespace

Result<PerchListener> PerchListener::bind(std::string_view perch_id, milliseconds poll_interval) {
  PerchListener l;
  l.perch_id_ = std::string(perch_id);
  l.rookery_ = rookery_dir();
  l.info_path_ = info_json_path(perch_id);

  auto socket = listen_tcp(SocketAddress{"127.0.0.1", 0}, LISTEN_BACKLOG);
  if (!socket) return with_prefix("Failed to bind TCP listener: ", socket.error());
  auto address = local_address(*socket);
  if (!address) return with_prefix("Failed to get local address: ", address.error());
  if (auto st = register_agent(perch_id, *address, l.rookery_); !st) {
    return with_prefix("Failed to register address: ", st.error());
  }
  l.socket_ = std::move(socket).value();
  l.address_ = std::move(address).value();
  // Intervals beyond 32 bits of milliseconds are held at the largest one that fits.
  l.poll_interval_ms_ =
      static_cast<int32_t>(std::clamp<int64_t>(poll_interval.count(), INT32_MIN, INT32_MAX));
  return l;
}

PerchListener::PerchListener(PerchListener&& other) noexcept
    : perch_id_(std::move(other.perch_id_)),
      rookery_(std::move(other.rookery_)),
      info_path_(std::move(other.info_path_)),
      poll_interval_ms_(other.poll_interval_ms_),
      socket_(std::move(other.socket_)),
      address_(std::move(other.address_)),
      released_(std::exchange(other.released_, true)) {}

PerchListener& PerchListener::operator=(PerchListener&& other) noexcept {
  if (this != &other) {
    close_out();
    perch_id_ = std::move(other.perch_id_);
    rookery_ = std::move(other.rookery_);
    info_path_ = std::move(other.info_path_);
    poll_interval_ms_ = other.poll_interval_ms_;
    socket_ = std::move(other.socket_);
    address_ = std::move(other.address_);
    released_ = std::exchange(other.released_, true);
  }
  return *this;
}

PerchListener::~PerchListener() { close_out(); }

void PerchListener::close_out() noexcept {
  // A moved-from listener owns nothing and must not touch the registry row it handed on.
  if (!socket_.valid()) return;
  if (!released_) {
    unregister();
    mark_info_busy(info_path_);
  }
  socket_ = Socket();
}

std::optional<std::string> PerchListener::receive(steady_clock::time_point deadline) {
  const auto now = steady_clock::now();
  const int64_t left =
      deadline > now ? std::chrono::floor<milliseconds>(deadline - now).count() : 0;
  const int wait = static_cast<int>(
      std::max<int64_t>(std::min<int64_t>(std::min<int64_t>(left, INT_MAX), poll_interval_ms_), 0));

  if (wait_readable(socket_, wait) != 1) return std::nullopt;
  auto conn = accept_connection(socket_);
  if (!conn) return std::nullopt;
  // Loopback is open to every local user; only our own user's processes may talk to a perch.
  if (!peer_is_same_user(*conn)) return std::nullopt;

  // A sender that connects and then stalls must not hold the poll loop.
  const milliseconds frame_wait = std::max(milliseconds(poll_interval_ms_), MIN_FRAME_WAIT);
  SocketStream stream(*conn, steady_clock::now() + frame_wait);
  auto payload = read_message(stream);
  if (!payload) return std::nullopt;
  return std::move(payload).value();
}

void PerchListener::release() noexcept {
  unregister();
  mark_info_busy(info_path_);
}

void PerchListener::unregister() noexcept {
  try {
    (void)unregister_agent(perch_id_, rookery_);
  } catch (...) {
  }
  released_ = true;
}

}  // namespace kiv
