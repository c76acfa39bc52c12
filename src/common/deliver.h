// Hands one message to a perch: directly to its listener (over the perch's local socket when
// it has one, else over TCP), else into its spool. Delivery records nothing: it says what it
// did, and its caller, who knows why it sent the message, records that (journal/journal.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "common/perch_id.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/route.h"
#include "common/spool.h"

namespace kiv {

// Longest wait for the connection to the recipient's listener.
constexpr std::chrono::seconds CONNECT_TIMEOUT{2};

// Longest wait for the frame to be written once connected; after it the message is spooled.
constexpr std::chrono::seconds WRITE_TIMEOUT{2};

// Longest wait, once the frame is written, for the listener to say it took it. A listener that
// took it says so (over TCP by ending the connection in order, over the local socket with
// LOCAL_ACK). One that drops the frame unread (or dies first) says nothing of the kind, and one
// that has not answered when the wait runs out has the frame taken back (a reset, or an end of
// the local connection): either way the message is spooled.
constexpr std::chrono::milliseconds ACK_WAIT{1000};

// A message to deliver: its sender (empty: none), its body, and how it came to this home:
// direct from a sender of this machine, bridge from another machine through this home's bridge,
// file_drop for a host document the signoff scan reports. Only the local socket carries the
// route; a message that goes over TCP reaches its perch as a direct one.
struct OutgoingMessage {
  std::string_view sender;
  std::string_view body;
  Route route = Route::direct;
  // Its id, the id it answers and its urgency: kept in the spool, and carried by the local
  // socket (over TCP the listener makes an id of its own, and nothing else travels).
  MessageTags tags = {};
};

// What deliver did with a message.
struct Delivery {
  enum class Outcome { delivered, stored };
  Outcome outcome = Outcome::delivered;
  // The route it reached its perch by: the message's own when delivered (direct over TCP), and
  // when stored the one its spool row keeps (stored_route).
  Route route = Route::direct;
  std::optional<SpoolRowRef> row;  // where a stored message waits
  // The frame as its listener knows where it came from (our port over TCP, our process over the
  // local socket), and when we connected: for a delivered message, and for a stored one whose
  // frame went out whole unanswered (its listener may have shown it before it fell silent).
  std::optional<FrameOrigin> frame;
  int64_t connected_ms = 0;
};

// The route a message keeps in its perch's spool when its sender stores it: spool for one from
// a sender of this machine; one from another machine or a file drop keeps its own.
Route stored_route(Route route);

// Delivers `message` to `recipient` of `rookery`, waiting at most `ack_wait` for the listener's
// answer; the recipient's registry row is read once. A row whose listener does not answer, or
// answers as another user, and whose process has died is removed on the way. Returns the
// spool's error when the message could be neither delivered nor stored. Any thread.
Result<Delivery> deliver(const std::filesystem::path& rookery, const PerchId& recipient,
                         const OutgoingMessage& message,
                         std::chrono::milliseconds ack_wait = ACK_WAIT);

// As deliver, looking the recipient up in `registry`, which stays open from one call to the next.
Result<Delivery> deliver(RegistryReader& registry, const std::filesystem::path& rookery,
                         const PerchId& recipient, const OutgoingMessage& message,
                         std::chrono::milliseconds ack_wait = ACK_WAIT);

// As deliver, of a direct message from `reply_to` (may be empty), in the rookery that
// rookery_dir resolves now (throws ThreadStop as it does).
Result<Delivery> deliver(const PerchId& recipient, std::string_view reply_to, std::string_view body,
                         std::chrono::milliseconds ack_wait = ACK_WAIT);

}  // namespace kiv
