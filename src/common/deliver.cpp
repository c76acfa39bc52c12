#include "common/deliver.h"

#include <filesystem>
#include <string>

#include "common/journal.h"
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
  bool taken = false;
  // The whole frame went out: even if it was not taken, the listener may have shown it.
  bool written = false;
  // Our end of the connection and when it was made: the loop records a frame with the port it
  // came from, which is how this sender finds the record.
  uint16_t port = 0;
  int64_t connected_ms = 0;
};

// After the frame and our end of the stream: an orderly end means the listener has the frame;
// a reset means it dropped it unread. Silence proves nothing (the listener may be frozen, and
// die so), so a sender that hears nothing in time takes the frame back with a reset, which a
// listener that reads it later sees before acting on it.
bool listener_took_it(const Socket& conn, std::chrono::milliseconds ack_wait) {
  SocketStream s(conn, steady_clock::now() + ack_wait);
  char buf[256];
  for (;;) {
    IoResult r = s.read_some(buf, sizeof buf);
    if (!r) {
      if (r.error().kind == ErrorKind::interrupted) continue;
      if (r.error().kind == ErrorKind::timed_out) set_abortive_close(conn, true);
      return false;
    }
    if (*r == 0) return true;
    // A listener sends nothing; stray bytes are skipped.
  }
}

// The direct route.
DirectOutcome send_direct(RegistryReader* registry, const PerchId& recipient,
                          std::string_view reply_to, std::string_view body,
                          const std::filesystem::path& rookery,
                          std::chrono::milliseconds ack_wait) {
  const std::optional<AgentRow> row =
      registry ? registry->agent(recipient) : lookup_agent(recipient, rookery);
  if (!row) return {};
  auto address = parse_socket_address(row->address);
  if (!address) return {};

  auto conn = connect_tcp(*address, CONNECT_TIMEOUT);
  // A port that another user has taken over since the perch died is no listener of ours.
  if (!conn || listener_owner(*conn) == PeerOwner::other_user) {
    if (row->pid && !is_process_alive(*row->pid)) {
      // Only while the row still names the dead process: a perch that registered again in
      // the meantime keeps its fresh row.
      (void)unregister_agent_if_pid(recipient, *row->pid, rookery);
    }
    return {};
  }

  DirectOutcome out;
  out.connected_ms = unix_now_ms();
  if (auto ours = local_address(*conn)) out.port = ours->port;
  // Until the whole frame is written, closing resets the connection, so a listener never takes
  // a part of it; the message then goes to the spool.
  set_abortive_close(*conn, true);
  SocketStream stream(*conn, steady_clock::now() + WRITE_TIMEOUT);
  if (!write_message(stream, reply_to, body)) return out;
  out.written = true;
  set_abortive_close(*conn, false);
  shutdown_send(*conn);
  out.taken = listener_took_it(*conn, ack_wait);
  return out;
}

// The direct route, else the spool (and the journal's record that the message waits there). A
// message the listener took is looked for in the journal for up to `record_wait`, when given.
Result<Delivered> deliver_with(const Home& home, RegistryReader* registry, const PerchId& recipient,
                               std::string_view reply_to, std::string_view body,
                               std::chrono::milliseconds ack_wait,
                               std::optional<std::chrono::milliseconds> record_wait) {
  const DirectOutcome direct =
      send_direct(registry, recipient, reply_to, body, home.rookery, ack_wait);
  if (direct.taken) {
    std::optional<int64_t> id;
    if (record_wait) {
      id = find_frame_record(journal_path(home), recipient, direct.port, direct.connected_ms,
                             *record_wait);
    }
    return Delivered{Delivery::direct, id};
  }
  SpoolRowRef row;
  if (Status stored = enqueue_message(recipient, home.rookery, reply_to, body, &row); !stored) {
    return stored.error();
  }
  JournalEntry waits{
      JournalEntry::Event::stored, recipient, reply_to, body, Route::spool, row, std::nullopt};
  if (direct.written) waits.frame_port = direct.port;
  return Delivered{Delivery::spooled, journal_one(journal_path(home), waits)};
}

}  // namespace

Result<Delivered> deliver(const Home& home, const PerchId& recipient, std::string_view reply_to,
                          std::string_view body, std::chrono::milliseconds ack_wait) {
  return deliver_with(home, nullptr, recipient, reply_to, body, ack_wait, std::nullopt);
}

Result<Delivered> deliver(const PerchId& recipient, std::string_view reply_to,
                          std::string_view body, std::chrono::milliseconds ack_wait) {
  return deliver(resolve_home(), recipient, reply_to, body, ack_wait);
}

Result<Delivered> deliver(RegistryReader& registry, const PerchId& recipient,
                          std::string_view reply_to, std::string_view body,
                          std::chrono::milliseconds ack_wait) {
  return deliver_with(resolve_home(), &registry, recipient, reply_to, body, ack_wait, std::nullopt);
}

Result<Delivered> deliver_and_find_record(const Home& home, const PerchId& recipient,
                                          std::string_view reply_to, std::string_view body,
                                          std::chrono::milliseconds ack_wait,
                                          std::chrono::milliseconds record_wait) {
  return deliver_with(home, nullptr, recipient, reply_to, body, ack_wait, record_wait);
}

}  // namespace kiv
