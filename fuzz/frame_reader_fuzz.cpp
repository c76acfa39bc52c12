// The frame reader and the listener's frame assembler on arbitrary bytes, delivered in chunks
// of varying size, and the same bytes read as a local frame's payload.
#include <algorithm>
#include <cstring>
#include <string>

#include "base/text.h"
#include "common/protocol.h"
#include "fuzz_check.h"

namespace {

using namespace kiv;

// Hands out the input in chunks whose sizes come from the input's first byte.
class ChunkStream : public ByteStream {
 public:
  ChunkStream(std::string_view bytes, size_t chunk) : bytes_(bytes), chunk_(chunk) {}
  IoResult read_some(char* data, size_t size) override {
    const size_t n = std::min({size, chunk_, bytes_.size() - pos_});
    std::memcpy(data, bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  IoResult write_some(const char*, size_t size) override { return size; }
  size_t consumed() const { return pos_; }

 private:
  std::string_view bytes_;
  size_t chunk_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = 1 + data[0] % 7;
  const std::string_view frame = kiv::fuzz::input_text(data + 1, size - 1);
  ChunkStream stream(frame, chunk);
  Result<std::string> payload = read_message(stream);
  if (payload.ok()) {
    // A payload is accepted only whole, within the limit, as UTF-8, right after its prefix.
    KIV_FUZZ_CHECK(payload->size() <= MAX_MESSAGE_BYTES);
    KIV_FUZZ_CHECK(is_valid_utf8(*payload));
    KIV_FUZZ_CHECK(stream.consumed() == 4 + payload->size());
    KIV_FUZZ_CHECK(frame.substr(4, payload->size()) == *payload);
  } else {
    KIV_FUZZ_CHECK(!payload.error().message.empty());
    // Never reads past the frame it was told about.
    KIV_FUZZ_CHECK(stream.consumed() <= frame.size());
  }

  // The listener's assembler, fed the same bytes in the same chunks, agrees with the reader.
  FrameAssembler assembler;
  size_t fed = 0;
  while (assembler.state() == FrameAssembler::State::incomplete && fed < frame.size()) {
    const size_t n = std::min({chunk, assembler.wanted(), frame.size() - fed});
    assembler.feed(frame.substr(fed, n));
    fed += n;
  }
  switch (assembler.state()) {
    case FrameAssembler::State::complete:
      KIV_FUZZ_CHECK(payload.ok() && assembler.take_payload() == *payload);
      break;
    case FrameAssembler::State::invalid:
      KIV_FUZZ_CHECK(!payload.ok() && assembler.error().message == payload.error().message);
      break;
    case FrameAssembler::State::incomplete:
      KIV_FUZZ_CHECK(!payload.ok() && fed == frame.size());
      break;
  }

  // A local payload decodes to text only, and what it decodes to encodes and decodes alike.
  Result<LocalMessage> local = decode_local_payload(frame);
  if (local.ok()) {
    KIV_FUZZ_CHECK(is_valid_utf8(local->sender) && is_valid_utf8(local->body));
    const std::string again = encode_local_frame(local->sender, local->body, local->route);
    Result<LocalMessage> back = decode_local_payload(std::string_view(again).substr(4));
    KIV_FUZZ_CHECK(back.ok() && back->sender == local->sender && back->body == local->body &&
                   back->route == local->route);
  } else {
    KIV_FUZZ_CHECK(!local.error().message.empty());
  }
  return 0;
}
