// What this home's bridge holds back, and `rook bridge status`'s report of it. Any thread; each
// call opens the home's bridge store afresh.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "bridge/store.h"

namespace kiv {

// What this home's bridge holds back: messages waiting in the outbox, and those set aside.
struct BridgeBacklog {
  int64_t outbox = 0;
  int64_t dead_letters = 0;
  std::vector<DeadLetter> newest;  // the newest dead letters, newest first
};

// Reads this home's bridge store, with up to `newest` dead letters; all zero when the home has
// no store. An Error when the store cannot be read.
Result<BridgeBacklog> bridge_backlog(int newest);

// The text of `rook bridge status`: this home's machine, server, whether its bridge runs, the
// outbox and the newest dead letters with their reasons, without control characters. An Error
// ("cannot read <store>: ...") when the store cannot be read.
Result<std::string> bridge_status_report();

}  // namespace kiv
