#include "common/deliver.h"

#include <filesystem>
#include <string>

#include "common/platform.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/rookery.h"
#include "common/spool.h"
#include "common/win_spawn.h"

namespace kiv {

namespace {

using std::chrono::steady_clock;

// Waits for the listener to close the connection after it has read the frame. True on an
// orderly end of stream; false on a reset (the listener dropped the frame unread), an error or
// the deadline.
bool wait_for_close(ByteStream& s) {
  char buf[256];
  for (;;) {
    IoResult r = s.read_some(buf, sizeof buf);
    if (r.kind == IoResult::kInterrupted) continue;
    if (r.kind != IoResult::kOk) return false;
    if (r.bytes == 0) return true;
    // A listener sends nothing; stray bytes are skipped.
  }
}

// The direct route. True when the recipient's listener took the frame.
bool send_direct(std::string_view recipient, std::string_view reply_to, std::string_view body,
                 const std::filesystem::path& rookery) {
  auto address_text = lookup_address(recipient, rookery);
  if (!address_text) return false;
  auto address = parse_socket_address(*address_text);
  if (!address) return false;

  auto conn = connect_tcp(*address, CONNECT_TIMEOUT);
  if (!conn) {
    auto pid = lookup_pid(recipient, rookery);
    if (pid && !is_process_alive(*pid)) {
      // Only while the row still names the dead process: a perch that registered again in
      // the meantime keeps its fresh row.
      (void)unregister_agent_if_pid(recipient, *pid, rookery);
    }
    return false;
  }

  // One bound for the write and for the listener's close: the frame may sit in the listener's
  // backlog until its poll loop gets round to it. The sender's end stays open until the
  // listener closes, because the listener refuses a connection whose owner it cannot see.
  // An unanswered connection is abandoned and the message spooled: its listener will find it
  // orphaned and refuse it, so the message is not delivered twice.
  SocketStream stream(*conn, steady_clock::now() + WRITE_TIMEOUT);
  if (!write_message(stream, reply_to, body)) return false;
  return wait_for_close(stream);
}

}  // namespace

void deliver(std::string_view recipient, std::string_view reply_to, std::string_view body) {
  const std::filesystem::path rookery = rookery_dir();
  if (send_direct(recipient, reply_to, body, rookery)) return;
  (void)enqueue_message(recipient, rookery, reply_to, body);
}

}  // namespace kiv
