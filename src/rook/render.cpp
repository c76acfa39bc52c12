#include "rook/render.h"

#include <array>
#include <charconv>
#include <cstdint>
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

// `text` for an attribute or (`breaks`) element content: ill-formed UTF-8 as U+FFFD, the four
// markup characters as entities, "\n" in content as "<br>", and every control character (C0,
// DEL, C1) and the line and paragraph separators U+2028 and U+2029 as decimal character
// references, so that no reader splits a block into more lines than one.
void append_escaped(std::string& out, std::string_view text, bool breaks) {
  std::string lossy;
  std::string_view s = text;
  if (!is_valid_utf8(text)) s = lossy = utf8_lossy(text);
  std::size_t copied = 0;  // s[copied, i) is still to be copied as it is
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!LOOK_AT[c]) continue;
    std::string_view entity;
    uint32_t reference = c;
    std::size_t length = 1;
    switch (c) {
      case '&':
        entity = "&amp;";
        break;
      case '<':
        entity = "&lt;";
        break;
      case '>':
        entity = "&gt;";
        break;
      case '"':
        entity = "&quot;";
        break;
      case '\n':
        if (breaks) entity = "<br>";
        break;
      case 0xC2: {
        const auto next = static_cast<unsigned char>(s[i + 1]);  // well-formed: it exists
        if (next > 0x9F) continue;
        reference = next;  // C1: U+0080..U+009F
        length = 2;
        break;
      }
      case 0xE2:
        if (s.substr(i, 3) == LINE_SEPARATOR) {
          reference = 0x2028;
        } else if (s.substr(i, 3) == PARAGRAPH_SEPARATOR) {
          reference = 0x2029;
        } else {
          continue;
        }
        length = 3;
        break;
      default:
        break;
    }
    out.append(s.substr(copied, i - copied));
    if (entity.empty()) {
      char digits[16] = "&#";
      char* end = std::to_chars(digits + 2, digits + sizeof digits - 1, reference).ptr;
      *end++ = ';';
      out.append(digits, end);
    } else {
      out += entity;
    }
    i += length - 1;
    copied = i + 1;
  }
  out.append(s.substr(copied));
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
  return TimedPulse{std::string(t.substr(0, semi)), std::string(after.substr(6)),
                    std::string(tail)};
}

std::string event_block(std::string_view perch_id, std::string_view sender, std::string_view body,
                        Route route) {
  if (route == Route::file_drop && is_one_event_line(body)) return std::string(body) + "\n";
  if (route == Route::alarm && sender == perch_id) {
    if (auto pulse = parse_timed_pulse(body)) {
      return "<EVENT type=\"alarm\" target-time=\"" + escape_attr(pulse->target) +
             "\" current-time=\"" + escape_attr(pulse->fired) + "\">" +
             escape_content(pulse->message) + "</EVENT>\n";
    }
  }
  return "<EVENT type=\"msg\" from=\"" + escape_attr(sender) + "\">" + escape_content(body) +
         "</EVENT>\n";
}

std::string file_drop_event(std::string_view kind, std::string_view path, std::string_view from) {
  return "<EVENT type=\"file_drop\" kind=\"" + escape_attr(kind) + "\" path=\"" +
         escape_attr(path) + "\" from=\"" + escape_attr(from) + "\"></EVENT>";
}

bool colour_wanted() {
  std::optional<std::string> no_colour = get_env("NO_COLOR");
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
