// The frame: a 4-byte big-endian payload length, then the UTF-8 payload. One frame per
// connection; no handshake and no reply.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "common/message_id.h"
#include "common/route.h"
#include "platform/platform.h"

namespace kiv {

// The largest payload a reader accepts (16 MiB).
constexpr uint32_t MAX_MESSAGE_BYTES = 16 * 1024 * 1024;

// The most a reader asks of its stream at once.
constexpr std::size_t READ_CHUNK_BYTES = 64 * 1024;

// A blocking byte stream. The socket stream below is the real one; tests use memory streams.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual IoResult read_some(char* data, std::size_t size) = 0;
  virtual IoResult write_some(const char* data, std::size_t size) = 0;
};

// A connected socket as a stream; with a deadline, every read and write fails with a time-out
// once the deadline has passed, so a stalled peer cannot hold the caller.
class SocketStream : public ByteStream {
 public:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;
  SocketStream(const Socket& s, Deadline deadline) : socket_(s), deadline_(deadline) {}
  IoResult read_some(char* data, std::size_t size) override;
  IoResult write_some(const char* data, std::size_t size) override;

 private:
  int timeout_ms() const;
  const Socket& socket_;
  Deadline deadline_;
};

// A frame starts with its payload's length in 4 bytes, most significant first (the bridge's
// relay counts its requests and answers the same way).
constexpr std::size_t LENGTH_PREFIX_BYTES = 4;
std::string length_prefix(uint32_t n);
uint32_t decode_length_prefix(const unsigned char* prefix);

// Where a frame came from, as its listener learns it: the sender's port for a TCP frame; for a
// local frame the sending process and its user, as the system names them. A sender knows the
// same of itself (its own port, its own process), which is how it finds the record its frame got.
struct FrameOrigin {
  std::optional<uint16_t> port;
  std::optional<uint32_t> pid;
  std::optional<uint32_t> uid;
};

// A message: its sender (empty: none) and its body.
struct SenderBody {
  std::string sender;
  std::string body;
};

// The reply-to form, how a sender travels inside one text: "__REPLY_TO__:" + sender + "\n" +
// body, or the body alone when the sender is empty. This codec is its only writer and reader;
// a stored message keeps its sender and body apart and never passes through it.
std::string reply_to_form(std::string_view sender, std::string_view body);

// A frame's payload: the reply-to form followed by "\n".
std::string compose_payload(std::string_view reply_to, std::string_view body);

// compose_payload(reply_to, body).size(), without building it.
std::size_t payload_size(std::string_view reply_to, std::string_view body);

// Splits the reply-to form: a text that begins with "__REPLY_TO__:" and holds a "\n" gives the
// sender before that "\n" and the body after it; any other text is the body, with an empty
// sender. Every trailing "\n" is removed from the body. Never fails.
SenderBody split_reply_to(std::string_view text);
// As split_reply_to, with the body taken out of `text` in place: a large payload is not copied.
SenderBody split_reply_to_in_place(std::string&& text);

// Writes all of `data`, retrying partial and interrupted writes; a write of 0 bytes fails with
// "failed to write whole buffer".
Status write_all(ByteStream& s, std::string_view data);

// Reads exactly `size` bytes, retrying interrupted reads; end of stream first fails with
// "failed to fill whole buffer".
Status read_exact(ByteStream& s, char* data, std::size_t size);

// Writes one frame (prefix, then payload), from the caller's bytes in pieces of at most 64 KiB.
// The writer does not check MAX_MESSAGE_BYTES; a payload whose length does not fit 32 bits is
// refused with "Message too large: N bytes".
Status write_message(ByteStream& s, std::string_view reply_to, std::string_view body);

// Builds one frame from bytes as they arrive, for a reader that serves many connections and
// cannot wait on any one of them. Applies the same limits as read_message.
class FrameAssembler {
 public:
  enum class State { incomplete, complete, invalid };

  // A frame whose payload is at most `max_bytes` long and, with `text`, UTF-8 (a local frame's
  // payload is checked field by field instead, by decode_local_payload).
  explicit FrameAssembler(uint32_t max_bytes = MAX_MESSAGE_BYTES, bool text = true)
      : max_bytes_(max_bytes), text_(text) {}

  // How many more bytes the frame needs; a reader asks for no more, so a sender's later bytes
  // are never taken for this frame.
  std::size_t wanted() const;

  // Takes bytes (at most wanted() of them) and tells where the frame stands. Once complete the
  // payload is checked as UTF-8; a refused length or bad text makes the frame invalid.
  State feed(std::string_view bytes);

  // For a reader that receives straight into the frame: room for the next bytes (at most
  // wanted(), never empty while incomplete), valid until the next call. The payload grows with
  // what has arrived: by READ_CHUNK_BYTES, or by three times what it holds once that is more,
  // so a large frame costs few receives and few moves of what it holds, and an announced
  // length claims little memory of its own.
  char* space(std::size_t& size);
  // Counts `n` bytes (at most the size space() gave) received into that room; as feed otherwise.
  State received(std::size_t n);

  State state() const { return state_; }
  // The payload of a complete frame (moved out).
  std::string take_payload() { return std::move(payload_); }
  // Why the frame is invalid.
  const Error& error() const { return error_; }

 private:
  uint32_t max_bytes_;
  bool text_;
  State state_ = State::incomplete;
  unsigned char prefix_[LENGTH_PREFIX_BYTES] = {};
  std::size_t prefix_got_ = 0;
  uint32_t length_ = 0;
  std::string payload_;  // its first filled_ bytes have arrived; the rest is room for more
  std::size_t filled_ = 0;
  Error error_;
};

// Reads one frame and returns its payload, asking the stream for at most READ_CHUNK_BYTES at a
// time: memory follows the bytes received, not the length announced. Fails with "Message too
// large: N bytes" for a length above MAX_MESSAGE_BYTES (nothing more is read), or with the
// decoder's text for invalid UTF-8.
Result<std::string> read_message(ByteStream& s);

// ---- Local frames ------------------------------------------------------------------------
//
// What kiv's own senders write on a perch's local socket: the same length prefix, then fields,
// each a tag byte, the field's length in 4 bytes (most significant first) and its bytes:
//   LOCAL_SENDER  the sender, UTF-8 (absent: none)
//   LOCAL_BODY    the body, UTF-8, required
//   LOCAL_ROUTE   how the message came to this home, a route's name (absent: direct)
//   LOCAL_ID      the id its sender made for the message (absent, or not an id: none)
//   LOCAL_REPLY   the id of the message it answers (absent, or not an id: none)
//   LOCAL_FLAGS   one byte of flags: LOCAL_URGENT (absent: none)
// A reader skips a tag it does not know, so a sender may add
// a field that older readers pass over; a known tag twice makes the frame invalid. The listener
// answers LOCAL_ACK once it has taken the message, then ends the connection: an end without it
// means the message was not taken.

constexpr unsigned char LOCAL_SENDER = 1;
constexpr unsigned char LOCAL_BODY = 2;
constexpr unsigned char LOCAL_ROUTE = 3;
constexpr unsigned char LOCAL_ID = 4;
constexpr unsigned char LOCAL_REPLY = 5;
constexpr unsigned char LOCAL_FLAGS = 6;
constexpr unsigned char LOCAL_URGENT = 1;
constexpr char LOCAL_ACK = '\x06';

// A local frame's payload may exceed MAX_MESSAGE_BYTES by its fields' heads, so that every
// body a TCP frame carries fits.
constexpr uint32_t MAX_LOCAL_PAYLOAD_BYTES = MAX_MESSAGE_BYTES + 4096;

struct LocalMessage {
  std::string sender;
  std::string body;
  // As its sender names it: the listener decides what it believes of it.
  Route route = Route::direct;
  MessageTags tags = {};
};

// The whole frame, prefix included.
std::string encode_local_frame(std::string_view sender, std::string_view body, Route route,
                               const MessageTags& tags = {});

// The message of a local frame's payload. Fails (invalid_data) for a field that runs past the
// payload, text that is not UTF-8, a missing body or a known tag given twice; a route it does
// not know reads as direct.
Result<LocalMessage> decode_local_payload(std::string_view payload);
// As decode_local_payload, with the body taken out of `payload` in place.
Result<LocalMessage> decode_local_payload_in_place(std::string&& payload);

}  // namespace kiv
