// Messages sent later (`rook send --at`): each for a perch of this home waits in its
// recipient's alarm file, as an entry with an id and a sender, until the recipient's poll loop
// stores it at its time, or at its start-up when it was down then; each for another machine
// waits in this home's bridge store until the running bridge sends it on. Listing and
// withdrawing them read and change those files under their locks. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "bridge/wire.h"
#include "common/message_id.h"
#include "common/perch_id.h"

namespace kiv {

struct ScheduledMessage {
  std::string id;
  std::string to;    // the recipient
  int64_t at = 0;    // when it is due, Unix seconds
  std::string from;  // the sender's perch id, empty for none
  std::string body;
};

// Keeps `body` from `from` (a perch id, or empty) for the perch `to` until `at`, under a new id
// no other waiting message of the home has; it is stored with `tags` (its message id, the one
// it answers, urgency). The error says why nothing was kept (the alarm file's lock or
// rewrite). Throws ThreadStop only when the pulses directory cannot be made.
Result<ScheduledMessage> schedule_message(const PerchId& to, std::string_view from,
                                          std::string_view body, int64_t at,
                                          const MessageTags& tags = {});

// As schedule_message, for a perch on another machine; errors as send_remote's (no settings, a
// body too large), and when the bridge store refuses it.
Result<ScheduledMessage> schedule_remote_message(const RemoteAddress& to, std::string_view from,
                                                 std::string_view body, int64_t at);

// The messages that wait in this home, due first first: all of them, or those for or from
// `perch`. Reads without creating anything; an Error when the bridge store cannot be read.
Result<std::vector<ScheduledMessage>> scheduled_messages(const std::optional<PerchId>& perch = {});

// Withdraws the waiting message `id` and returns it; not_found when none waits with that id (it
// may have been delivered or withdrawn already), else the lock's or the rewrite's error.
Result<ScheduledMessage> cancel_scheduled(std::string_view id);

}  // namespace kiv
