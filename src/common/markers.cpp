#include "common/markers.h"

#include <cerrno>
#include <fstream>
#include <optional>
#include <string>

#include "common/platform.h"
#include "common/result.h"
#include "common/rookery.h"
#include "common/text.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

// The marker's path, or nullopt when the perch id is refused or the home cannot be resolved.
std::optional<fs::path> marker_path(std::string_view perch_id, const char* name) noexcept {
  if (!is_valid_perch_id(perch_id)) return std::nullopt;
  try {
    return perch_dir(perch_id) / name;
  } catch (...) {
    return std::nullopt;
  }
}

bool write_whole(const fs::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  return !out.fail();
}

void touch(std::string_view perch_id, const char* name) noexcept {
  if (auto p = marker_path(perch_id, name)) {
    try {
      write_whole(*p, {});
    } catch (...) {
    }
  }
}

void remove_quietly(const fs::path& p) noexcept {
  std::error_code ec;
  fs::remove(p, ec);
}

bool exists_quietly(const fs::path& p) noexcept {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

}  // namespace

void touch_idle_ready(std::string_view perch_id) noexcept { touch(perch_id, ".idle-ready"); }

bool idle_ready_exists(std::string_view perch_id) noexcept {
  auto p = marker_path(perch_id, ".idle-ready");
  return p && exists_quietly(*p);
}

void clear_idle_ready(std::string_view perch_id) noexcept {
  if (auto p = marker_path(perch_id, ".idle-ready")) remove_quietly(*p);
}

void touch_has_messages(std::string_view perch_id) noexcept { touch(perch_id, ".has-messages"); }

bool stop_requested(std::string_view perch_id, const fs::path& rookery) noexcept {
  if (!is_valid_perch_id(perch_id)) return false;
  try {
    return exists_quietly(rookery / utf8_path(perch_id) / ".stop");
  } catch (...) {
    return false;
  }
}

void clear_stop_request(std::string_view perch_id, const fs::path& rookery) noexcept {
  if (!is_valid_perch_id(perch_id)) return;
  try {
    remove_quietly(rookery / utf8_path(perch_id) / ".stop");
  } catch (...) {
  }
}

void write_status_file(std::string_view perch_id, uint32_t pid, std::string_view mode) noexcept {
  auto p = marker_path(perch_id, "status");
  if (!p) return;
  try {
    std::string text = "STATUS:" + std::string(perch_id) + " pid=" + std::to_string(pid) +
                       " mode=" + std::string(mode);
    write_whole(*p, text);
  } catch (...) {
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
      if (it->path().extension() == ".msg" && !fs::is_directory(it->symlink_status(type_ec))) {
        remove_quietly(it->path());
      }
    } catch (...) {
    }
  }
}

void prepare_ready_file(std::string_view perch_id) {
  const fs::path dir = perch_dir(perch_id);
  const fs::path inbox = dir / "inbox";
  if (std::error_code ec = create_private_directories(inbox)) {
    stop_thread("Failed to create perch/inbox", ec.message());
  }
  const fs::path ready = dir / "ready";
  remove_quietly(ready);
  remove_inbox_messages(inbox);
  errno = 0;
  std::ofstream out(ready, std::ios::binary | std::ios::trunc);
  if (!out) {
    const int err = errno;
    stop_thread("Failed to create ready file",
                err != 0 ? std::error_code(err, std::system_category()).message()
                         : "cannot create " + path_text(ready));
  }
}

void clear_perch_markers(const fs::path& perch_dir) noexcept {
  for (const char* name : {"ready", "poison", ".idle-ready", ".has-messages"}) {
    remove_quietly(perch_dir / name);
  }
  remove_inbox_messages(perch_dir / "inbox");
}

}  // namespace kiv
