/*
 * Plays both ends of the relay in one process. Most tests put a listener on a background thread
 * through ServedRelay and call relay_send from the test's thread; others write raw bytes to the
 * door or answer the sender from a bare socket, to reach cases that well-behaved peers never
 * produce. The handler runs on the listener's thread, so what it shares with a test is either
 * atomic or held under a mutex. The last test needs no socket: it writes door files and reads them
 * back.
 */
#include "bridge/relay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/wire.h"
#include "common/protocol.h"
#include "testing/test_support.h"

namespace kiv {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using std::chrono::steady_clock;

// Lives in the unnamed namespace, where the lookup inside EXPECT_EQ's templates would not find it;
// hence the comparison is written out within EXPECT_TRUE.
bool operator==(const RelayAnswer& a, const RelayAnswer& b) {
  return a.verdict == b.verdict && a.reason == b.reason && a.behind == b.behind;
}

RelayListener open_listener() {
  auto l = RelayListener::open();
  if (!l) ADD_FAILURE() << l.error().message;
  return std::move(*l);
}

// A relay served on a thread of its own until destroyed; it counts the requests it handed on.
class ServedRelay {
 public:
  explicit ServedRelay(RelayListener::Handler handle)
      : listener_(open_listener()), handle_(std::move(handle)), thread_([this] {
          // The 20 ms wait bounds how long an idle loop takes to notice stop_.
          while (!stop_.load()) {
            listener_.serve_one(20, [this](const RelayRequest& r, const auto& withdrawn) {
              // Counted before the handler runs, so a sender that has its answer already finds its
              // request in the count, and a request left unanswered counts too.
              ++handled;
              return handle_(r, withdrawn);
            });
          }
        }) {}
  // The join waits for a handler that is still running, so whatever a handler captures by
  // reference must be declared before the relay and thus outlive it.
  ~ServedRelay() {
    stop_.store(true);
    thread_.join();
  }

  RelayDoor door() const {
    return RelayDoor{current_pid(), listener_.address(), listener_.token(), "nats://127.0.0.1:4222",
                     "m1"};
  }

  std::atomic<int> handled{0};

 private:
  RelayListener listener_;
  RelayListener::Handler handle_;
  std::atomic<bool> stop_{false};
  // Declared last, because members are initialised in this order and the thread uses all the
  // others as soon as it starts.
  std::thread thread_;
};

// The body holds a line break on purpose: the request's JSON header also ends at one, and the
// payload must still arrive whole.
RelayRequest a_request() {
  return RelayRequest{new_message_id(), "m2", encode_message({"b", "a", "hello\nthere"})};
}

TEST(Relay, EveryAnswerReachesTheSenderAsTheBridgeGaveIt) {
  std::mutex mutex;  // the sockets order the two threads, but no checker sees them do it
  std::optional<RelayRequest> seen;
  RelayAnswer answer;
  ServedRelay relay([&](const RelayRequest& r, const auto&) {
    std::lock_guard lock(mutex);
    seen = r;
    return std::optional<RelayAnswer>(answer);
  });
  const RelayAnswer answers[] = {{RelayVerdict::sent, "", 0},
                                 {RelayVerdict::queued, "", 3},
                                 {RelayVerdict::stored, "no stream takes it", 0},
                                 {RelayVerdict::refused, "maximum payload exceeded", 0}};
  for (const RelayAnswer& a : answers) {
    {
      // Released before relay_send: the handler takes the same mutex, and would otherwise block
      // until the sender gave up waiting.
      std::lock_guard lock(mutex);
      answer = a;
    }
    const RelayRequest request = a_request();
    auto got = relay_send(relay.door(), request);
    ASSERT_TRUE(got.has_value()) << a.reason;
    EXPECT_TRUE(*got == a) << a.reason;
    std::lock_guard lock(mutex);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->msg_id, request.msg_id);
    EXPECT_EQ(seen->to_machine, "m2");
    EXPECT_EQ(seen->payload, request.payload);
  }
}

TEST(Relay, WithoutAnAnswerToRelyOnTheSenderGetsNone) {
  // The bridge leaves it unanswered.
  ServedRelay unanswered([](const RelayRequest&, const auto&) { return std::nullopt; });
  EXPECT_FALSE(relay_send(unanswered.door(), a_request()).has_value());
  EXPECT_EQ(unanswered.handled.load(), 1);

  // Another token: the request never reaches the bridge.
  RelayDoor forged = unanswered.door();
  // Has the same form as a real token, 32 hexadecimal digits, so only its value can make the
  // listener drop the request.
  forged.token = new_message_id();
  EXPECT_FALSE(relay_send(forged, a_request()).has_value());
  EXPECT_EQ(unanswered.handled.load(), 1);

  // Nothing listens at the door any more.
  RelayDoor gone = unanswered.door();
  {
    // Port 0 lets the system pick a free port; the socket closes at the end of this block, which
    // leaves an address without a listener.
    auto closed = listen_tcp({"127.0.0.1", 0}, 1);
    ASSERT_TRUE(closed.ok());
    gone.address = *local_address(*closed);
  }
  EXPECT_FALSE(relay_send(gone, a_request()).has_value());

  // Something listens that is no bridge: it answers what no bridge says.
  auto stranger = listen_tcp({"127.0.0.1", 0}, 4);
  ASSERT_TRUE(stranger.ok());
  std::thread answer_nonsense([&] {
    auto conn = accept_connection(*stranger);
    if (!conn) return;
    char buf[256];
    (void)socket_recv(*conn, buf, sizeof buf, 5000);
    // The frame itself is well formed: 0x13 is 19, the length of the JSON that follows, and with
    // the 4 length bytes that makes 23. Only the verdict is unknown. The explicit size keeps the
    // leading zero bytes in the string, and the last receive holds the connection open while the
    // sender reads.
    SocketStream out(*conn, steady_clock::now() + 5s);
    (void)write_all(out, std::string("\0\0\0\x13{\"verdict\":\"maybe\"}", 23));
    (void)socket_recv(*conn, buf, sizeof buf, 5000);
  });
  RelayDoor odd = unanswered.door();
  odd.address = *local_address(*stranger);
  // Must not be an ASSERT: returning before the join would destroy a joinable thread, which ends
  // the process.
  EXPECT_FALSE(relay_send(odd, a_request()).has_value());
  answer_nonsense.join();
}

// A frozen bridge answers only after its sender has given up: the sender has then taken the
// request back, and the bridge can tell before it acts on it.
TEST(Relay, ASenderThatGaveUpWaitingHasTakenItsRequestBack) {
  std::atomic<bool> saw_withdrawal{false};
  ServedRelay late([&](const RelayRequest&, const std::function<bool()>& withdrawn) {
    // Waits past the sender's full RELAY_ANSWER_WAIT, so this test takes at least those 4 seconds
    // when it passes.
    saw_withdrawal.store(wait_until(withdrawn, RELAY_ANSWER_WAIT + WAIT_BOUND));
    return std::optional<RelayAnswer>(RelayAnswer{RelayVerdict::sent, "", 0});
  });
  EXPECT_FALSE(relay_send(late.door(), a_request()).has_value());
  // Polled, since relay_send can return before the handler's thread has noticed the withdrawal.
  EXPECT_TRUE(wait_until([&] { return saw_withdrawal.load(); }));
}

// What a local process may write at the door, byte for byte.
std::string raw_request(std::string_view magic, const std::string& header, std::string_view payload,
                        std::optional<uint32_t> length = std::nullopt) {
  // Counts the header, its line break and the payload, but neither the magic nor the length field.
  // A given `length` replaces the count, so that a request can lie about its size.
  const uint32_t n = length.value_or(static_cast<uint32_t>(header.size() + 1 + payload.size()));
  std::string bytes(magic);
  // Big-endian, highest byte first: 300 goes out as 00 00 01 2C.
  for (int shift : {24, 16, 8, 0}) bytes += static_cast<char>((n >> shift) & 0xFF);
  return bytes + header + "\n" + std::string(payload);
}

TEST(Relay, RequestsThatAreNotWhatASenderWritesAreDroppedUnanswered) {
  // Would answer `sent` to anything handed to it, so silence below means that the listener itself
  // dropped the request.
  ServedRelay relay([](const RelayRequest&, const auto&) {
    return std::optional<RelayAnswer>(RelayAnswer{RelayVerdict::sent, "", 0});
  });
  const RelayDoor door = relay.door();
  const std::string id = new_message_id();
  auto header = [&](const std::string& token, const std::string& msg_id,
                    const std::string& machine) {
    return "{\"token\":\"" + token + "\",\"id\":\"" + msg_id + "\",\"machine\":\"" + machine +
           "\"}";
  };
  const std::string payload = encode_message({"b", "a", "x"});
  struct Case {
    const char* what;
    std::string bytes;
  };
  // Each "kivr" request has one fault and is otherwise valid, so no other check can account for
  // its being dropped. In the last, the header takes 99 bytes and its line break one more, so a
  // claimed length of payload + 200 leaves the listener waiting for 100 bytes that never come.
  const Case cases[] = {
      {"a perch's frame", std::string("\0\0\0\x02x\n", 6)},
      {"no token", raw_request("kivr", "{\"id\":\"" + id + "\",\"machine\":\"m2\"}", payload)},
      {"another token", raw_request("kivr", header(new_message_id(), id, "m2"), payload)},
      {"no message id", raw_request("kivr", header(door.token, "1234", "m2"), payload)},
      {"no machine name", raw_request("kivr", header(door.token, id, "m2.x"), payload)},
      {"a length beyond the bound", raw_request("kivr", header(door.token, id, "m2"), payload,
                                                static_cast<uint32_t>(RELAY_MAX_PAYLOAD + 65536))},
      {"shorter than its length", raw_request("kivr", header(door.token, id, "m2"), payload,
                                              static_cast<uint32_t>(payload.size() + 200))},
  };
  for (const Case& c : cases) {
    // Stays open on this side during the read, so the listener sees no end of stream and has to
    // run out its own second on the short request.
    auto conn = connect_tcp(door.address, 5s);
    ASSERT_TRUE(conn.ok());
    SocketStream stream(*conn, steady_clock::now() + 10s);
    ASSERT_TRUE(write_all(stream, c.bytes).ok()) << c.what;
    char buf[64];
    // The bridge ends the connection without a word (the short one once its second is up).
    IoResult r = stream.read_some(buf, sizeof buf);
    // A reset shows up as a failed read and an orderly close as 0 bytes; either will do, but
    // answer bytes will not.
    EXPECT_TRUE(!r.ok() || *r == 0) << c.what;
  }
  EXPECT_EQ(relay.handled.load(), 0);
  // The same door serves a request that is whole.
  auto conn = connect_tcp(door.address, 5s);
  ASSERT_TRUE(conn.ok());
  SocketStream stream(*conn, steady_clock::now() + 10s);
  // Built by the same helpers as the faulty requests, which shows that their common form is one
  // the listener accepts.
  ASSERT_TRUE(write_all(stream, raw_request("kivr", header(door.token, id, "m2"), payload)).ok());
  char buf[64];
  IoResult r = stream.read_some(buf, sizeof buf);
  ASSERT_TRUE(r.ok());
  EXPECT_GT(*r, 0u);
  EXPECT_EQ(relay.handled.load(), 1);
}

TEST(RelayDoor, ReadsBackAsWrittenAndAnythingElseIsNoDoor) {
  TempDir dir;
  const auto file = dir.path() / "relay.json";
  EXPECT_FALSE(read_relay_door(file).has_value());
  const RelayDoor door{4242, {"127.0.0.1", 50123}, new_message_id(), "nats://127.0.0.1:4222", "m1"};
  ASSERT_TRUE(write_relay_door(file, door).ok());
  auto back = read_relay_door(file);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->pid, door.pid);
  EXPECT_EQ(back->address.ip, "127.0.0.1");
  EXPECT_EQ(back->address.port, 50123);
  EXPECT_EQ(back->token, door.token);
  EXPECT_EQ(back->server, door.server);
  EXPECT_EQ(back->machine, "m1");

  const std::string token = new_message_id();
  // `pid` goes in as raw JSON, without added quotes, so a case can pass a negative number or a
  // quoted string.
  auto text = [&](const std::string& pid, const std::string& address, const std::string& tok,
                  const std::string& machine) {
    return "{\"pid\":" + pid + ",\"address\":\"" + address + "\",\"token\":\"" + tok +
           "\",\"server\":\"nats://127.0.0.1:4222\",\"machine\":\"" + machine + "\"}";
  };
  // The last entry is a valid door followed by 5000 spaces, which JSON allows, so only its length
  // can rule it out.
  const std::string bad[] = {
      "",
      "not json",
      text("0", "127.0.0.1:5", token, "m1"),
      text("-3", "127.0.0.1:5", token, "m1"),
      text("\"12\"", "127.0.0.1:5", token, "m1"),
      text("12", "10.0.0.1:5", token, "m1"),
      text("12", "127.0.0.1", token, "m1"),
      text("12", "127.0.0.1:5", "secret", "m1"),
      text("12", "127.0.0.1:5", token, "m/1"),
      text("12", "127.0.0.1:5", token, "m1") + std::string(5000, ' '),
  };
  for (const std::string& content : bad) {
    write_file(file, content);
    EXPECT_FALSE(read_relay_door(file).has_value()) << content;
  }
}

}  // namespace
}  // namespace kiv
