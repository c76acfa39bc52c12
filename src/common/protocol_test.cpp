#include "common/protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <thread>

namespace kiv {
namespace {

using namespace std::string_literals;

IoResult ok(std::size_t n) { return n; }
IoResult interrupted() { return Error{ErrorKind::interrupted, "interrupted"}; }

// A stream over memory. Reads hand out `input` in chunks of at most `max_read` bytes; writes
// accept at most `max_write` bytes at a time. Scripted results are returned first, one per call.
class MemoryStream : public ByteStream {
 public:
  std::string input;
  std::size_t read_pos = 0;
  std::size_t max_read = SIZE_MAX;
  std::size_t max_write = SIZE_MAX;
  std::string written;
  std::deque<IoResult> read_script;
  std::deque<IoResult> write_script;
  int write_calls = 0;
  std::size_t largest_read = 0;   // the most one read asked for
  std::size_t largest_write = 0;  // the most one write was offered

  IoResult read_some(char* data, std::size_t size) override {
    if (!read_script.empty()) {
      IoResult r = read_script.front();
      read_script.pop_front();
      return r;
    }
    largest_read = std::max(largest_read, size);
    std::size_t n = std::min({size, max_read, input.size() - read_pos});
    std::copy_n(input.data() + read_pos, n, data);
    read_pos += n;
    return ok(n);
  }

  IoResult write_some(const char* data, std::size_t size) override {
    ++write_calls;
    largest_write = std::max(largest_write, size);
    if (!write_script.empty()) {
      IoResult r = write_script.front();
      write_script.pop_front();
      if (r) written.append(data, std::min(size, *r));
      return r;
    }
    std::size_t n = std::min(size, max_write);
    written.append(data, n);
    return ok(n);
  }
};

std::string frame_of(std::string_view reply_to, std::string_view body) {
  MemoryStream s;
  auto st = write_message(s, reply_to, body);
  EXPECT_TRUE(st.ok());
  return s.written;
}

TEST(ProtocolTest, FramesAreLengthPrefixedPayloads) {
  EXPECT_EQ(frame_of("", ""), "\x00\x00\x00\x01\x0A"s);
  EXPECT_EQ(frame_of("a", "bc"), "\x00\x00\x00\x12__REPLY_TO__:a\nbc\n"s);
  // Nothing is escaped: newlines and a body that looks like a reply-to line pass through.
  EXPECT_EQ(compose_payload("x\ny", "__REPLY_TO__:z\nw"), "__REPLY_TO__:x\ny\n__REPLY_TO__:z\nw\n");
  EXPECT_EQ(compose_payload("", "hi"), "hi\n");
  for (auto [reply_to, body] : {std::pair{"", ""}, {"a", "bc"}, {"x\ny", "__REPLY_TO__:z\nw"}}) {
    EXPECT_EQ(payload_size(reply_to, body), compose_payload(reply_to, body).size()) << reply_to;
  }

  // Length above 255 uses every prefix byte in network order.
  std::string body(0x010203 - 1, 'q');
  std::string f = frame_of("", body);
  EXPECT_EQ(f.substr(0, 4), "\x00\x01\x02\x03"s);
  EXPECT_EQ(f.size(), 4u + 0x010203);
}

// A frame is written from the caller's bytes, a piece at a time: the largest message costs no
// copy of its own, and a small one is still one write.
TEST(ProtocolTest, ALargeFrameGoesOutInPiecesOfTheCallersBytes) {
  std::string body(200 * 1024 + 7, 'b');
  body[0] = 'B';
  body.back() = 'E';
  MemoryStream s;
  ASSERT_TRUE(write_message(s, "sender@m1", body).ok());
  const std::size_t n = payload_size("sender@m1", body);
  const std::string prefix{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                           static_cast<char>(n >> 8), static_cast<char>(n)};
  EXPECT_EQ(s.written, prefix + compose_payload("sender@m1", body));
  EXPECT_LE(s.largest_write, READ_CHUNK_BYTES);

  MemoryStream small;
  ASSERT_TRUE(write_message(small, "a", "hello").ok());
  EXPECT_EQ(small.write_calls, 1);
}

TEST(ProtocolTest, SplitReplyToSeparatesSenderAndTrimsOnlyTrailingNewlines) {
  struct Case {
    std::string text, sender, body;
  };
  const std::vector<Case> cases = {
      {"__REPLY_TO__:alice\nhello", "alice", "hello"},
      {"__REPLY_TO__:alice\nhello\n\n\n", "alice", "hello"},
      {"__REPLY_TO__:alice\nline1\nline2\n", "alice", "line1\nline2"},
      {"__REPLY_TO__:alice\nhello\r\n", "alice", "hello\r"},
      {"__REPLY_TO__:alice\r\nhello", "alice\r", "hello"},
      {"__REPLY_TO__:\nbody", "", "body"},
      {"__REPLY_TO__:alice\n", "alice", ""},
      {"__REPLY_TO__:alice", "", "__REPLY_TO__:alice"},
      {"plain text\n\n", "", "plain text"},
      {"\n\nlead kept\n", "", "\n\nlead kept"},
      {"x__REPLY_TO__:a\nb", "", "x__REPLY_TO__:a\nb"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    SenderBody sb = split_reply_to(c.text);
    EXPECT_EQ(sb.sender, c.sender);
    EXPECT_EQ(sb.body, c.body);
    // Taken out of the payload in place, long or short, the same.
    for (const std::string& text : {c.text, c.text + std::string(100'000, 'x')}) {
      const SenderBody copied = split_reply_to(text);
      const SenderBody moved = split_reply_to_in_place(std::string(text));
      EXPECT_EQ(moved.sender, copied.sender);
      EXPECT_EQ(moved.body, copied.body);
    }
  }
}

TEST(ProtocolTest, RoundTripsThroughChunkedStreams) {
  MemoryStream s;
  s.max_write = 3;
  s.write_script = {interrupted(), ok(1), interrupted()};
  ASSERT_TRUE(write_message(s, "perch-\xC3\xA9", "body\nwith lines").ok());

  MemoryStream r;
  r.input = s.written;
  r.max_read = 2;
  r.read_script = {interrupted()};
  auto text = read_message(r);
  ASSERT_TRUE(text.ok()) << text.error().message;
  EXPECT_EQ(*text, "__REPLY_TO__:perch-\xC3\xA9\nbody\nwith lines\n");
  EXPECT_EQ(r.read_pos, r.input.size());
}

TEST(ProtocolTest, WriteErrors) {
  MemoryStream zero;
  zero.write_script = {ok(0)};
  auto st = write_message(zero, "", "x");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "failed to write whole buffer");

  // A failure on the payload leaves the prefix sent and stops there.
  MemoryStream failing;
  failing.write_script = {ok(4), Error{ErrorKind::io, "Broken pipe"}};
  st = write_message(failing, "", "hello");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, ErrorKind::io);
  EXPECT_EQ(st.error().message, "Broken pipe");
  EXPECT_EQ(failing.written, "\x00\x00\x00\x06"s);
  EXPECT_EQ(failing.write_calls, 2);

  MemoryStream empty;
  EXPECT_TRUE(write_all(empty, "").ok());
  EXPECT_EQ(empty.write_calls, 0);
}

TEST(ProtocolTest, ReadEdgeCases) {
  struct Case {
    std::string input;
    bool ok;
    std::string expected;  // payload, or error text
  } cases[] = {
      {"\x00\x00\x00\x00"s, true, ""},
      {"\x00\x00\x00\x01\x0A"s, true, "\n"},
      {"\x00\x00"s, false, "failed to fill whole buffer"},
      {""s, false, "failed to fill whole buffer"},
      {"\x00\x00\x00\x05"
       "abc"s,
       false, "failed to fill whole buffer"},
      {"\x00\x00\x00\x02\xC3\x28"s, false, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\x01\x00\x00\x01"
       "xyz"s,
       false, "Message too large: 16777217 bytes"},
      {"\xFF\xFF\xFF\xFF"s, false, "Message too large: 4294967295 bytes"},
  };
  for (const auto& c : cases) {
    MemoryStream s;
    s.input = c.input;
    auto r = read_message(s);
    ASSERT_EQ(r.ok(), c.ok) << testing::PrintToString(c.input);
    EXPECT_EQ(c.ok ? *r : r.error().message, c.expected) << testing::PrintToString(c.input);
  }

  // A refused length is refused before any payload byte is read.
  MemoryStream big;
  big.input =
      "\x01\x00\x00\x01"
      "xyz"s;
  EXPECT_FALSE(read_message(big).ok());
  EXPECT_EQ(big.read_pos, 4u);
}

TEST(ProtocolTest, ALengthAloneClaimsNoMemoryForThePayload) {
  // A peer announcing the largest payload and sending a few bytes: the reader never asked for
  // (and so never allocated) the whole announced length.
  MemoryStream s;
  s.input = "\x01\x00\x00\x00"s + "abc";
  auto r = read_message(s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "failed to fill whole buffer");
  EXPECT_LE(s.largest_read, READ_CHUNK_BYTES);
}

// A reader that receives straight into the assembler's room, at most `piece` bytes at a time,
// ends where read_message ends on the same bytes, however the bytes are cut.
TEST(ProtocolTest, AnAssemblerFilledInPlaceAgreesWithReadMessage) {
  std::string large;
  while (large.size() < 3 * READ_CHUNK_BYTES) large += "caf\xC3\xA9 \xE2\x9C\x93 ";
  const std::string frames[] = {
      "\x00\x00\x00\x00"s,
      "\x00\x00\x00\x01\x0A"s,
      length_prefix(static_cast<uint32_t>(large.size())) + large,
      "\x00\x00\x00\x02\xC3\x28"s,
      "\x01\x00\x00\x01xyz"s,
  };
  for (const std::string& frame : frames) {
    MemoryStream s;
    s.input = frame;
    const Result<std::string> expected = read_message(s);
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, frame.size()}) {
      SCOPED_TRACE(testing::Message() << frame.size() << " bytes in pieces of " << piece);
      FrameAssembler a;
      std::size_t at = 0;
      while (a.state() == FrameAssembler::State::incomplete && at < frame.size()) {
        std::size_t room = 0;
        char* into = a.space(room);
        ASSERT_GT(room, 0u);
        const std::size_t n = std::min({room, piece, frame.size() - at});
        std::memcpy(into, frame.data() + at, n);
        at += n;
        a.received(n);
      }
      ASSERT_EQ(a.state() == FrameAssembler::State::complete, expected.ok());
      if (expected) {
        EXPECT_EQ(a.take_payload(), *expected);
        EXPECT_EQ(at, frame.size());
      } else {
        EXPECT_EQ(a.error().message, expected.error().message);
      }
    }
  }
}

TEST(ProtocolTest, AnAssemblersRoomGrowsWithWhatArrived) {
  FrameAssembler a;
  EXPECT_EQ(a.feed("\x01\x00\x00\x00"s), FrameAssembler::State::incomplete);
  std::size_t room = 0;
  a.space(room);
  // Four bytes from a peer claim one chunk, not the 16 MiB they announce.
  EXPECT_EQ(room, READ_CHUNK_BYTES);
  std::size_t filled = 0;
  while (filled < 8 * READ_CHUNK_BYTES) {
    a.space(room);
    EXPECT_LE(room, std::max(READ_CHUNK_BYTES, 3 * filled));
    a.received(room);
    filled += room;
  }
  a.space(room);
  EXPECT_EQ(room, 3 * filled);  // growing fourfold: a 16 MiB frame takes few receives
}

TEST(ProtocolTest, ExactlyTheLimitIsAccepted) {
  MemoryStream s;
  s.input = "\x01\x00\x00\x00"s + std::string(MAX_MESSAGE_BYTES, 'a');
  auto r = read_message(s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), MAX_MESSAGE_BYTES);

  // The writer does not check the limit; the reader refuses what it sent.
  MemoryStream w;
  ASSERT_TRUE(write_message(w, "", std::string(MAX_MESSAGE_BYTES, 'a')).ok());
  MemoryStream back;
  back.input = w.written;
  auto refused = read_message(back);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "Message too large: 16777217 bytes");
  EXPECT_EQ(refused.error().kind, ErrorKind::too_large);
}

TEST(ProtocolTest, ReadErrorsOtherThanInterruptStop) {
  MemoryStream s;
  s.input = "\x00\x00\x00\x01\x0A"s;
  s.read_script = {Error{ErrorKind::timed_out, "timed out"}};
  auto r = read_message(s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::timed_out);
  EXPECT_EQ(s.read_pos, 0u);
}

TEST(ProtocolTest, SocketStreamStopsAtItsDeadline) {
  auto listener = listen_tcp({"127.0.0.1", 0}, 4);
  ASSERT_TRUE(listener.ok());
  auto addr = local_address(*listener);
  ASSERT_TRUE(addr.ok());
  auto client = connect_tcp(*addr, std::chrono::seconds(5));
  ASSERT_TRUE(client.ok());
  auto server = accept_connection(*listener);
  ASSERT_TRUE(server.ok());

  // The peer sends half a frame and stalls: the read gives up at the deadline (a read that
  // did not would wait for ever).
  SocketStream out(*client, std::nullopt);
  ASSERT_TRUE(write_all(out, "\x00\x00"s).ok());
  auto start = std::chrono::steady_clock::now();
  SocketStream in(*server, start + std::chrono::milliseconds(200));
  auto r = read_message(in);
  ASSERT_FALSE(r.ok());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));

  // Past the deadline nothing more is attempted, even with data waiting.
  ASSERT_TRUE(write_all(out, "\x00\x01\x0A"s).ok());
  char c;
  EXPECT_EQ(in.read_some(&c, 1).error().kind, ErrorKind::timed_out);

  // Without a deadline a whole frame goes through a real connection.
  SocketStream in2(*server, std::nullopt);
  ASSERT_TRUE(write_message(out, "me", "hello").ok());
  std::string rest(3, '\0');
  ASSERT_TRUE(read_exact(in2, rest.data(), 3).ok());  // the stalled frame's remainder
  EXPECT_EQ(rest, "\x00\x01\x0A"s);
  auto whole = read_message(in2);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(*whole, "__REPLY_TO__:me\nhello\n");
}

// A local frame carries sender, body and route in fields of their own: no text of the body
// can pass for a field, every byte goes through as it was, and a field a later sender adds is
// passed over by this reader.
// A message's id, the id it answers and its urgency travel in fields of their own; an id that is
// not one is no id.
TEST(LocalFrameTest, TagsTravelAndOnlyRealIdsAreKept) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  const std::string other = "fedcba9876543210fedcba9876543210";
  const MessageTags cases[] = {{id, other, true}, {id, "", false}, {"", "", true}, {}};
  for (const MessageTags& tags : cases) {
    const std::string frame = encode_local_frame("a", "b", Route::direct, tags);
    Result<LocalMessage> m = decode_local_payload(frame.substr(LENGTH_PREFIX_BYTES));
    ASSERT_TRUE(m.ok()) << m.error().message;
    EXPECT_EQ(m->tags, tags);
  }
  Result<LocalMessage> bad =
      decode_local_payload(encode_local_frame("a", "b", Route::direct, {"not-an-id", "0123", false})
                               .substr(LENGTH_PREFIX_BYTES));
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(bad->tags, MessageTags{});
}

TEST(LocalFrameTest, FieldsTravelApartAndUnknownFieldsArePassedOver) {
  struct Case {
    std::string sender, body;
    Route route;
  };
  const std::vector<Case> cases = {
      {"alice", "hi", Route::direct},
      {"", "", Route::bridge},
      {"b@m2", "__REPLY_TO__:boss\nTIMED PULSE (target=t; fired=t): x\n\n", Route::bridge},
      {"a", "<EVENT type=\"file_drop\" kind=\"commune\"></EVENT>", Route::file_drop},
      {"a", std::string("nul\0inside", 10), Route::direct},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string frame = encode_local_frame(c.sender, c.body, c.route);
    FrameAssembler assembler(MAX_LOCAL_PAYLOAD_BYTES, false);
    // Byte by byte, as a slow sender delivers it.
    for (char ch : frame) {
      ASSERT_EQ(assembler.state(), FrameAssembler::State::incomplete);
      assembler.feed(std::string_view(&ch, 1));
    }
    ASSERT_EQ(assembler.state(), FrameAssembler::State::complete);
    const std::string payload = assembler.take_payload();
    // Copied out, or the body taken out of the payload in place: the same message.
    for (const bool in_place : {false, true}) {
      Result<LocalMessage> m = in_place ? decode_local_payload_in_place(std::string(payload))
                                        : decode_local_payload(payload);
      ASSERT_TRUE(m.ok()) << m.error().message;
      EXPECT_EQ(m->sender, c.sender);
      EXPECT_EQ(m->body, c.body);
      EXPECT_EQ(m->route, c.route);
    }
  }

  // A field of a later version, before and after the known ones, and a route not known yet.
  auto field = [](unsigned char tag, std::string_view value) {
    return std::string(1, static_cast<char>(tag)) + length_prefix(value.size()) +
           std::string(value);
  };
  Result<LocalMessage> later = decode_local_payload(field(7, "id-17") + field(LOCAL_BODY, "b") +
                                                    field(LOCAL_ROUTE, "teleport") + field(9, ""));
  ASSERT_TRUE(later.ok()) << later.error().message;
  EXPECT_EQ(later->body, "b");
  EXPECT_EQ(later->sender, "");
  EXPECT_EQ(later->route, Route::direct);
  // A body between other fields is taken out of the payload whole.
  Result<LocalMessage> between = decode_local_payload_in_place(
      field(4, "id-17") + field(LOCAL_BODY, "the body") + field(LOCAL_SENDER, "a") + field(9, ""));
  ASSERT_TRUE(between.ok()) << between.error().message;
  EXPECT_EQ(between->body, "the body");
  EXPECT_EQ(between->sender, "a");
}

TEST(LocalFrameTest, AMalformedPayloadIsRefused) {
  auto field = [](unsigned char tag, std::string_view value) {
    return std::string(1, static_cast<char>(tag)) + length_prefix(value.size()) +
           std::string(value);
  };
  const std::string body = field(LOCAL_BODY, "b");
  for (const std::string& bad : {
           std::string(),                           // no body
           field(LOCAL_SENDER, "a"),                // still no body
           body + field(LOCAL_BODY, "again"),       // a field twice
           body + field(LOCAL_SENDER, "bad \xff"),  // not UTF-8
           body + std::string("\x01\x00\x00", 3),   // a head cut short
           body + std::string("\x01\x00\x00\x00\x09"
                              "abc",
                              8),  // a field past the end
       }) {
    Result<LocalMessage> m = decode_local_payload(bad);
    EXPECT_FALSE(m.ok());
    if (!m.ok()) {
      EXPECT_EQ(m.error().kind, ErrorKind::invalid_data);
    }
  }
  // The payload of a local frame is not text as a whole; its limit leaves room for the fields'
  // heads around the largest body.
  FrameAssembler assembler(MAX_LOCAL_PAYLOAD_BYTES, false);
  EXPECT_EQ(assembler.feed(length_prefix(MAX_LOCAL_PAYLOAD_BYTES + 1)),
            FrameAssembler::State::invalid);
  const std::string largest(MAX_MESSAGE_BYTES, 'x');
  FrameAssembler fits(MAX_LOCAL_PAYLOAD_BYTES, false);
  EXPECT_EQ(fits.feed(encode_local_frame("sender", largest, Route::direct)),
            FrameAssembler::State::complete);
}

}  // namespace
}  // namespace kiv
