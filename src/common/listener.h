// A perch's listener: a TCP socket on 127.0.0.1, published in the registry, and a local socket
// in the perch's directory (kiv's own senders use it: its frames carry their route, and the
// system names each sender), from which the poll loop takes the frames that senders deliver.
// Owned by the thread that runs the loop.
//
// The listener serves many connections at once, each with its own frame deadline, so a silent
// or slow sender never delays another frame. A sender learns that its frame was taken only when
// the listener acknowledges it by ending the connection in order; a connection dropped unread,
// or left unacknowledged when the process dies, is reset, and the sender stores the message.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "common/perch_id.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/route.h"
#include "common/verify.h"
#include "platform/platform.h"

namespace kiv {

// Which TCP senders a perch serves: any but those positively another user's (a sender that
// wrote and closed before it could be attributed among them), or only those attributed to this
// user. kiv's own senders use the local socket and lose nothing by the second.
enum class PeerRule { any, attributed };

// The rule KIV_PEERS sets: unset, empty or "any" for any, "verified" for attributed; another
// value is an error that names it.
Result<PeerRule> peer_rule_from_env();

// Connections served at once; more wait in the system's backlog (128) until one is done, and
// past that a sender's connect times out and it stores its message in the spool.
constexpr std::size_t MAX_PENDING_CONNECTIONS = 64;

// Least time an accepted sender gets to deliver its frame. Before it writes, a sender checks that
// the listener is its own user's (seconds on a loaded machine, more under wine) and then allows
// itself its own write time-out; meanwhile a silent connection holds just one of the places.
constexpr std::chrono::milliseconds MIN_FRAME_WAIT{10000};

// A frame taken from a sender whose connection is held until it is acknowledged.
struct ReceivedFrame {
  std::string sender;  // empty: none
  std::string body;
  // How the message came: direct for every TCP frame; a local frame's own, as its sender named
  // it, when that is a route a sender may name (bridge or file_drop), else direct.
  Route route = Route::direct;
  // Its id (its sender's, or one this listener made for a frame that came without), the id of
  // the message it answers, its urgency: only the local socket carries them.
  MessageTags tags;
  Socket connection;
  bool local = false;  // from the local socket
  // The system named its sending process as one that may speak as the sender it names (see
  // common/verify.h): never for a TCP frame.
  bool verified = false;
  // Where it came from (the sender's port, or the system's word on the sending process): with
  // the perch and the time it names the message's record in the journal, where the sender can
  // find it.
  FrameOrigin origin;
};

class PerchListener {
 public:
  // Binds 127.0.0.1:0 (backlog 128) and the local socket at the perch directory's
  // LISTENER_SOCKET_FILE, then registers the TCP address under `perch_id`. Errors are texts:
  // "Failed to bind TCP listener: ...", "Failed to get local address: ...", "Failed to register
  // address: ..."; a local socket that cannot be made leaves the listener with TCP alone.
  // Throws ThreadStop when the rookery cannot be created.
  // `min_frame_wait` replaces MIN_FRAME_WAIT (tests that let a sender's time run out); `rule`
  // says which TCP senders are served.
  static Result<PerchListener> bind(const PerchId& perch_id,
                                    std::chrono::milliseconds poll_interval,
                                    std::chrono::milliseconds min_frame_wait = MIN_FRAME_WAIT,
                                    PeerRule rule = PeerRule::any);

  PerchListener(PerchListener&& other) noexcept;
  PerchListener& operator=(PerchListener&& other) noexcept;
  PerchListener(const PerchListener&) = delete;
  PerchListener& operator=(const PerchListener&) = delete;
  // Unless released or unregistered: removes the registry row and marks the record BUSY.
  // Frames not yet acknowledged are dropped with a reset.
  ~PerchListener();

  // Waits no longer than the poll interval and the time left to `deadline` for a frame, and
  // returns the first one, acknowledged, as its payload: the reply-to form and "\n". Frames
  // from another user's process, bad or incomplete frames (a sender gets one poll interval from
  // the accept, at least MIN_FRAME_WAIT) and frames their senders took back yield nothing.
  std::optional<std::string> receive(std::chrono::steady_clock::time_point deadline);

  // Waits until `deadline` for frames (the caller bounds the wait; the poll interval does not),
  // and ends sooner as soon as `watch` (may be null) sees a change; returns every complete frame
  // in arrival order, not yet acknowledged. Frames are refused as receive refuses them.
  std::vector<ReceivedFrame> receive_all(std::chrono::steady_clock::time_point deadline,
                                         DirectoryWatch* watch = nullptr);

  // Tells each sender its frame was taken: LOCAL_ACK on a local connection, then an orderly end
  // of it.
  static void acknowledge(std::vector<ReceivedFrame>& frames) noexcept;

  // Drops the frames whose senders have taken them back (a sender that waited in vain for the
  // acknowledgement resets its connection and stores the message itself). Call it just before
  // printing or storing frames, so a listener that was frozen shows such a message only once.
  static void drop_taken_back(std::vector<ReceivedFrame>& frames) noexcept;

  // Removes the registry row, while it is this process's, and the local socket, while it is
  // this listener's, and marks the info record BUSY.
  void release() noexcept;
  // Removes the registry row and the local socket only, as release does.
  void unregister() noexcept;
  // Leaves the registry row and the info record as they are, for a wrapper that restarts the
  // perch; destruction then only closes the sockets.
  void abandon() noexcept { released_ = true; }

  const SocketAddress& address() const { return address_; }
  // True while the local socket listens.
  bool has_local_socket() const { return local_socket_.valid(); }

 private:
  // A connection whose frame has not fully arrived.
  struct PartialFrame {
    Socket socket;
    FrameAssembler frame;
    std::chrono::steady_clock::time_point deadline;
    bool local = false;
    FrameOrigin origin;
    // What the system says of a local sender, asked until it can tell (from the TCP table,
    // only once the sender has written and before it ends what it sends).
    std::optional<PeerCredentials> peer;
  };

  explicit PerchListener(PerchId perch_id) : perch_id_(std::move(perch_id)) {}
  void close_out() noexcept;
  void gather(std::chrono::steady_clock::time_point deadline, DirectoryWatch* watch);
  void accept_waiting(const Socket& listening, bool local);
  // Who vouches for `pid` speaking as `sender` (none for a sender that is no perch id), asked
  // of the system at most once a second for each pair: a burst of one sender costs one look.
  Voucher voucher(const std::string& sender, uint32_t pid);
  void remove_local_socket() noexcept;
  // Reads what `p` has; false when the connection is done with (taken, refused or ended).
  bool read_available(PartialFrame& p);
  void drop_expired(std::chrono::steady_clock::time_point now);

  PerchId perch_id_;
  std::filesystem::path rookery_;
  std::filesystem::path info_path_;
  int32_t poll_interval_ms_ = 0;
  std::chrono::milliseconds min_frame_wait_ = MIN_FRAME_WAIT;
  Socket socket_;
  SocketAddress address_;
  Socket local_socket_;
  std::filesystem::path local_path_;
  std::optional<LocalSocketStamp> local_stamp_;  // what was bound at local_path_
  PeerRule rule_ = PeerRule::any;
  struct Vouched {
    Voucher voucher;
    std::chrono::steady_clock::time_point at;
  };
  std::map<std::pair<uint32_t, std::string>, Vouched> vouchers_;
  std::optional<RegistryReader> registry_;  // opened by the first look, for those after it
  bool released_ = false;
  std::vector<PartialFrame> pending_;
  std::deque<ReceivedFrame> ready_;
};

}  // namespace kiv
