#include "common/deliver.h"

#include <filesystem>
#include <string>

#include "base/text.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/rookery.h"
#include "common/spool.h"
#include "common/trace.h"
#include "common/win_spawn.h"
#include "platform/platform.h"

namespace kiv {

namespace {

using std::chrono::steady_clock;

// What became of the direct route.
struct DirectOutcome {
  bool tried = false;  // a listener of ours was reached
  bool local = false;  // through the local socket, which carries the route
  bool taken = false;
  // The whole frame went out: even if it was not taken, the listener may have shown it.
  bool written = false;
  FrameOrigin origin;
  int64_t connected_ms = 0;
};

// After the frame and our end of the stream, what the listener answers: over TCP an orderly end
// means it has the frame and a reset that it dropped it unread; over the local socket it says
// LOCAL_ACK before it ends. Silence proves nothing (the listener may be frozen, and die so), so
// a sender that hears nothing in time takes the frame back (with a reset over TCP; over the
// local socket its end goes), which a listener that reads it later sees before acting on it.
bool listener_took_it(const Socket& conn, std::chrono::milliseconds ack_wait, bool local) {
  SocketStream s(conn, steady_clock::now() + ack_wait);
  char buf[256];
  for (;;) {
    IoResult r = s.read_some(buf, sizeof buf);
    if (!r) {
      if (r.error().kind == ErrorKind::interrupted) continue;
      if (r.error().kind == ErrorKind::timed_out) set_abortive_close(conn, true);
      return false;
    }
    if (*r == 0) return !local;
    // A TCP listener sends nothing, and stray bytes are skipped.
    if (local && std::string_view(buf, *r).find(LOCAL_ACK) != std::string_view::npos) return true;
  }
}

// Writes the frame made by `write` on `conn` and waits for the listener's answer.
template <typename Write>
void send_frame(const Socket& conn, std::chrono::milliseconds ack_wait, bool local,
                DirectOutcome& out, Write write) {
  // Until the whole frame is written, closing resets the connection, so a listener never takes
  // a part of it; the message then goes to the spool.
  set_abortive_close(conn, true);
  SocketStream stream(conn, steady_clock::now() + WRITE_TIMEOUT);
  if (!write(stream)) return;
  out.written = true;
  set_abortive_close(conn, false);
  // A TCP listener is told the frame is whole by its end; a local one reads its length, and
  // attributes a sender (from the TCP table, where it must) more surely while it is still open.
  if (!local) shutdown_send(conn);
  out.taken = listener_took_it(conn, ack_wait, local);
}

// The perch's local socket: kiv's own route, which carries the message's route and lets the
// listener learn from the system who sent it.
DirectOutcome send_local(const std::filesystem::path& rookery, const AgentRow& row,
                         const PerchId& recipient, const OutgoingMessage& m,
                         std::chrono::milliseconds ack_wait) {
  const std::filesystem::path dir = rookery / utf8_path(recipient);
  if (!check_perch_dir(dir)) return {};
  auto conn = connect_local(dir / LISTENER_SOCKET_FILE, CONNECT_TIMEOUT);
  if (!conn) return {};
  // The path lies in a directory of ours; a listener there that is not ours is not believed,
  // nor one held by another process than the perch's (the port of a port file, say, that
  // another listener took after the perch died).
  if (auto listener = peer_credentials(*conn);
      listener && (!listener->same_user || (row.pid && listener->pid != *row.pid))) {
    return {};
  }
  DirectOutcome out;
  out.tried = true;
  out.local = true;
  out.connected_ms = unix_now_ms();
  out.origin.pid = current_pid();
  send_frame(*conn, ack_wait, true, out, [&](ByteStream& s) {
    return write_all(s, encode_local_frame(m.sender, m.body, m.route, m.tags)).ok();
  });
  return out;
}

// A port that another listener took after the perch died (another perch's of this user, say)
// is no listener of the perch: its listening socket must be held by the process the row names,
// or at least, where the system cannot tell, by no other user.
bool held_by_the_perch(const Socket& conn, const AgentRow& row) {
  if (!row.pid) return listener_owner(conn) != PeerOwner::other_user;
  const ListenerHolder holder = listener_holder(conn, *row.pid);
  if (holder.held_by_pid) return *holder.held_by_pid;
  return holder.owner != PeerOwner::other_user;
}

// The registered TCP listener, for a perch without a local socket (an older version's, or
// one whose system has none).
DirectOutcome send_tcp(const AgentRow& row, const PerchId& recipient, const OutgoingMessage& m,
                       const std::filesystem::path& rookery, std::chrono::milliseconds ack_wait) {
  auto address = parse_socket_address(row.address);
  if (!address) return {};
  auto conn = connect_tcp(*address, CONNECT_TIMEOUT);
  if (!conn || !held_by_the_perch(*conn, row)) {
    if (row.pid && !is_process_alive(*row.pid)) {
      // Only while the row still names the dead process: a perch that registered again in
      // the meantime keeps its fresh row.
      (void)unregister_agent_if_pid(recipient, *row.pid, rookery);
    }
    return {};
  }
  DirectOutcome out;
  out.tried = true;
  out.connected_ms = unix_now_ms();
  if (auto ours = local_address(*conn)) out.origin.port = ours->port;
  send_frame(*conn, ack_wait, false, out,
             [&](ByteStream& s) { return write_message(s, m.sender, m.body).ok(); });
  return out;
}

Result<Delivery> deliver_with(RegistryReader* registry, const std::filesystem::path& rookery,
                              const PerchId& recipient, const OutgoingMessage& m,
                              std::chrono::milliseconds ack_wait) {
  const std::optional<AgentRow> row =
      registry ? registry->agent(recipient) : lookup_agent(recipient, rookery);
  DirectOutcome direct;
  // Only a registered perch listens; its local socket first.
  if (row) {
    direct = send_local(rookery, *row, recipient, m, ack_wait);
    if (!direct.tried) direct = send_tcp(*row, recipient, m, rookery, ack_wait);
  }
  if (direct.taken) {
    // Over TCP the route does not travel: the loop takes the frame as a direct one.
    const Route route = direct.local ? m.route : Route::direct;
    return Delivery{Delivery::Outcome::delivered, route, std::nullopt, direct.origin,
                    direct.connected_ms};
  }
  Delivery stored{Delivery::Outcome::stored, stored_route(m.route), std::nullopt, std::nullopt,
                  direct.connected_ms};
  SpoolRowRef ref;
  if (Status s = enqueue_message(recipient, rookery, m.sender, m.body, stored.route, &ref, m.tags);
      !s) {
    return s.error();
  }
  stored.row = ref;
  if (direct.written) stored.frame = direct.origin;
  return stored;
}

}  // namespace

Route stored_route(Route route) { return route == Route::direct ? Route::spool : route; }

Result<Delivery> deliver(const std::filesystem::path& rookery, const PerchId& recipient,
                         const OutgoingMessage& message, std::chrono::milliseconds ack_wait) {
  return deliver_with(nullptr, rookery, recipient, message, ack_wait);
}

Result<Delivery> deliver(RegistryReader& registry, const std::filesystem::path& rookery,
                         const PerchId& recipient, const OutgoingMessage& message,
                         std::chrono::milliseconds ack_wait) {
  return deliver_with(&registry, rookery, recipient, message, ack_wait);
}

Result<Delivery> deliver(const PerchId& recipient, std::string_view reply_to, std::string_view body,
                         std::chrono::milliseconds ack_wait) {
  return deliver_with(nullptr, rookery_dir(), recipient, OutgoingMessage{reply_to, body}, ack_wait);
}

}  // namespace kiv
