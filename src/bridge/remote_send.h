// `rook send <perch>@<machine>`: one message to a perch on another machine, handed to this
// home's running bridge when it serves the same server and machine, else published on a
// connection of its own, else kept in the outbox for the bridge to forward.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace kiv
