// What this home's bridge holds back and how its link is, and `rook bridge status`'s report of
// them. Any thread; each call opens the home's bridge store afresh.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "bridge/store.h"

namespace kiv {

// How the running bridge's link to the server is, as the bridge says it in bridge_link_path().
enum class LinkState { connected, retrying, refused };

struct LinkReport {
  LinkState state = LinkState::retrying;
  int64_t since = 0;     // Unix seconds: when it came to this state
  std::string error;     // the last error, empty for none
  int64_t error_at = 0;  // Unix seconds
  int64_t next_try = 0;  // Unix seconds, while it is not connected
};

// Writes `r` to bridge_link_path(), whole or not at all.
Status write_link_report(const LinkReport& r);

// What bridge_link_path() says; nullopt when it is missing or malformed.
std::optional<LinkReport> read_link_report();

// What this home's bridge holds back: messages waiting in the outbox, and those set aside.
struct BridgeBacklog {
  int64_t outbox = 0;
  int64_t dead_letters = 0;
  std::vector<DeadLetter> newest;  // the newest dead letters, newest first
  std::vector<OutboxGroup> outbox_groups;
};

// Reads this home's bridge store, with up to `newest` dead letters; all zero when the home has
// no store. An Error when the store cannot be read.
Result<BridgeBacklog> bridge_backlog(int newest);

// The text of `rook bridge status`: this home's machine, server, whether its bridge runs and how
// its link is (connected, retrying, refused) with the last error and its time, the outbox by
// destination and age, and the newest dead letters by number with their reasons, without
// control characters. An Error ("cannot read <store>: ...") when the store cannot be read.
Result<std::string> bridge_status_report();

}  // namespace kiv
