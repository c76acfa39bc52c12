// `rook bridge retry` and `rook bridge drop`: what a person does with the messages this home's
// bridge holds back, the dead letters by their numbers (as `rook bridge status` shows them) and
// the outbox by destination. Any thread; each call opens the home's bridge store afresh.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace kiv {

// The held-back messages a retry or a drop acts on.
struct HeldBack {
  std::vector<int64_t> dead_letters;      // by number
  bool all_dead_letters = false;          // every one of them
  std::optional<std::string> outbox_for;  // drop: the outbox entries for this machine
};

// Gives the dead letters back: one this machine sent goes to the outbox again, one from another
// machine is handed over again by the bridge (and set aside again, with its reason, when it
// still cannot go). Then asks the running bridge to try its link and its whole outbox at once,
// its pauses over. Returns what it did, for a person to read. not_found for a number that is
// no dead letter (nothing given back then); the store's error otherwise.
Result<std::string> retry_held_back(const HeldBack& which);

// Removes the dead letters, and the outbox entries for `outbox_for`, for good. Returns what it
// did, for a person to read. not_found for a number that is no dead letter (nothing removed
// then); the store's error otherwise.
Result<std::string> drop_held_back(const HeldBack& which);

}  // namespace kiv
