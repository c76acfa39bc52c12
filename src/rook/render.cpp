#include "rook/render.h"

#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/text.h"
#include "common/trace.h"
#include "platform/platform.h"

namespace kiv {

namespace {

// `line` in the colour `escape` (unless the user turned colour off), one write to stderr. A
// status line that cannot be written is dropped: it never ends the loop it tells of.
void print_status_line(std::string_view escape, const std::string& line) {
  write_err_line(colour_wanted() ? std::string(escape) + line + "\x1b[0m\n" : line + "\n");
}

constexpr std::string_view PULSE_PREFIX = "TIMED PULSE (";
constexpr std::string_view LINE_SEPARATOR = "\xe2\x80\xa8";       // U+2028
constexpr std::string_view PARAGRAPH_SEPARATOR = "\xe2\x80\xa9";  // U+2029

// The bytes that may start something to escape in well-formed UTF-8: the markup characters, C0
// and DEL, and the lead bytes of C1 (0xC2) and of U+2028 and U+2029 (0xE2).
constexpr std::array<bool, 256> LOOK_AT = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (unsigned char c : {'&', '<', '>', '"', '\x7f', '\xc2', '\xe2'}) t[c] = true;
  return t;
}();

// Eight bytes at once: nonzero when one of them is `b` (the top bit of each byte tells; a byte
// above a match may be marked too, which is all the same here).
constexpr uint64_t ONES = 0x0101010101010101ULL;
constexpr uint64_t HIGHS = 0x8080808080808080ULL;
constexpr uint64_t has_byte(uint64_t w, unsigned char b) {
  const uint64_t x = w ^ (ONES * b);
  return (x - ONES) & ~x & HIGHS;
}
// Nonzero when one of the eight bytes of `w` is one LOOK_AT names.
constexpr uint64_t needs_look(uint64_t w) {
  const uint64_t below_space = (w - ONES * 0x20) & ~w & HIGHS;
  return below_space | has_byte(w | (ONES * 0x02), '>') /* '<' or '>' */ |
         has_byte(w | (ONES * 0x04), '&') /* '"' or '&' */ | has_byte(w, 0x7F) | has_byte(w, 0xC2) |
         has_byte(w, 0xE2);
}

// What a byte that LOOK_AT names becomes when it stands alone (C0, DEL and the markup
// characters; "\n" is the attribute's form), eight bytes a slot; 0xC2 and 0xE2 are looked at
// with the bytes that follow them.
struct Replacement {
  char text[8];
  std::size_t length;
};
constexpr std::array<Replacement, 256> REPLACEMENT = [] {
  std::array<Replacement, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c].text[0] = static_cast<char>(c);
    t[c].length = 1;
  }
  auto set = [&](unsigned char c, std::string_view text) {
    for (std::size_t k = 0; k < text.size(); ++k) t[c].text[k] = text[k];
    t[c].length = text.size();
  };
  const char* const DIGITS = "0123456789";
  for (int c = 0; c < 0x20; ++c) {
    char ref[8] = {'&', '#'};
    std::size_t n = 2;
    if (c >= 10) ref[n++] = DIGITS[c / 10];
    ref[n++] = DIGITS[c % 10];
    ref[n++] = ';';
    set(static_cast<unsigned char>(c), std::string_view(ref, n));
  }
  set(0x7F, "&#127;");
  set('&', "&amp;");
  set('<', "&lt;");
  set('>', "&gt;");
  set('"', "&quot;");
  return t;
}();

// Writes at `p` what the byte at s[i] (one LOOK_AT names) becomes, and returns the end of it;
// `used` gets the bytes of `s` it stands for. Room for eight bytes at `p` is needed.
char* escape_at(std::string_view s, std::size_t i, bool breaks, char* p, std::size_t& used) {
  const auto c = static_cast<unsigned char>(s[i]);
  used = 1;
  uint32_t reference = 0;
  if (c == 0xC2) {
    const auto next = static_cast<unsigned char>(s[i + 1]);  // well-formed: it exists
    if (next > 0x9F) {
      *p = static_cast<char>(c);
      return p + 1;
    }
    reference = next;  // C1: U+0080..U+009F
    used = 2;
  } else if (c == 0xE2) {
    if (s.substr(i, 3) == LINE_SEPARATOR) {
      reference = 0x2028;
    } else if (s.substr(i, 3) == PARAGRAPH_SEPARATOR) {
      reference = 0x2029;
    } else {
      *p = static_cast<char>(c);
      return p + 1;
    }
    used = 3;
  } else if (c == '\n' && breaks) {
    std::memcpy(p, "<br>", 4);
    return p + 4;
  } else {
    const Replacement& r = REPLACEMENT[c];
    std::memcpy(p, r.text, sizeof r.text);
    return p + r.length;
  }
  std::memcpy(p, "&#", 2);
  p = std::to_chars(p + 2, p + 10, reference).ptr;
  *p = ';';
  return p + 1;
}

// Where a block too large to hold whole goes, a piece at a time: `out` is handed to `write`
// once it holds `at_least` bytes. After a write failed nothing more is written.
struct BlockSink {
  std::size_t at_least;
  const std::function<bool(std::string_view)>& write;
  bool ok = true;

  // Writes `out` when it holds enough (or, with `all`, anything), then empties it.
  void offer(std::string& out, bool all = false) {
    if (!ok || out.empty() || (!all && out.size() < at_least)) return;
    ok = write(out);
    out.clear();
  }
};

// `text` for an attribute or (`breaks`) element content: ill-formed UTF-8 as U+FFFD, the four
// markup characters as entities, "\n" in content as "<br>", and every control character (C0,
// DEL, C1) and the line and paragraph separators U+2028 and U+2029 as decimal character
// references, so that no reader splits a block into more lines than one.
//
// Written straight into `out` a block of the text at a time, with room made first for the most
// the block can become: a large body costs few passes over memory. Eight bytes are looked at
// at once; those before the first one to escape are copied together. With a sink, what is
// written goes to it as it grows, so that `out` stays small.
void append_escaped(std::string& out, std::string_view text, bool breaks,
                    BlockSink* sink = nullptr) {
  std::string lossy;
  std::string_view s = text;
  if (!is_valid_utf8(text)) s = lossy = utf8_lossy(text);
  constexpr std::size_t BLOCK = 4096;
  constexpr std::size_t WIDEST = 8;  // what one byte may take while it is written
  std::size_t at = out.size();
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t end = std::min(s.size(), i + BLOCK);
    // An escape begun at the block's end may use bytes past it: the slack holds what it writes.
    const std::size_t room = at + (end - i) * WIDEST + 2 * WIDEST;
    if (out.size() < room) out.resize(std::max(room, out.size() + out.size() / 2));
    char* p = out.data() + at;
    while (i < end) {
      if (i + sizeof(uint64_t) <= end) {
        uint64_t w;
        std::memcpy(&w, s.data() + i, sizeof w);
        std::memcpy(p, &w, sizeof w);
        const uint64_t look = needs_look(w);
        if (look == 0) {
          p += sizeof w;
          i += sizeof w;
          continue;
        }
        // The lowest marked byte is the first to look at (marks above it may be false).
        const auto clean = static_cast<std::size_t>(std::countr_zero(look) / 8);
        p += clean;
        i += clean;
      }
      std::size_t used = 1;
      p = LOOK_AT[static_cast<unsigned char>(s[i])] ? escape_at(s, i, breaks, p, used)
                                                    : (*p = s[i], p + 1);
      i += used;
    }
    at = static_cast<std::size_t>(p - out.data());
    if (sink != nullptr) {
      out.resize(at);
      sink->offer(out);
      if (!sink->ok) return;
      at = out.size();
    }
  }
  out.resize(at);
}

// Whether `text` holds an event tag, opening or closing, in any case of its letters: inside an
// event block it would begin a second event or end this one early for some reader.
bool holds_event_tag(std::string_view text) {
  for (std::size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
    std::string_view rest = text.substr(at + 1);
    if (rest.starts_with('/')) rest.remove_prefix(1);
    if (rest.size() >= 5 && equals_ignoring_ascii_case(rest.substr(0, 5), "EVENT")) return true;
  }
  return false;
}

// A body that is one event block on one line, with nothing a reader would split it at: the
// only body printed as it is.
bool is_one_event_line(std::string_view body) {
  constexpr std::string_view OPEN = "<EVENT ", CLOSE = "</EVENT>";
  if (body.size() < OPEN.size() + CLOSE.size()) return false;
  if (!body.starts_with(OPEN) || !body.ends_with(CLOSE)) return false;
  const std::string_view inside =
      body.substr(OPEN.size(), body.size() - OPEN.size() - CLOSE.size());
  if (holds_event_tag(inside) || !is_valid_utf8(body) || has_control_character(body)) {
    return false;
  }
  return body.find(LINE_SEPARATOR) == std::string_view::npos &&
         body.find(PARAGRAPH_SEPARATOR) == std::string_view::npos;
}

}  // namespace

std::string escape_attr(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, false);
  return out;
}

std::string escape_content(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, true);
  return out;
}

std::optional<TimedPulse> parse_timed_pulse(std::string_view body) {
  if (!body.starts_with(PULSE_PREFIX)) return std::nullopt;
  std::string_view rest = body.substr(PULSE_PREFIX.size());
  // The first ")" ends the header, so "fired=b(2)): m" gives fired "b(2" and message "): m".
  auto close = rest.find(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view header = rest.substr(0, close);
  std::string_view tail = rest.substr(close + 1);
  if (tail.starts_with(": ")) tail.remove_prefix(2);
  if (!header.starts_with("target=")) return std::nullopt;
  std::string_view t = header.substr(7);
  auto semi = t.find(';');
  if (semi == std::string_view::npos) return std::nullopt;
  std::string_view after = t.substr(semi + 1);
  after = trim_leading_unicode_white_space(after);
  if (!after.starts_with("fired=")) return std::nullopt;
  // Only the first ";" splits: "target=a; fired=b; c=d" gives target "a" and fired "b; c=d".
  return TimedPulse{std::string(t.substr(0, semi)), std::string(after.substr(6)),
                    std::string(tail)};
}

namespace {

void append_block(std::string& out, std::string_view perch_id, std::string_view sender,
                  std::string_view body, Route route, BlockSink* sink, const Attestation* attest) {
  if (sink == nullptr) {
    // Room for the body and some escaping at once: a large one is not moved while it grows.
    out.reserve(out.size() + body.size() + body.size() / 4 + sender.size() + 64);
  }
  if (route == Route::file_drop && is_one_event_line(body)) {
    if (sink != nullptr && body.size() >= sink->at_least) {
      sink->offer(out, true);
      if (sink->ok) sink->ok = sink->write(body);
    } else {
      out += body;
    }
    out += '\n';
    return;
  }
  if (route == Route::alarm && sender == perch_id) {
    if (auto pulse = parse_timed_pulse(body)) {
      out += "<EVENT type=\"alarm\" target-time=\"";
      append_escaped(out, pulse->target, false);
      out += "\" current-time=\"";
      append_escaped(out, pulse->fired, false);
      out += "\">";
      append_escaped(out, pulse->message, true, sink);
      out += "</EVENT>\n";
      return;
    }
  }
  out += "<EVENT type=\"msg\" from=\"";
  append_escaped(out, sender, false);
  if (attest != nullptr && !sender.empty()) {
    out += attest->verified ? "\" verified=\"yes" : "\" verified=\"no";
  }
  const MessageTags* tags = attest != nullptr ? attest->tags : nullptr;
  if (tags != nullptr && !tags->id.empty()) {
    out += "\" id=\"";
    append_escaped(out, tags->id, false);
  }
  if (tags != nullptr && !tags->reply_to.empty()) {
    out += "\" reply-to=\"";
    append_escaped(out, tags->reply_to, false);
  }
  out += "\">";
  append_escaped(out, body, true, sink);
  out += "</EVENT>\n";
}

}  // namespace

void append_event_block(std::string& out, std::string_view perch_id, std::string_view sender,
                        std::string_view body, Route route, const Attestation* attest) {
  append_block(out, perch_id, sender, body, route, nullptr, attest);
}

bool append_event_block_in_pieces(std::string& out, std::string_view perch_id,
                                  std::string_view sender, std::string_view body, Route route,
                                  std::size_t chunk,
                                  const std::function<bool(std::string_view)>& write,
                                  const Attestation* attest) {
  BlockSink sink{chunk, write};
  append_block(out, perch_id, sender, body, route, &sink, attest);
  if (sink.ok) sink.offer(out);
  return sink.ok;
}

std::string event_block(std::string_view perch_id, std::string_view sender, std::string_view body,
                        Route route, const Attestation* attest) {
  std::string out;
  append_event_block(out, perch_id, sender, body, route, attest);
  return out;
}

// No final "\n" here: event_block's pass-through needs the body to end in "</EVENT>", and adds the
// line end itself.
std::string file_drop_event(std::string_view kind, std::string_view path, std::string_view from) {
  return "<EVENT type=\"file_drop\" kind=\"" + escape_attr(kind) + "\" path=\"" +
         escape_attr(path) + "\" from=\"" + escape_attr(from) + "\"></EVENT>";
}

bool colour_wanted() {
  std::optional<std::string> no_colour = get_env("NO_COLOR");
  // The value is not interpreted, so "0" turns colour off just as "1" does.
  return !no_colour || no_colour->empty();
}

void print_notice(std::string_view icon, std::string_view text) {
  print_status_line("\x1b[36m", std::string(icon) + " " + std::string(text));
}

namespace {

std::mutex recorder_lock;
std::function<void(std::string_view)>& current_recorder() {
  static std::function<void(std::string_view)> recorder;
  return recorder;
}

}  // namespace

void print_warning(std::string_view text) {
  print_status_line("\x1b[31m", "\u26a0 " + std::string(text));
  std::lock_guard<std::mutex> hold(recorder_lock);
  if (current_recorder()) current_recorder()(text);
}

WarningRecorder::WarningRecorder(std::function<void(std::string_view)> record) {
  std::lock_guard<std::mutex> hold(recorder_lock);
  before_ = std::exchange(current_recorder(), std::move(record));
}

WarningRecorder::~WarningRecorder() {
  std::lock_guard<std::mutex> hold(recorder_lock);
  current_recorder() = std::move(before_);
}

}  // namespace kiv
