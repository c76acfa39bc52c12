// Hands one message to a perch: directly over its registered listener, else into its spool.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "common/perch_id.h"
#include "common/registry.h"
#include "common/rookery.h"

namespace kiv {

// Longest wait for the connection to the recipient's listener.
constexpr std::chrono::seconds CONNECT_TIMEOUT{2};

// Longest wait for the frame to be written once connected; after it the message is spooled.
constexpr std::chrono::seconds WRITE_TIMEOUT{2};

// Longest wait, once the frame is written, for the listener to say it took it. A listener that
// ends the connection in order has it. One that drops the frame unread (or dies first) resets
// the connection, and one that has not answered when the wait runs out has the frame taken back
// with a reset: either way the message is spooled.
constexpr std::chrono::milliseconds ACK_WAIT{1000};

// Longest wait, once the listener has taken a frame, for its loop to record it in the journal.
constexpr std::chrono::milliseconds FIND_RECORD_WAIT{500};

// The route a delivered message took.
enum class Delivery { direct, spooled };

// A delivered message: its route, and the journal's record of it where one exists and was
// asked for (a message this call stored is always recorded).
struct Delivered {
  Delivery route = Delivery::direct;
  std::optional<int64_t> journal_id;
};

// Delivers `body` from `reply_to` (may be empty) to `recipient` of `home`, waiting at most
// `ack_wait` for the listener's answer; the recipient's registry row is read once. A row whose
// listener does not answer, or answers as another user, and whose process has died is removed
// on the way. A message stored in the spool is recorded in the journal as waiting (a journal
// that cannot be written is said once and changes nothing else). Returns the spool's error when
// the message could be neither delivered nor stored. Any thread.
Result<Delivered> deliver(const Home& home, const PerchId& recipient, std::string_view reply_to,
                          std::string_view body, std::chrono::milliseconds ack_wait = ACK_WAIT);

// As deliver, in the home that resolve_home finds now (throws ThreadStop as it does).
Result<Delivered> deliver(const PerchId& recipient, std::string_view reply_to,
                          std::string_view body, std::chrono::milliseconds ack_wait = ACK_WAIT);

// As deliver, looking the recipient up in `registry`, which stays open from one call to the next.
Result<Delivered> deliver(RegistryReader& registry, const PerchId& recipient,
                          std::string_view reply_to, std::string_view body,
                          std::chrono::milliseconds ack_wait = ACK_WAIT);

// As deliver, and a message the listener took is looked up in the journal, where its loop
// records it as it acknowledges it (waiting up to `record_wait`; a loop that could not, or of
// an older version, did not: the id is then absent). The look costs a read of the journal, so
// only a caller who shows the id asks for it.
Result<Delivered> deliver_and_find_record(const Home& home, const PerchId& recipient,
                                          std::string_view reply_to, std::string_view body,
                                          std::chrono::milliseconds ack_wait = ACK_WAIT,
                                          std::chrono::milliseconds record_wait = FIND_RECORD_WAIT);

}  // namespace kiv
