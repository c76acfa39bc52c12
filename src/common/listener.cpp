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

// How long the system's word on a sender stands: a burst from one sender costs one look.
constexpr auto VOUCHER_LIFETIME = std::chrono::seconds(1);
// Pairs remembered at once; past this the memory starts afresh.
constexpr std::size_t MAX_VOUCHERS = 256;

}  // namespace

Result<PeerRule> peer_rule_from_env() {
  const std::string value = get_env("KIV_PEERS").value_or("");
  if (value.empty() || value == "any") return PeerRule::any;
  if (value == "verified") return PeerRule::attributed;
  return Error{ErrorKind::invalid_argument,
               "KIV_PEERS must be \"any\" or \"verified\", not \"" + value + "\""};
}

Result<PerchListener> PerchListener::bind(const PerchId& perch_id, milliseconds poll_interval,
                                          milliseconds min_frame_wait, PeerRule rule) {
  PerchListener l(perch_id);
  l.min_frame_wait_ = min_frame_wait;
  l.rule_ = rule;
  l.rookery_ = rookery_dir();
  const std::filesystem::path dir = perch_dir(l.rookery_, perch_id);
  l.info_path_ = dir / INFO_JSON_FILE;

  auto socket = listen_tcp(SocketAddress{"127.0.0.1", 0}, LISTEN_BACKLOG);
  if (!socket) return with_prefix("Failed to bind TCP listener: ", socket.error());
  auto address = local_address(*socket);
  if (!address) return with_prefix("Failed to get local address: ", address.error());
  // Up before the row that tells senders the perch listens. Without it (no directory, a system
  // that has none) senders use the TCP listener.
  l.local_path_ = dir / LISTENER_SOCKET_FILE;
  if (auto local = listen_local(l.local_path_, LISTEN_BACKLOG)) {
    l.local_socket_ = std::move(local).value();
    l.local_stamp_ = local_socket_stamp(l.local_path_);
  }
  if (auto st = register_agent(perch_id, *address, l.rookery_); !st) {
    l.remove_local_socket();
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
      local_socket_(std::move(other.local_socket_)),
      local_path_(std::move(other.local_path_)),
      local_stamp_(std::exchange(other.local_stamp_, std::nullopt)),
      rule_(other.rule_),
      vouchers_(std::move(other.vouchers_)),
      registry_(std::move(other.registry_)),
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
    local_socket_ = std::move(other.local_socket_);
    local_path_ = std::move(other.local_path_);
    local_stamp_ = std::exchange(other.local_stamp_, std::nullopt);
    rule_ = other.rule_;
    vouchers_ = std::move(other.vouchers_);
    registry_ = std::move(other.registry_);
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
  local_socket_ = Socket();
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
    return compose_payload(first.front().sender, first.front().body);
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
    // A sender that has gone by now stores the message itself; its loss of the answer is its own.
    if (f.local) (void)socket_send(f.connection, &LOCAL_ACK, 1, 0);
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
    if (listening) {
      sockets.push_back(&socket_);
      if (local_socket_.valid()) sockets.push_back(&local_socket_);
    }
    for (const auto& p : pending_) sockets.push_back(&p.socket);
    std::vector<bool> readable;
    const Result<int> rc = wait_any_readable(sockets, readable, watch, wait);
    if (!rc) return;  // a signal, most likely: the loop looks at its stop flag

    const std::size_t first = listening ? (local_socket_.valid() ? 2 : 1) : 0;
    const auto sockets_ready = std::count(readable.begin(), readable.end(), true);
    std::vector<PartialFrame> still;
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      if (!readable[first + i] || read_available(pending_[i]))
        still.push_back(std::move(pending_[i]));
    }
    pending_ = std::move(still);
    if (listening && readable[0]) accept_waiting(socket_, false);
    if (listening && first == 2 && readable[1]) accept_waiting(local_socket_, true);

    if (!ready_.empty() || *rc > sockets_ready) return;
    if (steady_clock::now() >= until) return;
  }
}

// Accepts every connection waiting at `listening` (the local socket when `local`), up to the
// bound, and reads what each has sent.
void PerchListener::accept_waiting(const Socket& listening, bool local) {
  const milliseconds frame_wait = std::max(milliseconds(poll_interval_ms_), min_frame_wait_);
  while (pending_.size() < MAX_PENDING_CONNECTIONS && wait_readable(listening, 0).value_or(false)) {
    SocketAddress from;
    auto conn = accept_connection(listening, &from);
    if (!conn) return;
    FrameOrigin origin;
    // A local sender is named once its frame is complete (below).
    if (!local) {
      // Loopback is open to every local user; only our own user's processes may talk to a
      // perch. A sender that cannot be attributed any more (it wrote and closed) is served
      // unless the rule asks for attribution.
      const PeerOwner owner = peer_owner(*conn);
      if (owner == PeerOwner::other_user) continue;
      if (rule_ == PeerRule::attributed && owner != PeerOwner::same_user) continue;
      origin.port = from.port;
    }
    // Until the frame is acknowledged, dying or dropping it resets the connection.
    set_abortive_close(*conn, true);
    PartialFrame p{std::move(conn).value(),
                   local ? FrameAssembler(MAX_LOCAL_PAYLOAD_BYTES, false) : FrameAssembler(),
                   steady_clock::now() + frame_wait,
                   local,
                   origin,
                   std::nullopt};
    if (local) p.peer = peer_credentials(p.socket);
    if (read_available(p)) pending_.push_back(std::move(p));
  }
}

namespace {

// What a sender on the local socket may say of how its message came. An alarm or a stored row
// never arrives as a frame: a claim of either is a direct message. A file drop is the loop's own
// doing (its sign-off scan), so only a sender the loop vouches for may claim one.
Route believed_route(Route claimed, Voucher voucher) {
  if (claimed == Route::bridge) return claimed;
  if (claimed == Route::file_drop && voucher == Voucher::loop) return claimed;
  return Route::direct;
}

}  // namespace

Voucher PerchListener::voucher(const std::string& sender, uint32_t pid) {
  const auto id = PerchId::parse(sender);
  if (!id) return Voucher::none;
  const auto now = steady_clock::now();
  const auto key = std::make_pair(pid, sender);
  if (auto it = vouchers_.find(key);
      it != vouchers_.end() && now - it->second.at < VOUCHER_LIFETIME)
    return it->second.voucher;
  if (vouchers_.size() >= MAX_VOUCHERS) vouchers_.clear();
  if (!registry_ || !registry_->is_current()) {
    registry_.reset();
    if (auto opened = RegistryReader::open(rookery_)) registry_ = std::move(opened).value();
  }
  const Voucher v = sender_voucher(rookery_, *id, pid, registry_ ? &*registry_ : nullptr);
  vouchers_[key] = Vouched{v, now};
  return v;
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
    if (p.local && !p.peer) p.peer = peer_credentials(p.socket);
    switch (p.frame.received(std::min(*r, want))) {
      case FrameAssembler::State::incomplete:
        continue;
      case FrameAssembler::State::complete: {
        ReceivedFrame f;
        if (p.local) {
          // The system names every sender here (where it learns it from the TCP table, a
          // system without Unix domain sockets, as soon as the sender has written). Another
          // user's frame is refused; one it could not name is served as any TCP frame is, its
          // route unbelieved, unless the rule asks for attribution.
          const std::optional<PeerCredentials>& peer = p.peer;
          if (peer && !peer->same_user) return false;
          if (!peer && rule_ == PeerRule::attributed) return false;
          if (peer) {
            p.origin.pid = peer->pid;
            p.origin.uid = peer->uid;
          }
          Result<LocalMessage> m = decode_local_payload_in_place(p.frame.take_payload());
          if (!m) return false;
          f.sender = std::move(m->sender);
          f.body = std::move(m->body);
          // As a TCP frame's body: trailing line ends go, which its sender's shell often adds.
          while (!f.body.empty() && f.body.back() == '\n') f.body.pop_back();
          // A message from another machine names a sender there, which nothing here vouches
          // for, whatever perch of this machine has the same name.
          const Voucher v =
              peer && m->route != Route::bridge ? voucher(f.sender, peer->pid) : Voucher::none;
          f.verified = v != Voucher::none;
          f.route = peer ? believed_route(m->route, v) : Route::direct;
          f.tags = std::move(m->tags);
        } else {
          SenderBody m = split_reply_to_in_place(p.frame.take_payload());
          f.sender = std::move(m.sender);
          f.body = std::move(m.body);
        }
        if (f.tags.id.empty()) f.tags.id = new_message_id();
        f.connection = std::move(p.socket);
        f.local = p.local;
        f.origin = p.origin;
        ready_.push_back(std::move(f));
        return false;
      }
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
  remove_local_socket();
  released_ = true;
}

// The socket stays open (frames already waiting can still be taken); only its name goes, so
// that senders find no listener there. A loop that took the perch over has bound a socket of
// its own at the name, which stays.
void PerchListener::remove_local_socket() noexcept {
  if (!local_stamp_) return;
  if (local_socket_stamp(local_path_) == local_stamp_) {
    std::error_code ec;
    std::filesystem::remove(local_path_, ec);
  }
  local_stamp_.reset();
}

}  // namespace kiv
