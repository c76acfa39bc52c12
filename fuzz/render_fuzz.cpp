// The reply-to splitter and the event renderer on arbitrary payloads.
#include <string>

#include "base/text.h"
#include "common/protocol.h"
#include "fuzz_check.h"
#include "rook/render.h"

namespace {

size_t count_of(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// One line for every line reader: well-formed UTF-8 with no control character (C0, DEL, C1)
// and no U+2028 or U+2029, which Python's and Node's readers split at.
bool one_reader_line(std::string_view text) {
  return kiv::is_valid_utf8(text) && !kiv::has_control_character(text) &&
         text.find("\xe2\x80\xa8") == std::string_view::npos &&
         text.find("\xe2\x80\xa9") == std::string_view::npos;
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
  // Ids are the sender's text too: attested blocks carry them in attributes.
  const MessageTags tags{std::string(first), std::string(second), false};
  const Attestation verified{true, &tags}, unverified{false, nullptr};
  for (const std::string_view perch : {second, std::string_view(split.sender)})
    for (const Route route :
         {Route::direct, Route::spool, Route::alarm, Route::bridge, Route::file_drop})
      for (const Attestation* attest :
           {static_cast<const Attestation*>(nullptr), &verified, &unverified}) {
        const std::string block = event_block(perch, split.sender, split.body, route, attest);
        // One line for the host, whatever the fields hold, with one event in it: a body passed
        // through as it is must be one too.
        KIV_FUZZ_CHECK(block.starts_with("<EVENT ") && block.ends_with("</EVENT>\n"));
        KIV_FUZZ_CHECK(one_reader_line(std::string_view(block).substr(0, block.size() - 1)));
        const std::string lower = ascii_lower(block);
        KIV_FUZZ_CHECK(count_of(lower, "<event") == 1);
        KIV_FUZZ_CHECK(count_of(lower, "</event") == 1);
      }

  // Escaped text can neither open a tag (but content's <br>) nor end an attribute, nor break a
  // line.
  const std::string attr = escape_attr(text);
  const std::string content = escape_content(text);
  KIV_FUZZ_CHECK(one_reader_line(attr) && one_reader_line(content));
  KIV_FUZZ_CHECK(attr.find_first_of("<>\"") == std::string::npos);
  const size_t breaks = count_of(content, "<br>");
  KIV_FUZZ_CHECK(count_of(content, "<") == breaks && count_of(content, ">") == breaks);
  KIV_FUZZ_CHECK(content.find('"') == std::string::npos);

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
