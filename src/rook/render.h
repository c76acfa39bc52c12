// Event blocks for standard output, and status lines on standard error.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/message_id.h"

#include "common/route.h"

namespace kiv {

struct TimedPulse {
  std::string target;
  std::string fired;
  std::string message;
};

// "&" "<" ">" "\"" as entities; every control character (C0, DEL, C1) and U+2028 and U+2029
// as decimal character references ("\n" as "&#10;", "\r" as "&#13;"); ill-formed UTF-8 as
// U+FFFD. The result is one line for any line reader.
std::string escape_attr(std::string_view text);
// As escape_attr, but "\n" as "<br>".
std::string escape_content(std::string_view text);

// The parts of a "TIMED PULSE (target=T; fired=F): M" body, or nullopt.
std::optional<TimedPulse> parse_timed_pulse(std::string_view body);

// The event block for a message to `perch_id` that came by `route`: one line for any line
// reader, with its final "\n", holding one event. Only the route decides the block's kind, never
// the body: an alarm block for an alarm of the perch's own (a TIMED PULSE body from the perch
// itself), the body unchanged for a file drop that is already one event block (from "<EVENT " to
// "</EVENT>", no other event tag in between, in any case, well-formed UTF-8 without control
// characters, U+2028 or U+2029), and a message block, escaped, for everything else.
//
// With `attest`, a message block says after its sender whether that sender was verified
// (` verified="yes"` or ` verified="no"`, for a block that names a sender), then names the
// message's id (` id="…"`) and, for a reply, the id it answers (` reply-to="…"`); without it
// every block is as it always was.
struct Attestation {
  bool verified = false;
  const MessageTags* tags = nullptr;  // none: no ids
};
std::string event_block(std::string_view perch_id, std::string_view sender, std::string_view body,
                        Route route, const Attestation* attest = nullptr);
// Appends event_block(perch_id, sender, body, route, attest) to `out`, escaping straight into it.
void append_event_block(std::string& out, std::string_view perch_id, std::string_view sender,
                        std::string_view body, Route route, const Attestation* attest = nullptr);
// As append_event_block, for a block of any size in little memory: whenever `out` holds `chunk`
// bytes or more they go to `write` and `out` is emptied, so a large block is written in pieces
// as it is made. False once a write failed; nothing more is written then.
bool append_event_block_in_pieces(std::string& out, std::string_view perch_id,
                                  std::string_view sender, std::string_view body, Route route,
                                  std::size_t chunk,
                                  const std::function<bool(std::string_view)>& write,
                                  const Attestation* attest = nullptr);

// "<EVENT type=\"file_drop\" kind=\"..\" path=\"..\" from=\"..\"></EVENT>"
std::string file_drop_event(std::string_view kind, std::string_view path, std::string_view from);

constexpr std::string_view ICON_PROGRESS = "\u2713";  // check mark
constexpr std::string_view ICON_END = "\u2716";       // heavy multiplication x

// False when NO_COLOR holds a non-empty value (read afresh on every call): status lines are
// then written without their colour escapes.
bool colour_wanted();

// ESC[36m icon text ESC[0m, one line on standard error; dropped when it cannot be written.
void print_notice(std::string_view icon, std::string_view text);
// ESC[31m warning sign text ESC[0m, one line on standard error; dropped when it cannot be
// written.
void print_warning(std::string_view text);

// While it lives, every warning print_warning writes (on any thread) is also handed to
// `record`, with its text: a poll loop keeps its perch's last one for `rook status`. The
// recorder it replaced comes back when it ends. Made and ended on one thread.
class WarningRecorder {
 public:
  explicit WarningRecorder(std::function<void(std::string_view)> record);
  ~WarningRecorder();
  WarningRecorder(const WarningRecorder&) = delete;
  WarningRecorder& operator=(const WarningRecorder&) = delete;

 private:
  std::function<void(std::string_view)> before_;
};

}  // namespace kiv
