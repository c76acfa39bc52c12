// The reply-to splitter and the event renderer on arbitrary payloads.
#include <string>

#include "common/protocol.h"
#include "fuzz_check.h"
#include "rook/render.h"

namespace {

size_t count_of(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kiv;
  const std::string_view text = kiv::fuzz::input_text(data, size);
  const auto [first, second] = kiv::fuzz::split_input(text);

  // The whole input as a payload, read by a perch named by its second part.
  const SenderBody split = split_reply_to(text);
  KIV_FUZZ_CHECK(split.body.empty() || split.body.back() != '\n');
  KIV_FUZZ_CHECK(split.sender.find('\n') == std::string::npos);
  for (const std::string_view perch : {second, std::string_view(split.sender)}) {
    const std::string block = event_block(perch, split.sender, split.body);
    // One line for the host, whatever the fields hold.
    KIV_FUZZ_CHECK(!block.empty() && block.find('\n') == block.size() - 1);
    const bool passed_through = split.body.starts_with("<EVENT ") &&
                                split.body.ends_with("</EVENT>") &&
                                split.body.find_first_of("\r\n") == std::string::npos;
    if (!passed_through) {
      // Sender and body are escaped: they cannot open or close an event of their own.
      KIV_FUZZ_CHECK(count_of(block, "<EVENT ") == 1);
      KIV_FUZZ_CHECK(count_of(block, "</EVENT>") == 1);
      KIV_FUZZ_CHECK(block.ends_with("</EVENT>\n"));
    }
  }

  // A sender's reply-to form comes back apart as it was put together.
  if (!first.empty() && first.find('\n') == std::string_view::npos) {
    const SenderBody back = split_reply_to(compose_payload(first, second));
    KIV_FUZZ_CHECK(back.sender == first);
    std::string_view body = second;
    while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
    KIV_FUZZ_CHECK(back.body == body);
  }
  return 0;
}
