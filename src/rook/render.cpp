#include "rook/render.h"

#include "common/rookery.h"

#include <optional>
#include <string>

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

void append_escaped(std::string& out, std::string_view text, bool breaks) {
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      // A line break never reaches the host raw: the block is one line whatever a field holds.
      case '\n':
        out += breaks ? "<br>" : "&#10;";
        break;
      case '\r':
        out += breaks ? "\r" : "&#13;";
        break;
      default:
        out += c;
    }
  }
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

std::string event_block(std::string_view perch_id, std::string_view sender, std::string_view body) {
  if (!is_remote_sender(sender) && body.starts_with("<EVENT ") && body.ends_with("</EVENT>") &&
      body.find_first_of("\r\n") == std::string_view::npos) {
    return std::string(body) + "\n";
  }
  if (sender == perch_id) {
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

void print_warning(std::string_view text) {
  print_status_line("\x1b[31m", "\u26a0 " + std::string(text));
}

}  // namespace kiv
