/*
 * Turns messages into length-prefixed frames and back. A frame is a four-byte length, high byte
 * first, and a payload: either text with an optional reply-to line, or the tagged fields of a
 * local frame. Writers compute the size before sending, because the length goes first. Readers
 * either block on a stream until the frame is whole or hand pieces to a FrameAssembler as they
 * arrive; both check the announced length before making room for the payload. Failures come back
 * as error values.
 */
#include "common/protocol.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>
#include <system_error>

#include "base/text.h"

namespace kiv {

namespace {

constexpr std::string_view REPLY_TO_PREFIX = "__REPLY_TO__:";

// The most one write of a frame hands the stream at once.
constexpr std::size_t WRITE_CHUNK_BYTES = 64 * 1024;

Error too_large(uint64_t n) {
  return Error{ErrorKind::too_large, "Message too large: " + std::to_string(n) + " bytes"};
}

IoResult timed_out() {
  return Error{ErrorKind::timed_out, std::make_error_code(std::errc::timed_out).message()};
}

}  // namespace

// High byte first: 258 becomes the bytes 0, 0, 1, 2. Each cast keeps only the low eight bits.
std::string length_prefix(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

// The bytes are widened to uint32_t before shifting; as plain int, a first byte of 0x80 or more
// would be shifted into the sign bit.
uint32_t decode_length_prefix(const unsigned char* prefix) {
  return (uint32_t{prefix[0]} << 24) | (uint32_t{prefix[1]} << 16) | (uint32_t{prefix[2]} << 8) |
         uint32_t{prefix[3]};
}

// Gives -1 without a deadline and 0 once it has passed. It is computed anew for each read or
// write, so a series of them shares one deadline.
int SocketStream::timeout_ms() const {
  if (!deadline_) return -1;
  auto left = *deadline_ - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  // Rounded up, so a wait never ends just short of the deadline.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // A wait longer than INT_MAX milliseconds, about 24.8 days, is cut to that so that the cast
  // cannot overflow.
  return static_cast<int>(std::min<int64_t>(ms, INT_MAX));
}

IoResult SocketStream::read_some(char* data, std::size_t size) {
  int t = timeout_ms();
  // A passed deadline is reported without touching the socket, even if data is waiting there.
  if (t == 0) return timed_out();
  return socket_recv(socket_, data, size, t);
}

IoResult SocketStream::write_some(const char* data, std::size_t size) {
  int t = timeout_ms();
  if (t == 0) return timed_out();
  return socket_send(socket_, data, size, t);
}

std::string reply_to_form(std::string_view sender, std::string_view body) {
  std::string text;
  text.reserve(REPLY_TO_PREFIX.size() + sender.size() + body.size() + 2);
  if (!sender.empty()) {
    text += REPLY_TO_PREFIX;
    text += sender;
    text += '\n';
  }
  text += body;
  return text;
}

std::string compose_payload(std::string_view reply_to, std::string_view body) {
  return reply_to_form(reply_to, body) + '\n';
}

// Must count exactly what compose_payload builds, since the frame's length is taken from here. For
// "bob" and "hi" that is 13 + 3 + 1 for the sender line and 2 + 1 for the body, 20 in all.
std::size_t payload_size(std::string_view reply_to, std::string_view body) {
  const std::size_t sender_line =
      reply_to.empty() ? 0 : REPLY_TO_PREFIX.size() + reply_to.size() + 1;
  return sender_line + body.size() + 1;
}

namespace {

// The sender and body of the reply-to form, as views of `text`.
struct SenderBodyView {
  std::string_view sender;
  std::string_view body;
};

// "__REPLY_TO__:bob\nhi\n" gives "bob" and "hi". A prefix with no line end after it names no
// sender, and the whole text is then the body. All trailing line ends are dropped, the body's own
// as well as the one added by compose_payload.
SenderBodyView reply_to_parts(std::string_view text) {
  auto trimmed = [](std::string_view s) {
    while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    return s;
  };
  if (text.starts_with(REPLY_TO_PREFIX)) {
    std::string_view rest = text.substr(REPLY_TO_PREFIX.size());
    if (auto nl = rest.find('\n'); nl != std::string_view::npos) {
      return {rest.substr(0, nl), trimmed(rest.substr(nl + 1))};
    }
  }
  return {{}, trimmed(text)};
}

// `part` (a view of `whole`) in the room `whole` had, moved rather than copied.
std::string take_part(std::string&& whole, std::string_view part) {
  // `part` must point into `whole`. Its offset is taken before the string changes, and the tail is
  // cut first so that the erase moves only the bytes that are kept.
  const auto offset = static_cast<std::size_t>(part.data() - whole.data());
  whole.resize(offset + part.size());
  whole.erase(0, offset);
  return std::move(whole);
}

}  // namespace

SenderBody split_reply_to(std::string_view text) {
  const SenderBodyView v = reply_to_parts(text);
  return {std::string(v.sender), std::string(v.body)};
}

SenderBody split_reply_to_in_place(std::string&& text) {
  const SenderBodyView v = reply_to_parts(text);
  // Copied before the body is taken, because both views point into `text`, which take_part
  // rearranges.
  std::string sender(v.sender);
  if (v.body.empty()) return {std::move(sender), {}};
  return {std::move(sender), take_part(std::move(text), v.body)};
}

// A stream may take only part of the data, so this goes on with the rest. An interrupted call is
// retried; another error ends the loop, with part of the data possibly sent.
Status write_all(ByteStream& s, std::string_view data) {
  while (!data.empty()) {
    IoResult r = s.write_some(data.data(), data.size());
    if (!r) {
      if (r.error().kind == ErrorKind::interrupted) continue;
      return r.error();
    }
    // Without this, a stream that accepts nothing would keep the loop running for ever.
    if (*r == 0) return Error{ErrorKind::io, "failed to write whole buffer"};
    data.remove_prefix(std::min(*r, data.size()));
  }
  return Ok{};
}

Status read_exact(ByteStream& s, char* data, std::size_t size) {
  while (size > 0) {
    IoResult r = s.read_some(data, size);
    if (!r) {
      if (r.error().kind == ErrorKind::interrupted) continue;
      return r.error();
    }
    // Zero bytes means that the stream ended early. What was read so far stays in the caller's
    // buffer, but its amount is not reported.
    if (*r == 0) return Error{ErrorKind::io, "failed to fill whole buffer"};
    const std::size_t n = std::min(*r, size);
    data += n;
    size -= n;
  }
  return Ok{};
}

Status write_message(ByteStream& s, std::string_view reply_to, std::string_view body) {
  const std::size_t size = payload_size(reply_to, body);
  // A length that does not fit the prefix would be sent truncated and desynchronise the reader.
  if (size > std::numeric_limits<uint32_t>::max()) return too_large(size);
  const std::string prefix = length_prefix(static_cast<uint32_t>(size));
  // The frame is gathered from the caller's bytes into pieces of at most WRITE_CHUNK_BYTES: the
  // largest body is never copied whole, and a small frame is a single write.
  std::string piece;
  piece.reserve(std::min(size + prefix.size(), WRITE_CHUNK_BYTES));
  Status written = Ok{};
  // After a failed write `written` holds the error and later calls do nothing, so the first error
  // is the one returned.
  auto put = [&](std::string_view bytes) {
    while (written && !bytes.empty()) {
      // The piece always has room here, since a full one is sent and cleared at once; each round
      // therefore makes progress.
      const std::size_t take = std::min(bytes.size(), WRITE_CHUNK_BYTES - piece.size());
      piece.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (piece.size() == WRITE_CHUNK_BYTES) {
        written = write_all(s, piece);
        piece.clear();
      }
    }
  };
  put(prefix);
  if (!reply_to.empty()) {
    put(REPLY_TO_PREFIX);
    put(reply_to);
    put("\n");
  }
  put(body);
  put("\n");
  // Sends the remainder, which is shorter than a full piece. It is empty when the frame ended
  // exactly on a piece boundary.
  if (written && !piece.empty()) written = write_all(s, piece);
  return written;  // a socket has nothing to flush
}

// While the prefix is incomplete this counts only its missing bytes, as the payload's length is
// not known yet. Zero means that the frame is complete or invalid.
std::size_t FrameAssembler::wanted() const {
  if (state_ != State::incomplete) return 0;
  if (prefix_got_ < LENGTH_PREFIX_BYTES) return LENGTH_PREFIX_BYTES - prefix_got_;
  return length_ - filled_;
}

// Offers the place for the next bytes, first in the prefix and then in the payload. The caller
// fills at most `size` bytes and reports the number to received. The pointer must not be kept,
// since a later call may resize the payload and move it.
char* FrameAssembler::space(std::size_t& size) {
  size = wanted();
  if (prefix_got_ < LENGTH_PREFIX_BYTES) return reinterpret_cast<char*>(prefix_) + prefix_got_;
  // Room grows with what has arrived, so a large announced length alone claims little memory. With
  // 1 MiB filled, 3 MiB more are offered, unless less is missing or READ_CHUNK_BYTES is larger.
  size = std::min(size, std::max(READ_CHUNK_BYTES, 3 * filled_));
  if (payload_.size() < filled_ + size) payload_.resize(filled_ + size);
  return payload_.data() + filled_;
}

// `n` must not exceed the room that space offered. Once the frame is complete or invalid, further
// calls change nothing.
FrameAssembler::State FrameAssembler::received(std::size_t n) {
  if (state_ != State::incomplete) return state_;
  if (prefix_got_ < LENGTH_PREFIX_BYTES) {
    prefix_got_ += n;
    if (prefix_got_ < LENGTH_PREFIX_BYTES) return state_;
    length_ = decode_length_prefix(prefix_);
    // Refused before any payload room is made.
    if (length_ > max_bytes_) {
      error_ = too_large(length_);
      state_ = State::invalid;
      return state_;
    }
  } else {
    filled_ += n;
  }
  // A length of zero is complete as soon as the prefix is, with no further bytes to wait for.
  if (filled_ == length_) {
    payload_.resize(filled_);
    // Checked over the whole payload, because a character may be split between two reads. Without
    // `text_` the bytes are accepted as they are.
    if (std::string fault = text_ ? utf8_error_text(payload_) : std::string(); !fault.empty()) {
      error_ = Error{ErrorKind::invalid_data, fault};
      state_ = State::invalid;
    } else {
      state_ = State::complete;
    }
  }
  return state_;
}

// Copies bytes in through space and received, and stops at the end of the frame; bytes after it
// are not consumed.
FrameAssembler::State FrameAssembler::feed(std::string_view bytes) {
  while (state_ == State::incomplete && !bytes.empty()) {
    std::size_t room = 0;
    char* at = space(room);
    const std::size_t n = std::min(room, bytes.size());
    std::memcpy(at, bytes.data(), n);
    bytes.remove_prefix(n);
    received(n);
  }
  return state_;
}

Result<std::string> read_message(ByteStream& s) {
  unsigned char prefix[LENGTH_PREFIX_BYTES];
  if (auto st = read_exact(s, reinterpret_cast<char*>(prefix), sizeof prefix); !st) {
    return st.error();
  }
  const uint32_t n = decode_length_prefix(prefix);
  if (n > MAX_MESSAGE_BYTES) return too_large(n);
  // The buffer grows with what arrives, so four bytes from a peer never claim 16 MiB at once.
  std::string payload;
  // An announced length of zero skips the loop and gives an empty message. If the stream fails
  // midway, the partial payload is dropped and only the error returned.
  while (payload.size() < n) {
    const std::size_t have = payload.size();
    const std::size_t want = std::min<std::size_t>(n - have, READ_CHUNK_BYTES);
    payload.resize(have + want);
    if (auto st = read_exact(s, payload.data() + have, want); !st) return st.error();
  }
  if (std::string fault = utf8_error_text(payload); !fault.empty())
    return Error{ErrorKind::invalid_data, fault};
  return payload;
}

namespace {

// One tag byte, a four-byte length and the value, so a value of two bytes takes seven.
void put_field(std::string& out, unsigned char tag, std::string_view value) {
  out += static_cast<char>(tag);
  out += length_prefix(static_cast<uint32_t>(value.size()));
  out += value;
}

Error bad_local_frame(std::string why) {
  return Error{ErrorKind::invalid_data, "bad local frame: " + std::move(why)};
}

}  // namespace

std::string encode_local_frame(std::string_view sender, std::string_view body, Route route,
                               const MessageTags& tags) {
  constexpr std::size_t FIELD_HEAD = 1 + LENGTH_PREFIX_BYTES;
  const std::string_view route_text = route_name(route);
  const std::string flags(1, static_cast<char>(tags.urgent ? LOCAL_URGENT : 0));
  // Must match the fields written below, since it is sent as the frame's length. Sender "bob" and
  // body "hi" take 3 * 5 + 5 bytes plus the route's name; a 32-digit id adds 37.
  const std::size_t size = 3 * FIELD_HEAD + sender.size() + body.size() + route_text.size() +
                           (tags.id.empty() ? 0 : FIELD_HEAD + tags.id.size()) +
                           (tags.reply_to.empty() ? 0 : FIELD_HEAD + tags.reply_to.size()) +
                           (tags.urgent ? FIELD_HEAD + flags.size() : 0);
  std::string out;
  out.reserve(LENGTH_PREFIX_BYTES + size);
  out += length_prefix(static_cast<uint32_t>(size));
  put_field(out, LOCAL_SENDER, sender);
  // Written even when empty, because the decoder refuses a frame without a body field.
  put_field(out, LOCAL_BODY, body);
  put_field(out, LOCAL_ROUTE, route_text);
  if (!tags.id.empty()) put_field(out, LOCAL_ID, tags.id);
  if (!tags.reply_to.empty()) put_field(out, LOCAL_REPLY, tags.reply_to);
  if (tags.urgent) put_field(out, LOCAL_FLAGS, flags);
  return out;
}

namespace {

// A local frame's fields, as views of its payload.
struct LocalParts {
  std::string_view sender;
  std::string_view body;
  Route route = Route::direct;
  MessageTags tags = {};
};

Result<LocalParts> local_parts(std::string_view payload) {
  LocalParts m;
  // Indexed by tag, so LOCAL_FLAGS must remain the highest known tag; larger ones are skipped
  // before the array is touched.
  bool seen[LOCAL_FLAGS + 1] = {};
  while (!payload.empty()) {
    if (payload.size() < 1 + LENGTH_PREFIX_BYTES) return bad_local_frame("a field cut short");
    const auto tag = static_cast<unsigned char>(payload[0]);
    const uint32_t n =
        decode_length_prefix(reinterpret_cast<const unsigned char*>(payload.data() + 1));
    payload.remove_prefix(1 + LENGTH_PREFIX_BYTES);
    // Compared with what is left after the field's head, so even the largest length cannot
    // overflow or reach past the payload.
    if (n > payload.size()) return bad_local_frame("a field runs past the frame");
    const std::string_view value = payload.substr(0, n);
    payload.remove_prefix(n);
    if (tag > LOCAL_FLAGS || tag == 0) continue;  // a field of a later version
    if (seen[tag]) return bad_local_frame("a field given twice");
    seen[tag] = true;
    // This covers the flags too: a lone byte of 0x80 or above is not UTF-8, so such a flags field
    // is refused.
    if (std::string fault = utf8_error_text(value); !fault.empty()) return bad_local_frame(fault);
    if (tag == LOCAL_SENDER) m.sender = value;
    if (tag == LOCAL_BODY) m.body = value;
    // An unknown route name falls back to direct instead of failing the frame.
    if (tag == LOCAL_ROUTE) m.route = parse_route(value).value_or(Route::direct);
    // An id that is not one is no id: the listener makes one, and a reply names nothing.
    if (tag == LOCAL_ID && is_message_id(value)) m.tags.id = std::string(value);
    if (tag == LOCAL_REPLY && is_message_id(value)) m.tags.reply_to = std::string(value);
    // Other bits are ignored, and an empty flags field means not urgent.
    if (tag == LOCAL_FLAGS) m.tags.urgent = !value.empty() && (value[0] & LOCAL_URGENT) != 0;
  }
  // Tests whether the field came, not whether it holds text, so an empty body passes. Other
  // missing fields keep their defaults: no sender, the direct route, no tags.
  if (!seen[LOCAL_BODY]) return bad_local_frame("no body");
  return m;
}

}  // namespace

Result<LocalMessage> decode_local_payload(std::string_view payload) {
  Result<LocalParts> parts = local_parts(payload);
  if (!parts) return parts.error();
  return LocalMessage{std::string(parts->sender), std::string(parts->body), parts->route,
                      std::move(parts->tags)};
}

// Gives the same result as decode_local_payload but reuses the payload's buffer for the body,
// which avoids a second copy of a large one.
Result<LocalMessage> decode_local_payload_in_place(std::string&& payload) {
  Result<LocalParts> parts = local_parts(payload);
  if (!parts) return parts.error();
  // Must come before take_part, which overwrites the bytes this view points to. The tags already
  // own their text.
  std::string sender(parts->sender);
  std::string body =
      parts->body.empty() ? std::string() : take_part(std::move(payload), parts->body);
  return LocalMessage{std::move(sender), std::move(body), parts->route, std::move(parts->tags)};
}

}  // namespace kiv
