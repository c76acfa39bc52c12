#include "common/listener.h"

#include <algorithm>
#include <climits>

#include "common/registry.h"
#include "common/rookery.h"
#include "common/types.h"

namespace kiv {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr int LISTEN_BACKLOG = 128;

Error with_prefix(const char* prefix, const Error& e) { return Error{e.kind, prefix + e.message}; }

// Whole milliseconds from `now` to `t`, rounded up so a wait never ends just short of `t`;
// 0 when `t` has passed, at most INT_MAX.
int ms_until(steady_clock::time_point t, steady_clock::time_point now) {
  if (t <= now) return 0;
  const auto ms = std::chrono::ceil<milliseconds>(t - now).count();
  return static_cast<int>(std::min<int64_t>(ms, INT_MAX));
}

}  // namespace

Result<PerchListener> PerchListener::bind(const PerchId& perch_id, milliseconds poll_interval,
                                          milliseconds min_frame_wait) {
  PerchListener l(perch_id);
  l.min_frame_wait_ = min_frame_wait;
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
    : perch_id_(other.perch_id_),
      rookery_(std::move(other.rookery_)),
      info_path_(std::move(other.info_path_)),
      poll_interval_ms_(other.poll_interval_ms_),
      min_frame_wait_(other.min_frame_wait_),
      socket_(std::move(other.socket_)),
      address_(std::move(other.address_)),
      released_(std::exchange(other.released_, true)),
      pending_(std::move(other.pending_)),
      ready_(std::move(other.ready_)) {}

PerchListener& PerchListener::operator=(PerchListener&& other) noexcept {
  if (this != &other) {
    close_out();
    perch_id_ = other.perch_id_;
    rookery_ = std::move(other.rookery_);
    info_path_ = std::move(other.info_path_);
    poll_interval_ms_ = other.poll_interval_ms_;
    min_frame_wait_ = other.min_frame_wait_;
    socket_ = std::move(other.socket_);
    address_ = std::move(other.address_);
    released_ = std::exchange(other.released_, true);
    pending_ = std::move(other.pending_);
    ready_ = std::move(other.ready_);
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
  // Unacknowledged connections close with a reset: their senders store their messages.
  pending_.clear();
  ready_.clear();
  socket_ = Socket();
}

std::optional<std::string> PerchListener::receive(steady_clock::time_point deadline) {
  if (ready_.empty()) {
    gather(std::min(deadline, steady_clock::now() + milliseconds(poll_interval_ms_)), nullptr);
  }
  while (!ready_.empty()) {
    std::vector<ReceivedFrame> first;
    first.push_back(std::move(ready_.front()));
    ready_.pop_front();
    drop_taken_back(first);
    if (first.empty()) continue;
    acknowledge(first);
    return std::move(first.front().payload);
  }
  return std::nullopt;
}

std::vector<ReceivedFrame> PerchListener::receive_all(steady_clock::time_point deadline,
                                                      DirectoryWatch* watch) {
  gather(deadline, watch);
  std::vector<ReceivedFrame> out(std::make_move_iterator(ready_.begin()),
                                 std::make_move_iterator(ready_.end()));
  ready_.clear();
  return out;
}

void PerchListener::acknowledge(std::vector<ReceivedFrame>& frames) noexcept {
  for (auto& f : frames) {
    set_abortive_close(f.connection, false);
    f.connection = Socket();
  }
}

void PerchListener::drop_taken_back(std::vector<ReceivedFrame>& frames) noexcept {
  std::erase_if(frames, [](const ReceivedFrame& f) { return peer_reset(f.connection); });
}

// Waits for the first complete frame (and takes every other one that is complete by then), a
// change seen by `watch`, or the deadline.
void PerchListener::gather(steady_clock::time_point deadline, DirectoryWatch* watch) {
  const auto start = steady_clock::now();
  const auto until = start + milliseconds(ms_until(deadline, start));
  for (;;) {
    auto now = steady_clock::now();
    drop_expired(now);
    int wait = ready_.empty() ? ms_until(until, now) : 0;
    for (const auto& p : pending_) wait = std::min(wait, ms_until(p.deadline, now));

    const bool listening = pending_.size() < MAX_PENDING_CONNECTIONS;
    std::vector<const Socket*> sockets;
    if (listening) sockets.push_back(&socket_);
    for (const auto& p : pending_) sockets.push_back(&p.socket);
    std::vector<bool> readable;
    const Result<int> rc = wait_any_readable(sockets, readable, watch, wait);
    if (!rc) return;  // a signal, most likely: the loop looks at its stop flag

    const std::size_t first = listening ? 1 : 0;
    const auto sockets_ready = std::count(readable.begin(), readable.end(), true);
    std::vector<PartialFrame> still;
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      if (!readable[first + i] || read_available(pending_[i]))
        still.push_back(std::move(pending_[i]));
    }
    pending_ = std::move(still);
    if (listening && readable[0]) accept_waiting();

    if (!ready_.empty() || *rc > sockets_ready) return;
    if (steady_clock::now() >= until) return;
  }
}

// Accepts every connection that is waiting, up to the bound, and reads what each has sent.
void PerchListener::accept_waiting() {
  const milliseconds frame_wait = std::max(milliseconds(poll_interval_ms_), min_frame_wait_);
  while (pending_.size() < MAX_PENDING_CONNECTIONS && wait_readable(socket_, 0).value_or(false)) {
    SocketAddress from;
    auto conn = accept_connection(socket_, &from);
    if (!conn) return;
    // Loopback is open to every local user; only our own user's processes may talk to a perch.
    // A sender that cannot be attributed any more (it wrote and closed) is served.
    if (peer_owner(*conn) == PeerOwner::other_user) continue;
    // Until the frame is acknowledged, dying or dropping it resets the connection.
    set_abortive_close(*conn, true);
    PartialFrame p{std::move(conn).value(), FrameAssembler{}, steady_clock::now() + frame_wait,
                   from.port};
    if (read_available(p)) pending_.push_back(std::move(p));
  }
}

bool PerchListener::read_available(PartialFrame& p) {
  for (;;) {
    // Straight into the frame: a large one is not copied once more on its way.
    std::size_t want = 0;
    char* room = p.frame.space(want);
    IoResult r = socket_recv(p.socket, room, want, 0);
    if (!r) {
      const ErrorKind kind = r.error().kind;
      return kind == ErrorKind::timed_out || kind == ErrorKind::interrupted;  // else a reset
    }
    if (*r == 0) return false;  // ended early
    switch (p.frame.received(std::min(*r, want))) {
      case FrameAssembler::State::incomplete:
        continue;
      case FrameAssembler::State::complete:
        ready_.push_back(ReceivedFrame{p.frame.take_payload(), std::move(p.socket), p.sender_port});
        return false;
      case FrameAssembler::State::invalid:
        return false;
    }
  }
}

void PerchListener::drop_expired(steady_clock::time_point now) {
  std::vector<PartialFrame> still;
  for (PartialFrame& p : pending_) {
    if (p.deadline > now) {
      still.push_back(std::move(p));
    } else {
      // The loop may come back late: a frame that arrived in time must still be taken, as its
      // sender, having written it and closed, cannot learn that it was dropped.
      (void)read_available(p);
    }
  }
  pending_ = std::move(still);
}

void PerchListener::release() noexcept {
  unregister();
  mark_info_busy(info_path_);
}

void PerchListener::unregister() noexcept {
  try {
    // A loop that took the perch over has a row of its own, which stays.
    (void)unregister_agent_if_pid(perch_id_, current_pid(), rookery_);
  } catch (...) {
    // The rookery cannot be resolved (it stops the thread): the row is left to go stale.
  }
  released_ = true;
}

}  // namespace kiv
