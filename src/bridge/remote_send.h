// `rook send <perch>@<machine>`: one message to a perch on another machine, handed to this
// home's running bridge when it serves the same server and machine, else published on a
// connection of its own, else kept in the outbox for the bridge to forward.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "bridge/wire.h"

namespace kiv {

// Where a message sent to another machine went.
enum class RemoteSent { server, outbox };

struct RemoteSendReport {
  RemoteSent went = RemoteSent::server;
  std::string note;  // why it waits in the outbox, for the sender to read; empty when sent
};

// Sends `body` from the local perch `from` (empty: none) to `to`, whose perch id and machine
// name the caller has checked. The report once the server has acknowledged the message, or once
// it is stored in the outbox because the server could not take it yet. An Error, with the reason,
// when it was neither: no usable settings, a body above the frame limit, a refusal for good by
// the server, an outbox that cannot keep it. Writes nothing to standard output or error.
Result<RemoteSendReport> send_remote(const RemoteAddress& to, std::string_view from,
                                     std::string_view body);

// A message for another machine that waits on this one until its time.
struct RemoteLater {
  std::string id;
  std::string to;  // "<perch>@<machine>"
  int64_t at = 0;  // Unix seconds
  std::string from;
  std::string body;
};

// Keeps `body` from `from` for `to` in this home's bridge store under `id` (unique among the
// messages sent later) until `at`, when the running bridge moves it to the outbox (or the next
// one to run, once it starts). Errors as send_remote's, and when the store refuses it.
Result<RemoteLater> schedule_remote(const RemoteAddress& to, std::string_view from,
                                    std::string_view body, int64_t at, std::string_view id);

// The messages for other machines that wait on this one, due first first; none when this home
// has no bridge store.
Result<std::vector<RemoteLater>> remote_later();

// Withdraws the message `id`; nullopt when none waits with that id.
Result<std::optional<RemoteLater>> cancel_remote_later(std::string_view id);

}  // namespace kiv
