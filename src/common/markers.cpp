#include "common/markers.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/text.h"
#include "common/rookery.h"
#include "io/files.h"
#include "platform/platform.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

// The marker files of a perch directory; READY_FILE belongs to the home layout.
constexpr std::string_view IDLE_READY = ".idle-ready";
constexpr std::string_view HAS_MESSAGES = ".has-messages";
constexpr std::string_view STOP = ".stop";
constexpr std::string_view TAKEOVER = ".takeover";
constexpr std::string_view STATUS = "status";
constexpr std::string_view POISON = "poison";
constexpr std::string_view INBOX = "inbox";
constexpr std::string_view INBOX_ENTRY_EXTENSION = ".msg";
constexpr std::string_view LAST_WARNING = ".last-warning";

// The marker `name` of the perch in `rookery`, or nullopt when the perch id or its directory
// is refused.
std::optional<fs::path> marker_in(const fs::path& rookery, const PerchId& perch_id,
                                  std::string_view name) noexcept {
  try {
    fs::path dir = rookery / utf8_path(perch_id);
    // Nothing is written or believed through a perch directory that is a link or not ours.
    if (!check_perch_dir(dir)) return std::nullopt;
    return dir / name;
  } catch (...) {
    // A perch directory the file system refuses to examine: no marker.
    return std::nullopt;
  }
}

// As marker_in the resolved rookery; nullopt too when the home cannot be resolved.
std::optional<fs::path> marker_path(const PerchId& perch_id, std::string_view name) noexcept {
  try {
    return marker_in(rookery_dir(), perch_id, name);
  } catch (...) {
    // The home cannot be resolved (it stops the thread): markers are best effort.
    return std::nullopt;
  }
}

void touch(const std::optional<fs::path>& p) noexcept {
  if (!p) return;
  try {
    (void)write_whole_file(*p, {});
  } catch (...) {
    // Out of memory for the path: markers are best effort.
  }
}

bool exists(const std::optional<fs::path>& p) noexcept { return p && path_exists(*p); }

void remove(const std::optional<fs::path>& p) noexcept {
  if (p) remove_quietly(*p);
}

}  // namespace

void touch_idle_ready(const PerchId& perch_id) noexcept {
  touch(marker_path(perch_id, IDLE_READY));
}

bool idle_ready_exists(const PerchId& perch_id) noexcept {
  return exists(marker_path(perch_id, IDLE_READY));
}

void clear_idle_ready(const PerchId& perch_id) noexcept {
  remove(marker_path(perch_id, IDLE_READY));
}

void touch_has_messages(const fs::path& rookery, const PerchId& perch_id) noexcept {
  touch(marker_in(rookery, perch_id, HAS_MESSAGES));
}

bool stop_requested(const PerchId& perch_id, const fs::path& rookery) noexcept {
  return exists(marker_in(rookery, perch_id, STOP));
}

bool request_stop(const PerchId& perch_id, const fs::path& rookery) noexcept {
  auto p = marker_in(rookery, perch_id, STOP);
  try {
    return p && write_whole_file(*p, {}).ok();
  } catch (...) {
    // Out of memory for the path: the request is not written, as the caller is told.
    return false;
  }
}

void clear_stop_request(const PerchId& perch_id, const fs::path& rookery) noexcept {
  remove(marker_in(rookery, perch_id, STOP));
}

bool request_takeover(const PerchId& perch_id, const fs::path& rookery,
                      Takeover takeover) noexcept {
  auto p = marker_in(rookery, perch_id, TAKEOVER);
  try {
    return p && write_whole_file(
                    *p, std::to_string(takeover.replaced) + " " + std::to_string(takeover.by))
                    .ok();
  } catch (...) {
    // Out of memory for the text: not written, as the caller is told.
    return false;
  }
}

std::optional<Takeover> read_takeover(const fs::path& path) noexcept {
  try {
    const std::optional<std::string> text = read_whole_file(path);
    if (!text) return std::nullopt;
    Takeover t;
    const char* end = text->data() + text->size();
    auto [space, first] = std::from_chars(text->data(), end, t.replaced);
    if (first != std::errc{} || space == end || *space != ' ') return std::nullopt;
    auto [last, second] = std::from_chars(space + 1, end, t.by);
    if (second != std::errc{} || last != end) return std::nullopt;
    return t;
  } catch (...) {
    // Out of memory while reading: no takeover is known.
    return std::nullopt;
  }
}

void touch_marker(const fs::path& marker) noexcept { touch(marker); }

void clear_marker(const fs::path& marker) noexcept { remove(marker); }

LoopMarkers loop_markers(const fs::path& perch_dir) {
  return {perch_dir / READY_FILE, perch_dir / STOP, perch_dir / IDLE_READY,
          perch_dir / HAS_MESSAGES, perch_dir / TAKEOVER};
}

void write_status_file(const PerchId& perch_id, uint32_t pid, std::string_view mode) noexcept {
  auto p = marker_path(perch_id, STATUS);
  if (!p) return;
  try {
    std::string text =
        "STATUS:" + perch_id.str() + " pid=" + std::to_string(pid) + " mode=" + std::string(mode);
    (void)write_whole_file(*p, text);
  } catch (...) {
    // Out of memory for the text: markers are best effort.
  }
}

void record_last_warning(const fs::path& perch_dir, const LastWarning& warning) noexcept {
  try {
    const fs::path file = perch_dir / LAST_WARNING;
    fs::path temp = file;
    temp += ".tmp";
    // Replaced by rename, so `rook status` never reads half of it.
    (void)replace_file(file, temp, std::to_string(warning.time_ms) + "\n" + warning.text);
  } catch (...) {
    // Out of memory for the text: markers are best effort.
  }
}

std::optional<LastWarning> read_last_warning(const fs::path& perch_dir) noexcept {
  try {
    std::optional<std::string> text = read_file_head(perch_dir / LAST_WARNING, 64 * 1024);
    if (!text) return std::nullopt;
    const std::size_t end = text->find('\n');
    LastWarning w;
    auto [ptr, ec] = std::from_chars(text->data(), text->data() + std::min(end, text->size()),
                                     w.time_ms);
    if (end == std::string::npos || ec != std::errc() || ptr != text->data() + end) {
      return std::nullopt;
    }
    w.text = text->substr(end + 1);
    return w;
  } catch (...) {
    return std::nullopt;
  }
}

void remove_inbox_messages(const fs::path& inbox) noexcept {
  std::error_code ec;
  fs::directory_iterator it(inbox, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    try {
      // Only files: a directory that happens to be named *.msg is not an inbox entry.
      std::error_code type_ec;
      if (it->path().extension() == INBOX_ENTRY_EXTENSION &&
          !fs::is_directory(it->symlink_status(type_ec))) {
        remove_quietly(it->path());
      }
    } catch (...) {
      // A name the file system refuses to examine: the entry stays, the clean-up goes on.
    }
  }
}

void prepare_ready_file(const PerchId& perch_id) {
  const fs::path dir = perch_dir(perch_id);
  const fs::path inbox = dir / INBOX;
  if (Status made = create_private_directories(inbox); !made) {
    stop_thread("Failed to create perch/inbox", made.error().message);
  }
  const fs::path ready = dir / READY_FILE;
  remove_quietly(ready);
  remove_inbox_messages(inbox);
  if (Status created = write_whole_file(ready, {}); !created) {
    stop_thread("Failed to create ready file", created.error().message);
  }
}

void clear_perch_markers(const fs::path& perch_dir) noexcept {
  for (std::string_view name : {READY_FILE, POISON, IDLE_READY, HAS_MESSAGES}) {
    remove_quietly(perch_dir / name);
  }
  remove_inbox_messages(perch_dir / INBOX);
}

}  // namespace kiv
